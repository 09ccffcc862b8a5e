/*
 * Moves the rows of a commit operation from state to state and records the operation's changes and
 * escalations as events. Each update repeats the state it expects in its WHERE clause and then
 * demands exactly one changed row, so a writer that comes too late changes nothing and gets a
 * conflict code. Functions that take a connection may fail after their update has run, which is
 * why the caller must roll back on any error. Functions that take a path open their own
 * connection, and of these only the escalation needs a transaction, since it writes two rows.
 */
#include "desktop/src/agent/coordinator/operations.hpp"

#include <array>
#include <utility>

#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/store/events.hpp"

namespace linvo::app::agent::coordinator {

namespace {

// Indexed directly by the enumerator's value, so the order must follow ReconcileWorkState. The SQL
// below spells the same texts out, and a change here has to be made there too.
constexpr std::array<std::string_view, 3> kWorkStates = {"PENDING", "DONE", "ESCALATED"};

// `name` is what crash_point_parse accepts, `text` is the error that crash_point_text returns.
struct CrashPointName {
  CrashPoint point;
  std::string_view name;
  std::string_view text;
};
// An enumerator without a row here would get an empty text and could not be parsed from its name.
constexpr std::array<CrashPointName, 5> kCrashPoints = {{
    {CrashPoint::AfterExecuting, "AfterExecuting", "CRASH_INJECTED: after EXECUTING"},
    {CrashPoint::InLibraryWrite, "InLibraryWrite", "CRASH_INJECTED: in library write"},
    {CrashPoint::AfterAssetCommit, "AfterAssetCommit", "CRASH_INJECTED: after asset commit"},
    {CrashPoint::ReconcileBranchA, "ReconcileBranchA", "CRASH_INJECTED: reconcile branch A"},
    {CrashPoint::ReconcileBranchB, "ReconcileBranchB", "CRASH_INJECTED: reconcile branch B"},
}};

// The operation's state as stored, "MISSING" without a row.
base::Result<std::string> current_state(base::SqliteConnection& conn, std::string_view operation_id) {
  LINVO_ASSIGN_OR_RETURN(auto state,
                         base::sql::text(conn, "SELECT state FROM operation WHERE operation_id = ?1", operation_id));
  // The query succeeds without a row, so a vanished operation is reported as a state of its own
  // and not as a database error.
  return state ? std::move(*state) : std::string("MISSING");
}

}  // namespace

std::string_view reconcile_work_state_text(ReconcileWorkState s) { return kWorkStates[static_cast<std::size_t>(s)]; }

std::string_view crash_point_text(CrashPoint p) {
  for (const auto& c : kCrashPoints) {
    if (c.point == p) return c.text;
  }
  return {};
}

// The match is exact and case-sensitive: "InLibraryWrite" finds its point, "inlibrarywrite" finds
// none.
std::optional<CrashPoint> crash_point_parse(std::string_view name) {
  for (const auto& c : kCrashPoints) {
    if (c.name == name) return c.point;
  }
  return std::nullopt;
}

base::Result<CommitOperation> operation_load(const std::filesystem::path& db_path, std::string_view operation_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  // Filled by the row callback below and returned only when a row was found, so a half-filled
  // value never leaves the function.
  CommitOperation op;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         conn.sql(),
                                         "SELECT plan_id, state, attempt_id, authorized_until FROM operation "
                                         "WHERE operation_id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           // The column numbers follow the order of the SELECT
                                           // list; both must change together.
                                           LINVO_ASSIGN_OR_RETURN(op.plan_id, st.get_text(0));
                                           LINVO_ASSIGN_OR_RETURN(op.state, st.get_text(1));
                                           LINVO_ASSIGN_OR_RETURN(op.attempt_id, st.get_text(2));
                                           LINVO_ASSIGN_OR_RETURN(op.authorized_until, st.get_int64(3));
                                           return base::ok_result();
                                         },
                                         operation_id));
  // A missing operation is an error here, unlike missing work in reconcile_work_load, which is a
  // normal answer.
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  return op;
}

