#pragma once
// The task that carries one turn of the companion agent from the run ledger into the sidecar and
// back, its retire step, and the recovery pass that the runtime start and the 30 s reconcile
// loop run over unfinished runs.
//
// The runtime service builds one `ExecutionTask` per accepted message and runs
// `run_execution` on the blocking pool (every step waits on the network or the
// database); it counts the task in its in-flight counter, which the task lowers as its very
// last step.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/driver/reconcile.hpp"
#include "desktop/src/agent/driver/turn.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/permission/batch_event.hpp"

namespace linvo::app::agent::driver {

// What the task reaches through the application. Every member may be left empty: no event is
// emitted, no resume is dispatched, the process's own state directory is used, and attachments
// fail closed.
struct DriverHost {
  // Emits "pet-permission-batch".
  std::function<base::Result<void>(const permission::PermissionBatchEvent&)> emit_permission_batch;
  // Hands a ready batch to the runtime's permission resume; reports its own failures.
  std::function<void(const std::string& batch_id)> immediate_resume;
  // The runtime state directory; an error counts as none.
  std::function<base::Result<std::filesystem::path>()> runtime_state_dir;
  StagedFilesCopier copy_staged_files;
};

struct ExecutionTask {
  RuntimeStore store;
  OpenedTurn ticket;
  std::string turn_text;
  std::optional<nlohmann::json> message_attributes;
  std::optional<bool> thinking;
  DriverPtr driver;
  // The share of the running runtime that keeps it alive until the task ends.
  std::shared_ptr<const void> runtime;
  std::shared_ptr<std::atomic<std::int64_t>> in_flight;
};

// Runs the turn to its end and settles it; never fails (its results live in the ledger, the
// front-end events and three standard-error lines).
void run_execution(const DriverHost& host, ExecutionTask task);

// The main line alone (steps up to the retire); the settlement is not run.
base::Result<void> execution_main_line(const DriverHost& host, const ExecutionTask& task);

// Drops the execution's thinking flag, run binding and run options when the outcome is terminal
// and raised no permission batch.
void retire_run(KestrumDriver& d, std::string_view execution_id, const std::optional<ReconcileOutcome>& outcome);

struct RecoveryReport {
  std::uint64_t reconciled = 0;  // passes that completed
  std::uint64_t given_up = 0;    // runs the sidecar no longer knows
  std::uint64_t settled = 0;     // attempts already final whose cursor was closed
  std::uint64_t failed = 0;      // passes that failed; their attempts stay candidates
};
// One pass over every bound attempt still RUNNING or whose cursor asks for recovery. Errors of
// single candidates are counted, not returned: the next loop picks them up again.
base::Result<RecoveryReport> recover_unfinished_runs(KestrumDriver& d, const RuntimeStore& store);

}  // namespace linvo::app::agent::driver
