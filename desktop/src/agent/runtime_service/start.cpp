/*
 * Starts the sidecar runtime on demand, keeps it registered in the slot `start_lock->components`,
 * and takes it down. A start reuses the registered runtime when no fault is recorded and the probe
 * succeeds; otherwise it tears that runtime down and launches a new one. The start lock guards the
 * slot, and the functions that take or fill it leave the locking to their caller. Each start or
 * restart moves the generation counter, which tells the exit watch of an earlier runtime to end.
 * The watch records a fault and leaves the restart to the next start call.
 */
#include "desktop/src/agent/runtime_service/start.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/runtime_service/billing.hpp"

namespace linvo::app::agent::runtime_service {

namespace {

// A borrowed pointer, null when nothing is registered. It is good only while the start lock is
// held, since another holder may empty the slot.
Runtime* registered(const shell::RuntimeService& s) { return s.start_lock->components.get(); }

// Best effort: a failure at any step is swallowed, so that `fail_start` still reports the launch's
// own error.
void reopen_closed_admission(const std::filesystem::path& db_path) {
  {
    auto conn = agent_db_open(db_path);
    if (!conn.ok()) return;
  }
  auto control = ledger_read_runtime_control(RuntimeStore{db_path});
  if (!control.ok()) return;
  // Another owner's admission, or one that is not closed, is left as it stands.
  if (control->owner == RuntimeOwner::Kestrum2 && control->admission == RuntimeAdmission::Closed)
    (void)ledger_set_admission(RuntimeStore{db_path}, RuntimeOwner::Kestrum2, control->epoch, RuntimeAdmission::Closed,
                               RuntimeAdmission::Active);
}

base::Result<RuntimeControl> read_control(const Runtime& rt) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(rt.store));
  return runtime_control_read(conn.sql());
}

void install_sinks(RunDriver& driver, const StartSinks& sinks) {
  if (sinks.stream_delta) driver.set_stream_delta_sink(sinks.stream_delta);
  if (sinks.shell_state) driver.set_shell_state_sink(sinks.shell_state);
}

// A start that failed after the launch began: nothing of it stays registered, the admission it
// closed is open again and the phase says FAILED, so the next start counts against the budget.
base::Result<RuntimeControl> fail_start(const shell::RuntimeService& service, const std::filesystem::path& db_path,
                                        base::Error error) {
  reopen_closed_admission(db_path);
  // When the phase cannot be written, that error is returned in place of the launch's.
  if (auto r = runtime_state_set_phase(service, shell::RuntimePhase::FAILED); !r.ok()) return std::move(r).take_error();
  return error;
}

}  // namespace

// Ownership passes to the caller and the slot is left null, so a second take yields null.
RuntimePtr runtime_take(const shell::RuntimeService& s) { return std::exchange(s.start_lock->components, nullptr); }

// Take and tear down the old runtime first: the assignment would drop it without the ordered stop
// of `runtime_teardown`.
void runtime_put(const shell::RuntimeService& s, RuntimePtr runtime) { s.start_lock->components = std::move(runtime); }

// Stops the parts in order and collects errors instead of returning at the first, so one failed
// stop does not keep the others running. The slot is not touched, so the caller must have taken
// the runtime out. With a null runtime it still clears the installed driver.
std::vector<std::string> runtime_teardown(const shell::RuntimeService& service, RuntimePtr runtime,
                                          std::chrono::milliseconds sidecar_timeout) {
  std::vector<std::string> errors;
  // The tasks are cancelled but not waited for: a restart gets here holding the start lock, and a
  // watch step may be blocked on that same lock.
  if (runtime) background_tasks_cancel(runtime->background);
  if (auto r = runtime_state_set_driver(service, nullptr); !r.ok()) errors.push_back(r.error());
  if (!runtime) return errors;
  // The sidecar goes before the endpoint and the connector because it calls both.
  if (runtime->sidecar) {
    auto r = runtime->sidecar->shutdown_graceful(sidecar_timeout);
    if (!r.ok()) errors.push_back(r.error());
    runtime->sidecar.reset();
  }
  if (!runtime->guard.dir().empty())
    for (auto& e : sidecar_secret_config_remove(runtime->guard.dir())) errors.push_back(std::move(e));
  if (runtime->mcp) {
    if (auto r = runtime->mcp->stop(); !r.ok()) errors.push_back(r.error());
    runtime->mcp.reset();
  }
  if (runtime->connector) {
    // The stop consumes the handle, so it is moved out and the optional emptied first.
    auto handle = std::move(*runtime->connector);
    runtime->connector.reset();
    if (auto r = model_connector::connector_process_stop(std::move(handle)); !r.ok()) errors.push_back(r.error());
  }
  // What is left, the guard included, is released after the stops above.
  runtime.reset();
  return errors;
}

