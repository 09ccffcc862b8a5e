#include "desktop/src/shell/states.hpp"

namespace linvo::app {

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lk(mu_);
  for (const auto& [t, v] : items_)
    if (t == type) return v;
  return nullptr;
}

std::vector<std::type_index> StateRegistry::order() const {
  std::lock_guard lk(mu_);
  std::vector<std::type_index> out;
  for (const auto& [t, v] : items_) out.push_back(t);
  return out;
}

bool StateRegistry::manage_erased(std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lk(mu_);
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
  return "UNKNOWN";
}

RuntimeService runtime_service_new() {
  RuntimeService s;
  s.running = std::make_shared<RwSlot<std::shared_ptr<void>>>();
  s.lifecycle = std::make_shared<LifecycleCell>();
  s.phase = std::make_shared<PhaseCell>();
  s.runs_in_flight = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.started_list = std::make_shared<RwSlot<std::vector<nlohmann::json>>>();
  s.shared_number = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.text_a = std::make_shared<RwSlot<std::optional<std::string>>>();
  s.restart_history = std::make_shared<LockedSlot<std::deque<std::chrono::steady_clock::time_point>>>();
  s.access_refresh_hook = std::make_shared<LockedSlot<std::function<void()>>>();
  s.sidecar_identity = std::make_shared<LockedSlot<std::optional<nlohmann::json>>>();
  s.cloud_access = std::make_shared<LockedSlot<std::optional<std::pair<std::string, std::uint64_t>>>>();
  s.text_b = std::make_shared<RwSlot<std::optional<std::string>>>();
  s.handle_c = std::make_shared<RwSlot<std::shared_ptr<void>>>();
  return s;
}

base::Result<RuntimePhase> runtime_state_phase(const RuntimeService& s) {
  std::shared_lock lk(s.phase->mu);
  if (s.phase->poisoned.load()) return base::Error{"KESTRUM_RUNTIME_STATE_POISONED"};
  return s.phase->phase;
}

void runtime_set_phase(const RuntimeService& s, RuntimePhase p) {
  std::unique_lock lk(s.phase->mu);
  s.phase->phase = p;
}

base::Result<void> runtime_shutdown_on_exit(const RuntimeService& s, std::chrono::milliseconds) {
  std::lock_guard lk(s.lifecycle->mu);
  if (!s.lifecycle->components) {
    runtime_set_phase(s, RuntimePhase::STOPPED);
    return {};
  }
  // Live components appear only once the agent runtime can start; its module replaces this.
  runtime_set_phase(s, RuntimePhase::STOPPED);
  return {};
}

std::vector<std::string> runtime_stop_components(const RuntimeService& s) {
  std::lock_guard lk(s.lifecycle->mu);
  s.lifecycle->components.reset();
  runtime_set_phase(s, RuntimePhase::STOPPED);
  return {};
}

}  // namespace linvo::app
