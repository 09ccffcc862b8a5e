#pragma once
// What the agent stores need of the drafts: the draft header and the item bodies of a revision,
// read scoped to their conversation, the target assignments of a revision, the target lookups
// of an item, and the content hash of a version-2 item.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/records/draft_item.hpp"

namespace linvo::app::agent::drafts {

struct DraftHeader {
  std::string id, conversation_id, kind, state;
  std::int64_t current_revision = 0;
};

// "CAPABILITY_DENIED: 未知 draft_id" for a missing draft and one of another conversation alike.
base::Result<DraftHeader> draft_load_for_conversation(const std::filesystem::path& db_path,
                                                      std::string_view conversation_id, std::string_view draft_id);

struct DraftItems {
  std::int64_t revision = 0;
  std::vector<DraftItem> items;  // in item_index order
};
// The bodies of a revision (the current one when none is given).
base::Result<DraftItems> draft_load_item_blobs(const std::filesystem::path& db_path, std::string_view conversation_id,
                                               std::string_view draft_id, std::optional<std::int64_t> revision);

using TargetAssignments = std::map<std::string, std::string>;  // group key -> library id
// The newest assignment revision at or below `revision`; empty when there is none.
base::Result<TargetAssignments> draft_target_assignments(const std::filesystem::path& db_path,
                                                         std::string_view draft_id, std::int64_t revision);
// "item:"+key, else "group:"+group, else "__default__".
std::optional<std::string> draft_item_group_key(const TargetAssignments& map, const DraftItem& item);
// "item:"+key, else "group:__rules__" (review_rule, forbidden_term) or "__default__" (correction_term).
std::optional<std::string> draft_target_library_for_group(std::string_view item_type, const TargetAssignments& map,
                                                           std::string_view item_key);

// SHA-256 of the canonical JSON text of a version-2 item of a known type;
// "PAYLOAD_INVALID: 未知 item_type {item_type}" otherwise.
base::Result<std::string> draft_item_v2_content_hash(const nlohmann::ordered_json& v2);

}  // namespace linvo::app::agent::drafts
