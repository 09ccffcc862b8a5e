/*
 * Gives typed access to the agent runtime's shared cells: active driver, phase, recovery failures,
 * sidecar fault, cloud access, launch record, refresh hook and restart history. Readers take a
 * cell's lock and return copies, so a result stays usable after the lock is released, and no
 * function here holds two cell locks at once. Turns and resumes go through the driver cell: they
 * fail until a driver has been set, and then raise the in-flight count that the full stop waits
 * on.
 */
#include "desktop/src/agent/runtime_service/state.hpp"

#include <mutex>
#include <shared_mutex>

#include "base/diagnostic.hpp"
#include "desktop/src/agent/model_connector/launch.hpp"

namespace linvo::app::agent::runtime_service {

// Hands out shared ownership, so the driver a caller gets stays alive even if the slot is emptied
// or replaced right after the lock is released.
base::Result<std::shared_ptr<RunDriver>> runtime_state_active_runtime(const shell::RuntimeService& s) {
  std::shared_lock lk(s.active_driver->mu);
  if (s.active_driver->poisoned) return base::Error{kPoisoned};
  if (!s.active_driver->value) return base::Error{kNotReady};
  return s.active_driver->value;
}

base::Result<void> runtime_state_set_driver(const shell::RuntimeService& s, std::shared_ptr<RunDriver> driver) {
  std::unique_lock lk(s.active_driver->mu);
  if (s.active_driver->poisoned) return base::Error{kPoisoned};
  // A null driver empties the slot; later lookups then answer kNotReady.
  s.active_driver->value = std::move(driver);
  return {};
}

// Stores the phase without checking the transition: any phase may follow any other, so the order
// is up to the callers.
base::Result<void> runtime_state_set_phase(const shell::RuntimeService& s, shell::RuntimePhase p) {
  std::unique_lock lk(s.phase->mu);
  if (s.phase->poisoned) return base::Error{kPoisoned};
  s.phase->phase = p;
  return {};
}

base::Result<std::vector<shell::RecoveryFailure>> runtime_state_last_error(const shell::RuntimeService& s) {
  std::shared_lock lk(s.recovery_failures->mu);
  if (s.recovery_failures->poisoned) return base::Error{kPoisoned};
  return s.recovery_failures->value;
}

// Replaces the whole list instead of adding to it; an empty vector clears the recorded failures.
base::Result<void> runtime_state_set_entries(const shell::RuntimeService& s, std::vector<shell::RecoveryFailure> entries) {
  std::unique_lock lk(s.recovery_failures->mu);
  if (s.recovery_failures->poisoned) return base::Error{kPoisoned};
  s.recovery_failures->value = std::move(entries);
  return {};
}

// Success with an empty optional means no fault is recorded; only a poisoned lock is an error.
base::Result<std::optional<std::string>> runtime_state_sidecar_fault(const shell::RuntimeService& s) {
  std::shared_lock lk(s.sidecar_fault->mu);
  if (s.sidecar_fault->poisoned) return base::Error{kPoisoned};
  return s.sidecar_fault->value;
}

base::Result<void> runtime_state_set_sidecar_fault(const shell::RuntimeService& s, std::optional<std::string> fault) {
  std::unique_lock lk(s.sidecar_fault->mu);
  if (s.sidecar_fault->poisoned) return base::Error{kPoisoned};
  s.sidecar_fault->value = std::move(fault);
  return {};
}

void runtime_set_cloud_access(const shell::RuntimeService& s, const std::string& token, std::uint64_t generation) {
  std::unique_lock lk(s.cloud_access->mu);
  if (s.cloud_access->poisoned) return;
  auto& v = s.cloud_access->value;
  // An equal generation keeps the stored token: with 5 stored, a call with 5 or 4 changes nothing
  // and 6 replaces it. A late caller therefore can't put an older token back.
  if (!v || v->second < generation) v = std::make_pair(token, generation);
}

// No token yet and a poisoned lock both come back as nullopt.
std::optional<std::pair<std::string, std::uint64_t>> runtime_cloud_access(const shell::RuntimeService& s) {
  std::shared_lock lk(s.cloud_access->mu);
  if (s.cloud_access->poisoned) return std::nullopt;
  return s.cloud_access->value;
}

base::Result<void> runtime_state_record_sidecar(const shell::RuntimeService& s, const SidecarLaunchInfo& info) {
  // Written before the lock is taken, so the line appears even when storing the record fails.
  base::diagnostic_line("[kestrum] sidecar source=" + info.source + " exe=" + info.executable +
                        " cwd=" + info.working_directory + " driver=" + info.driver_version +
                        " digest=" + info.kestrum_digest);
  std::unique_lock lk(s.sidecar_launch_info->mu);
  if (s.sidecar_launch_info->poisoned) return base::Error{kPoisoned};
  // These keys must match the ones runtime_state_launch_info reads; a key renamed on one side only
  // would come back as an empty string.
  s.sidecar_launch_info->value = nlohmann::json{{"source", info.source},
                                                {"executable", info.executable},
                                                {"working_directory", info.working_directory},
                                                {"driver_version", info.driver_version},
                                                {"kestrum_digest", info.kestrum_digest}};
  return {};
}

std::optional<SidecarLaunchInfo> runtime_state_launch_info(const shell::RuntimeService& s) {
  std::shared_lock lk(s.sidecar_launch_info->mu);
  if (s.sidecar_launch_info->poisoned || !s.sidecar_launch_info->value) return std::nullopt;
  const auto& j = *s.sidecar_launch_info->value;
  return SidecarLaunchInfo{j.value("source", ""), j.value("executable", ""), j.value("working_directory", ""),
                           j.value("driver_version", ""), j.value("kestrum_digest", "")};
}

std::shared_ptr<model_connector::AccessHookSlot> runtime_hook_slot(const shell::RuntimeService& s) {
  {
    std::shared_lock lk(s.access_refresh_hook->mu);
    if (s.access_refresh_hook->value) return s.access_refresh_hook->value;
  }
  std::unique_lock lk(s.access_refresh_hook->mu);
  // Checked again under the exclusive lock: two threads may both have found the cell empty above,
  // and the second would otherwise replace a slot the first has already handed out.
  if (!s.access_refresh_hook->value) s.access_refresh_hook->value = std::make_shared<model_connector::AccessHookSlot>();
  return s.access_refresh_hook->value;
}

base::Result<void> kestrum_restart_budget_check(const shell::RuntimeService& s, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(s.restart_history->mu);
  if (s.restart_history->poisoned) return base::Error{kPoisoned};
  auto& h = s.restart_history->value;
  // Ages are cut to whole seconds. With starts at 0, 10 and 20 s, a try at 59.9 s counts the first
  // as 59 s old and is refused; at 60 s that entry drops out, two remain and the start is
  // admitted.
  std::erase_if(h, [&](const auto& t) { return std::chrono::duration_cast<std::chrono::seconds>(now - t).count() >= 60; });
  if (h.size() >= 3) return base::Error{kBudgetExhausted};
  // Only admitted starts are recorded, so refused tries don't lengthen the wait.
  h.push_back(now);
  return {};
}

base::Result<void> kestrum_restart_budget_check(const shell::RuntimeService& s) {
  return kestrum_restart_budget_check(s, std::chrono::steady_clock::now());
}

namespace {

base::Result<void> spawn_counted(const shell::RuntimeService& s, const Spawner& spawn, DriverTask task) {
  LINVO_ASSIGN_OR_RETURN(auto driver, runtime_state_active_runtime(s));
  // The detached task holds its own reference to the counter and does not depend on `s` still
  // being there when it ends.
  auto in_flight = s.in_flight;
  // Raised before the handover; a stop that polls the count would otherwise see zero while the
  // task is waiting to begin.
  in_flight->fetch_add(1);
  spawn([in_flight, driver = std::move(driver), task = std::move(task)] {
    // The count must come down however the task ends.
    struct Done {
      std::shared_ptr<std::atomic<std::uint64_t>> n;
      ~Done() { n->fetch_sub(1); }
    } done{in_flight};
    task(driver);
  });
  return {};
}

}  // namespace

base::Result<void> runtime_spawn_turn(const shell::RuntimeService& s, const Spawner& spawn, DriverTask task) {
  return spawn_counted(s, spawn, std::move(task));
}

// Shares the counter with runtime_spawn_turn, so a stop waits for resumes and turns alike.
base::Result<void> runtime_spawn_resume(const shell::RuntimeService& s, const Spawner& spawn, DriverTask task) {
  return spawn_counted(s, spawn, std::move(task));
}

}  // namespace linvo::app::agent::runtime_service