// One look at the sidecar process; true means look again after the next interval.
bool sidecar_exit_watch_step(const shell::RuntimeService& service, std::uint64_t generation) {
  if (service.runtime_generation->load() != generation) return false;
  std::optional<std::string> exited;
  {
    // The lock covers just the look at the process and is released before the state is written.
    std::lock_guard lk(service.start_lock->mu);
    Runtime* rt = registered(service);
    if (!rt || !rt->sidecar) return false;
    exited = rt->sidecar->try_wait();
  }
  if (!exited) return true;
  // A restart may have come in since the lock was released; the exit then belongs to a runtime
  // already replaced.
  if (service.runtime_generation->load() == generation) {
    (void)runtime_state_set_sidecar_fault(service, std::move(exited));
    // Other phases, such as STARTING or FAILED, are not overwritten.
    auto phase = shell::runtime_state_phase(service);
    if (phase.ok() && (*phase == shell::RuntimePhase::RECOVERING || *phase == shell::RuntimePhase::READY))
      (void)runtime_state_set_phase(service, shell::RuntimePhase::DEGRADED);
  }
  return false;
}

PeriodicHandle sidecar_exit_watch_spawn(shell::AsyncRuntime& async, const shell::RuntimeService& service,
                                        std::uint64_t generation, std::chrono::milliseconds interval) {
  // The step keeps its own copy of `service`, as it runs long after this call has returned.
  return periodic_start(async, interval, FirstStep::after_interval,
                        [service, generation] { return sidecar_exit_watch_step(service, generation); });
}

// `async` is captured by address for the background tasks, so it must outlive the returned deps.
RuntimeDeps runtime_default_deps(LaunchSeams seams, shell::AsyncRuntime& async) {
  RuntimeDeps d;
  d.launch = [seams](RuntimeLaunchConfig config, const shell::RuntimeService& service, const std::string& token,
                     std::uint64_t generation) {
    return runtime_launch(seams, std::move(config), service, token, generation);
  };
  d.probe = [](Runtime& rt) -> base::Result<void> {
    if (!rt.sidecar) return base::Error{"SIDECAR_CHILD_MISSING"};
    // Every model call of the sidecar goes through the worker: with the worker gone a healthy
    // sidecar would fail each turn until the program restarts, so the runtime counts as dead.
    if (rt.connector && rt.connector->exited()) return base::Error{"MODEL_CONNECTOR_PROCESS_EXITED"};
    return sidecar_supervisor::sidecar_health_probe_http(rt.sidecar->endpoint());
  };
  // Hands a newer token to the running connector without a restart. An error here fails the start
  // call and leaves the runtime registered.
  d.push_access = [](Runtime& rt, const std::string& token, std::uint64_t generation) -> base::Result<void> {
    if (!rt.connector) return base::Error{"KESTRUM_CONNECTOR_HANDLE_MISSING"};
    if (token.empty()) return base::Error{"MODEL_CONNECTOR_CLOUD_TOKEN_EMPTY"};
    auto pipe = rt.connector->control_pipe();
    if (!pipe) return base::Error{"MODEL_CONNECTOR_LIFELINE_MISSING"};
    return model_connector::connector_control_write(*pipe, token, generation);
  };
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.spawn_tasks = [async = &async](const shell::RuntimeService& service, std::uint64_t generation, RuntimeStore store) {
    return BackgroundTasks{sidecar_exit_watch_spawn(*async, service, generation),
                           billing_reconcile_spawn(*async, service, generation, std::move(store))};
  };
  return d;
}

