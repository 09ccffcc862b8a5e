#pragma once
// The state of the agent runtime as the page shows it. Reads only: the control row of the run
// ledger and the runtime service's cells, each under its own lock, so the fields may come from
// slightly different moments.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"

namespace linvo::app::shell {
class App;
struct RuntimeService;
}  // namespace linvo::app::shell

namespace linvo::app::agent::commands {

struct PetStatus {
  bool enabled = false;
  std::optional<RuntimeControl> control;
  std::string phase = "DORMANT";
  std::optional<std::uint32_t> sidecar_pid;
  std::optional<std::uint32_t> connector_pid;
  std::optional<std::string> driver_version;
  std::optional<std::string> kestrum_digest;
  std::optional<std::uint64_t> recovery_failure_count;
  std::optional<std::string> last_recovery_error;
  std::optional<std::string> sidecar_source;
  std::optional<std::string> sidecar_executable;
  std::optional<std::string> sidecar_working_directory;
};
// Keys enabled, owner, epoch, admission, phase, sidecarPid, connectorPid, driverVersion,
// kestrumDigest, recoveryFailureCount, lastRecoveryError, sidecarSource, sidecarExecutable,
// sidecarWorkingDirectory in this order; absent fields are left out.
std::string serialize_pet_status(const PetStatus& s);

base::Result<PetStatus> pet_status(shell::App& app, const shell::RuntimeService& runtime);

}  // namespace linvo::app::agent::commands
