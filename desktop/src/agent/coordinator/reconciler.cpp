#include "desktop/src/agent/coordinator/reconciler.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include "desktop/src/agent/coordinator/library_commit.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/permissions.hpp"
#include "desktop/src/agent/ledger/resume.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/store/library_writes.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace linvo::app::agent::coordinator {

namespace {

struct DueWork {
  std::string operation_id;
  std::int64_t attempts = 0;
};

struct CheckedReceipt {
  std::string operation_id;
  std::string plan_id;
};

// Runs `body` inside one BEGIN IMMEDIATE transaction on a connection of its own; any error rolls
// everything back and is returned.
template <class F>
base::Result<void> in_transaction(const std::filesystem::path& db_path, F&& body) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn.sql()));
  LINVO_TRY(body(conn.sql()));
  return tx.commit();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Uncertain operations without a work row get one, due at once. A PREPARED one waits until its
// authorisation window has closed: inside the window its execution may still begin (and insert
// the work row itself), so taking it over would abort a commit the user has just approved. Once
// the window is closed no execution can begin any more, and fencing it is safe.
base::Result<void> enqueue_uncertain(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  const std::int64_t now = agent_now_unix_ms();
  LINVO_ASSIGN_OR_RETURN(auto changed,
                         base::sql::exec(conn.sql(),
                                         "INSERT INTO reconcile_work (operation_id, due_at, created_at, attempts, state) "
                                         "SELECT o.operation_id, ?1, ?1, 0, 'PENDING' FROM operation o "
                                         "WHERE (o.state IN ('EXECUTING', 'UNKNOWN') "
                                         "OR (o.state = 'PREPARED' AND o.authorized_until < ?1)) "
                                         "AND NOT EXISTS (SELECT 1 FROM reconcile_work w "
                                         "WHERE w.operation_id = o.operation_id)",
                                         now));
  (void)changed;
  return {};
}

base::Result<std::vector<DueWork>> read_due_work(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  const std::int64_t now = agent_now_unix_ms();
  std::vector<DueWork> out;
  LINVO_TRY(base::sql::each(conn.sql(),
                            "SELECT operation_id, attempts FROM reconcile_work "
                            "WHERE state = 'PENDING' AND due_at <= ?1 ORDER BY due_at, id",
                            [&](base::SqliteStatement& st) -> base::Result<void> {
                              DueWork w;
                              LINVO_ASSIGN_OR_RETURN(w.operation_id, st.get_text(0));
                              LINVO_ASSIGN_OR_RETURN(w.attempts, st.get_int64(1));
                              out.push_back(std::move(w));
                              return base::ok_result();
                            },
                            now));
  return out;
}

base::Result<std::vector<CheckedReceipt>> read_receipts_to_check(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_connect(db_path));
  std::vector<CheckedReceipt> out;
  LINVO_TRY(base::sql::each(conn.sql(),
                            "SELECT r.operation_id, o.plan_id FROM receipt r "
                            "JOIN operation o ON o.operation_id = r.operation_id "
                            "WHERE r.kind = 'summary' AND o.state = 'COMMITTED' "
                            "AND NOT EXISTS (SELECT 1 FROM reconcile_work w "
                            "WHERE w.operation_id = r.operation_id AND w.state = 'ESCALATED') "
                            "ORDER BY r.id",
                            [&](base::SqliteStatement& st) -> base::Result<void> {
                              CheckedReceipt c;
                              LINVO_ASSIGN_OR_RETURN(c.operation_id, st.get_text(0));
                              LINVO_ASSIGN_OR_RETURN(c.plan_id, st.get_text(1));
                              out.push_back(std::move(c));
                              return base::ok_result();
                            }));
  return out;
}

// The plan's conversation, the empty text when it cannot be found (the events then go nowhere
// in particular, but the settlement itself must not wait for it).
std::string plan_conversation(const std::filesystem::path& db_path, std::string_view plan_id) {
  auto conv = store::commit_plan_conversation(db_path, plan_id);
  return conv ? std::move(*conv) : std::string();
}

// The library a plan writes: its first item's, the empty text without items (which names no
// library: its lookups answer "absent" and its fences "library missing").
std::string plan_library_id(const store::LoadedCommitPlan& plan) {
  return plan.body.items.empty() ? std::string() : plan.body.items.front().target_library_id;
}

bool plan_is_rulelib(const store::LoadedCommitPlan& plan) { return plan.body.target_db_uuid == "rulelibs"; }

base::Result<std::optional<app::records::AssetOperation>> ledger_lookup(const AssetLibraryDirs& roots,
                                                          const store::LoadedCommitPlan& plan,
                                                          std::string_view operation_id) {
  const std::string library = plan_library_id(plan);
  if (plan_is_rulelib(plan)) return rulelib_find_asset_operation(roots.rulelibs, library, operation_id);
  return termbase_find_asset_operation(roots.termbases, library, operation_id);
}

