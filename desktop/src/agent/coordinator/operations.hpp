#pragma once
// The durable rows of a commit operation and the compare-and-set steps on them that the approval
// grant, the coordinator, the receipt and the reconciler share.
//
// An operation is three rows: `operation` (its state), `commit_intent` (resolved exactly once when
// the operation ends) and `reconcile_work` (the reconciler's work order while the outcome is not
// settled). Every write below names the state it expects; a lost race is a bare conflict code and
// the caller rolls its transaction back. The steps that take a connection run inside the caller's
// BEGIN IMMEDIATE transaction and never commit or roll back themselves.
//
// Crash points let a test stop the commit path where a crash would, leaving the database exactly
// as that crash would; every production caller passes none.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/operation_state.hpp"
#include "desktop/src/agent/db/transitions.hpp"

namespace linvo::app::agent::coordinator {

// A database error as the operation's error text: the database layer's own message, no prefix.
inline std::string coordinator_sql_error_text(const base::Error& e) { return e.text(); }

// The fields of an `operation` row that the commit path reads.
struct CommitOperation {
  std::string plan_id;
  std::string state;  // the stored text; callers parse it with operation_state_parse
  std::string attempt_id;
  std::int64_t authorized_until = 0;
};

enum class ReconcileWorkState { Pending, Done, Escalated };
std::string_view reconcile_work_state_text(ReconcileWorkState s);  // "PENDING", "DONE", "ESCALATED"

struct ReconcileWork {
  std::int64_t id = 0;
  std::string operation_id;
  std::int64_t due_at = 0;
  std::int64_t created_at = 0;
  std::int64_t attempts = 0;
  std::string state;
  std::optional<std::int64_t> completed_at;
};

enum class CrashPoint { AfterExecuting, InLibraryWrite, AfterAssetCommit, ReconcileBranchA, ReconcileBranchB };
// The error text with which the work stops at the point ("CRASH_INJECTED: after EXECUTING", ...);
// for InLibraryWrite the writer reports its own text, and this one names the point for logs.
std::string_view crash_point_text(CrashPoint p);
// The member named like the enumerator ("AfterExecuting", ...), or none: lets a test harness name
// a point in an environment variable.
std::optional<CrashPoint> crash_point_parse(std::string_view name);

// Own connection, no write. A missing row fails with the database layer's "no rows" text.
base::Result<CommitOperation> operation_load(const std::filesystem::path& db_path, std::string_view operation_id);

// In the caller's transaction: checks the move with the operation machine, then updates `state`,
// `revision` + 1, `updated_at` and (when given) `proof_json` only where the state is still `from`,
// and appends the "OPERATION_STATE" event (actor = origin). A lost race fails with
// "OPERATION_STATE_CONFLICT:expected=<from>,current=<state or MISSING>".
base::Result<void> operation_transition(base::SqliteConnection& conn, std::string_view conversation_id,
                                        std::string_view operation_id, OperationState from, OperationState to,
                                        TransitionOrigin origin, std::optional<std::string_view> proof = std::nullopt);

// In the caller's transaction: the "OPERATION_STATE" event of one state change (aggregate
// "operation", actor = the origin's name), with an optional payload. For changes that run their
// own compare-and-set update instead of operation_transition.
base::Result<void> operation_state_event_append(base::SqliteConnection& conn, std::string_view conversation_id,
                                                std::string_view operation_id, OperationState from, OperationState to,
                                                TransitionOrigin origin,
                                                std::optional<std::string_view> payload = std::nullopt);

// In the caller's transaction: resolves the unresolved intent, else "COMMIT_INTENT_RESOLUTION_CONFLICT".
base::Result<void> commit_intent_resolve(base::SqliteConnection& conn, std::string_view operation_id,
                                         std::string_view resolution);

// In the caller's transaction: PENDING work becomes DONE, else "RECONCILE_WORK_FINISH_CONFLICT".
base::Result<void> reconcile_work_finish(base::SqliteConnection& conn, std::string_view operation_id);

// One statement on its own connection: PENDING work falls due now, else "RECONCILE_WORK_DUE_CONFLICT".
base::Result<void> reconcile_work_reschedule(const std::filesystem::path& db_path, std::string_view operation_id);
// The same step inside the caller's transaction.
base::Result<void> reconcile_work_due_now(base::SqliteConnection& conn, std::string_view operation_id);

// Own BEGIN IMMEDIATE transaction: the work becomes (or is created) ESCALATED and a
// "MANUAL_INTERVENTION" event carries the reason; already ESCALATED work is left alone without an
// event. The operation's own state is not touched.
base::Result<void> reconcile_escalate(const std::filesystem::path& db_path, std::string_view conversation_id,
                                      std::string_view operation_id, std::string_view reason);

// The operation's work row, none when it has none. Reads only.
base::Result<std::optional<ReconcileWork>> reconcile_work_load(base::SqliteConnection& conn,
                                                               std::string_view operation_id);

}  // namespace linvo::app::agent::coordinator
