#pragma once
// The managed states: objects shared by the commands and the background tasks, each registered
// once by its type and looked up by it (the assembly registers six, see app/states.hpp). What is
// here is what the shell itself needs of the agent's two: their empty start values, the runtime
// phase and the stop steps of exit.
#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

#include "base/result.hpp"

// The agent's cells below hold objects of modules above the shell; the shell only stores and
// hands out their shared pointers, so their declarations are enough here.
namespace linvo::platform {
class FileLock;
class HttpClient;
}  // namespace linvo::platform
namespace linvo::app::agent::commands {
struct AgentStore;
}
namespace linvo::app::agent::store {
struct HostWriteGrants;
}
namespace linvo::app::agent::model_connector {
class AccessHookSlot;
}
namespace linvo::app::agent::runtime_service {
class RunDriver;
struct Runtime;
}  // namespace linvo::app::agent::runtime_service

namespace linvo::app::shell {

// ---- registry --------------------------------------------------------------------------------

class StateRegistry {
 public:
  // Registers `value` as the state of type T; false (and nothing changes) when T is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return insert(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  // The state of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    return held_as<T>(find(std::type_index(typeid(T))));
  }
  // The state registered as `type`: a std::shared_ptr of that type, or empty when none was.
  std::any find(std::type_index type) const;
  std::vector<std::type_index> order() const;  // registration order

  // The state `held` by find as the std::shared_ptr<T> it is; null when it is empty or of another
  // type.
  template <class T>
  static std::shared_ptr<T> held_as(const std::any& held) {
    const auto* p = std::any_cast<std::shared_ptr<T>>(&held);
    return p ? *p : nullptr;
  }

 private:
  bool insert(std::type_index type, std::any value);
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::any>> items_;
};

// ---- small shared primitives -----------------------------------------------------------------

// A cell behind its lock; `poisoned` is set when a holder of the lock failed midway, and readers
// then get an error instead of a half-written value.
template <class T>
struct RwSlot {
  mutable std::shared_mutex mu;
  T value{};
  std::atomic<bool> poisoned{false};
};

template <class T>
struct LockedSlot {
  mutable std::mutex mu;
  T value{};
  std::atomic<bool> poisoned{false};
};

// ---- the agent's states ----------------------------------------------------------------------

// The companion agent's shared context; created empty.
struct PetAgentState {
  LockedSlot<std::shared_ptr<const agent::commands::AgentStore>> context;
  LockedSlot<std::shared_ptr<platform::FileLock>> profile_lease;
  // The one-time save grants of artifact saves.
  LockedSlot<std::shared_ptr<agent::store::HostWriteGrants>> save_grants;
  LockedSlot<bool> reconcile_started;
};

enum class RuntimePhase { DORMANT, STARTING, RECOVERING, READY, DRAINING, STOPPED, FAILED, DEGRADED };
const char* runtime_phase_name(RuntimePhase p);

struct PhaseCell {
  mutable std::shared_mutex mu;
  RuntimePhase phase = RuntimePhase::DORMANT;
  // Set when a holder of the lock failed midway; readers then get an error.
  std::atomic<bool> poisoned{false};
};

// The start lock: one holder at a time (a start, the exit watch, a stop) over the launched
// components of the running runtime, which the agent runtime module owns (none while nothing
// runs). Ownership stays unique by convention: only holders of the lock move it in or out.
struct LifecycleCell {
  std::mutex mu;
  std::shared_ptr<agent::runtime_service::Runtime> components;
};

// One run attempt that a launch's recovery could not settle: attempt id, error text.
using RecoveryFailure = std::pair<std::string, std::string>;

// The agent runtime's state: 13 shared cells. A copy (runtime_service_clone) shares all of them.
// The agent runtime module (agent/runtime_service) gives the cells their operations.
struct RuntimeService {
  std::shared_ptr<RwSlot<std::shared_ptr<agent::runtime_service::RunDriver>>> active_driver;  // 1 the run driver
  std::shared_ptr<LifecycleCell> start_lock;                            // 2 the running runtime
  std::shared_ptr<PhaseCell> phase;                                     // 3
  std::shared_ptr<std::atomic<std::uint64_t>> in_flight;                // 4 turn and resume tasks
  std::shared_ptr<RwSlot<std::vector<RecoveryFailure>>> recovery_failures;  // 5
  std::shared_ptr<std::atomic<std::uint64_t>> runtime_generation;       // 6
  std::shared_ptr<RwSlot<std::optional<std::string>>> sidecar_fault;   // 7 why the sidecar is gone
  std::shared_ptr<LockedSlot<std::deque<std::chrono::steady_clock::time_point>>> restart_history;  // 8
  std::shared_ptr<RwSlot<std::shared_ptr<agent::model_connector::AccessHookSlot>>> access_refresh_hook;  // 9
  std::shared_ptr<RwSlot<std::optional<nlohmann::json>>> sidecar_launch_info;                    // 10
  std::shared_ptr<RwSlot<std::optional<std::pair<std::string, std::uint64_t>>>> cloud_access;   // 11
  std::shared_ptr<RwSlot<std::optional<std::string>>> server_url_override;  // 12
  std::shared_ptr<RwSlot<std::shared_ptr<platform::HttpClient>>> http_client;  // 13
  // Set only on the copy the exit hands to its full stop: when the exit stops waiting for it.
  // A stop past this point has been given up by the exit, which goes on without it; what it
  // would still do then (the sweep, the orderly stop of the sidecar) would race the end of the
  // process. Logout leaves it empty and waits for its stop.
  std::optional<std::chrono::steady_clock::time_point> stop_given_up_at;
};

RuntimeService runtime_service_new();
inline RuntimeService runtime_service_clone(const RuntimeService& s) { return s; }

// The phase under the read lock; "KESTRUM_RUNTIME_STATE_POISONED" for a poisoned lock.
base::Result<RuntimePhase> runtime_state_phase(const RuntimeService& s);
void runtime_set_phase(const RuntimeService& s, RuntimePhase p);

// The stops of exit and logout belong to the agent runtime module, which sits above the shell and
// installs them at assembly; until then (and in a build without the agent) nothing can be
// running, so the stops only set the phase STOPPED.
struct RuntimeStopHooks {
  std::function<base::Result<void>(const RuntimeService&, std::chrono::milliseconds)> full;
  std::function<std::vector<std::string>(const RuntimeService&)> reduced;
};
void runtime_install_stop_hooks(RuntimeStopHooks hooks);

// The full stop of exit, with the drain time-out.
base::Result<void> runtime_shutdown_on_exit(const RuntimeService& s, std::chrono::milliseconds drain_budget);
// The reduced stop (leaves the ledger alone); returns the texts of the steps that failed.
std::vector<std::string> runtime_stop_components(const RuntimeService& s);

}  // namespace linvo::app::shell
