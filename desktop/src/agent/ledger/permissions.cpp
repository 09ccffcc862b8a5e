/*
 * Records the permission batch of an interrupted run attempt and answers small lookups about
 * recorded batches. A request runs in one ledger write: the attempt must belong to the named
 * execution, a known interrupt is only compared with what is stored, and a new one gets its batch
 * row, item rows, parked chain and event. Last, full access may move the fresh batch straight to
 * "READY" with its resume queued, ready to be claimed like one the user decided. The lookups open
 * a connection of their own and change nothing.
 */
#include "desktop/src/agent/ledger/permissions.hpp"

#include <algorithm>
#include <optional>

#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"

namespace linvo::app::agent {

namespace {

// A subject's canonical text with the hash of that same text. The hash is what a replay is
// compared by and what the progress guard counts repeats by.
struct Subject {
  std::string json;
  std::string hash;
};

base::Result<Subject> subject_of(const PermissionAction& a) {
  LINVO_ASSIGN_OR_RETURN(auto json, ledger_payload_canonical_text(a.subject));
  // Taken before the next line moves `json` away.
  auto hash = base::sha256_hex(json);
  return Subject{std::move(json), std::move(hash)};
}

// The same interrupt recorded before: it must be the same batch with the same items.
base::Result<void> check_replay(base::SqliteConnection& conn, const PermissionBatchRequest& req,
                                const std::string& batch_id, const std::string& checkpoint_id,
                                std::int64_t action_count) {
  // The count has to match because the loop below looks up only the requested items: with three
  // items stored, a replay that names the first two would find both and pass.
  if (batch_id != req.batch_id || checkpoint_id != req.checkpoint_id ||
      action_count != static_cast<std::int64_t>(req.actions.size()))
    return base::Error{"PERMISSION_BATCH_IDENTITY_CONFLICT"};
  for (const auto& a : req.actions) {
    LINVO_ASSIGN_OR_RETURN(auto subject, subject_of(a));
    // Set only when a row is read and its call, tool and subject hash all agree.
    bool same = false;
    LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
        "SELECT tool_call_id, tool_name, subject_hash FROM permission_item WHERE batch_id = ?1 AND item_index = ?2",
        [&](base::SqliteStatement& st) -> base::Result<void> {
          LINVO_ASSIGN_OR_RETURN(auto call, st.get_text(0));
          LINVO_ASSIGN_OR_RETURN(auto tool, st.get_text(1));
          LINVO_ASSIGN_OR_RETURN(auto hash, st.get_text(2));
          same = call == a.tool_call_id && tool == a.tool_name && hash == subject.hash;
          return base::ok_result();
        }, batch_id, static_cast<std::int64_t>(a.item_index)));
    if (!found || !same) return base::Error{"PERMISSION_BATCH_ACTION_CONFLICT"};
  }
  // The batch's present state plays no part: an interrupt whose batch is already resumed or
  // cancelled still replays as success.
  return base::ok_result();
}

// Moves attempt, execution and turn from "RUNNING" to "INTERRUPTED" together. Each update names
// the state it expects and must hit exactly one row, so a chain that has moved on gives an error
// instead of being overwritten.
base::Result<void> park_run(base::SqliteConnection& conn, const PermissionBatchRequest& req, std::int64_t now) {
  // A checkpoint may carry several interrupts: the first batch parks the chain, the others of the
  // same attempt and checkpoint find it parked already.
  LINVO_ASSIGN_OR_RETURN(auto parked, base::sql::integer(conn,
      "SELECT 1 FROM acl_run_attempt WHERE run_attempt_id = ?1 AND state = 'INTERRUPTED' AND checkpoint_id = ?2",
      req.run_attempt_id, req.checkpoint_id));
  // Only the same checkpoint counts as parked. An attempt interrupted at another checkpoint falls
  // through to the update, matches no "RUNNING" row and fails with
  // "PERMISSION_ATTEMPT_NOT_RUNNING".
  if (parked) return base::ok_result();
  LINVO_ASSIGN_OR_RETURN(auto a, base::sql::exec(conn,
      "UPDATE acl_run_attempt SET state = 'INTERRUPTED', checkpoint_id = ?1, finished_at = ?2 "
      "WHERE run_attempt_id = ?3 AND state = 'RUNNING'", req.checkpoint_id, now, req.run_attempt_id));
  LINVO_TRY(ledger_expect_single_row("PERMISSION_ATTEMPT_NOT_RUNNING", a));
  LINVO_ASSIGN_OR_RETURN(auto e, base::sql::exec(conn,
      "UPDATE acl_execution SET state = 'INTERRUPTED', revision = revision + 1, updated_at = ?1 "
      "WHERE execution_id = ?2 AND state = 'RUNNING'", now, req.execution_id));
  LINVO_TRY(ledger_expect_single_row("PERMISSION_EXECUTION_NOT_RUNNING", e));
  LINVO_ASSIGN_OR_RETURN(auto t, base::sql::exec(conn,
      "UPDATE acl_turn SET state = 'INTERRUPTED', updated_at = ?1 WHERE turn_id = "
      "(SELECT turn_id FROM acl_execution WHERE execution_id = ?2) AND state = 'RUNNING'",
      now, req.execution_id));
  return ledger_expect_single_row("PERMISSION_TURN_NOT_RUNNING", t);
}

