/*
 * Brings up the agent runtime's processes, reconciles the ledger with the new sidecar and tears
 * everything down in a fixed order. runtime_launch collects each component in a LaunchParts, so an
 * early return releases what was started; on success the same components move into the
 * LaunchResult. Recovery runs while the admission is closed and reopens it at the end. The secret
 * documents are tied to a guard that passes from the launch to the Runtime and deletes them when
 * released while armed.
 */
#include "desktop/src/agent/runtime_service/launch.hpp"

#include <system_error>

#include "base/random.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/sweeps.hpp"

namespace linvo::app::agent::runtime_service {

namespace fs = std::filesystem;

// The duty already held is carried out before the new one is taken, so assigning to an armed guard
// deletes that guard's documents. The assignment in runtime_launch targets a default, unarmed
// guard and deletes nothing.
SecretConfigGuard& SecretConfigGuard::operator=(SecretConfigGuard&& o) noexcept {
  if (this != &o) {
    release();
    dir_ = std::move(o.dir_);
    armed_ = o.armed_;
    o.armed_ = false;
  }
  return *this;
}

// Disarmed before the removal, so a second call does nothing; ~Runtime relies on this, since the
// guard's own destructor calls it again. Removal errors are dropped here.
void SecretConfigGuard::release() {
  if (!armed_) return;
  armed_ = false;
  // With an empty folder the names would resolve against the current working directory and delete
  // unrelated files there.
  if (dir_.empty()) return;
  (void)sidecar_secret_config_remove(dir_);
}

// The folder is copied and not moved, so the old guard still answers dir() while only the new one
// carries the duty.
SecretConfigGuard secret_config_guard_take(SecretConfigGuard& guard) {
  const bool was_armed = guard.armed_;
  guard.armed_ = false;
  SecretConfigGuard next;
  next.dir_ = guard.dir_;
  next.armed_ = was_armed;
  return next;
}

// Both files are tried even if the first cannot be removed, so one failure does not leave the
// other document behind.
std::vector<std::string> sidecar_secret_config_remove(const fs::path& state_dir) {
  std::vector<std::string> errors;
  for (const char* name : {"config.yaml", "extensions_config.json"}) {
    std::error_code ec;
    const fs::path p = state_dir / name;
    fs::remove(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      errors.push_back("KESTRUM_SECRET_CONFIG_REMOVE_FAILED:" + p.string() + ":" + ec.message());
  }
  return errors;
}

void background_tasks_cancel(const BackgroundTasks& tasks) {
  for (const auto& task : tasks)
    if (task) task->cancel();
}

Runtime::~Runtime() {
  // The order is written out because members are destroyed in reverse order of declaration, which
  // would release `guard` before `sidecar` and delete the documents under a running sidecar.
  background_tasks_cancel(background);
  // Newest first: the sidecar talks to the endpoint and the worker, so it goes before them.
  sidecar.reset();
  guard.release();
  mcp.reset();
  connector.reset();
}

std::string data_interpreter_path(const RuntimeLaunchConfig& config) {
  static constexpr std::string_view kBareInterpreter = "python3";
  if (const char* v = std::getenv("LINVO_DATA_PYTHON")) return v;
  std::error_code ec;
  const fs::path bundled = config.config_dir / "data-python" / "bin" / "python3";
  if (fs::is_regular_file(bundled, ec)) return bundled.string();
  const std::string name = config.sidecar_program.filename().string();
  // Only the first six characters count, and case matters: "python3.11" returns the sidecar
  // program, "kestrum-sidecar" falls through to plain "python3".
  if (base::utf8_valid(name) && name.size() >= 6 && name.compare(0, 6, kBareInterpreter.substr(0, 6)) == 0)
    return config.sidecar_program.string();
  return std::string(kBareInterpreter);
}

base::Result<void> dir_copy_recursive(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) return base::Error{ec.message()};
  fs::directory_iterator it(source, ec);
  if (ec) return base::Error{ec.message()};
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only the check after the loop tells that error from a complete copy.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path to = target / it->path().filename();
    // The status of the entry itself, not of a link's target: a link to a folder is not walked, so
    // links cannot lead the recursion in circles. copy_file then refuses such a link, which ends
    // the copy with an error.
    const fs::file_status own = it->symlink_status(ec);
    if (ec) return base::Error{ec.message()};
    if (fs::is_directory(own)) {
      LINVO_TRY(dir_copy_recursive(it->path(), to));
      continue;
    }
    // A link is copied as the file it names: the copy must not point back into the old tree.
    fs::copy_file(it->path(), to, fs::copy_options::overwrite_existing, ec);
    if (ec) return base::Error{ec.message()};
  }
  if (ec) return base::Error{ec.message()};
  return {};
}

