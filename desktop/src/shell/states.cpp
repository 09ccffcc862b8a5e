/*
 * Holds the type-keyed registry of shared states and the shell's share of the agent runtime's
 * state: its start values, its phase and its stops. A stop goes to the installed hook when there
 * is one, and otherwise just marks the runtime STOPPED. The registry, the hooks and the phase each
 * have their own lock.
 */
#include "desktop/src/shell/states.hpp"

namespace linvo::app::shell {

std::any StateRegistry::find(std::type_index type) const {
  std::lock_guard lk(mu_);
  // A linear scan over a vector, which also keeps the registration order that order() reports. The
  // returned any is a copy, so its shared_ptr keeps the state alive after the lock is released.
  for (const auto& [t, v] : items_)
    if (t == type) return v;
  return {};
}

std::vector<std::type_index> StateRegistry::order() const {
  std::lock_guard lk(mu_);
  std::vector<std::type_index> out;
  for (const auto& [t, v] : items_) out.push_back(t);
  return out;
}

bool StateRegistry::insert(std::type_index type, std::any value) {
  std::lock_guard lk(mu_);
  // The check and the append share one lock, so two racing registrations of a type cannot both
  // succeed; the loser's value is dropped.
  for (const auto& [t, v] : items_)
    if (t == type) return false;
  items_.emplace_back(type, std::move(value));
  return true;
}

const char* runtime_phase_name(RuntimePhase p) {
  switch (p) {
    case RuntimePhase::DORMANT: return "DORMANT";
    case RuntimePhase::STARTING: return "STARTING";
    case RuntimePhase::RECOVERING: return "RECOVERING";
    case RuntimePhase::READY: return "READY";
    case RuntimePhase::DRAINING: return "DRAINING";
    case RuntimePhase::STOPPED: return "STOPPED";
    case RuntimePhase::FAILED: return "FAILED";
    case RuntimePhase::DEGRADED: return "DEGRADED";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

// Each cell must be allocated here, because the functions below dereference them unchecked and a
// clone copies just the pointers. The phase starts as DORMANT, the counters at 0, and
// stop_given_up_at stays empty.
RuntimeService runtime_service_new() {
  RuntimeService s;
  s.active_driver = std::make_shared<RwSlot<std::shared_ptr<agent::runtime_service::RunDriver>>>();
  s.start_lock = std::make_shared<LifecycleCell>();
  s.phase = std::make_shared<PhaseCell>();
  s.in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.recovery_failures = std::make_shared<RwSlot<std::vector<RecoveryFailure>>>();
  s.runtime_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.sidecar_fault = std::make_shared<RwSlot<std::optional<std::string>>>();
  s.restart_history = std::make_shared<LockedSlot<std::deque<std::chrono::steady_clock::time_point>>>();
  s.access_refresh_hook = std::make_shared<RwSlot<std::shared_ptr<agent::model_connector::AccessHookSlot>>>();
  s.sidecar_launch_info = std::make_shared<RwSlot<std::optional<nlohmann::json>>>();
  s.cloud_access = std::make_shared<RwSlot<std::optional<std::pair<std::string, std::uint64_t>>>>();
  s.server_url_override = std::make_shared<RwSlot<std::optional<std::string>>>();
  s.http_client = std::make_shared<RwSlot<std::shared_ptr<platform::HttpClient>>>();
  return s;
}

base::Result<RuntimePhase> runtime_state_phase(const RuntimeService& s) {
  std::shared_lock lk(s.phase->mu);
  // The flag is read under the same lock as the phase, and a poisoned cell gives the error
  // whatever phase it holds.
  if (s.phase->poisoned.load()) return base::Error{"KESTRUM_RUNTIME_STATE_POISONED"};
  return s.phase->phase;
}

void runtime_set_phase(const RuntimeService& s, RuntimePhase p) {
  std::unique_lock lk(s.phase->mu);
  s.phase->phase = p;
}

namespace {

std::mutex& stop_hooks_mu() {
  static std::mutex mu;
  return mu;
}
RuntimeStopHooks& stop_hooks() {
  static RuntimeStopHooks hooks;
  return hooks;
}
// Returns a copy so that a hook runs without this mutex held: a long stop does not block an
// install, and replacing the hooks does not destroy the one being called.
RuntimeStopHooks current_stop_hooks() {
  std::lock_guard lk(stop_hooks_mu());
  return stop_hooks();
}

}  // namespace

void runtime_install_stop_hooks(RuntimeStopHooks hooks) {
  std::lock_guard lk(stop_hooks_mu());
  stop_hooks() = std::move(hooks);
}

base::Result<void> runtime_shutdown_on_exit(const RuntimeService& s, std::chrono::milliseconds drain) {
  if (auto hooks = current_stop_hooks(); hooks.full) return hooks.full(s, drain);
  // Waits for whoever holds the start lock, so STOPPED is not set in the middle of a start that
  // holds it. The phase lock is taken inside the start lock; taking them in the opposite order
  // elsewhere could deadlock. The drain time matters only to the hook.
  std::lock_guard lk(s.start_lock->mu);
  runtime_set_phase(s, RuntimePhase::STOPPED);
  return {};
}

std::vector<std::string> runtime_stop_components(const RuntimeService& s) {
  // Only the reduced hook is looked at, so installing the full one alone leaves this stop on the
  // fallback, whose empty list means no step failed.
  if (auto hooks = current_stop_hooks(); hooks.reduced) return hooks.reduced(s);
  std::lock_guard lk(s.start_lock->mu);
  runtime_set_phase(s, RuntimePhase::STOPPED);
  return {};
}

}  // namespace linvo::app::shell
