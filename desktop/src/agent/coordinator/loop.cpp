/*
 * Repairs agent work that a crash or a dropped error left open, one cycle at a time. A cycle first
 * reconciles commit operations against the library folders, then hands unfinished run attempts to
 * the run driver, and last, when the counter allows, runs the maintenance purges. None of these
 * parts depends on the outcome of another. Nothing is remembered between cycles except the
 * counter: open work is read from the database afresh, so an attempt whose error was dropped can
 * be found again later. Each host callback is tested for emptiness before its call.
 */
#include "desktop/src/agent/coordinator/loop.hpp"

#include <set>
#include <thread>
#include <utility>

#include "base/record.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/src/agent/staging/uploads.hpp"
#include "desktop/src/agent/store/purges.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::agent::coordinator {

namespace {

// The page's pass event: the deferred count stays inside the program.
struct ReconcileEvent {
  std::uint64_t committed = 0;
  std::uint64_t aborted = 0;
  std::uint64_t escalated = 0;
  std::uint64_t outboxCancelled = 0;
};
const base::RecordMembers<ReconcileEvent>& record_members(const ReconcileEvent*) {
  using R = ReconcileEvent;
  // The member table is built on the first call and shared afterwards; the static makes that first
  // build safe between threads.
  static const auto members = base::RecordMembers<R>("ReconcileEvent")
                                  .required("committed", &R::committed)
                                  .required("aborted", &R::aborted)
                                  .required("escalated", &R::escalated)
                                  .required("outboxCancelled", &R::outboxCancelled)
                                  .build();
  return members;
}

// Brings one candidate up to date, counting it in `handed` when it reaches the driver; errors
// are dropped by the caller.
base::Result<void> take_up_attempt(const RuntimeStore& store, const std::string& attempt,
                                   const BoundRunReconcile& reconcile, std::uint64_t& handed) {
  // The candidate list was read before the loop over it began, so the attempt may have ended
  // since; its state is read again before the driver is troubled.
  LINVO_ASSIGN_OR_RETURN(auto state, ledger_attempt_recovery_state(store, attempt));
  if (attempt_recovery_done(state.state)) {
    LINVO_TRY(ledger_mark_cursor_recovered(store, attempt));
    return {};
  }
  DriverContext context;
  {
    // The connection lives only in this block, so it is not held open while the driver call below
    // runs.
    LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
    LINVO_ASSIGN_OR_RETURN(context, ledger_driver_context_find(conn.sql(), DriverContextSelector::ByRunAttempt, attempt));
  }
  // Counted before the call, so an attempt whose reconcile then fails still counts. With three
  // candidates, one already ended, one failing in the driver and one succeeding, the total is 2.
  ++handed;
  auto known = reconcile(context);
  if (known.ok()) {
    if (!*known) LINVO_TRY(ledger_abort_run_unknown(store, attempt, "DRIVER_RUN_NOT_FOUND"));
    return {};
  }
  // The run ended under the pass's feet (its own follow settled it first): that is no failure.
  if (known.is("RUN_ATTEMPT_FINISH_CONFLICT")) {
    // If the state read again does not count as done, the cursor stays unmarked and the call still
    // succeeds.
    LINVO_ASSIGN_OR_RETURN(auto again, ledger_attempt_recovery_state(store, attempt));
    if (attempt_recovery_done(again.state, true)) LINVO_TRY(ledger_mark_cursor_recovered(store, attempt));
    return {};
  }
  return std::move(known).take_error();
}

std::string reconcile_event_payload(const ReconcileReport& r) {
  // The values are matched by position and share one integer type, so a changed member order in
  // ReconcileEvent would swap counts without a compile error.
  return base::to_compact(ReconcileEvent{r.committed, r.aborted, r.escalated, r.outbox_cancelled});
}

// Each step's result is discarded on its own, so a failing purge does not keep the later ones from
// running; without a state folder just the upload sweep is skipped.
void run_maintenance(const ReconcileLoopHost& host) {
  (void)store::sensitive_blob_purge_expired(host.db_path, kAgentRetentionMs);
  (void)store::artifact_purge_expired(host.db_path, kAgentRetentionMs);
  (void)staging::staged_files_release_expired(host.db_path);
  auto state_dir = host.runtime_state_dir ? host.runtime_state_dir() : shell::kestrum_runtime_state_dir();
  if (state_dir && host.uploads_sweep) host.uploads_sweep(*state_dir);
}

}  // namespace

bool reconcile_loop_sleep(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
  return true;
}

std::uint64_t reconcile_bound_runs(const std::filesystem::path& db_path, const BoundRunReconcile& reconcile) {
  const RuntimeStore store{db_path};
  // A failed query and an empty list both end in 0, so the caller cannot tell them apart.
  auto candidates = ledger_recovery_candidates(store);
  if (!candidates) return 0;
  std::uint64_t handed = 0;
  for (const auto& attempt : *candidates) (void)take_up_attempt(store, attempt, reconcile, handed);
  return handed;
}

void reconcile_loop_cycle(const ReconcileLoopHost& host, std::uint64_t cycle) {
  // The reconcile pass, its event and the resumes it found due.
  if (auto roots = host.library_roots ? host.library_roots() : base::Result<AssetLibraryDirs>(base::Error{"no roots"})) {
    auto report = host.pass ? host.pass(host.db_path, *roots) : reconcile_pass(host.db_path, *roots);
    if (report) {
      // A pass that changed nothing sends no event; one commit and three zeros is enough to send
      // it.
      if (report->committed + report->aborted + report->escalated + report->outbox_cancelled != 0 && host.emit)
        host.emit(kReconcileEvent, reconcile_event_payload(*report));
      if (host.leftover_resume) {
        // One set spans both lists, so a batch that is in both is resumed once. Expired a, b and
        // due b, c give the resumes a, b, c.
        std::set<std::string> handled;
        for (const auto* ids : {&report->expired_batch_ids, &report->resume_batch_ids}) {
          for (const auto& id : *ids) {
            if (handled.insert(id).second) host.leftover_resume(id);
          }
        }
      }
    }
  }
  // The attempts the run driver left RUNNING wait for no pass: a failed pass must not hold up a
  // conversation whose run already ended in the sidecar.
  if (host.run_driver) {
    if (auto reconcile = host.run_driver(); reconcile && *reconcile) (void)reconcile_bound_runs(host.db_path, *reconcile);
  }
  // Maintenance.
  if (cycle % kReconcileMaintenanceEvery == 0) run_maintenance(host);
}

void reconcile_loop_run(const ReconcileLoopHost& host) {
  // Counter 0 is a multiple of 120, which puts maintenance in the first cycle; the next one comes
  // after 120 sleeps of 30 s, an hour plus the time the cycles take.
  for (std::uint64_t cycle = 0;; ++cycle) {
    reconcile_loop_cycle(host, cycle);
    // The sleep starts after the cycle ends, so the interval is a pause between cycles and two
    // cycles of this loop never overlap.
    const bool go_on = host.sleep ? host.sleep(kReconcileLoopInterval) : reconcile_loop_sleep(kReconcileLoopInterval);
    if (!go_on) return;
  }
}

}  // namespace linvo::app::agent::coordinator
