/*
 * Appends events to a per-conversation log and keeps the conversation and message rows in step
 * with it. agent_event_append picks the next number, stores a payload through
 * sensitive_blob_insert, writes the event row, then applies the change its type calls for and
 * raises event_hwm. These are separate statements that depend on the caller's write transaction to
 * take effect together.
 */
#include "desktop/src/agent/store/events.hpp"

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "base/sqlite.hpp"
#include "base/canonical_json.hpp"
#include "base/random.hpp"

namespace linvo::app::agent::store {

base::Result<std::string> sensitive_blob_insert(base::SqliteConnection& conn, std::string_view content) {
  std::string blob_ref = base::random_hex(16);
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, "
                                               "created_at) VALUES (?1, ?2, ?3, ?4, ?5)"));
  LINVO_TRY(st.bind(1, blob_ref));
  // The hash covers the raw bytes, as payload_hash in agent_event_append does, so the blob and its
  // event carry the same value.
  LINVO_TRY(st.bind(2, base::sha256_hex(content)));
  LINVO_TRY(st.bind(3, static_cast<std::int64_t>(content.size())));
  LINVO_TRY(st.bind_blob(4, content));
  LINVO_TRY(st.bind(5, agent_now_unix_ms()));
  LINVO_TRY(st.run());
  return blob_ref;
}

base::Result<void> conversation_touch(base::SqliteConnection& conn, std::string_view conversation_id,
                                      std::int64_t now_ms) {
  LINVO_TRY(base::sql::exec(conn, "UPDATE conversation SET updated_at = ?1 WHERE id = ?2", now_ms, conversation_id));
  return base::ok_result();
}

base::Result<std::int64_t> agent_event_append(base::SqliteConnection& conn, const AgentEventRecord& ev) {
  // One clock reading serves the event and its projection, so occurred_at equals the created_at or
  // archived_at written below.
  const std::int64_t now = agent_now_unix_ms();
  const bool creates = ev.event_type == "CONVERSATION_CREATED";
  // The creating event is exempt because its row is only inserted further down.
  if (!creates) {
    LINVO_ASSIGN_OR_RETURN(auto exists,
                           base::sql::integer(conn, "SELECT 1 FROM conversation WHERE id = ?1", ev.conversation_id));
    if (!exists) return base::Error{"EVENT_CONVERSATION_UNKNOWN:" + ev.conversation_id};
  }
  LINVO_ASSIGN_OR_RETURN(auto max_seq, base::sql::integer(conn, "SELECT COALESCE(MAX(seq), 0) FROM agent_event "
                                                          "WHERE conversation_id = ?1",
                                                    ev.conversation_id));
  // An empty log gives 0 + 1 = 1, and a log ending at 3 gives 4. Reading the maximum and inserting
  // the event must share one write transaction, or two writers could pick the same number.
  const std::int64_t seq = max_seq.value_or(0) + 1;
  std::optional<std::string> blob_ref, payload_hash;
  // An absent payload leaves both the reference and the hash NULL; a present but empty one, such
  // as an empty title, still gets a blob and a hash.
  if (ev.payload) {
    LINVO_ASSIGN_OR_RETURN(auto ref, sensitive_blob_insert(conn, *ev.payload));
    blob_ref = std::move(ref);
    payload_hash = base::sha256_hex(*ev.payload);
  }
  LINVO_TRY(base::sql::exec(conn,
                      "INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, segment_id, aggregate_type, "
                      "aggregate_id, event_type, from_state, to_state, operation_id, payload_hash, payload_blob_ref) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                      ev.conversation_id, seq, now, ev.actor, ev.segment_id, ev.aggregate_type, ev.aggregate_id,
                      ev.event_type, ev.from_state, ev.to_state, ev.operation_id, payload_hash, blob_ref));

  // The title column holds text, so invalid UTF-8 is replaced for the row only; the blob keeps the
  // original bytes.
  const std::string title = ev.payload ? base::utf8_lossy(*ev.payload) : std::string();
  const std::string& type = ev.event_type;
  if (creates) {
    // The same time fills created_at and updated_at, and event_hwm is set directly, which is why
    // this branch can return before the final update.
    LINVO_TRY(base::sql::exec(conn,
                        "INSERT INTO conversation (id, title, created_at, updated_at, event_hwm) "
                        "VALUES (?1, ?2, ?3, ?3, ?4)",
                        ev.conversation_id, title, now, seq));
    return seq;
  }
  // The retitle, archive and full-access branches leave updated_at alone; messages and event types
  // without a branch of their own move it forward.
  if (type == "CONVERSATION_RETITLED") {
    LINVO_TRY(base::sql::exec(conn, "UPDATE conversation SET title = ?1, title_source = ?2 WHERE id = ?3", title,
                        ev.actor == "user_ui" ? "MANUAL" : "AUTO", ev.conversation_id));
  } else if (type == "CONVERSATION_ARCHIVED") {
    LINVO_TRY(base::sql::exec(conn, "UPDATE conversation SET archived_at = ?1 WHERE id = ?2", now, ev.conversation_id));
  } else if (type == "CONVERSATION_FULL_ACCESS_SET") {
    LINVO_TRY(base::sql::exec(conn, "UPDATE conversation SET full_access = ?1 WHERE id = ?2",
                        ev.to_state && *ev.to_state == "ON" ? 1 : 0, ev.conversation_id));
  } else if (type == "MESSAGE_CREATED") {
    // The message takes its id from aggregate_id. Only the actor "model" becomes "assistant";
    // every other actor is stored as "user". Without a payload, body_ref is NULL while
    // content_hash is the hash of zero bytes.
    LINVO_TRY(base::sql::exec(conn,
                        "INSERT INTO message (id, conversation_id, event_seq, role, created_at, body_ref, content_hash) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        ev.aggregate_id.value_or(std::string()), ev.conversation_id, seq,
                        ev.actor == "model" ? "assistant" : "user", now, blob_ref,
                        base::sha256_hex(ev.payload.value_or(std::string()))));
    LINVO_TRY(conversation_touch(conn, ev.conversation_id, now));
  } else {
    LINVO_TRY(conversation_touch(conn, ev.conversation_id, now));
  }
  // The guard lets the mark only rise: seq 5 replaces 4, but a lower number would leave 5 in
  // place.
  LINVO_TRY(base::sql::exec(conn, "UPDATE conversation SET event_hwm = ?1 WHERE id = ?2 AND event_hwm < ?1", seq,
                      ev.conversation_id));
  return seq;
}

}  // namespace linvo::app::agent::store
