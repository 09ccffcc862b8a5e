#include "desktop/src/agent/runtime_service/stop.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include "desktop/src/agent/ledger/sweeps.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"

namespace linvo::app::agent::runtime_service {

namespace {

base::Result<void> close_admission_for_stop(const Runtime& rt) {
  LINVO_ASSIGN_OR_RETURN(auto control, [&]() -> base::Result<RuntimeControl> {
    LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(rt.store));
    return runtime_control_read(conn.sql());
  }());
  if (control.owner == RuntimeOwner::Kestrum2 && control.admission == RuntimeAdmission::Active)
    LINVO_TRY(ledger_set_admission(rt.store, RuntimeOwner::Kestrum2, control.epoch, RuntimeAdmission::Active,
                                   RuntimeAdmission::Closed));
  return {};
}

}  // namespace

base::Result<void> runtime_shutdown_on_exit(const shell::RuntimeService& service, std::chrono::milliseconds drain) {
  std::lock_guard lk(service.start_lock->mu);
  auto rt = runtime_take(service);
  if (!rt) return runtime_state_set_phase(service, shell::RuntimePhase::STOPPED);
  if (auto r = runtime_state_set_phase(service, shell::RuntimePhase::DRAINING); !r.ok()) return r;
  if (auto closed = close_admission_for_stop(*rt); !closed.ok()) {
    runtime_put(service, std::move(rt));
    if (auto r = runtime_state_set_phase(service, shell::RuntimePhase::DEGRADED); !r.ok()) return r;
    return closed;
  }
  auto deadline = std::chrono::steady_clock::now() + drain;
  if (service.stop_given_up_at) deadline = std::min(deadline, *service.stop_given_up_at);
  while (service.in_flight->load() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (service.in_flight->load() != 0 && service.stop_given_up_at &&
      std::chrono::steady_clock::now() >= *service.stop_given_up_at) {
    // The exit no longer waits: turns still running are left as they are, for the recovery at
    // the next start, and the runtime is released, which kills the sidecar and the worker. An
    // orderly sidecar stop here would store those runs as interrupted, and the next start would
    // then read the translator's own cancel into turns nobody cancelled; a sweep would race the
    // end of the process.
    rt.reset();
    return base::Error{"KESTRUM_EXIT_STOP_GIVEN_UP"};
  }
  std::vector<std::string> errors;
  if (service.in_flight->load() != 0) {
    if (auto swept = ledger_shutdown_sweep(rt->store); !swept.ok()) errors.push_back(swept.error());
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto sidecar_timeout = std::max(left, std::chrono::milliseconds(1000));
  for (auto& e : runtime_teardown(service, std::move(rt), sidecar_timeout)) errors.push_back(std::move(e));
  if (auto r = runtime_state_set_phase(service, shell::RuntimePhase::STOPPED); !r.ok()) return r;
  if (errors.empty()) return {};
  std::string joined;
  for (std::size_t i = 0; i < errors.size(); ++i) joined += (i ? ";" : "") + errors[i];
  return base::Error{joined};
}

std::vector<std::string> runtime_stop_components(const shell::RuntimeService& service) {
  RuntimePtr rt;
  {
    std::lock_guard lk(service.start_lock->mu);
    rt = runtime_take(service);
  }
  std::vector<std::string> errors;
  if (rt) errors = runtime_teardown(service, std::move(rt), std::chrono::seconds(3));
  (void)runtime_state_set_phase(service, shell::RuntimePhase::STOPPED);
  return errors;
}

void runtime_install_stops() {
  linvo::app::shell::runtime_install_stop_hooks({runtime_shutdown_on_exit, runtime_stop_components});
}

}  // namespace linvo::app::agent::runtime_service
