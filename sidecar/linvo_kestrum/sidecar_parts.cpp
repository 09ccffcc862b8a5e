#include "sidecar/linvo_kestrum/sidecar_parts.hpp"

#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/routers.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/sandbox/command.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"
#include "sidecar/linvo_kestrum/agent_factory.hpp"
#include "sidecar/linvo_kestrum/agent_clients.hpp"
#include "sidecar/linvo_kestrum/embedded_documents.hpp"
#include "sidecar/linvo_kestrum/errors.hpp"
#include "sidecar/linvo_kestrum/policy_gate.hpp"
#include "sidecar/linvo_kestrum/policy_surface.hpp"
#include "sidecar/linvo_kestrum/runtime_host.hpp"

namespace linvo_kestrum {

using linvo::base::Result;

namespace {

// The document and tree writers report their own texts; the failure line names a kind: failed
// file operations (kFileSystemError) are system errors, everything else (refusals of the
// supervisor's values, unreadable sources) invalid values. An error that has a kind keeps it.
template <class T>
Result<void> kinded(Result<T> r) {
  if (r.ok()) return {};
  if (has_kind(r)) return std::move(r).take_error();
  return r.is(kFileSystemError) ? os_error(r.error()) : invalid_value(r.error());
}

Result<void> write_policy_surface(const std::string& state_dir) {
  LINVO_TRY(kinded(write_embedded_config(state_dir)));
  LINVO_TRY(kinded(install_bundled_skills(state_dir)));
  LINVO_TRY(kinded(install_linvo_persona(state_dir)));
  LINVO_TRY(kinded(write_embedded_extensions_config(state_dir)));
  return {};
}

// The lines of the configuration, agent, tool and MCP packages go to the program's standard
// error with its other log lines, where the desktop program keeps them (the supervision log).
void log_config_line(int level, std::string_view message) {
  kestrum::gateway::http::log_line("kestrum", static_cast<kestrum::gateway::http::LogLevel>(level), message);
}

Result<void> load_configuration() {
  kestrum::config::set_config_log_sink(log_config_line);
  auto config = kestrum::config::get_app_config();
  if (!config) return invalid_value(config.error());
  // From here on the hand-off secrets live only in memory: reloads still resolve their "$"
  // references, and no host command can inherit them.
  if (auto* env = dynamic_cast<kestrum::config::ProcessEnvironment*>(&kestrum::config::current_environment()))
    kestrum::sandbox::seal_handoff_secrets(*env);
  const auto& c = **config;
  kestrum::gateway::http::LoggingSettings s;
  s.enhance_enabled = c.logging.enhance.enabled;
  s.enhance_format = c.logging.enhance.format;
  s.level = static_cast<kestrum::gateway::http::LogLevel>(kestrum::config::logging_level_from_config(c.log_level));
  kestrum::gateway::http::configure_logging(s);
  // Every storage the agent asks for reads the configured skills tree, so the built-in skills
  // load and slash activation finds them.
  kestrum::skills::install_local_skill_storage();
  return {};
}

// The run runtime, built from the configuration that load_configuration has just read. Its
// failures (a database that cannot open, a backend this build lacks) are invalid values of the
// start: no ready line follows.
Result<void> start_runtime(std::shared_ptr<RuntimeHost>& host) {
  auto config = kestrum::config::get_app_config();
  if (!config) return invalid_value(config.error());
  auto settings = runtime_settings_from_config(**config, gateway_workers_from_env(),
                                               kestrum::config::Paths().base_dir());
  host = std::make_shared<RuntimeHost>(std::move(settings));
  auto started = host->start();
  if (!started) {
    host.reset();
    return invalid_value(linvo::base::Error(started.error()).detail());
  }
  return {};
}

}  // namespace

StartSteps sidecar_start_steps() {
  StartSteps steps;
  steps.write_policy_surface = write_policy_surface;
  steps.install_agent_factory = install_agent_clients;
  steps.app_parts = [](const std::string&) {
    EmbeddedAppParts parts;
    parts.load_configuration = load_configuration;
    // One runtime per application; the routers that need it capture the same slot.
    auto runtime = std::make_shared<std::shared_ptr<RuntimeHost>>();
    parts.start_runtime = [runtime] { return start_runtime(*runtime); };
    parts.stop_runtime = [runtime] {
      if (*runtime) (*runtime)->stop(2.0);
    };
    parts.gate = default_policy_gate_calls();
    // Every run of this program is built by the overlay's agent factory.
    install_linvo_agent_factory();
    const auto access = runtime_access(runtime);
    parts.mount_routers = [access](kestrum::gateway::http::App& app) {
      // Each request's chain runs on the runtime's loop, where its runtime work runs too.
      app.executor = access.executor;
      kestrum::gateway::routers::mount_sidecar_modules(app, access);
    };
    parts.checkpoint_history = kestrum::gateway::routers::checkpoint_history_handler(access);
    return parts;
  };
  return steps;
}

}  // namespace linvo_kestrum
