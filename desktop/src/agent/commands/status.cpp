#include "desktop/src/agent/commands/status.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/runtime_service/launch.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::commands {

std::string serialize_pet_status(const PetStatus& s) {
  nlohmann::ordered_json j;
  j["enabled"] = s.enabled;
  if (s.control) {
    j["owner"] = std::string(runtime_owner_text(s.control->owner));
    j["epoch"] = s.control->epoch;
    j["admission"] = std::string(runtime_admission_text(s.control->admission));
  }
  j["phase"] = s.phase;
  if (s.sidecar_pid) j["sidecarPid"] = *s.sidecar_pid;
  if (s.connector_pid) j["connectorPid"] = *s.connector_pid;
  if (s.driver_version) j["driverVersion"] = *s.driver_version;
  if (s.kestrum_digest) j["kestrumDigest"] = *s.kestrum_digest;
  if (s.recovery_failure_count) j["recoveryFailureCount"] = *s.recovery_failure_count;
  if (s.last_recovery_error) j["lastRecoveryError"] = *s.last_recovery_error;
  if (s.sidecar_source) j["sidecarSource"] = *s.sidecar_source;
  if (s.sidecar_executable) j["sidecarExecutable"] = *s.sidecar_executable;
  if (s.sidecar_working_directory) j["sidecarWorkingDirectory"] = *s.sidecar_working_directory;
  return base::dump_replacing_invalid(j);
}

base::Result<PetStatus> pet_status(shell::App& app, const shell::RuntimeService& runtime) {
  PetStatus s;
  if (!pet_agent_enabled(app)) return s;
  LINVO_ASSIGN_OR_RETURN(auto db_path, agent_db_path(app));
  LINVO_ASSIGN_OR_RETURN(auto ledger, runtime_store_open(db_path));
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(ledger));
    LINVO_ASSIGN_OR_RETURN(auto control, runtime_control_read(conn.sql()));
    s.control = control;
  }
  s.enabled = true;
  LINVO_ASSIGN_OR_RETURN(auto phase, runtime_service::runtime_state_phase(runtime));
  s.phase = shell::runtime_phase_name(phase);
  {
    // The running runtime's slot: waits while a start holds it.
    std::lock_guard lock(runtime.start_lock->mu);
    auto held = runtime_service::runtime_take(runtime);
    if (held) {
      if (held->sidecar) s.sidecar_pid = static_cast<std::uint32_t>(held->sidecar->pid());
      if (held->connector) {
        if (auto pid = held->connector->process_id()) s.connector_pid = static_cast<std::uint32_t>(*pid);
      }
      runtime_service::runtime_put(runtime, std::move(held));
    }
  }
  auto info = runtime_service::runtime_state_launch_info(runtime);
  if (runtime_service::runtime_state_active_runtime(runtime) && info) {
    s.driver_version = info->driver_version;
    s.kestrum_digest = info->kestrum_digest;
  }
  if (info) {
    s.sidecar_source = info->source;
    s.sidecar_executable = info->executable;
    s.sidecar_working_directory = info->working_directory;
  }
  LINVO_ASSIGN_OR_RETURN(auto failures, runtime_service::runtime_state_last_error(runtime));
  if (!failures.empty()) {
    s.recovery_failure_count = failures.size();
    s.last_recovery_error = failures.back().second;
  }
  return s;
}

}  // namespace linvo::app::agent::commands