namespace {

std::string two_draws() { return base::random_hex(16) + base::random_hex(16); }

// What a launch holds until it hands everything to the Runtime; on an early return the members
// go in the order of the launch's clean-up: driver, sidecar, guard, endpoint, worker.
struct LaunchParts {
  SecretConfigGuard guard;  // handed to the Runtime only once the launch has succeeded
  std::unique_ptr<Runtime> runtime = std::make_unique<Runtime>();
  std::shared_ptr<RunDriver> driver;
  ~LaunchParts() {
    // After a successful launch the driver and runtime are moved out and the guard is disarmed, so
    // this does nothing. On an early return the sidecar is gone before the guard deletes its
    // documents; ~Runtime then releases the endpoint and the worker.
    driver.reset();
    if (runtime) runtime->sidecar.reset();
    guard.release();
  }
};

// Closes only an active admission owned by Kestrum2. Any other owner or state is left alone and is
// no error.
base::Result<void> close_admission(const RuntimeStore& store) {
  LINVO_ASSIGN_OR_RETURN(auto control, ledger_read_runtime_control(store));
  if (control.owner == RuntimeOwner::Kestrum2 && control.admission == RuntimeAdmission::Active)
    LINVO_TRY(ledger_set_admission(store, RuntimeOwner::Kestrum2, control.epoch, RuntimeAdmission::Active,
                                   RuntimeAdmission::Closed));
  return {};
}


}  // namespace

// A failure on one run is collected and the loop goes on, so a single bad run does not block the
// start. Errors from the ledger steps outside the loop do end it, and the launch with it.
base::Result<void> runtime_recover_runs(const RuntimeStore& store, RunDriver& driver, const shell::RuntimeService& service) {
  LINVO_ASSIGN_OR_RETURN(auto control, ledger_read_runtime_control(store));
  // Under the legacy owner nothing is touched: no attempt is reaped, no failure list is set and
  // the admission keeps its state.
  if (control.owner == RuntimeOwner::Legacy) return {};
  LINVO_TRY(ledger_reap_unbound_attempts(store, std::nullopt));
  LINVO_ASSIGN_OR_RETURN(auto candidates, ledger_recovery_candidates(store));
  std::vector<shell::RecoveryFailure> failures;
  for (const auto& id : candidates) {
    auto state = ledger_attempt_recovery_state(store, id);
    if (!state.ok()) {
      failures.emplace_back(id, state.error());
      continue;
    }
    // Already finished in the ledger, so the sidecar is not asked; only the cursor still has to be
    // marked.
    if (attempt_recovery_done(state->state)) {
      if (auto r = ledger_mark_cursor_recovered(store, id); !r.ok()) failures.emplace_back(id, r.error());
      continue;
    }
    base::Error error;
    // The connection is local to this lambda, so it is gone before reconcile_run does its own work
    // on the store.
    auto context = [&]() -> base::Result<DriverContext> {
      LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
      return ledger_driver_context_find(conn.sql(), DriverContextSelector::ByRunAttempt, id);
    }();
    if (!context.ok()) {
      error = std::move(context).take_error();
    } else {
      auto outcome = driver.reconcile_run(*context);
      if (outcome.ok() && *outcome == RunReconcileOutcome::settled) continue;
      // The driver answered but did not settle the run, so the attempt is closed as unknown;
      // otherwise it would stay unfinished.
      if (outcome.ok()) {
        if (auto r = ledger_abort_run_unknown(store, id, "DRIVER_RUN_NOT_FOUND"); !r.ok()) failures.emplace_back(id, r.error());
        continue;
      }
      error = std::move(outcome).take_error();
    }
    // The conflict can mean that the attempt was finished in the meantime, so its state is read
    // afresh. If it now counts as done, only the cursor is marked; if not, the driver's error is
    // recorded.
    if (error.is("RUN_ATTEMPT_FINISH_CONFLICT")) {
      auto again = ledger_attempt_recovery_state(store, id);
      if (!again.ok()) {
        failures.emplace_back(id, again.error());
      } else if (attempt_recovery_done(again->state, true)) {
        if (auto r = ledger_mark_cursor_recovered(store, id); !r.ok()) failures.emplace_back(id, r.error());
      } else {
        failures.emplace_back(id, error.text());
      }
      continue;
    }
    failures.emplace_back(id, error.text());
  }
  // Set even when the list is empty. Recorded failures do not keep the admission from reopening
  // below.
  LINVO_TRY(runtime_state_set_entries(service, std::move(failures)));
  // Read again so that the change names the current epoch and not the one from before the
  // recovery.
  LINVO_ASSIGN_OR_RETURN(auto now, ledger_read_runtime_control(store));
  if (now.admission == RuntimeAdmission::Closed)
    LINVO_TRY(ledger_set_admission(store, RuntimeOwner::Kestrum2, now.epoch, RuntimeAdmission::Closed,
                                   RuntimeAdmission::Active));
  return {};
}

