/*
 * Stores drafts in the agent's SQLite database and reads them back as records. Loading items first
 * runs the header check for the conversation, then picks a revision and parses its bodies in index
 * order. Writing a revision adds the revision row, then one blob row and one item row per item,
 * and last moves the draft's current_revision, so that number changes once the rows behind it are
 * in place. The rest is the move from OPEN to COMMITTED, a gate on a state string, and two filters
 * that narrow a list of items without copying them.
 */
#include "desktop/src/agent/draft/store.hpp"

#include "base/hash.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/db/connection.hpp"

namespace linvo::app::agent::draft {

// Looks the row up by id alone and compares the conversation afterwards, so a caller can't tell
// from the error whether the id exists elsewhere. The columns that aren't selected keep their
// defaults: created_at stays 0, segment_id and source_artifact_id stay none.
base::Result<DraftRecord> draft_load_for_conversation(const std::filesystem::path& db_path,
                                                      std::string_view conversation_id, std::string_view draft_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  DraftRecord h;
  LINVO_ASSIGN_OR_RETURN(
      bool found, base::sql::first(
                      conn.sql(), "SELECT id,conversation_id,kind,state,current_revision FROM draft WHERE id=?1",
                      [&](base::SqliteStatement& st) -> base::Result<void> {
                        LINVO_ASSIGN_OR_RETURN(h.id, st.get_text(0));
                        LINVO_ASSIGN_OR_RETURN(h.conversation_id, st.get_text(1));
                        LINVO_ASSIGN_OR_RETURN(h.kind, st.get_text(2));
                        LINVO_ASSIGN_OR_RETURN(h.state, st.get_text(3));
                        LINVO_ASSIGN_OR_RETURN(h.current_revision, st.get_int64(4));
                        return base::ok_result();
                      },
                      draft_id));
  if (!found || h.conversation_id != conversation_id) return base::Error{"CAPABILITY_DENIED: 未知 draft_id"};
  return h;
}

// The header call does the ownership check and supplies the default revision; it uses its own
// connection, so that default is the revision current at that first read. A revision number with
// no rows gives an empty list carrying that number, not an error.
base::Result<DraftItems> draft_load_item_blobs(const std::filesystem::path& db_path, std::string_view conversation_id,
                                               std::string_view draft_id, std::optional<std::int64_t> revision) {
  LINVO_ASSIGN_OR_RETURN(auto header, draft_load_for_conversation(db_path, conversation_id, draft_id));
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  DraftItems out;
  out.revision = revision.value_or(header.current_revision);
  // Bodies are gathered first and parsed after the query has finished. The optional keeps a purged
  // body apart from one that is merely empty.
  std::vector<std::optional<std::string>> bodies;
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT b.content FROM draft_item i JOIN sensitive_blob b ON b.blob_ref = i.content_ref "
      "WHERE i.draft_id=?1 AND i.revision=?2 ORDER BY i.item_index",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto body, st.get_optional_blob(0));
        bodies.push_back(std::move(body));
        return base::ok_result();
      },
      draft_id, out.revision));
  out.items.reserve(bodies.size());
  for (const auto& body : bodies) {
    // One purged body fails the whole load; the items parsed before it are dropped with `out`.
    if (!body) return base::Error{"draft item body purged"};
    LINVO_ASSIGN_OR_RETURN(auto item, records::draft_term_item_from_json(*body));
    out.items.push_back(std::move(item));
  }
  return out;
}

