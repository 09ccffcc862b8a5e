/*
 * Reads a draft's header, item bodies and target assignments from the agent database, and picks an
 * item's library out of those assignments. The item loader goes through the header loader, so a
 * wrong conversation is refused before item rows are read; the assignment loader takes no
 * conversation id and relies on its caller for that check. Each loader opens its own connection,
 * so the revision returned with the items should be passed on to the assignment loader to keep
 * both in step.
 */
#include "desktop/src/agent/drafts/services.hpp"

#include "base/hash.hpp"
#include "base/json.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "base/sqlite.hpp"
#include "base/canonical_json.hpp"
#include "base/random.hpp"

namespace linvo::app::agent::drafts {

base::Result<DraftHeader> draft_load_for_conversation(const std::filesystem::path& db_path,
                                                      std::string_view conversation_id, std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  DraftHeader h;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         conn.sql(),
                                         "SELECT id, conversation_id, kind, state, current_revision FROM draft WHERE id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           LINVO_ASSIGN_OR_RETURN(h.id, st.get_text(0));
                                           LINVO_ASSIGN_OR_RETURN(h.conversation_id, st.get_text(1));
                                           LINVO_ASSIGN_OR_RETURN(h.kind, st.get_text(2));
                                           LINVO_ASSIGN_OR_RETURN(h.state, st.get_text(3));
                                           LINVO_ASSIGN_OR_RETURN(h.current_revision, st.get_int64(4));
                                           return base::ok_result();
                                         },
                                         draft_id));
  // Both cases get one answer, so the reply does not reveal that an id exists elsewhere. found is
  // tested too because the untouched header's empty conversation_id would equal an empty argument.
  if (!found || h.conversation_id != conversation_id) return base::Error{"CAPABILITY_DENIED: 未知 draft_id"};
  return h;
}

base::Result<DraftItems> draft_load_item_blobs(const std::filesystem::path& db_path, std::string_view conversation_id,
                                               std::string_view draft_id, std::optional<std::int64_t> revision) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  DraftItems out;
  // A requested revision is not checked for existence: one without item rows yields an empty list,
  // not an error.
  out.revision = revision.value_or(header.current_revision);
  // The LEFT JOIN keeps an item whose blob row is gone and gives it a NULL body, which fails the
  // whole load below. An inner join would silently return a shorter draft.
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT b.content FROM draft_item i LEFT JOIN sensitive_blob b ON b.blob_ref = i.content_ref "
      "WHERE i.draft_id = ?1 AND i.revision = ?2 ORDER BY i.item_index",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto body, st.get_optional_blob(0));
        if (!body) return base::Error{"DRAFT_ITEM_BODY_PURGED"};
        LINVO_ASSIGN_OR_RETURN(auto item, draft_term_item_from_json(*body));
        out.items.push_back(std::move(item));
        return base::ok_result();
      },
      draft_id, out.revision));
  return out;
}

base::Result<TargetAssignments> draft_target_assignments(const std::filesystem::path& db_path,
                                                         std::string_view draft_id, std::int64_t revision) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  TargetAssignments out;
  // With assignments stored at revisions 2 and 5, asking for 4 reads those of 2. Asking for 1
  // makes MAX NULL, which matches no row. Revisions are not merged: a key present only in an older
  // one is not found.
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT group_key, target_library_id FROM draft_target_assignment WHERE draft_id = ?1 AND revision = "
      "(SELECT MAX(revision) FROM draft_target_assignment WHERE draft_id = ?1 AND revision <= ?2)",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto key, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto lib, st.get_text(1));
        out[std::move(key)] = std::move(lib);
        return base::ok_result();
      },
      draft_id, revision));
  return out;
}

namespace {
std::optional<std::string> lookup(const TargetAssignments& map, const std::string& key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}
}  // namespace

// The result is the library id stored under the first key that matches, not the key itself.
std::optional<std::string> draft_item_group_key(const TargetAssignments& map, const DraftItem& item) {
  if (auto v = lookup(map, "item:" + item.itemKey)) return v;
  if (auto v = lookup(map, "group:" + item.group)) return v;
  return lookup(map, "__default__");
}

// The item's own group is not consulted here, and a rule without "group:__rules__" does not fall
// back to "__default__". An unknown type resolves only through its item key.
std::optional<std::string> draft_target_library_for_group(std::string_view item_type, const TargetAssignments& map,
                                                           std::string_view item_key) {
  if (auto v = lookup(map, "item:" + std::string(item_key))) return v;
  if (item_type == "review_rule" || item_type == "forbidden_term") return lookup(map, "group:__rules__");
  if (item_type == "correction_term") return lookup(map, "__default__");
  return std::nullopt;
}

base::Result<std::string> draft_item_v2_content_hash(const nlohmann::ordered_json& v2) {
  std::string type;
  // A missing or non-string item_type leaves type empty and is refused like an unknown one.
  if (v2.is_object() && v2.contains("item_type") && v2["item_type"].is_string()) type = v2["item_type"].get<std::string>();
  if (type != "review_rule" && type != "forbidden_term" && type != "correction_term")
    return base::Error{"PAYLOAD_INVALID: 未知 item_type " + type};
  LINVO_ASSIGN_OR_RETURN(auto canonical, base::canonical_json_text(v2.dump()));
  return base::sha256_hex(canonical);
}

}  // namespace linvo::app::agent::drafts
