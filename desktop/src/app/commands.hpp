#pragma once
// The shell's own commands: release_channel, client_version, acp_hard_cap, fe_restart,
// dev_bridge_result, and cancel_job over the job registry.
#include "desktop/src/shell/command.hpp"

namespace linvo::app {

void register_shell_commands(shell::CommandTable& table);

}  // namespace linvo::app
