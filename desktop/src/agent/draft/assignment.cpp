/*
 * Loads the target map of a draft revision and resolves items against it. Resolution goes from the
 * narrowest key to the widest and stops at the first hit; the steps after "item:" depend on
 * whether the item carries a v2 body.
 */
#include "desktop/src/agent/draft/assignment.hpp"

#include "desktop/src/agent/db/connection.hpp"

namespace linvo::app::agent::draft {

base::Result<TargetAssignmentMap> draft_target_assignments(const std::filesystem::path& db_path,
                                                           std::string_view draft_id, std::int64_t revision) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  // MAX over no rows is NULL, which arrives here as an empty value. With rows at revisions 2 and
  // 5, asking for 4 reads those of 2, and asking for 1 returns an empty map.
  LINVO_ASSIGN_OR_RETURN(auto snapshot,
                         base::sql::integer(conn.sql(),
                                            "SELECT MAX(revision) FROM draft_target_assignment WHERE draft_id=?1 AND "
                                            "revision<=?2",
                                            draft_id, revision));
  TargetAssignmentMap out;
  if (!snapshot) return out;
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT group_key, target_library_id FROM draft_target_assignment WHERE draft_id=?1 AND revision=?2",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto key, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto lib, st.get_text(1));
        out[std::move(key)] = std::move(lib);
        return base::ok_result();
      },
      draft_id, *snapshot));
  return out;
}

namespace {
std::optional<std::string> lookup(const TargetAssignmentMap& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

std::optional<std::string> draft_term_item_target_library(const TargetAssignmentMap& map, const records::DraftItem& item) {
  if (auto v = lookup(map, "item:" + item.itemKey)) return v;
  if (auto v = lookup(map, "group:" + item.group)) return v;
  return lookup(map, "__default__");
}

std::optional<std::string> draft_v2_item_target_library(std::string_view item_type, const TargetAssignmentMap& map,
                                                        std::string_view item_id) {
  if (auto v = lookup(map, "item:" + std::string(item_id))) return v;
  // Rule items share one key and don't fall back to "__default__", so a draft with only a default
  // target leaves them without a library.
  if (item_type == "review_rule" || item_type == "forbidden_term") return lookup(map, "group:__rules__");
  if (item_type == "correction_term") return lookup(map, "__default__");
  return std::nullopt;
}

std::optional<std::string> draft_item_target_library(const TargetAssignmentMap& map, const records::DraftItem& item) {
  if (!item.v2) return draft_term_item_target_library(map, item);
  // Stays empty when the body isn't an object or has no string item_type. An empty type matches
  // neither fallback, so only an "item:" entry can then give a library.
  std::string type;
  if (item.v2->is_object()) {
    auto it = item.v2->find("item_type");
    if (it != item.v2->end() && it->is_string()) type = it->get<std::string>();
  }
  return draft_v2_item_target_library(type, map, item.itemKey);
}

}  // namespace linvo::app::agent::draft
