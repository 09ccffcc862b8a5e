/*
 * Settles run attempts that ended without a known outcome, together with the executions, turns,
 * permission batches and event cursors tied to them. Each function is one ledger write, so a
 * failing statement undoes the earlier ones. Statement order carries meaning, because some updates
 * select rows by a state that an earlier one has just written or a later one will overwrite.
 * Attempts and executions end as UNKNOWN, their turns as FAILED.
 */
#include "desktop/src/agent/ledger/sweeps.hpp"

#include <vector>

#include "desktop/src/agent/ledger/chain.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

base::Result<std::uint64_t> ledger_shutdown_sweep(const RuntimeStore& store) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<std::uint64_t> {
    // These attempts already have a driver run and stay RUNNING; only their cursor is marked for
    // recovery.
    LINVO_ASSIGN_OR_RETURN(auto running, base::sql::texts(conn,
        "SELECT run_attempt_id FROM acl_run_attempt WHERE state = 'RUNNING' AND driver_run_id IS NOT NULL"));
    for (const auto& id : running) {
      // An attempt without a cursor gets one with no event position. An existing cursor keeps its
      // last_event_id and last_seq, since the conflict branch leaves them out.
      LINVO_TRY(base::sql::exec(conn,
          "INSERT INTO acl_event_cursor (driver_run_id, execution_id, run_attempt_id, last_event_id, last_seq, "
          "gap_state, run_status, updated_at) "
          "SELECT driver_run_id, execution_id, run_attempt_id, NULL, NULL, 'RECOVERY_REQUIRED', 'app_shutdown', ?1 "
          "FROM acl_run_attempt WHERE run_attempt_id = ?2 "
          "ON CONFLICT(driver_run_id) DO UPDATE SET gap_state = 'RECOVERY_REQUIRED', "
          "run_status = 'app_shutdown', updated_at = excluded.updated_at",
          agent_now_unix_ms(), id));
    }
    // An attempt still CREATED with no driver run has nothing to recover from, so it is written
    // off.
    LINVO_ASSIGN_OR_RETURN(auto written_off, base::sql::exec(conn,
        "UPDATE acl_run_attempt SET state = 'UNKNOWN', finished_at = ?1 "
        "WHERE state = 'CREATED' AND driver_run_id IS NULL", agent_now_unix_ms()));
    // Has to follow the attempt update, whose UNKNOWN state the EXISTS looks for. Clearing
    // queue_order and claimed_by takes the execution out of the queue.
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE acl_execution SET state = 'UNKNOWN', queue_order = NULL, claimed_by = NULL, "
        "revision = revision + 1, updated_at = ?1 WHERE state = 'QUEUED' AND EXISTS ("
        "SELECT 1 FROM acl_run_attempt a WHERE a.execution_id = acl_execution.execution_id "
        "AND a.state = 'UNKNOWN' AND a.driver_run_id IS NULL)", agent_now_unix_ms()));
    // Relies in turn on the execution state written just above.
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE acl_turn SET state = 'FAILED', updated_at = ?1 WHERE state = 'CREATED' AND EXISTS ("
        "SELECT 1 FROM acl_execution e WHERE e.turn_id = acl_turn.turn_id AND e.state = 'UNKNOWN')",
        agent_now_unix_ms()));
    // Two running and three written-off attempts give 5; executions and turns are not counted.
    return static_cast<std::uint64_t>(running.size()) + written_off;
  });
}