AssetFenceOutcome ledger_fence(const AssetLibraryDirs& roots, const store::LoadedCommitPlan& plan,
                               std::string_view operation_id) {
  const std::string library = plan_library_id(plan);
  if (plan_is_rulelib(plan)) return rulelib_fence_operation(roots.rulelibs, library, operation_id);
  return termbase_fence_operation(roots.termbases, library, operation_id);
}

// An operation whose plan leads to no conversation (its plan row or draft is gone) cannot carry
// the MANUAL_INTERVENTION event: the event log refuses an unknown conversation, so the escalation
// would fail, and with it every later pass at the same row. Its work is escalated all the same,
// with the same compare-and-set steps, and only the event is left out.
base::Result<void> escalate_without_conversation(const std::filesystem::path& db_path, std::string_view operation_id) {
  return in_transaction(db_path, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto work, reconcile_work_load(conn, operation_id));
    const std::int64_t now = agent_now_unix_ms();
    if (!work) {
      LINVO_ASSIGN_OR_RETURN(auto n, base::sql::exec(conn,
                                                     "INSERT OR IGNORE INTO reconcile_work (operation_id, due_at, "
                                                     "created_at, attempts, state, completed_at) "
                                                     "VALUES (?1, ?2, ?2, 0, 'ESCALATED', ?2)",
                                                     operation_id, now));
      if (n != 1) return base::Error{"RECONCILE_WORK_ESCALATE_INSERT_CONFLICT"};
      return {};
    }
    if (work->state == "ESCALATED") return {};
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::exec(conn,
                                                   "UPDATE reconcile_work SET state = 'ESCALATED', completed_at = ?1 "
                                                   "WHERE operation_id = ?2 AND state = ?3",
                                                   now, operation_id, work->state));
    if (n != 1) return base::Error{"RECONCILE_WORK_ESCALATE_CONFLICT"};
    return {};
  });
}

// One pass's context for the due operations.
struct Pass {
  const std::filesystem::path& db_path;
  const AssetLibraryDirs& roots;
  std::optional<CrashPoint> crash;
  ReconcileReport report;

  base::Result<void> escalate(std::string_view conversation, std::string_view operation_id, std::string_view reason) {
    if (conversation.empty()) {
      LINVO_TRY(escalate_without_conversation(db_path, operation_id));
    } else {
      LINVO_TRY(reconcile_escalate(db_path, conversation, operation_id, reason));
    }
    ++report.escalated;
    return {};
  }

  base::Result<void> defer(std::string_view conversation, std::string_view operation_id, OperationState state,
                           std::int64_t attempts) {
    LINVO_TRY(reconcile_defer(db_path, conversation, operation_id, state, attempts));
    ++report.deferred;
    return {};
  }

  base::Result<void> abort(std::string_view conversation, std::string_view operation_id, OperationState state) {
    if (crash == CrashPoint::ReconcileBranchB) return base::Error{std::string(crash_point_text(*crash))};
    LINVO_TRY(operation_abort_fenced(db_path, conversation, operation_id, state));
    ++report.aborted;
    return {};
  }

  base::Result<void> record(std::string_view conversation, std::string_view operation_id,
                            const store::LoadedCommitPlan& plan, const app::records::AssetOperation& entry, OperationState state) {
    if (crash == CrashPoint::ReconcileBranchA) return base::Error{std::string(crash_point_text(*crash))};
    LINVO_TRY(commit_receipt_record(db_path, conversation, operation_id, plan.plan_id, plan_library_id(plan),
                                    entry.resultJson, entry.beforeDigest, entry.afterDigest, state));
    ++report.committed;
    return {};
  }

  // The receipt check: a COMMITTED operation whose library has no entry for it any more (a restored backup,
  // a power-loss fork) is never replayed; a person has to look at it.
  base::Result<void> check_receipt(const CheckedReceipt& r) {
    auto plan = store::commit_plan_load(db_path, r.plan_id);
    if (!plan) return {};
    auto entry = ledger_lookup(roots, *plan, r.operation_id);
    if (!entry || entry->has_value()) return {};
    return escalate(plan_conversation(db_path, r.plan_id), r.operation_id, kReasonReceiptDiverged);
  }

