/*
 * Writes one user message's chain of rows (session, turn, execution, run attempt) and moves it
 * from waiting to running to ended. A chain is opened on the caller's connection, bound once the
 * sidecar has given its run an id, and then finished, or failed before a model call goes out. Bind
 * and finish check the changed-row count of each state update, so a chain found in an unexpected
 * state ends the step with a conflict code and none of its rows moved. The two queries at the end
 * tell whether a conversation still has an execution in the way of a new one.
 */
#include "desktop/src/agent/ledger/turns.hpp"
#include "base/random.hpp"

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "desktop/src/agent/ledger/chain.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/src/agent/ledger/execution_input.hpp"

namespace linvo::app::agent {

namespace {

// The length is settled first: 7 characters of prefix and 64 digits, so 71 in all. Upper-case hex
// is refused, which leaves one spelling for each digest and lets digests be compared as plain
// text.
bool valid_digest(std::string_view d) {
  constexpr std::string_view kPrefix = "sha256:";
  if (d.size() != kPrefix.size() + 64 || d.substr(0, kPrefix.size()) != kPrefix) return false;
  for (char c : d.substr(kPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The first field at fault decides the code: kind, then version, then digest. A version of blanks
// alone counts as empty, but trimming serves this test only; the version is stored as it was
// given.
base::Result<void> check_identity(const DriverIdentity& d) {
  if (d.kind != "kestrum2") return base::Error{"DRIVER_KIND_UNSUPPORTED"};
  if (base::unicode_trim(d.version).empty()) return base::Error{"DRIVER_VERSION_EMPTY"};
  if (!valid_digest(d.digest)) return base::Error{"DRIVER_DIGEST_INVALID"};
  return base::ok_result();
}

}  // namespace

// Neither begins nor commits a transaction. The MAX + 1 numbers below hold only while no other
// writer comes between the read and the insert, and an error midway leaves earlier inserts for the
// caller to roll back. Rows are written parent first, each naming the one before it.
base::Result<OpenedTurn> ledger_open_turn(base::SqliteConnection& conn, std::string_view conversation_id,
                                          std::string_view input_message_id, const DriverIdentity& driver,
                                          std::int64_t owner_epoch) {
  // Both checks stand before the first write, so a refused driver or a stale owner epoch leaves
  // nothing behind.
  LINVO_TRY(check_identity(driver));
  LINVO_TRY(ledger_require_runtime(conn, RuntimeOwner::Kestrum2, owner_epoch, RuntimeAdmission::Active));
  const std::int64_t now = agent_now_unix_ms();
  OpenedTurn out;
  out.owner_epoch = owner_epoch;
  // The session is looked up by conversation alone, whatever its state; a new one is made just for
  // a conversation without any.
  LINVO_ASSIGN_OR_RETURN(auto session, base::sql::text(conn,
      "SELECT session_id FROM acl_session WHERE conversation_id = ?1", conversation_id));
  if (session) {
    out.session_id = *session;
  } else {
    out.session_id = base::random_hex(16);
    LINVO_TRY(base::sql::exec(conn,
        "INSERT INTO acl_session (session_id, conversation_id, state, created_at, updated_at) "
        "VALUES (?1, ?2, 'ACTIVE', ?3, ?3)", out.session_id, conversation_id, now));
  }
  // Counted within the session: no turn yet gives 0 + 1 = 1, and turns 1 to 3 give 4.
  LINVO_ASSIGN_OR_RETURN(auto ordinal, base::sql::integer(conn,
      "SELECT COALESCE(MAX(turn_ordinal), 0) + 1 FROM acl_turn WHERE session_id = ?1", out.session_id));
  out.turn_id = base::random_hex(16);
  out.execution_id = base::random_hex(16);
  out.run_attempt_id = base::random_hex(16);
  // Counted over all conversations, since they share one queue. MAX skips the NULLs that binding
  // and blocking leave here: with 4 and 5 waiting the next is 6, and with none waiting it is 1
  // again.
  LINVO_ASSIGN_OR_RETURN(auto queue_order, base::sql::integer(conn,
      "SELECT COALESCE(MAX(queue_order), 0) + 1 FROM acl_execution"));
  LINVO_TRY(base::sql::exec(conn,
      "INSERT INTO acl_turn (turn_id, session_id, turn_ordinal, input_message_id, state, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'CREATED', ?5, ?5)",
      out.turn_id, out.session_id, ordinal.value_or(1), input_message_id, now));
  LINVO_TRY(base::sql::exec(conn,
      "INSERT INTO acl_execution (execution_id, turn_id, driver_kind, driver_version, driver_digest, "
      "owner_epoch, state, queue_order, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'QUEUED', ?7, ?8, ?8)",
      out.execution_id, out.turn_id, driver.kind, driver.version, driver.digest, owner_epoch,
      queue_order.value_or(1), now));
  // driver_run_id stays NULL and the state "CREATED"; ledger_bind_driver_run accepts an attempt in
  // just this condition.
  LINVO_TRY(base::sql::exec(conn,
      "INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, state, started_at) "
      "VALUES (?1, ?2, 1, 'INITIAL', 'CREATED', ?3)", out.run_attempt_id, out.execution_id, now));
  return out;
}

// Ties the attempt to the sidecar's run and starts all three rows together. A repeat with the same
// run id succeeds without writing; version and digest are not compared then.
base::Result<void> ledger_bind_driver_run(const RuntimeStore& store, std::string_view run_attempt_id,
                                          std::string_view driver_run_id, std::string_view driver_version,
                                          std::string_view driver_digest) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    // An attempt that does not exist looks unbound here and is caught by the update below, which
    // then changes no row.
    LINVO_ASSIGN_OR_RETURN(auto bound, base::sql::text(conn,
        "SELECT driver_run_id FROM acl_run_attempt WHERE run_attempt_id = ?1", run_attempt_id));
    if (bound) {
      if (*bound == driver_run_id) return base::ok_result();  // binding is idempotent
      return base::Error{"DRIVER_RUN_ALREADY_BOUND"};
    }
    // Asking for "CREATED" keeps an attempt that was written off in the meantime from coming back
    // to life.
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::exec(conn,
        "UPDATE acl_run_attempt SET driver_run_id = ?1, state = 'RUNNING' "
        "WHERE run_attempt_id = ?2 AND driver_run_id IS NULL AND state = 'CREATED'",
        driver_run_id, run_attempt_id));
    LINVO_TRY(ledger_expect_single_row("RUN_ATTEMPT_BIND_CONFLICT", n));
    LINVO_ASSIGN_OR_RETURN(auto chain, ledger_attempt_chain(conn, run_attempt_id));
    const auto& [execution_id, turn_id] = chain;
    LINVO_TRY(ledger_driver_mapping_upsert(conn, {"run_attempt", run_attempt_id, "run", driver_run_id,
                                                  driver_version, driver_digest}));
    // "INTERRUPTED" is taken as well as "QUEUED", so a further attempt can carry on an execution
    // that was stopped. Clearing queue_order takes it out of the queue.
    LINVO_ASSIGN_OR_RETURN(auto e, base::sql::exec(conn,
        "UPDATE acl_execution SET state = 'RUNNING', queue_order = NULL, revision = revision + 1, "
        "updated_at = ?1 WHERE execution_id = ?2 AND state IN ('QUEUED', 'INTERRUPTED')",
        agent_now_unix_ms(), execution_id));
    LINVO_TRY(ledger_expect_single_row("EXECUTION_START_CONFLICT", e));
    LINVO_ASSIGN_OR_RETURN(auto t, base::sql::exec(conn,
        "UPDATE acl_turn SET state = 'RUNNING', updated_at = ?1 "
        "WHERE turn_id = ?2 AND state IN ('CREATED', 'INTERRUPTED')", agent_now_unix_ms(), turn_id));
    return ledger_expect_single_row("TURN_START_CONFLICT", t);
  });
}

