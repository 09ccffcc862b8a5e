#pragma once
// The companion agent's background housekeeping: a timer of the async runtime that, every 30 s, runs a
// reconcile pass, tells the front end when the pass changed something ("pet-reconcile"), resumes
// the runs whose permission batches the pass expired or found due, and takes up the bound run
// attempts that the run driver left RUNNING (a transient reconcile or follow error ends a
// driver task without settling its attempt). On its first cycle and every 120th after it, it also
// purges agent data past its retention, releases expired staged files and sweeps the sidecar's
// upload folders.
//
// No failure ends the loop or reaches the user: every error is dropped and the next cycle tries
// again. The loop shares no lock with the commands; the database transactions and the library
// locks keep it consistent with a concurrent `pet_reconcile_now` or commit execution.
//
// What the loop reaches above this layer (the application's events, the runtime's resume and
// its run driver, the upload sweep) comes in through the host, so that tests give stand-ins.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/src/agent/coordinator/reconciler.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/store/library_files.hpp"

namespace linvo::app::agent::coordinator {

inline constexpr std::chrono::milliseconds kReconcileLoopInterval{30000};
// Maintenance runs in every cycle whose counter is a multiple of this (0, 120, 240, ...).
inline constexpr std::uint64_t kReconcileMaintenanceEvery = 120;
// Retention of sensitive blobs and artifacts: 30 days.
inline constexpr std::int64_t kAgentRetentionMs = 2592000000;
inline constexpr const char* kReconcileEvent = "pet-reconcile";

// The run driver's entry for one bound attempt: true when the sidecar knew the run and the ledger
// is now brought up to its state, false when the sidecar does not know the run.
using BoundRunReconcile = std::function<base::Result<bool>(const DriverContext& context)>;

struct ReconcileLoopHost {
  std::filesystem::path db_path;
  // The library folders; an error skips the pass of that cycle.
  std::function<base::Result<AssetLibraryDirs>()> library_roots;
  // One pass; `reconcile_pass` without a crash point when empty.
  std::function<base::Result<ReconcileReport>(const std::filesystem::path&, const AssetLibraryDirs&)> pass;
  // Emits one front-end event with its JSON payload text; empty: nothing is emitted.
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // Resumes the run that waits on one permission batch; does nothing without a running runtime.
  std::function<void(const std::string& batch_id)> leftover_resume;
  // The running run driver's entry, none while no runtime runs (then no attempt is taken up).
  std::function<std::optional<BoundRunReconcile>()> run_driver;
  // The sidecar's state folder (`kestrum_runtime_state_dir` when empty) and the upload sweep
  // over it (empty: no sweep).
  std::function<base::Result<std::filesystem::path>()> runtime_state_dir;
  std::function<void(const std::filesystem::path& state_dir)> uploads_sweep;
  // Waits between cycles; `reconcile_loop_sleep` when empty. TEST seam: a test's clock returns
  // false to end the loop, the program's never does.
  std::function<bool(std::chrono::milliseconds)> sleep;
};

// The program's clock: sleeps for `d` and returns true.
bool reconcile_loop_sleep(std::chrono::milliseconds d);

// One cycle with the counter `cycle` (steps 1 to 5; the loop adds 1 and sleeps).
void reconcile_loop_cycle(const ReconcileLoopHost& host, std::uint64_t cycle);

// Cycles from counter 0, the first at once, each followed by the 30 s sleep. Runs for the life
// of the process (until the host's sleep returns false, which only a test's does).
void reconcile_loop_run(const ReconcileLoopHost& host);

// Takes up every bound attempt that the run ledger still has RUNNING (or with an event gap)
// through `reconcile`: an attempt that has ended meanwhile only gets its cursor marked recovered;
// one whose run the sidecar does not know is given up as UNKNOWN. Errors are dropped, attempt by
// attempt. Returns the number of attempts handed to `reconcile`.
std::uint64_t reconcile_bound_runs(const std::filesystem::path& db_path, const BoundRunReconcile& reconcile);

}  // namespace linvo::app::agent::coordinator