base::Result<LaunchResult> runtime_launch(const LaunchSeams& seams, RuntimeLaunchConfig config,
                                          const shell::RuntimeService& service, const std::string& access_token,
                                          std::uint64_t access_generation) {
  LINVO_TRY(runtime_state_record_sidecar(service, {config.launch_mode, config.sidecar_program.string(),
                                                   config.sidecar_working_directory.string(), config.driver_version,
                                                   config.kestrum_digest}));
  std::error_code ec;
  fs::create_directories(config.config_dir, ec);
  if (ec) return base::Error{"KESTRUM_CONFIG_DIRECTORY_CREATE_FAILED:" + ec.message()};
  {
    // Opened and dropped at once: a database that cannot be opened ends the launch before the
    // admission is touched or a process is started.
    LINVO_ASSIGN_OR_RETURN(auto conn, agent_db_open(config.agent_db_path));
  }
  LaunchParts parts;
  Runtime& rt = *parts.runtime;
  rt.store = RuntimeStore{config.agent_db_path};
  // Closed before the first process starts. An error after this point leaves it closed, until a
  // later recovery reopens it.
  LINVO_TRY(close_admission(rt.store));

  model_connector::ConnectorLaunchInputs worker;
  worker.executable = config.worker_program;
  worker.cloud_access_token = access_token;
  worker.access_generation = access_generation;
  worker.db_path = config.agent_db_path;
  worker.hooks = runtime_hook_slot(service);
  LINVO_ASSIGN_OR_RETURN(auto connector, model_connector::connector_process_launch(std::move(worker)));
  rt.connector.emplace(std::move(connector));
  // Records which token generation the worker was started with.
  rt.pushed_access_generation = access_generation;
  if (!rt.connector->process_id()) return base::Error{"MODEL_CONNECTOR_PROCESS_ID_MISSING"};

  if (!seams.mcp_start) return base::Error{"KESTRUM_MCP_NOT_RUNNING"};
  McpStartRequest mcp_request{base::random_hex(16), kMcpCallerScope, config.agent_db_path, config.config_dir,
                              config.state_dir};
  // The endpoint and the sidecar must hold the same token, so it is kept here for the environment
  // below.
  const std::string mcp_token = mcp_request.bearer_token;
  LINVO_ASSIGN_OR_RETURN(rt.mcp, seams.mcp_start(mcp_request));
  if (!rt.mcp || !rt.mcp->running()) return base::Error{"KESTRUM_MCP_NOT_RUNNING"};
  const std::string mcp_url = rt.mcp->url();

  sup::SidecarIdentity identity{base::random_hex(16), config.driver_version, config.kestrum_digest, two_draws()};
  sup::EnvMap env;
  // The connector's variables go in first, so the entries set below win if a name occurs twice.
  for (auto& [k, v] : model_connector::connector_sidecar_env(*rt.connector)) env[k] = v;
  env["LINVO_MCP_URL"] = mcp_url;
  env["LINVO_MCP_TOKEN"] = mcp_token;
  env["LINVO_INTAKE_DIR"] = "/mnt/user-data/outputs/linvo-intake";
  env["LINVO_DATA_PYTHON"] = data_interpreter_path(config);
  // Armed before the sidecar starts, so a failure in any later step still deletes the documents.
  // Earlier returns leave the folder alone.
  parts.guard = SecretConfigGuard(config.state_dir);
  env["KESTRUM_INTERNAL_AUTH_TOKEN"] = identity.internal_token;
  // Taken from the finished environment, after the internal token is in it and before `env` is
  // moved into the plan; a variable added later would be missed.
  sup::EnvMap secrets = sup::sidecar_secret_env(env);
  LINVO_TRY(sup::sidecar_ensure_state_dir(config.state_dir, config.config_dir));

  sup::SidecarLaunchPlan plan;
  plan.program = config.sidecar_program;
  plan.arguments = config.sidecar_arguments;
  plan.working_directory = config.sidecar_working_directory;
  plan.state_directory = config.state_dir;
  plan.identity = identity;
  plan.ready_timeout = config.ready_timeout;
  plan.environment = std::move(env);
  plan.secrets = std::move(secrets);
  LINVO_ASSIGN_OR_RETURN(rt.sidecar, sup::sidecar_start(std::move(plan)));

  if (!seams.driver_factory) return base::Error{"DRIVER_UNAVAILABLE"};
  // The driver gets the port the sidecar reports and the same identity the sidecar was started
  // with, which is why the plan received a copy of it.
  DriverConfig dc{"http://127.0.0.1:" + std::to_string(rt.sidecar->port()), identity.internal_token,
                  identity.boot_nonce, identity.driver_version, identity.kestrum_digest};
  LINVO_ASSIGN_OR_RETURN(parts.driver, seams.driver_factory(dc));
  if (!parts.driver) return base::Error{"DRIVER_UNAVAILABLE"};

  LINVO_TRY(runtime_state_set_phase(service, shell::RuntimePhase::RECOVERING));
  LINVO_TRY(runtime_recover_runs(rt.store, *parts.driver, service));
  // Read after the recovery, so the result carries the reopened admission. This is the last step
  // that can return an error; the guard changes hands only after it.
  LINVO_ASSIGN_OR_RETURN(auto control, ledger_read_runtime_control(rt.store));
  rt.guard = secret_config_guard_take(parts.guard);
  LaunchResult out;
  out.runtime = std::move(parts.runtime);
  out.driver = std::move(parts.driver);
  out.control = control;
  return out;
}

}  // namespace linvo::app::agent::runtime_service