base::Result<RuntimeControl> runtime_ensure_started(const RuntimeDeps& deps, const shell::RuntimeService& service,
                                                    RuntimeLaunchConfig config, const std::string& access_token,
                                                    std::uint64_t access_generation, StartSinks sinks) {
  if (access_token.empty()) return base::Error{"KESTRUM_CLOUD_SESSION_REQUIRED"};
  // Recorded before the lock is taken, so the new access is kept even when the start then fails.
  runtime_set_cloud_access(service, access_token, access_generation);
  // Held through the whole launch: a second caller waits, then finds the runtime registered and
  // takes the reuse path.
  std::lock_guard lk(service.start_lock->mu);

  if (Runtime* rt = registered(service)) {
    LINVO_ASSIGN_OR_RETURN(auto fault, runtime_state_sidecar_fault(service));
    // A recorded fault settles it without a probe.
    bool alive = !fault && deps.probe(*rt).ok();
    if (alive) {
      // With generation 3 pushed, a call with 3 sends nothing and a call with 4 sends the token.
      // The number is stored after the push succeeds, so a failed push is tried again on the next
      // call.
      if (access_generation > rt->pushed_access_generation) {
        LINVO_TRY(deps.push_access(*rt, access_token, access_generation));
        rt->pushed_access_generation = access_generation;
      }
      auto phase = shell::runtime_state_phase(service);
      if (phase.ok() && *phase == shell::RuntimePhase::DEGRADED) LINVO_TRY(runtime_state_set_phase(service, shell::RuntimePhase::READY));
      // An empty sink leaves the one installed earlier in place.
      if (auto driver = runtime_state_active_runtime(service); driver.ok()) install_sinks(**driver, sinks);
      return read_control(*rt);
    }
    // Restart: the dead runtime goes, under the budget.
    LINVO_TRY(kestrum_restart_budget_check(service, deps.now()));
    auto old = runtime_take(service);
    // Moved before the teardown, so the old watch does not report the intended stop as a fault.
    service.runtime_generation->fetch_add(1);
    // A fault left standing would make the next call restart the fresh runtime.
    if (auto r = runtime_state_set_sidecar_fault(service, std::nullopt); !r.ok()) {
      old.reset();
      return std::move(r).take_error();
    }
    (void)runtime_teardown(service, std::move(old));
  } else {
    // With nothing registered, a start is checked against the budget only after a failed one; an
    // unreadable phase lets it go on.
    auto phase = shell::runtime_state_phase(service);
    if (phase.ok() && *phase == shell::RuntimePhase::FAILED) LINVO_TRY(kestrum_restart_budget_check(service, deps.now()));
  }

  // Copied because `config` is moved into the launch and `fail_start` still needs the path.
  const auto db_path = config.agent_db_path;
  LINVO_TRY(runtime_state_set_phase(service, shell::RuntimePhase::STARTING));
  auto launched = deps.launch(std::move(config), service, access_token, access_generation);
  if (!launched.ok()) return fail_start(service, db_path, std::move(launched).take_error());

  LaunchResult result = std::move(*launched);
  // Installed before the driver is published, so work handed to it finds the sinks in place.
  install_sinks(*result.driver, sinks);
  if (auto r = runtime_state_set_driver(service, result.driver); !r.ok()) {
    // A runtime whose driver cannot be installed would run with nothing to hand work to: stop it
    // whole and report the start as failed.
    result.driver.reset();
    (void)runtime_teardown(service, std::move(result.runtime));
    return fail_start(service, db_path, std::move(r).take_error());
  }
  // Copied out before the runtime moves into the slot.
  RuntimeStore store = result.runtime->store;
  runtime_put(service, std::move(result.runtime));
  LINVO_TRY(runtime_state_set_phase(service, shell::RuntimePhase::READY));
  // `fetch_add` returns the old value, hence the + 1: from 4 the counter goes to 5 and the tasks
  // get 5. A restart then moves it to 6 on removal and 7 here, so a watch holding 5 ends.
  const std::uint64_t generation = service.runtime_generation->fetch_add(1) + 1;
  if (deps.spawn_tasks) {
    auto tasks = deps.spawn_tasks(service, generation, std::move(store));
    // The runtime keeps the handles so that its teardown can cancel the tasks.
    if (Runtime* rt = registered(service)) rt->background = std::move(tasks);
    else background_tasks_cancel(tasks);
  }
  return result.control;
}

}  // namespace linvo::app::agent::runtime_service