// Approves the batch as a whole or leaves it as a whole to the user. It expects the item rows to
// be written already and the batch to be "PENDING" still.
base::Result<void> auto_approve_if_full_access(base::SqliteConnection& conn, const PermissionBatchRequest& req,
                                               std::int64_t now) {
  std::string conversation_id;
  std::int64_t full_access = 0;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      "SELECT c.id, c.full_access FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id JOIN conversation c ON c.id = s.conversation_id "
      "WHERE e.execution_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(conversation_id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(full_access, st.get_int64(1));
        return base::ok_result();
      }, req.execution_id));
  // No conversation found is not an error: the batch just stays "PENDING".
  if (!found || full_access == 0) return base::ok_result();
  // One tool off the list is enough to stop: "ls" with "glob" is approved, "ls" with a shell
  // command leaves both items undecided.
  for (const auto& a : req.actions)
    if (!full_access_auto_allowed_tool(a.tool_name)) return base::ok_result();
  const std::string approve = records::permission_decision_serialize_text(records::PermissionDecision{records::PermissionApprove{}});
  LINVO_ASSIGN_OR_RETURN(auto decided, base::sql::exec(conn,
      "UPDATE permission_item SET decision_json = ?1, decided_at = ?2 WHERE batch_id = ?3 AND decision_json IS NULL",
      approve, now, req.batch_id));
  // The items are fresh, so the update must have decided as many rows as the request has actions.
  if (decided != req.actions.size()) return base::Error{"PERMISSION_AUTO_DECIDE_INCOMPLETE"};
  LINVO_ASSIGN_OR_RETURN(auto moved, base::sql::exec(conn,
      "UPDATE permission_batch SET state = 'READY', revision = revision + 1 WHERE batch_id = ?1 AND state = 'PENDING'",
      req.batch_id));
  LINVO_TRY(ledger_expect_single_row("PERMISSION_BATCH_AUTO_CAS_LOST", moved));
  // Has to follow the decisions, since queueing fails while an item is undecided.
  LINVO_TRY(permission_resume_outbox_enqueue(conn, req.batch_id));
  // Finds the conversation's latest event that set full access, so the approval can be traced to
  // it; 0 stands for no such event.
  LINVO_ASSIGN_OR_RETURN(auto seq, base::sql::integer(conn,
      "SELECT COALESCE(MAX(seq), 0) FROM agent_event WHERE conversation_id = ?1 "
      "AND event_type = 'CONVERSATION_FULL_ACCESS_SET'", conversation_id));
  std::vector<std::string> tools;
  for (const auto& a : req.actions) tools.push_back(a.tool_name);
  // `unique` drops only neighbouring duplicates, hence the sort: "read_file", "ls", "ls" becomes
  // "ls", "read_file".
  std::sort(tools.begin(), tools.end());
  tools.erase(std::unique(tools.begin(), tools.end()), tools.end());
  base::JsonWriter w;
  w.begin_object();
  w.key("batch_id");
  w.string(req.batch_id);
  w.key("full_access_event_seq");
  w.i64(seq.value_or(0));
  w.key("policy_version");
  w.string(kFullAccessPolicyVersion);
  w.key("tools");
  w.begin_array();
  for (const auto& t : tools) w.string(t);
  w.end_array();
  w.end_object();
  LINVO_TRY(permission_event_append(conn, {req.batch_id, "full_access_auto", "PERMISSION_BATCH_AUTO_APPROVED",
                                           "PENDING", "READY", seq.value_or(0), w.take()}));
  return base::ok_result();
}

}  // namespace