// Gives the same end state to attempt, execution and turn, each of which must still be "RUNNING".
// This is not idempotent: a second call finds the attempt ended and gets
// RUN_ATTEMPT_FINISH_CONFLICT.
base::Result<void> ledger_finish_run(const RuntimeStore& store, std::string_view run_attempt_id, bool succeeded) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto chain, ledger_attempt_chain(conn, run_attempt_id));
    const auto& [execution_id, turn_id] = chain;
    const std::string_view target = succeeded ? "COMPLETED" : "FAILED";
    const std::int64_t now = agent_now_unix_ms();
    LINVO_ASSIGN_OR_RETURN(auto a, base::sql::exec(conn,
        "UPDATE acl_run_attempt SET state = ?1, finished_at = ?2 WHERE run_attempt_id = ?3 AND state = 'RUNNING'",
        target, now, run_attempt_id));
    LINVO_TRY(ledger_expect_single_row("RUN_ATTEMPT_FINISH_CONFLICT", a));
    LINVO_ASSIGN_OR_RETURN(auto e, base::sql::exec(conn,
        "UPDATE acl_execution SET state = ?1, revision = revision + 1, updated_at = ?2 "
        "WHERE execution_id = ?3 AND state = 'RUNNING'", target, now, execution_id));
    LINVO_TRY(ledger_expect_single_row("EXECUTION_FINISH_CONFLICT", e));
    LINVO_ASSIGN_OR_RETURN(auto t, base::sql::exec(conn,
        "UPDATE acl_turn SET state = ?1, updated_at = ?2 WHERE turn_id = ?3 AND state = 'RUNNING'",
        target, now, turn_id));
    return ledger_expect_single_row("TURN_FINISH_CONFLICT", t);
  });
}

