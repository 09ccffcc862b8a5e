/*
 * Closes permission batches whose deadline has passed and queues the decisions that resume their
 * runs, with an event in the conversation's log for each closing. The sweep picks the due batches
 * and expires them one at a time; each expiry fills in the missing decisions, moves the batch to
 * READY, queues its decision vector and appends the event. The functions share state only through
 * the database, on the caller's connection, and none opens a transaction. The caller's transaction
 * must therefore span a whole call, or a failure midway leaves a step done without the next. A
 * separate check tells which tools full access lets through.
 */
#include "desktop/src/agent/ledger/permission_batches.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/canonical_json.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

// A batch row does not hold its conversation, so it is reached through execution, turn and
// session. If a link is missing, the append fails before anything is written.
base::Result<std::int64_t> permission_event_append(base::SqliteConnection& conn, const PermissionEvent& ev) {
  LINVO_ASSIGN_OR_RETURN(auto conv_opt, base::sql::text(conn,
      "SELECT s.conversation_id FROM permission_batch b "
      "JOIN acl_execution e ON e.execution_id = b.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE b.batch_id = ?1", ev.batch_id));
  LINVO_ASSIGN_OR_RETURN(auto conversation_id, base::sql::required(std::move(conv_opt)));
  // Numbers run per conversation: with 41 as the highest the new event gets 42, and an empty log
  // starts at 1. The read and the insert below must share one write transaction, or two writers
  // could take the same number.
  LINVO_ASSIGN_OR_RETURN(auto top, base::sql::integer(conn,
      "SELECT COALESCE(MAX(seq), 0) FROM agent_event WHERE conversation_id = ?1", conversation_id));
  const std::int64_t seq = top.value_or(0) + 1;
  const std::int64_t now = agent_now_unix_ms();
  std::optional<std::string> payload_hash, blob_ref;
  if (ev.payload_json) {
    // The hash and the blob are taken from the same canonical text, so the hash can be checked
    // against what the blob holds.
    LINVO_ASSIGN_OR_RETURN(auto canonical, base::canonical_json_text(*ev.payload_json));
    payload_hash = base::sha256_hex(canonical);
    LINVO_ASSIGN_OR_RETURN(auto ref, ledger_store_sensitive_blob(conn, canonical));
    LINVO_TRY(base::sql::exec(conn, "UPDATE sensitive_blob SET pinned = 1 WHERE blob_ref = ?1", ref));
    blob_ref = std::move(ref);
  }
  auto opt = [](const std::optional<std::string_view>& v) {
    return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
  };
  LINVO_TRY(base::sql::exec(conn,
      "INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, aggregate_type, aggregate_id, "
      "event_type, from_state, to_state, revision, payload_hash, payload_blob_ref) "
      "VALUES (?1, ?2, ?3, ?4, 'permission_batch', ?5, ?6, ?7, ?8, ?9, ?10, ?11)",
      conversation_id, seq, now, ev.actor, ev.batch_id, ev.event_type, opt(ev.from_state),
      opt(ev.to_state), ev.revision, payload_hash, blob_ref));
  // MAX keeps the high-water mark from moving back when it already stands above this number.
  LINVO_TRY(base::sql::exec(conn,
      "UPDATE conversation SET updated_at = ?1, event_hwm = MAX(event_hwm, ?2) WHERE id = ?3",
      now, seq, conversation_id));
  return seq;
}

// Needs every item of the batch decided. The vector follows item_index, so its order is stable and
// a repeated call gives the same text to compare.
base::Result<void> permission_resume_outbox_enqueue(base::SqliteConnection& conn, std::string_view batch_id) {
  std::vector<records::PermissionDecision> decisions;
  bool incomplete = false;
  LINVO_TRY(base::sql::each(conn,
      "SELECT decision_json FROM permission_item WHERE batch_id = ?1 ORDER BY item_index",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto text, st.get_optional_text(0));
        // An undecided item only sets the flag here; the refusal comes after the walk, before
        // anything is queued.
        if (!text) {
          incomplete = true;
          return base::ok_result();
        }
        LINVO_ASSIGN_OR_RETURN(auto d, records::permission_decision_deserialize(*text));
        decisions.push_back(std::move(d));
        return base::ok_result();
      }, batch_id));
  if (incomplete) return base::Error{"PERMISSION_RESUME_VECTOR_INCOMPLETE"};
  const std::string vector_json = records::permission_decisions_serialize_text(decisions);
  LINVO_ASSIGN_OR_RETURN(auto inserted, base::sql::exec(conn,
      "INSERT OR IGNORE INTO permission_resume_outbox (batch_id, decisions_json, state, created_at) "
      "VALUES (?1, ?2, 'PENDING', ?3)", batch_id, vector_json, agent_now_unix_ms()));
  // A count of 0 means the insert was ignored, so the stored vector decides between a repeat and a
  // conflict.
  if (inserted == 1) return base::ok_result();
  // A row was queued before: the same vector is a repeat, whatever became of the row since;
  // another vector would resume the run with decisions the user never made.
  LINVO_ASSIGN_OR_RETURN(auto existing, permission_resume_outbox_decisions(conn, batch_id));
  if (existing != vector_json) return base::Error{"PERMISSION_RESUME_PAYLOAD_CONFLICT"};
  return base::ok_result();
}