base::Result<void> ledger_request_permission_batch(const RuntimeStore& store, const PermissionBatchRequest& req) {
  if (req.actions.empty()) return base::Error{"PERMISSION_ACTION_ORDER_INVALID"};
  // Each index must equal its place in the list, so 0, 2 and 1, 0 are both refused, before any
  // transaction is opened.
  for (std::size_t k = 0; k < req.actions.size(); ++k)
    if (req.actions[k].item_index != k) return base::Error{"PERMISSION_ACTION_ORDER_INVALID"};
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto attempt_execution, base::sql::text(conn,
        "SELECT execution_id FROM acl_run_attempt WHERE run_attempt_id = ?1", req.run_attempt_id));
    // Covers an unknown attempt as well as one that belongs to another execution.
    if (!attempt_execution || *attempt_execution != req.execution_id)
      return base::Error{"PERMISSION_ATTEMPT_BINDING_MISMATCH"};
    std::string old_batch, old_checkpoint;
    std::int64_t old_count = 0;
    // An interrupt is recognised by its attempt and instance id, not by the batch id, which the
    // replay check then compares.
    LINVO_ASSIGN_OR_RETURN(bool replay, base::sql::first(conn,
        "SELECT batch_id, checkpoint_id, action_count FROM permission_batch "
        "WHERE run_attempt_id = ?1 AND interrupt_instance_id = ?2",
        [&](base::SqliteStatement& st) -> base::Result<void> {
          LINVO_ASSIGN_OR_RETURN(old_batch, st.get_text(0));
          LINVO_ASSIGN_OR_RETURN(old_checkpoint, st.get_text(1));
          LINVO_ASSIGN_OR_RETURN(old_count, st.get_int64(2));
          return base::ok_result();
        }, req.run_attempt_id, req.interrupt_instance_id));
    // A replay leaves here, ahead of the inserts, so it adds no rows and no event.
    if (replay) return check_replay(conn, req, old_batch, old_checkpoint, old_count);
    const std::int64_t now = agent_now_unix_ms();
    LINVO_TRY(base::sql::exec(conn,
        "INSERT INTO permission_batch (batch_id, execution_id, run_attempt_id, interrupt_instance_id, "
        "checkpoint_id, action_count, state, revision, created_at, expires_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'PENDING', 0, ?7, ?8)",
        req.batch_id, req.execution_id, req.run_attempt_id, req.interrupt_instance_id, req.checkpoint_id,
        static_cast<std::int64_t>(req.actions.size()), now, req.expires_at));
    for (const auto& a : req.actions) {
      LINVO_ASSIGN_OR_RETURN(auto subject, subject_of(a));
      LINVO_TRY(base::sql::exec(conn,
          "INSERT INTO permission_item (batch_id, item_index, tool_call_id, tool_name, subject_hash, subject_json) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          req.batch_id, static_cast<std::int64_t>(a.item_index), a.tool_call_id, a.tool_name, subject.hash,
          subject.json));
    }
    LINVO_TRY(park_run(conn, req, now));
    // Appended before the auto-approval, so the stream shows the batch entering "PENDING" before
    // it goes to "READY".
    LINVO_TRY(permission_event_append(conn, {req.batch_id, "system", "PERMISSION_BATCH_REQUESTED", std::nullopt,
                                             "PENDING", std::nullopt, std::nullopt}));
    return auto_approve_if_full_access(conn, req, now);
  });
}

base::Result<std::vector<std::string>> ledger_expire_permission_batches(const RuntimeStore& store) {
  // Naming no conversation takes in all of them, and one clock reading decides for every batch
  // what is due.
  return ledger_write(store, [&](base::SqliteConnection& conn) {
    return permission_batches_expire_due(conn, std::nullopt, agent_now_unix_ms());
  });
}

// Walks from batch to execution, turn and session to reach the conversation; a batch id that leads
// to no row is an error, not an empty string.
base::Result<std::string> ledger_batch_conversation(const RuntimeStore& store, std::string_view batch_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  LINVO_ASSIGN_OR_RETURN(auto conv, base::sql::text(conn.sql(),
      "SELECT s.conversation_id FROM permission_batch b JOIN acl_execution e ON e.execution_id = b.execution_id "
      "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE b.batch_id = ?1", batch_id));
  return base::sql::required(std::move(conv));
}

base::Result<std::string> ledger_batch_execution(const RuntimeStore& store, std::string_view batch_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  LINVO_ASSIGN_OR_RETURN(auto e, base::sql::text(conn.sql(),
      "SELECT execution_id FROM permission_batch WHERE batch_id = ?1", batch_id));
  return base::sql::required(std::move(e));
}

base::Result<std::int64_t> ledger_count_attempt_batches(const RuntimeStore& store, std::string_view run_attempt_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  LINVO_ASSIGN_OR_RETURN(auto n, base::sql::integer(conn.sql(),
      "SELECT COUNT(*) FROM permission_batch WHERE run_attempt_id = ?1", run_attempt_id));
  // An unknown attempt gives 0, the same as an attempt without batches.
  return n.value_or(0);
}

}  // namespace linvo::app::agent