// created_at is in milliseconds, so two drafts can share a value; the id then decides, which keeps
// the order the same from call to call.
base::Result<std::vector<DraftRecord>> drafts_of_conversation(const std::filesystem::path& db_path,
                                                              std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  std::vector<DraftRecord> out;
  LINVO_TRY(base::sql::each(
      conn.sql(),
      "SELECT id,conversation_id,segment_id,kind,state,created_at,current_revision,source_artifact_id FROM draft "
      "WHERE conversation_id=?1 ORDER BY created_at ASC, id ASC",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        DraftRecord r;
        LINVO_ASSIGN_OR_RETURN(r.id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(r.conversation_id, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(r.segment_id, st.get_optional_text(2));
        LINVO_ASSIGN_OR_RETURN(r.kind, st.get_text(3));
        LINVO_ASSIGN_OR_RETURN(r.state, st.get_text(4));
        LINVO_ASSIGN_OR_RETURN(r.created_at, st.get_int64(5));
        LINVO_ASSIGN_OR_RETURN(r.current_revision, st.get_int64(6));
        LINVO_ASSIGN_OR_RETURN(r.source_artifact_id, st.get_optional_text(7));
        out.push_back(std::move(r));
        return base::ok_result();
      },
      conversation_id));
  return out;
}

// Must run inside the caller's transaction: an error returns at once and leaves the rows written
// so far for the caller to roll back. The revision number is taken as given, and kDraftItemLimit
// is not checked here, so callers check the size first. An empty `items` still writes the revision
// row and makes it current.
base::Result<void> draft_revision_write(base::SqliteConnection& conn, std::string_view draft_id,
                                        std::int64_t revision, std::string_view actor, std::string_view origin,
                                        const std::vector<records::DraftItem>& items) {
  const std::int64_t created_at = agent_now_unix_ms();
  LINVO_TRY(base::sql::exec(conn,
                            "INSERT INTO draft_revision(draft_id,revision,created_at,actor,origin) "
                            "VALUES(?1,?2,?3,?4,?5)",
                            draft_id, revision, created_at, actor, origin));
  // Both statements are prepared once and reused in the loop: 5000 items cost two prepares for
  // 10,000 inserts.
  LINVO_ASSIGN_OR_RETURN(auto blob, conn.prepare("INSERT INTO sensitive_blob(blob_ref,content_hash,size,content,"
                                                 "created_at,pinned) VALUES(?1,?2,?3,?4,?5,1)"));
  LINVO_ASSIGN_OR_RETURN(auto row, conn.prepare("INSERT INTO draft_item(draft_id,revision,item_index,item_key,"
                                                "content_hash,content_ref,lifecycle) VALUES(?1,?2,?3,?4,?5,?6,?7)"));
  std::string body;
  for (std::size_t i = 0; i < items.size(); ++i) {
    body.clear();
    records::draft_term_item_write_json(items[i], body);
    // The reference is random and not derived from the hash, so two items with identical bodies
    // share a content_hash but each has its own blob row.
    const std::string ref = base::random_hex(16);
    const std::string hash = base::sha256_hex(body);
    // SQLite refuses a bind on a statement that has been stepped and not reset, so the reset comes
    // before the binds on each turn.
    blob.reset();
    blob.clear_bindings();
    LINVO_TRY(blob.bind(1, ref));
    LINVO_TRY(blob.bind(2, hash));
    LINVO_TRY(blob.bind(3, static_cast<std::int64_t>(body.size())));
    LINVO_TRY(blob.bind_blob(4, body));
    LINVO_TRY(blob.bind(5, agent_now_unix_ms()));
    LINVO_TRY(blob.run());
    row.reset();
    row.clear_bindings();
    LINVO_TRY(row.bind(1, draft_id));
    LINVO_TRY(row.bind(2, revision));
    // The position in `items` becomes item_index, which is the order draft_load_item_blobs reads
    // back.
    LINVO_TRY(row.bind(3, static_cast<std::int64_t>(i)));
    LINVO_TRY(row.bind(4, items[i].itemKey));
    LINVO_TRY(row.bind(5, hash));
    LINVO_TRY(row.bind(6, ref));
    LINVO_TRY(row.bind(7, items[i].lifecycle));
    LINVO_TRY(row.run());
  }
  LINVO_TRY(base::sql::exec(conn, "UPDATE draft SET current_revision=?1 WHERE id=?2", revision, draft_id));
  return base::ok_result();
}

// Returns 0 without an error when the draft has already left OPEN, so a repeated call is harmless.
// It also returns 0 for an unknown plan: the subquery is then NULL, and no id equals NULL.
base::Result<std::uint64_t> draft_mark_committed_by_plan(base::SqliteConnection& conn, std::string_view plan_id) {
  return base::sql::exec(conn,
                         "UPDATE draft SET state='COMMITTED' WHERE id=(SELECT draft_id FROM commit_plan WHERE "
                         "plan_id=?1) AND state='OPEN'",
                         plan_id);
}

// The last line builds the code from the state itself, so COMMITTED gives DRAFT_COMMITTED, and a
// state string not listed here is refused too.
base::Result<void> draft_state_guard(std::string_view state) {
  if (state == "OPEN") return base::ok_result();
  if (state == "COMMITTING") return base::Error{"DRAFT_COMMITTING: 草稿正在写入中,暂不可编辑"};
  if (state == "SUPERSEDED") return base::Error{"DRAFT_SUPERSEDED_ERR: 草稿已被新数据替代,不可再操作"};
  if (state == "PARTIAL") return base::Error{"DRAFT_PARTIAL: 草稿部分写入,内容已冻结;请重试或放弃剩余"};
  return base::Error{"DRAFT_" + std::string(state) + ": 草稿已终态"};
}

// The result points into `items`: that vector must outlive it and must not grow or be reassigned
// while the pointers are in use.
std::vector<const records::DraftItem*> draft_items_active(const std::vector<records::DraftItem>& items) {
  std::vector<const records::DraftItem*> out;
  for (const auto& i : items)
    if (i.lifecycle == "active") out.push_back(&i);
  return out;
}

// Tests the decision alone. Given the output of draft_items_active, it yields the items that are
// both active and accepted, and its pointers have the same lifetime limit as the ones passed in.
std::vector<const records::DraftItem*> draft_items_accepted(const std::vector<const records::DraftItem*>& items) {
  std::vector<const records::DraftItem*> out;
  for (const auto* i : items)
    if (i->decision == "accepted") out.push_back(i);
  return out;
}

}  // namespace linvo::app::agent::draft