base::Result<void> operation_transition(base::SqliteConnection& conn, std::string_view conversation_id,
                                        std::string_view operation_id, OperationState from, OperationState to,
                                        TransitionOrigin origin, std::optional<std::string_view> proof) {
  // The move is checked before anything is written, so a move the machine refuses leaves neither a
  // changed row nor an event.
  LINVO_TRY(operation_event_states(from, to, origin));
  const std::int64_t now = agent_now_unix_ms();
  // COALESCE keeps the stored proof when the change carries none.
  std::optional<std::string> proof_text;
  if (proof) proof_text = std::string(*proof);
  // For a row in EXECUTING at revision 4, a move to COMMITTED stores revision 5. Repeating the
  // same call matches no row, because the state is no longer EXECUTING, and ends in
  // "OPERATION_STATE_CONFLICT:expected=EXECUTING,current=COMMITTED".
  LINVO_ASSIGN_OR_RETURN(auto changed,
                         base::sql::exec(conn,
                                         "UPDATE operation SET state = ?1, revision = revision + 1, updated_at = ?2, "
                                         "proof_json = COALESCE(?3, proof_json) WHERE operation_id = ?4 AND state = ?5",
                                         operation_state_text(to), now, proof_text, operation_id,
                                         operation_state_text(from)));
  if (changed != 1) {
    // Read inside the same immediate transaction, in which no other connection can write, so this
    // is the state that the update met.
    LINVO_ASSIGN_OR_RETURN(auto state, current_state(conn, operation_id));
    return base::Error{"OPERATION_STATE_CONFLICT:expected=" + std::string(operation_state_text(from)) +
                       ",current=" + state};
  }
  // The event comes last, so a lost race appends none. If the append fails, the row has already
  // moved, and only the caller's rollback undoes it.
  return operation_state_event_append(conn, conversation_id, operation_id, from, to, origin);
}

// Checks neither the move nor the row: a caller with its own update must have done both first, or
// the event would record a change that never happened.
base::Result<void> operation_state_event_append(base::SqliteConnection& conn, std::string_view conversation_id,
                                                std::string_view operation_id, OperationState from, OperationState to,
                                                TransitionOrigin origin, std::optional<std::string_view> payload) {
  store::AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = std::string(transition_origin_text(origin));
  ev.event_type = "OPERATION_STATE";
  ev.aggregate_type = "operation";
  ev.aggregate_id = std::string(operation_id);
  ev.from_state = std::string(operation_state_text(from));
  ev.to_state = std::string(operation_state_text(to));
  if (payload) ev.payload = std::string(*payload);
  LINVO_TRY(store::agent_event_append(conn, ev));
  return base::ok_result();
}

base::Result<void> commit_intent_resolve(base::SqliteConnection& conn, std::string_view operation_id,
                                         std::string_view resolution) {
  // `resolution IS NULL` lets the first resolution stand. A second call fails even with the same
  // text, and a missing intent gives the same code.
  LINVO_ASSIGN_OR_RETURN(auto changed,
                         base::sql::exec(conn,
                                         "UPDATE commit_intent SET resolved_at = ?1, resolution = ?2 "
                                         "WHERE operation_id = ?3 AND resolution IS NULL",
                                         agent_now_unix_ms(), resolution, operation_id));
  if (changed != 1) return base::Error{"COMMIT_INTENT_RESOLUTION_CONFLICT"};
  return base::ok_result();
}

base::Result<void> reconcile_work_finish(base::SqliteConnection& conn, std::string_view operation_id) {
  // Work that is DONE, ESCALATED or missing matches no row, so finishing twice, or finishing work
  // already handed to a person, is a conflict.
  LINVO_ASSIGN_OR_RETURN(auto changed,
                         base::sql::exec(conn,
                                         "UPDATE reconcile_work SET state = 'DONE', completed_at = ?1 "
                                         "WHERE operation_id = ?2 AND state = 'PENDING'",
                                         agent_now_unix_ms(), operation_id));
  if (changed != 1) return base::Error{"RECONCILE_WORK_FINISH_CONFLICT"};
  return base::ok_result();
}

base::Result<void> reconcile_work_due_now(base::SqliteConnection& conn, std::string_view operation_id) {
  // The state stays PENDING, so this step can be repeated, unlike the finish. `due_at` becomes the
  // current time even if it had already passed, and `attempts` is left as it was.
  LINVO_ASSIGN_OR_RETURN(auto changed,
                         base::sql::exec(conn,
                                         "UPDATE reconcile_work SET due_at = ?1 WHERE operation_id = ?2 "
                                         "AND state = 'PENDING'",
                                         agent_now_unix_ms(), operation_id));
  if (changed != 1) return base::Error{"RECONCILE_WORK_DUE_CONFLICT"};
  return base::ok_result();
}

