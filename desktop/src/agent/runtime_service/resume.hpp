#pragma once
// A decided permission batch becomes a resume task on the running runtime: its conversation is
// found in the ledger and the resume is handed over. Failures are one line on standard error;
// what becomes of an undispatched batch is the resume outbox's decision.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"

namespace linvo::app::agent::driver {
class KestrumDriver;
}
namespace linvo::app::agent::permission {
struct PermissionBatchEvent;
}

namespace linvo::app::agent::runtime_service {

// Builds the resume task of one batch (the run driver's work).
using ResumeTaskMaker =
    std::function<DriverTask(RuntimeStore store, std::string conversation_id, std::string batch_id)>;

// "[kestrum] leftover resume ..." lines; called by the agent's reconcile loop.
void kestrum_leftover_resume(const shell::RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                             std::string batch_id, const ResumeTaskMaker& make);
// "[kestrum] immediate resume ..." lines; called after a run for the batches left to resume.
void kestrum_immediate_resume(const shell::RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                              std::string batch_id, const ResumeTaskMaker& make);

// What a permission resume task reaches through the application. Either may be left empty: no
// batch is announced, no further resume is dispatched.
struct PermissionResumeHost {
  // Emits "pet-permission-batch".
  std::function<base::Result<void>(const permission::PermissionBatchEvent&)> emit_permission_batch;
  // `kestrum_immediate_resume` of one batch that the outbox sweep found ready.
  std::function<void(const std::string& batch_id)> immediate_resume;
};

// Resumes the run that waits on one decided batch: claims the queued decisions, starts the resume
// run in the sidecar and follows it to its end (also when the start lost its stream), then
// re-announces the conversation's batches and sweeps the outbox for other ready batches. Reports
// only through the ledger, the host and "[kestrum] permission resume ..." lines on standard
// error; a failure gives up the execution's attempts that never reached the sidecar.
void permission_resume_task(const PermissionResumeHost& host, const RuntimeStore& store,
                            const std::string& conversation_id, const std::string& batch_id,
                            driver::KestrumDriver& d);

// The maker that the resume entries above hand to the runtime: each task runs
// `permission_resume_task` on the run driver that `kestrum_of` finds behind the runtime's handle
// (none: the task reports "DRIVER_UNAVAILABLE" and ends).
using KestrumOf = std::function<std::shared_ptr<driver::KestrumDriver>(const std::shared_ptr<RunDriver>&)>;
ResumeTaskMaker permission_resume_task_maker(PermissionResumeHost host, KestrumOf kestrum_of);

// (conversation id, sidecar thread id) of every session with a thread, or of one conversation.
base::Result<std::vector<std::pair<std::string, std::string>>> kestrum_thread_mappings(
    base::SqliteConnection& conn, const std::optional<std::string>& conversation_id);

}  // namespace linvo::app::agent::runtime_service
