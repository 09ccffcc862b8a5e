/*
 * Collects one snapshot of the agent runtime and writes it as the flat reply the page reads.
 * pet_status first asks whether the agent is enabled, then reads the ledger's control row, the
 * phase, the process ids, the launch details and the recorded failures in turn.
 * serialize_pet_status spreads the nested control row over the reply record. A failing ledger,
 * phase or failure read returns its error in place of a partly filled status.
 */
#include "desktop/src/agent/commands/status.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/commands/gate.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/runtime_service/launch.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/shell/states.hpp"

namespace linvo::app::agent::commands {

namespace {

// The reply, flat: the control row's three fields stand beside the others.
struct PetStatusReply {
  bool enabled = false;
  std::optional<std::string> owner;
  std::optional<std::int64_t> epoch;
  std::optional<std::string> admission;
  std::string phase;
  std::optional<std::uint32_t> sidecarPid;
  std::optional<std::uint32_t> connectorPid;
  std::optional<std::string> driverVersion;
  std::optional<std::string> kestrumDigest;
  std::optional<std::uint64_t> recoveryFailureCount;
  std::optional<std::string> lastRecoveryError;
  std::optional<std::string> sidecarSource;
  std::optional<std::string> sidecarExecutable;
  std::optional<std::string> sidecarWorkingDirectory;
};
const base::RecordMembers<PetStatusReply>& record_members(const PetStatusReply*) {
  using R = PetStatusReply;
  static const auto members = base::RecordMembers<R>("PetStatusReply")
                                  .required("enabled", &R::enabled)
                                  .optional("owner", &R::owner)
                                  .optional("epoch", &R::epoch)
                                  .optional("admission", &R::admission)
                                  .required("phase", &R::phase)
                                  .optional("sidecarPid", &R::sidecarPid)
                                  .optional("connectorPid", &R::connectorPid)
                                  .optional("driverVersion", &R::driverVersion)
                                  .optional("kestrumDigest", &R::kestrumDigest)
                                  .optional("recoveryFailureCount", &R::recoveryFailureCount)
                                  .optional("lastRecoveryError", &R::lastRecoveryError)
                                  .optional("sidecarSource", &R::sidecarSource)
                                  .optional("sidecarExecutable", &R::sidecarExecutable)
                                  .optional("sidecarWorkingDirectory", &R::sidecarWorkingDirectory)
                                  .build();
  return members;
}

}  // namespace

std::string serialize_pet_status(const PetStatus& s) {
  // Filled by position: the three empty values are owner, epoch and admission, and the rest must
  // follow the field order of PetStatusReply. Neighbours such as the two pids share a type, so a
  // swap would compile and mislabel them.
  PetStatusReply r{s.enabled,          std::nullopt,           std::nullopt,     std::nullopt,
                   s.phase,            s.sidecar_pid,          s.connector_pid,  s.driver_version,
                   s.kestrum_digest,   s.recovery_failure_count, s.last_recovery_error, s.sidecar_source,
                   s.sidecar_executable, s.sidecar_working_directory};
  // Without a control row, as for a disabled agent, these three keys are missing from the reply.
  if (s.control) {
    r.owner = std::string(runtime_owner_text(s.control->owner));
    r.epoch = s.control->epoch;
    r.admission = std::string(runtime_admission_text(s.control->admission));
  }
  // The paths and the recovery error may hold any bytes: nlohmann's writer replaces them.
  return base::dump_replacing_invalid(base::to_ordered_value(r));
}

base::Result<PetStatus> pet_status(shell::App& app, const shell::RuntimeService& runtime) {
  PetStatus s;
  // A disabled agent answers with the defaults, enabled false and phase DORMANT, before the ledger
  // is opened.
  if (!pet_agent_enabled(app)) return s;
  LINVO_ASSIGN_OR_RETURN(auto db_path, agent_db_path(app));
  LINVO_ASSIGN_OR_RETURN(auto ledger, runtime_store_open(db_path));
  {
    // The inner block ends the connection's life before the start lock is waited for below, so a
    // long start does not keep it open.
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
    // Taking moves the runtime out of its slot, so it must be put back before the lock is
    // released. An early return added between the two would drop it. Only the process ids are read
    // meanwhile.
    auto held = runtime_service::runtime_take(runtime);
    if (held) {
      if (held->sidecar) s.sidecar_pid = static_cast<std::uint32_t>(held->sidecar->pid());
      if (held->connector) {
        // The connector may have no process id to report; the key is then left out.
        if (auto pid = held->connector->process_id()) s.connector_pid = static_cast<std::uint32_t>(*pid);
      }
      runtime_service::runtime_put(runtime, std::move(held));
    }
  }
  auto info = runtime_service::runtime_state_launch_info(runtime);
  // Version and digest need an active runtime as well as a launch record, whereas the source and
  // paths below need only the record.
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
    // Count and message come from the same list: three entries give 3 and the text of the third.
    // With an empty list both keys stay out.
    s.recovery_failure_count = failures.size();
    s.last_recovery_error = failures.back().second;
  }
  return s;
}

}  // namespace linvo::app::agent::commands
