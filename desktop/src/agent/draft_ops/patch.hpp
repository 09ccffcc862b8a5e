#pragma once
// One patch (the user's, or an agent proposal the user applied) becomes exactly one new draft
// revision: every operation is applied in order to working copies, and only when all succeed is
// the revision written, in one BEGIN IMMEDIATE transaction that checks the revision again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/records/draft_item.hpp"

namespace linvo::app::agent::draft {

struct PatchOutcome {
  std::int64_t revision = 0;
  std::uint64_t changes = 0;
  bool operator==(const PatchOutcome&) const = default;
};

base::Result<PatchOutcome> draft_apply_patch(const std::filesystem::path& db_path, std::string_view conversation_id,
                                             std::string_view draft_id, std::int64_t expected_revision,
                                             std::string_view patch_json, std::string_view actor,
                                             std::optional<std::string_view> proposal_id = std::nullopt);

base::Result<void> require_item_hit(const std::vector<records::DraftItem>& items, std::string_view key);

// "rules"/"corrections" drafts of the old flow: no items, or an item without its v2 body.
bool draft_legacy_frozen(std::string_view kind, const std::vector<records::DraftItem>& items);

// The kind check of a library id against the wanted kind (a rule library or a termbase), looked
// up in the library folders beside the agent database.
base::Result<void> draft_target_kind_check(const std::filesystem::path& db_path, std::string_view library_id,
                                           bool want_rule_library);

}  // namespace linvo::app::agent::draft