base::Result<std::string> permission_resume_outbox_decisions(base::SqliteConnection& conn,
                                                             std::string_view batch_id) {
  LINVO_ASSIGN_OR_RETURN(auto text, base::sql::text(conn,
      "SELECT decisions_json FROM permission_resume_outbox WHERE batch_id = ?1", batch_id));
  return base::sql::required(std::move(text));
}

// Full access lets the listing and reading tools pass, as the allow-list of its policy
// ("FULL_ACCESS_AUTO_ALLOWLIST_V2") names them; "grep" is not on it, and waits. Nor is
// "web_search": its query leaves the machine, and it may carry the document's confidential text.
// "bash" is never on the list: a model that has read outside text (a web page, a file handed in)
// could be steered into running commands, so every shell command waits for the user in every
// access mode.
bool full_access_auto_allowed_tool(std::string_view tool_name) {
  // The whole name must match exactly; a name that differs in case or only begins like a listed
  // one does not pass.
  return std::find(kFullAccessAutoAllowedTools.begin(), kFullAccessAutoAllowedTools.end(), tool_name) !=
         kFullAccessAutoAllowedTools.end();
}

base::Result<void> permission_batch_expire(base::SqliteConnection& conn, std::string_view batch_id,
                                           std::int64_t now_ms) {
  const std::string expired =
      records::permission_decision_serialize_text(records::PermissionDecision{records::PermissionReject{std::string(records::kPermissionExpired)}});
  // Only undecided items are rejected. If the user decided the first of three, that decision stays
  // and the other two become expired rejections.
  LINVO_TRY(base::sql::exec(conn,
      "UPDATE permission_item SET decision_json = ?1, decided_at = ?2 "
      "WHERE batch_id = ?3 AND decision_json IS NULL", expired, now_ms, batch_id));
  // The deadline itself counts as expired: with expires_at 1000, a now_ms of 1000 moves the batch
  // and 999 does not.
  LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(conn,
      "UPDATE permission_batch SET state = 'READY', revision = revision + 1 "
      "WHERE batch_id = ?1 AND state = 'PENDING' AND expires_at <= ?2", batch_id, now_ms));
  // The items have been written by now, so on this error the caller must roll back.
  if (moved != 1) return base::Error{"PERMISSION_BATCH_EXPIRE_CONFLICT"};
  // This has to follow the item update, since the queue refuses a batch with an undecided item.
  LINVO_TRY(permission_resume_outbox_enqueue(conn, batch_id));
  LINVO_TRY(permission_event_append(conn, {batch_id, "system", "PERMISSION_BATCH_EXPIRED", "PENDING",
                                           "READY", std::nullopt, std::nullopt}));
  return base::ok_result();
}

// Without a conversation id the sweep covers all conversations. The first batch that fails ends it
// with that error; on success the ids of the expired batches are returned, oldest first.
base::Result<std::vector<std::string>> permission_batches_expire_due(
    base::SqliteConnection& conn, const std::optional<std::string>& conversation_id, std::int64_t now_ms) {
  LINVO_ASSIGN_OR_RETURN(auto due, base::sql::texts(conn,
      "SELECT b.batch_id FROM permission_batch b "
      "JOIN acl_execution e ON e.execution_id = b.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE b.state = 'PENDING' AND b.expires_at <= ?1 AND (?2 IS NULL OR s.conversation_id = ?2) "
      "ORDER BY b.created_at, b.batch_id", now_ms, conversation_id));
  for (const auto& id : due) LINVO_TRY(permission_batch_expire(conn, id, now_ms));
  return due;
}

}  // namespace linvo::app::agent
