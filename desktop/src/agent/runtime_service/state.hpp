#pragma once
// The typed operations on the agent runtime's shared cells (the cells themselves are the
// shell's RuntimeService, so that the shell's exit gate can hold one without knowing the
// agent). Every lock carries a poisoned mark; an operation that finds it set fails with
// "KESTRUM_RUNTIME_STATE_POISONED" unless it says otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/runtime_service/seams.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::model_connector {
class AccessHookSlot;
}

namespace linvo::app::agent::runtime_service {

using linvo::app::shell::RecoveryFailure;
using linvo::app::shell::RuntimePhase;
using linvo::app::shell::RuntimeService;

inline constexpr const char* kPoisoned = "KESTRUM_RUNTIME_STATE_POISONED";
inline constexpr const char* kNotReady = "KESTRUM_RUNTIME_NOT_READY";
inline constexpr const char* kBudgetExhausted =
    "KESTRUM_SIDECAR_RESTART_BUDGET_EXHAUSTED: sidecar 一分钟内重启超过 3 次,请稍后重试或重启应用";

base::Result<std::shared_ptr<RunDriver>> runtime_state_active_runtime(const shell::RuntimeService& s);
base::Result<void> runtime_state_set_driver(const shell::RuntimeService& s, std::shared_ptr<RunDriver> driver);
using linvo::app::shell::runtime_state_phase;
base::Result<void> runtime_state_set_phase(const shell::RuntimeService& s, shell::RuntimePhase p);
base::Result<std::vector<shell::RecoveryFailure>> runtime_state_last_error(const shell::RuntimeService& s);
base::Result<void> runtime_state_set_entries(const shell::RuntimeService& s, std::vector<shell::RecoveryFailure> entries);
base::Result<std::optional<std::string>> runtime_state_sidecar_fault(const shell::RuntimeService& s);
base::Result<void> runtime_state_set_sidecar_fault(const shell::RuntimeService& s, std::optional<std::string> fault);

// The stored token is replaced only by a strictly higher generation; a poisoned lock is ignored.
void runtime_set_cloud_access(const shell::RuntimeService& s, const std::string& token, std::uint64_t generation);
std::optional<std::pair<std::string, std::uint64_t>> runtime_cloud_access(const shell::RuntimeService& s);

// How the running sidecar was launched (shown by the status command).
struct SidecarLaunchInfo {
  std::string source;  // "explicit-executable", "packaged", "source-overlay"
  std::string executable;
  std::string working_directory;
  std::string driver_version;
  std::string kestrum_digest;
};
// Writes the "[kestrum] sidecar source=" line to standard error, then stores the record.
base::Result<void> runtime_state_record_sidecar(const shell::RuntimeService& s, const SidecarLaunchInfo& info);
std::optional<SidecarLaunchInfo> runtime_state_launch_info(const shell::RuntimeService& s);

// The refresh-hook slot the connector's control task reads (made on first use); installing a
// hook reaches a connector that already runs. Installing works even on a poisoned lock.
std::shared_ptr<model_connector::AccessHookSlot> runtime_hook_slot(const shell::RuntimeService& s);

// At most 3 admitted starts in any rolling 60 s (entries 60 whole seconds old drop out).
base::Result<void> kestrum_restart_budget_check(const shell::RuntimeService& s, std::chrono::steady_clock::time_point now);
base::Result<void> kestrum_restart_budget_check(const shell::RuntimeService& s);

// Hands a task to the running runtime: with no driver it fails ("KESTRUM_RUNTIME_NOT_READY")
// and counts nothing; otherwise `in_flight` counts the task until it ends. `spawn` runs the
// task detached (the async runtime's spawn).
using Spawner = std::function<void(std::function<void()>)>;
using DriverTask = std::function<void(std::shared_ptr<RunDriver>)>;
base::Result<void> runtime_spawn_turn(const shell::RuntimeService& s, const Spawner& spawn, DriverTask task);
base::Result<void> runtime_spawn_resume(const shell::RuntimeService& s, const Spawner& spawn, DriverTask task);

}  // namespace linvo::app::agent::runtime_service
