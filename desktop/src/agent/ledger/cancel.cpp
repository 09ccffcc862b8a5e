/*
 * Cancels one execution inside a single ledger write: its open permission batches, its latest run
 * attempt, the execution row and its turn, and last the receipts for its model calls. Former
 * states are read before the updates, because the batch events and the check on the turn depend on
 * them. The updates name the states they may leave, so a row that has already ended gives a
 * conflict, with one exception for the turn.
 */
#include "desktop/src/agent/ledger/cancel.hpp"

#include <string>
#include <utility>
#include <vector>

#include "desktop/src/agent/ledger/chain.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/chain_state.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"

namespace linvo::app::agent {

base::Result<std::uint64_t> ledger_cancel_execution(const RuntimeStore& store, std::string_view execution_id,
                                                    const CloudCancelOutcomes& outcomes) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<std::uint64_t> {
    std::string attempt_id, turn_id, execution_text;
    // Takes the attempt with the highest number, so of attempts 1 to 3 only the third is
    // cancelled. An execution without an attempt yields no row and fails below.
    LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
        "SELECT a.run_attempt_id, e.turn_id, e.state FROM acl_run_attempt a "
        "JOIN acl_execution e ON e.execution_id = a.execution_id WHERE a.execution_id = ?1 "
        "ORDER BY a.attempt_no DESC LIMIT 1",
        [&](base::SqliteStatement& st) -> base::Result<void> {
          LINVO_ASSIGN_OR_RETURN(attempt_id, st.get_text(0));
          LINVO_ASSIGN_OR_RETURN(turn_id, st.get_text(1));
          LINVO_ASSIGN_OR_RETURN(execution_text, st.get_text(2));
          return base::ok_result();
        }, execution_id));
    if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
    LINVO_ASSIGN_OR_RETURN(auto execution_state, execution_state_parse(execution_text));
    const std::int64_t now = agent_now_unix_ms();
    // Must be read before the batches are updated: afterwards none would count as open, and the
    // events below need the state each one left.
    LINVO_ASSIGN_OR_RETURN(auto open, ledger_open_batches(conn, execution_id));
    // Must run before the batch update, since it finds its batches by "READY", which the next
    // statement changes to "CANCELLED".
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE permission_resume_outbox SET state = 'CANCELLED' WHERE state = 'PENDING' AND batch_id IN ("
        "SELECT batch_id FROM permission_batch WHERE execution_id = ?1 AND state = 'READY')", execution_id));
    LINVO_TRY(base::sql::exec(conn,
        "UPDATE permission_batch SET state = 'CANCELLED', revision = revision + 1 "
        "WHERE execution_id = ?1 AND state IN ('PENDING', 'READY')", execution_id));
    for (const auto& [id, state] : open)
      LINVO_TRY(permission_event_append(conn, {id, "user_ui", "PERMISSION_BATCH_CANCELLED", state, "CANCELLED",
                                               std::nullopt, std::nullopt}));
    LINVO_ASSIGN_OR_RETURN(auto a, base::sql::exec(conn,
        "UPDATE acl_run_attempt SET state = 'CANCELLED', finished_at = ?1 WHERE run_attempt_id = ?2 "
        "AND state IN ('CREATED', 'RUNNING', 'INTERRUPTED', 'UNKNOWN')", now, attempt_id));
    LINVO_TRY(ledger_expect_single_row("RUN_ATTEMPT_CANCEL_CONFLICT", a));
    LINVO_ASSIGN_OR_RETURN(auto e, base::sql::exec(conn,
        "UPDATE acl_execution SET state = 'CANCELLED', revision = revision + 1, updated_at = ?1 "
        "WHERE execution_id = ?2 AND state IN ('QUEUED', 'RUNNING', 'INTERRUPTED', 'UNKNOWN')", now, execution_id));
    LINVO_TRY(ledger_expect_single_row("EXECUTION_CANCEL_CONFLICT", e));
    // The count is not checked at once, because zero rows can be legitimate here.
    LINVO_ASSIGN_OR_RETURN(auto t, base::sql::exec(conn,
        "UPDATE acl_turn SET state = 'CANCELLED', updated_at = ?1 WHERE turn_id = ?2 "
        "AND state IN ('CREATED', 'RUNNING', 'INTERRUPTED')", now, turn_id));
    // The sweep that wrote an execution off as "UNKNOWN" normally failed its turn in the same
    // step; that turn has already ended and keeps its state, and the cancel still succeeds.
    bool turn_already_failed = false;
    // execution_state was read before the updates above, so it still tells whether the execution
    // was "UNKNOWN" although its row now says "CANCELLED".
    if (t == 0 && execution_state == ExecutionState::Unknown) {
      LINVO_ASSIGN_OR_RETURN(auto turn_state, base::sql::text(conn, "SELECT state FROM acl_turn WHERE turn_id = ?1", turn_id));
      turn_already_failed = turn_state && *turn_state == "FAILED";
    }
    // Zero rows in any other case, such as a turn that has completed, is still a conflict.
    if (!turn_already_failed) LINVO_TRY(ledger_expect_single_row("TURN_CANCEL_CONFLICT", t));
    // Runs on the same connection, within this write. Its receipt count is the result, so 0 means
    // a successful cancel with no calls to record.
    return ledger_cancel_billed_model_calls(conn, execution_id, now, outcomes);
  });
}

}  // namespace linvo::app::agent
