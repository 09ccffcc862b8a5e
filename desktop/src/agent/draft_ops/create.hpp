#pragma once
// A draft's first revision, made from a sealed artifact: a term draft from a candidates array, a
// rules draft from a rule_candidates payload (reused while an OPEN draft of the same conversation
// and artifact exists). Everything is written in one BEGIN IMMEDIATE transaction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/records/draft_item.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::app::agent::draft {

struct DraftCreateResult {
  std::string id;
  std::string conversation_id;
  std::string kind;
  std::string state;
  std::int64_t revision = 0;
  std::uint64_t items = 0;
};

base::Result<DraftCreateResult> draft_create(const std::filesystem::path& db_path, std::string_view conversation_id,
                                             std::string_view segment_id, std::string_view kind,
                                             std::string_view source_artifact_id);
base::Result<DraftCreateResult> draft_rules_source_check(const std::filesystem::path& db_path,
                                                         std::string_view conversation_id,
                                                         std::string_view segment_id,
                                                         std::string_view source_artifact_id);
base::Result<DraftCreateResult> draft_create_or_reuse_rules(const std::filesystem::path& db_path,
                                                            std::string_view conversation_id,
                                                            std::string_view segment_id, std::string_view kind,
                                                            std::string_view source_artifact_id,
                                                            const std::vector<records::DraftItem>& items);

// One item per element of a candidates array, and one optional verification per item.
std::vector<records::DraftItem> term_draft_items_from_json(const nlohmann::json& elements,
                                                  std::vector<std::optional<records::RowVerification>>& verifications);

base::Result<void> draft_created_receipt_event(base::SqliteConnection& conn, std::string_view conversation_id,
                                               std::string_view draft_id, std::string_view source_artifact_id,
                                               std::uint64_t item_count);
// Agent-attested "L3" rows for the typed items that carry a verification or evidence.
base::Result<std::uint64_t> draft_item_attest_l3(base::SqliteConnection& conn, std::string_view draft_id,
                                                 const std::vector<records::DraftItem>& items);

}  // namespace linvo::app::agent::draft