  // The settlement of one due work row.
  base::Result<void> settle_due(const DueWork& w) {
    auto op = operation_load(db_path, w.operation_id);
    if (!op) return {};
    auto state = operation_state_parse(op->state);
    if (!state) return {};
    const std::string conversation = plan_conversation(db_path, op->plan_id);

    if (operation_state_is_terminal(*state))
      return in_transaction(db_path, [&](base::SqliteConnection& conn) {
        return reconcile_work_finish(conn, w.operation_id);
      });

    auto plan = store::commit_plan_load(db_path, op->plan_id);
    if (!plan)
      return escalate(conversation, w.operation_id, std::string(kReasonPlanUnreadable) + plan.error());

    auto entry = ledger_lookup(roots, *plan, w.operation_id);
    if (!entry) return defer(conversation, w.operation_id, *state, w.attempts);
    if (entry->has_value()) {
      const app::records::AssetOperation& found = **entry;
      if (found.fenced) return abort(conversation, w.operation_id, *state);
      if (found.commitPlanHash != plan->plan_hash) return escalate(conversation, w.operation_id, kReasonHashMismatch);
      return record(conversation, w.operation_id, *plan, found, *state);
    }

    // Absent: fence it, so that a write of this operation still under way can no longer land.
    auto fenced = ledger_fence(roots, *plan, w.operation_id);
    if (std::holds_alternative<AssetApplyFenced>(fenced)) return abort(conversation, w.operation_id, *state);
    if (auto* landed = std::get_if<AssetFenceCommitted>(&fenced))
      return record(conversation, w.operation_id, *plan, landed->entry, *state);
    return defer(conversation, w.operation_id, *state, w.attempts);
  }
};

}  // namespace

std::int64_t reconcile_defer_delay_ms(std::int64_t attempts) {
  const std::int64_t exponent = std::clamp<std::int64_t>(attempts, 0, 7);
  return 5000LL << exponent;
}

base::Result<void> reconcile_defer(const std::filesystem::path& db_path, std::string_view conversation_id,
                                   std::string_view operation_id, OperationState current, std::int64_t attempts) {
  if (attempts > kMaxDeferrals - 1) return reconcile_escalate(db_path, conversation_id, operation_id, kReasonAttemptsExhausted);
  const std::int64_t delay = reconcile_defer_delay_ms(attempts);
  return in_transaction(db_path, [&](base::SqliteConnection& conn) -> base::Result<void> {
    if (current == OperationState::Executing)
      LINVO_TRY(operation_transition(conn, conversation_id, operation_id, OperationState::Executing,
                                     OperationState::Unknown, TransitionOrigin::Reconciler, kProofStillUncertain));
    LINVO_ASSIGN_OR_RETURN(auto changed,
                           base::sql::exec(conn,
                                           "UPDATE reconcile_work SET attempts = attempts + 1, due_at = ?1 "
                                           "WHERE operation_id = ?2 AND state = 'PENDING'",
                                           saturating_add(agent_now_unix_ms(), delay), operation_id));
    if (changed != 1) return base::Error{"RECONCILE_WORK_DEFER_CONFLICT"};
    return {};
  });
}

base::Result<void> operation_abort_fenced(const std::filesystem::path& db_path, std::string_view conversation_id,
                                          std::string_view operation_id, OperationState current) {
  return in_transaction(db_path, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_TRY(operation_transition(conn, conversation_id, operation_id, current, OperationState::Aborted,
                                   TransitionOrigin::Reconciler, kProofFenced));
    LINVO_TRY(commit_intent_resolve(conn, operation_id, "ABORTED"));
    return reconcile_work_finish(conn, operation_id);
  });
}

base::Result<ReconcileReport> reconcile_pass(const std::filesystem::path& db_path, const AssetLibraryDirs& roots,
                                             std::optional<CrashPoint> crash) {
  // The uncertain operations queued, the due work and the receipts: both lists are read whole
  // before anything is processed.
  LINVO_TRY(enqueue_uncertain(db_path));
  LINVO_ASSIGN_OR_RETURN(auto due, read_due_work(db_path));
  LINVO_ASSIGN_OR_RETURN(auto receipts, read_receipts_to_check(db_path));

  Pass pass{db_path, roots, crash, {}};
  // Receipts.
  for (const auto& r : receipts) LINVO_TRY(pass.check_receipt(r));
  // Due operations.
  for (const auto& w : due) LINVO_TRY(pass.settle_due(w));

  // Permission maintenance.
  LINVO_ASSIGN_OR_RETURN(auto ledger, runtime_store_open(db_path));
  LINVO_ASSIGN_OR_RETURN(pass.report.expired_batch_ids, ledger_expire_permission_batches(ledger));
  LINVO_ASSIGN_OR_RETURN(auto sweep, ledger_reconcile_pending_resumes(ledger));
  pass.report.outbox_cancelled = sweep.cancelled.size();
  pass.report.resume_batch_ids = std::move(sweep.resumable);
  return std::move(pass.report);
}

}  // namespace linvo::app::agent::coordinator
