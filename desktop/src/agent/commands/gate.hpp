#pragma once
// The gate every `pet_` command passes (but the status and the timeline): the agent switch in
// the settings, one desktop process per profile through an exclusive lease file beside the agent
// database, the shared agent context created once after the start-up recovery, and the agent's
// background reconcile loop started once.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/result.hpp"
#include "platform/file_lock.hpp"

namespace linvo::app::shell {
class App;
struct PetAgentState;
}  // namespace linvo::app::shell

namespace linvo::app::agent::store {
struct HostWriteGrants;
}

namespace linvo::app::agent::commands {

// The shared agent context: only the path of "agent.sqlite". Immutable; every command opens its
// own connections over it.
struct AgentStore {
  std::filesystem::path db_path;
};
using AgentStorePtr = std::shared_ptr<const AgentStore>;

inline constexpr const char* kPetAgentDisabled = "PET_AGENT_DISABLED";
inline constexpr const char* kStatePoisoned = "state poisoned";
inline constexpr const char* kProfileBusy = "PET_PROFILE_BUSY: 另一个灵沃实例正在使用宠物会话,请先关闭它";

// The application data directory of the running program.
base::Result<std::filesystem::path> pet_app_data_dir(shell::App& app);
// The switch of "settings.json"; false on any failure.
bool pet_agent_enabled(shell::App& app);
// <data dir>/agent.sqlite.
base::Result<std::filesystem::path> agent_db_path(shell::App& app);
// "agent.sqlite" -> "agent.profile-lease" (the lock file adds ".pet-lock").
std::filesystem::path profile_lease_base(const std::filesystem::path& db_path);

// Held lock file, "busy", or "ASSET_LOCK_OPEN: ..." / "ASSET_LOCK: ...". Locks `path` + ".pet-lock".
struct LockBusy {};
using LockAttempt = std::variant<platform::FileLock, LockBusy>;
base::Result<LockAttempt> pet_lock_try_acquire(const std::filesystem::path& path);

// Creates the context once per process, running the start-up recovery under the context lock
// (concurrent first callers wait for it). A failed recovery leaves the context empty.
base::Result<AgentStorePtr> pet_agent_context_init_once(bool enabled, const std::filesystem::path& db_path,
                                                        shell::PetAgentState& state);

// The gate. Starts the reconcile loop on its first pass past the lease.
base::Result<AgentStorePtr> pet_agent_acquire(shell::App& app, shell::PetAgentState& state);

// The context when one was created; never creates one.
AgentStorePtr pet_agent_state_get(shell::App& app);

// (termbase directory, rule library directory) under the data directory.
base::Result<std::pair<std::filesystem::path, std::filesystem::path>> asset_library_roots(shell::App& app);

// The save grants of the artifact commands, created on first use.
base::Result<std::shared_ptr<store::HostWriteGrants>> pet_host_write_grants(shell::PetAgentState& state);

// The reconcile loop the gate starts once; it starts its background work and returns. The
// assembly (and tests) may replace it before the first gate pass.
using ReconcileLoop = std::function<void(shell::App& app, AgentStorePtr store)>;
void pet_set_reconcile_loop(ReconcileLoop loop);
// The default loop: the coordinator's housekeeping cycles on a timer of the application's async
// runtime (a reconcile pass every 30 s with its resumes and the run attempts the driver left
// running; on the first and every 120th cycle, retention, expired staged files and the upload
// folders), wired to this application.
void pet_reconcile_loop(shell::App& app, AgentStorePtr store);

}  // namespace linvo::app::agent::commands