base::Result<std::uint64_t> ledger_reap_unbound_attempts(const RuntimeStore& store,
                                                         const std::optional<std::string>& execution_id) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<std::uint64_t> {
    // Without an id, NULL is bound and the filter admits every execution. DISTINCT makes an
    // execution with two unbound attempts appear, and count, once.
    LINVO_ASSIGN_OR_RETURN(auto executions, base::sql::texts(conn,
        "SELECT DISTINCT execution_id FROM acl_run_attempt WHERE state = 'CREATED' AND driver_run_id IS NULL "
        "AND (?1 IS NULL OR execution_id = ?1)", execution_id));
    if (executions.empty()) return std::uint64_t{0};
    const std::int64_t now = agent_now_unix_ms();
    for (const auto& e : executions) {
      // The outbox goes before the batches: its subquery finds them by CLAIMED, and once they were
      // cancelled it would match none and leave the entries claimed.
      LINVO_TRY(base::sql::exec(conn,
          "UPDATE permission_resume_outbox SET state = 'CANCELLED' WHERE state = 'CLAIMED' AND batch_id IN ("
          "SELECT batch_id FROM permission_batch WHERE execution_id = ?1 AND state = 'CLAIMED')", e));
      LINVO_TRY(base::sql::exec(conn,
          "UPDATE permission_batch SET state = 'CANCELLED', revision = revision + 1 "
          "WHERE execution_id = ?1 AND state = 'CLAIMED'", e));
      LINVO_TRY(base::sql::exec(conn,
          "UPDATE acl_run_attempt SET state = 'UNKNOWN', finished_at = ?1 "
          "WHERE execution_id = ?2 AND state = 'CREATED' AND driver_run_id IS NULL", now, e));
      // An execution in another state, such as RUNNING, keeps its state and revision even though
      // its unbound attempt was written off.
      LINVO_TRY(base::sql::exec(conn,
          "UPDATE acl_execution SET state = 'UNKNOWN', queue_order = NULL, claimed_by = NULL, "
          "revision = revision + 1, updated_at = ?1 WHERE execution_id = ?2 AND state IN ('QUEUED', 'INTERRUPTED')",
          now, e));
      LINVO_TRY(base::sql::exec(conn,
          "UPDATE acl_turn SET state = 'FAILED', updated_at = ?1 WHERE state IN ('CREATED', 'INTERRUPTED') "
          "AND turn_id = (SELECT turn_id FROM acl_execution WHERE execution_id = ?2)", now, e));
    }
    return static_cast<std::uint64_t>(executions.size());
  });
}

base::Result<bool> ledger_abort_run_unknown(const RuntimeStore& store, std::string_view run_attempt_id,
                                            std::string_view reason) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<bool> {
    LINVO_ASSIGN_OR_RETURN(auto chain, ledger_attempt_chain(conn, run_attempt_id));
    const auto& [execution_id, turn_id] = chain;
    const std::int64_t now = agent_now_unix_ms();
    // Wider than the reaper: batches still awaiting a decision or a claim are cancelled too, so
    // none can resume this execution later. The outbox again goes first.
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE permission_resume_outbox SET state = 'CANCELLED' WHERE state IN ('PENDING', 'CLAIMED') "
        "AND batch_id IN (SELECT batch_id FROM permission_batch WHERE execution_id = ?1 "
        "AND state IN ('PENDING', 'READY', 'CLAIMED'))", execution_id));
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE permission_batch SET state = 'CANCELLED', revision = revision + 1 "
        "WHERE execution_id = ?1 AND state IN ('PENDING', 'READY', 'CLAIMED')", execution_id));
    // Row counts are not checked here or below, so a repeated call passes over an attempt,
    // execution and turn that are already settled without raising the revision again.
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE acl_run_attempt SET state = 'UNKNOWN', finished_at = ?1 "
        "WHERE run_attempt_id = ?2 AND state IN ('CREATED', 'RUNNING', 'INTERRUPTED')", now, run_attempt_id));
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE acl_execution SET state = 'UNKNOWN', queue_order = NULL, claimed_by = NULL, "
        "revision = revision + 1, updated_at = ?1 WHERE execution_id = ?2 "
        "AND state IN ('QUEUED', 'RUNNING', 'INTERRUPTED')", now, execution_id));
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE acl_turn SET state = 'FAILED', updated_at = ?1 WHERE turn_id = ?2 "
        "AND state IN ('CREATED', 'RUNNING', 'INTERRUPTED')", now, turn_id));
    // Applies whatever the attempt's state was, but creates no cursor where there is none.
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE acl_event_cursor SET gap_state = 'RECOVERED_CHECKPOINT', run_status = 'missing', updated_at = ?1 "
        "WHERE run_attempt_id = ?2", now, run_attempt_id));
    LINVO_ASSIGN_OR_RETURN(auto open, base::sql::integer(conn,
        "SELECT COUNT(*) FROM logical_model_call WHERE execution_id = ?1 "
        "AND state IN ('NEW', 'DISPATCHING', 'RETRYABLE')", execution_id));
    // False is a success, not a failure: the changes above are still committed. One call left in
    // DISPATCHING is enough to withhold the release, and the reason is then not stored.
    if (open.value_or(0) != 0) return false;
    // If a release row already conflicts with this one, it keeps its first reason and time, and
    // the result is still true.
    LINVO_TRY(base::sql::exec(conn,
        "INSERT OR IGNORE INTO acl_admission_release (execution_id, reason, created_at) VALUES (?1, ?2, ?3)",
        execution_id, reason, now));
    return true;
  });
}

}  // namespace linvo::app::agent
