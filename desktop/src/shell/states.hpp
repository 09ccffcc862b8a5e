#pragma once
// The managed states: objects shared by the commands and the background tasks, each registered
// once by its type and looked up by it (the assembly registers six, see app/states.hpp). What is
// here is what the shell itself needs of the agent's two: their empty start values, the runtime
// phase and the stop steps of exit.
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

namespace linvo::app {

// ---- registry --------------------------------------------------------------------------------

class StateRegistry {
 public:
  // Registers `value` as the state of type T; false (and nothing changes) when T is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  // The state of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(std::type_index(typeid(T))));
  }
  std::shared_ptr<void> find(std::type_index type) const;
  std::vector<std::type_index> order() const;  // registration order

 private:
  bool manage_erased(std::type_index type, std::shared_ptr<void> value);
  mutable std::mutex mu_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> items_;
};

// ---- small shared primitives -----------------------------------------------------------------

template <class T>
struct RwSlot {
  mutable std::shared_mutex mu;
  T value{};
};

template <class T>
struct LockedSlot {
  mutable std::mutex mu;
  T value{};
};

// ---- the agent's states ----------------------------------------------------------------------

// The companion agent's shared context; created empty.
struct PetAgentState {
  LockedSlot<std::shared_ptr<void>> context;
  LockedSlot<std::shared_ptr<void>> profile_lease;
  LockedSlot<std::map<std::string, nlohmann::json>> pending_save_grants;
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

// The lifecycle lock over the runtime's live components (sidecar, MCP server, connector worker).
struct LifecycleCell {
  std::mutex mu;
  std::shared_ptr<void> components;  // none while nothing runs
};

// The agent runtime's state: 13 shared handles. A copy (runtime_service_clone) shares all of them.
struct RuntimeService {
  std::shared_ptr<RwSlot<std::shared_ptr<void>>> running;               // 1 running runtime
  std::shared_ptr<LifecycleCell> lifecycle;                             // 2 lifecycle lock
  std::shared_ptr<PhaseCell> phase;                                     // 3 phase
  std::shared_ptr<std::atomic<std::uint64_t>> runs_in_flight;           // 4
  std::shared_ptr<RwSlot<std::vector<nlohmann::json>>> started_list;    // 5
  std::shared_ptr<std::atomic<std::uint64_t>> shared_number;            // 6
  std::shared_ptr<RwSlot<std::optional<std::string>>> text_a;           // 7
  std::shared_ptr<LockedSlot<std::deque<std::chrono::steady_clock::time_point>>> restart_history;  // 8
  std::shared_ptr<LockedSlot<std::function<void()>>> access_refresh_hook;                        // 9
  std::shared_ptr<LockedSlot<std::optional<nlohmann::json>>> sidecar_identity;                   // 10
  std::shared_ptr<LockedSlot<std::optional<std::pair<std::string, std::uint64_t>>>> cloud_access; // 11
  std::shared_ptr<RwSlot<std::optional<std::string>>> text_b;           // 12
  std::shared_ptr<RwSlot<std::shared_ptr<void>>> handle_c;              // 13
};

RuntimeService runtime_service_new();
inline RuntimeService runtime_service_clone(const RuntimeService& s) { return s; }

// The phase under the read lock; "KESTRUM_RUNTIME_STATE_POISONED" for a poisoned lock.
base::Result<RuntimePhase> runtime_state_phase(const RuntimeService& s);
void runtime_set_phase(const RuntimeService& s, RuntimePhase p);

// The full stop of exit. While the agent runtime cannot start yet there are never live
// components, so it sets the phase STOPPED and succeeds.
base::Result<void> runtime_shutdown_on_exit(const RuntimeService& s, std::chrono::milliseconds drain_budget);
// The reduced stop (leaves the ledger alone); returns the texts of the steps that failed.
std::vector<std::string> runtime_stop_components(const RuntimeService& s);

}  // namespace linvo::app
