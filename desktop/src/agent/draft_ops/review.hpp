#pragma once
// What the review view reads of drafts: the readiness check of the current revision (stored as
// an append-only draft_validation row), the summary list of a conversation's drafts, and the JSON
// forms of the draft header and items.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/draft/store.hpp"

namespace linvo::app::agent::draft {

base::Result<nlohmann::json> draft_validate(const std::filesystem::path& db_path, std::string_view conversation_id,
                                            std::string_view draft_id);

struct DraftSummary {
  DraftRecord draft;
  std::uint64_t progress_decided = 0;
  std::uint64_t progress_total = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> partial;  // (n, m)
  std::uint64_t pending_proposal_count = 0;
  std::int64_t updated_at = 0;
};
base::Result<std::vector<DraftSummary>> draft_list_summaries(const std::filesystem::path& db_path,
                                                             std::string_view conversation_id);
std::string draft_summary_to_json(const DraftSummary& s);
std::string draft_header_to_json(const DraftRecord& d);
nlohmann::json draft_item_to_value(const records::DraftItem& item);

}  // namespace linvo::app::agent::draft