// Fails a turn that has not reached a model and leaves a receipt saying why. Nothing is kept
// unless the commit at the end is reached, so each early return also undoes what was written
// before it.
base::Result<bool> ledger_block_turn_before_dispatch(const RuntimeStore& store, std::string_view execution_id,
                                                     std::string_view code, std::string_view message) {
  LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(store));
  auto& conn = tx.sql();
  // Calls in "RETRYABLE" do not count as sent: two of those give 0 and the turn may still be
  // blocked, while one more in another state gives 1 and stops it.
  LINVO_ASSIGN_OR_RETURN(auto sent, base::sql::integer(conn,
      "SELECT COUNT(*) FROM logical_model_call WHERE execution_id = ?1 AND state <> 'RETRYABLE'", execution_id));
  if (sent.value_or(0) >= 1) return false;  // a model call went out: rolled back, nothing written
  LINVO_ASSIGN_OR_RETURN(auto chain, ledger_execution_chain(conn, execution_id));
  const auto& [turn_id, conversation_id] = chain;
  const std::int64_t now = agent_now_unix_ms();
  // This update settles the race with other steps: when the execution has already left "QUEUED"
  // and "RUNNING" no row changes and the rest is skipped.
  LINVO_ASSIGN_OR_RETURN(auto e, base::sql::exec(conn,
      "UPDATE acl_execution SET state = 'FAILED', queue_order = NULL, claimed_by = NULL, "
      "revision = revision + 1, updated_at = ?1 WHERE execution_id = ?2 AND state IN ('QUEUED', 'RUNNING')",
      now, execution_id));
  if (e == 0) return false;
  // An attempt already bound to a sidecar run is left as it is. Changing no row is no error here,
  // nor for the turn below.
  LINVO_TRY(base::sql::exec(conn,
      "UPDATE acl_run_attempt SET state = 'FAILED', finished_at = ?1 "
      "WHERE execution_id = ?2 AND state = 'CREATED' AND driver_run_id IS NULL", now, execution_id));
  LINVO_TRY(base::sql::exec(conn,
      "UPDATE acl_turn SET state = 'FAILED', updated_at = ?1 "
      "WHERE turn_id = ?2 AND state IN ('CREATED', 'RUNNING', 'INTERRUPTED')", now, turn_id));
  const std::int64_t anchor = execution_input_seq(conn, execution_id);
  base::JsonWriter w;
  w.begin_object();
  w.key("code");
  w.string(code);
  w.key("executionId");
  w.string(execution_id);
  w.key("message");
  w.string(message);
  w.end_object();
  // Written in the same transaction as the failure, so the turn is not failed here without its
  // receipt.
  LINVO_TRY(base::sql::exec(conn,
      "INSERT INTO receipt_event (conversation_id, kind, ref_id, anchor_seq, detail, occurred_at) "
      "VALUES (?1, 'TURN_BLOCKED_BEFORE_DISPATCH', ?2, ?3, ?4, ?5)",
      conversation_id, execution_id, anchor, w.str(), now));
  LINVO_TRY(tx.commit());
  return true;
}

// Writes as well as reads: the releases go in first so that the query after them already leaves
// those executions out. A released execution keeps its state "UNKNOWN"; only its hold on the
// conversation ends.
base::Result<std::optional<std::string>> ledger_conversation_busy_execution(base::SqliteConnection& conn,
                                                                            std::string_view conversation_id) {
  // An "UNKNOWN" attempt that never got a sidecar run counts as run-missing by definition: no
  // cursor can ever confirm it, and without the release the conversation would stay busy for ever.
  LINVO_TRY(base::sql::exec(conn,
      "INSERT OR IGNORE INTO acl_admission_release (execution_id, reason, created_at) "
      "SELECT e.execution_id, 'DRIVER_RUN_NOT_FOUND_LAZY', ?1 FROM acl_execution e "
      "JOIN acl_turn t ON t.turn_id = e.turn_id JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE s.conversation_id = ?2 AND e.state = 'UNKNOWN' AND EXISTS ("
      "  SELECT 1 FROM acl_run_attempt a LEFT JOIN acl_event_cursor c ON c.run_attempt_id = a.run_attempt_id "
      "  WHERE a.execution_id = e.execution_id AND (c.run_status = 'missing' "
      "    OR (a.state = 'UNKNOWN' AND (a.driver_run_id IS NULL OR a.driver_run_id = ''))))",
      agent_now_unix_ms(), conversation_id));
  // An execution in "UNKNOWN" blocks until it has a release row; the three live states block
  // regardless of one.
  return base::sql::text(conn,
      "SELECT e.execution_id FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id WHERE s.conversation_id = ?1 AND ("
      "e.state IN ('QUEUED', 'RUNNING', 'INTERRUPTED') OR (e.state = 'UNKNOWN' AND NOT EXISTS ("
      "SELECT 1 FROM acl_admission_release r WHERE r.execution_id = e.execution_id))) "
      "ORDER BY e.created_at DESC LIMIT 1", conversation_id);
}

// Unlike the busy check, this writes nothing and ignores releases: for a conversation whose one
// execution is "UNKNOWN" and released, it returns that execution where the busy check returns
// none.
base::Result<std::optional<std::string>> ledger_latest_live_execution(const RuntimeStore& store,
                                                                      std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  return base::sql::text(conn.sql(),
      "SELECT e.execution_id FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id WHERE s.conversation_id = ?1 "
      "AND e.state IN ('QUEUED', 'RUNNING', 'INTERRUPTED', 'UNKNOWN') ORDER BY e.created_at DESC LIMIT 1",
      conversation_id);
}

}  // namespace linvo::app::agent