base::Result<void> reconcile_work_reschedule(const std::filesystem::path& db_path, std::string_view operation_id) {
  // A single UPDATE is atomic by itself, so no transaction is opened around it.
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  return reconcile_work_due_now(conn.sql(), operation_id);
}

base::Result<std::optional<ReconcileWork>> reconcile_work_load(base::SqliteConnection& conn,
                                                               std::string_view operation_id) {
  ReconcileWork w;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(
                                         conn,
                                         "SELECT id, operation_id, due_at, created_at, attempts, state, completed_at "
                                         "FROM reconcile_work WHERE operation_id = ?1",
                                         [&](base::SqliteStatement& st) -> base::Result<void> {
                                           LINVO_ASSIGN_OR_RETURN(w.id, st.get_int64(0));
                                           LINVO_ASSIGN_OR_RETURN(w.operation_id, st.get_text(1));
                                           LINVO_ASSIGN_OR_RETURN(w.due_at, st.get_int64(2));
                                           LINVO_ASSIGN_OR_RETURN(w.created_at, st.get_int64(3));
                                           LINVO_ASSIGN_OR_RETURN(w.attempts, st.get_int64(4));
                                           LINVO_ASSIGN_OR_RETURN(w.state, st.get_text(5));
                                           // The one column read as nullable; it gets its time
                                           // when the work is finished or escalated.
                                           LINVO_ASSIGN_OR_RETURN(w.completed_at, st.get_optional_int64(6));
                                           return base::ok_result();
                                         },
                                         operation_id));
  // No row is a success with an empty optional; a caller has to test both the result and the
  // optional.
  if (!found) return std::optional<ReconcileWork>{};
  return std::optional<ReconcileWork>{std::move(w)};
}

base::Result<void> reconcile_escalate(const std::filesystem::path& db_path, std::string_view conversation_id,
                                      std::string_view operation_id, std::string_view reason) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  // Begun before the state is read, so no other writer can change the work between this read and
  // the write that depends on it.
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_ASSIGN_OR_RETURN(auto state, base::sql::text(conn.sql(), "SELECT state FROM reconcile_work WHERE operation_id = ?1",
                                                     operation_id));
  const std::int64_t now = agent_now_unix_ms();
  if (!state) {
    // The row is created already closed: `due_at`, `created_at` and `completed_at` all take the
    // same time. OR IGNORE turns a uniqueness clash into zero inserted rows, which the check below
    // reports under its own code.
    LINVO_ASSIGN_OR_RETURN(auto inserted,
                           base::sql::exec(conn.sql(),
                                           "INSERT OR IGNORE INTO reconcile_work (operation_id, due_at, created_at, "
                                           "state, completed_at) VALUES (?1, ?2, ?2, 'ESCALATED', ?2)",
                                           operation_id, now));
    if (inserted != 1) return base::Error{"RECONCILE_WORK_ESCALATE_INSERT_CONFLICT"};
  } else if (*state == "ESCALATED") {
    return base::ok_result();  // the guard rolls the empty transaction back
  } else {
    // Reached from any state other than ESCALATED, so DONE work is escalated as well and its
    // completion time overwritten. The WHERE clause names the state just read.
    LINVO_ASSIGN_OR_RETURN(auto changed,
                           base::sql::exec(conn.sql(),
                                           "UPDATE reconcile_work SET state = 'ESCALATED', completed_at = ?1 "
                                           "WHERE operation_id = ?2 AND state = ?3",
                                           now, operation_id, *state));
    if (changed != 1) return base::Error{"RECONCILE_WORK_ESCALATE_CONFLICT"};
  }
  // Written in the same transaction as the work row, so an escalation is never stored without its
  // reason. No from or to state is set, since the operation itself does not move.
  store::AgentEventRecord ev;
  ev.conversation_id = std::string(conversation_id);
  ev.actor = "reconciler";
  ev.event_type = "MANUAL_INTERVENTION";
  ev.aggregate_type = "operation";
  ev.aggregate_id = std::string(operation_id);
  ev.payload = std::string(reason);
  LINVO_TRY(store::agent_event_append(conn.sql(), ev));
  // Every earlier return leaves the transaction uncommitted and the guard rolls it back, so a
  // failed event append also undoes the change to the work row.
  LINVO_TRY(tx.commit());
  return base::ok_result();
}

}  // namespace linvo::app::agent::coordinator
