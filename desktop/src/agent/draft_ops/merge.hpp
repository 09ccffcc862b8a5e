#pragma once
// Merging the candidates of one sealed artifact into the working item list of a patch (the
// "add_items" operation), and the conversion of payload rows into typed items that draft
// creation shares. Nothing here writes: patch application stores what this collects.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/candidates.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::app::agent::draft {

struct NewItemAttestation {
  std::string item_key;
  std::string item_content_hash;
  records::RowVerification verification;
};

struct AddItemsState {
  std::vector<std::string> new_inputs;
  std::vector<NewItemAttestation> attestations;
  std::vector<records::DraftItem> new_typed_items;
};

base::Result<void> draft_add_items(const std::filesystem::path& db_path, std::string_view conversation_id,
                                   std::string_view draft_id, std::string_view draft_kind,
                                   std::string_view source_artifact_id, std::vector<records::DraftItem>& items,
                                   AddItemsState& state, std::uint64_t& changes);

base::Result<records::DraftItem> rule_candidate_to_draft_item(const records::RuleCandidateItem& row, std::string_view scope_key);
base::Result<records::DraftItem> correction_candidate_to_draft_item(const records::CorrectionCandidateItem& row,
                                                           std::string_view scope_key);
base::Result<void> draft_item_v2_merge(records::DraftItem& existing, const records::DraftItem& incoming);

// The legacy artifact kinds that drafts no longer accept, and their refusal text.
bool legacy_artifact_kind(std::string_view kind);
std::string legacy_artifact_kind_text(std::string_view kind);

}  // namespace linvo::app::agent::draft
