#pragma once
// The shell's own commands: release_channel, client_version, acp_hard_cap, fe_restart,
// dev_bridge_result, and cancel_job over the job registry.
#include <future>
#include <string>

#include "desktop/src/shell/command.hpp"

namespace linvo::app {

void register_shell_commands(CommandTable& table);

// The development bridge: tooling registers a request id and gets the text that
// dev_bridge_result later sends for it. Nothing in the program itself registers requests.
std::future<std::string> dev_bridge_register(const std::string& id);
void dev_bridge_result(const std::string& id, std::string out);

}  // namespace linvo::app
