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

namespace linvo::app::agent::runtime_service {

// Builds the resume task of one batch (the run driver's work).
using ResumeTaskMaker =
    std::function<DriverTask(RuntimeStore store, std::string conversation_id, std::string batch_id)>;

// "[kestrum] leftover resume ..." lines; called by the agent's reconcile loop.
void kestrum_leftover_resume(const RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                             std::string batch_id, const ResumeTaskMaker& make);
// "[kestrum] immediate resume ..." lines; called after a run for the batches left to resume.
void kestrum_immediate_resume(const RuntimeService& service, const Spawner& spawn, const std::filesystem::path& db_path,
                              std::string batch_id, const ResumeTaskMaker& make);

// (conversation id, sidecar thread id) of every session with a thread, or of one conversation.
base::Result<std::vector<std::pair<std::string, std::string>>> kestrum_thread_mappings(
    base::SqliteConnection& conn, const std::optional<std::string>& conversation_id);

}  // namespace linvo::app::agent::runtime_service
