#pragma once
// The target assignment of a draft revision: group keys ("__default__", "group:__rules__",
// "group:<name>", "item:<key>") mapped to library ids. Each revision a patch writes stores the
// whole map again; a revision without rows shows the latest earlier snapshot.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/records/draft_item.hpp"

namespace linvo::app::agent::draft {

using TargetAssignmentMap = std::map<std::string, std::string>;

// The map of `revision`: the rows of the greatest revision not above it that has any.
base::Result<TargetAssignmentMap> draft_target_assignments(const std::filesystem::path& db_path,
                                                           std::string_view draft_id, std::int64_t revision);
// Term items: "item:"+key, then "group:"+group, then "__default__".
std::optional<std::string> draft_term_item_target_library(const TargetAssignmentMap& map, const records::DraftItem& item);
// Items with a v2 body: "item:"+id, else "group:__rules__" (review_rule, forbidden_term) or
// "__default__" (correction_term); nothing for any other type.
std::optional<std::string> draft_v2_item_target_library(std::string_view item_type, const TargetAssignmentMap& map,
                                                        std::string_view item_id);
// The library an item resolves to the way the commit plan builder resolves it: through the v2
// resolver when the item carries a v2 body, else through the term resolver.
std::optional<std::string> draft_item_target_library(const TargetAssignmentMap& map, const records::DraftItem& item);

}  // namespace linvo::app::agent::draft
