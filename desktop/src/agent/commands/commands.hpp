#pragma once
// Registers the `pet_` commands of the companion agent.
namespace linvo::app::shell {
class CommandTable;
}

namespace linvo::app::agent::commands {

void register_agent_commands(shell::CommandTable& table);

}  // namespace linvo::app::agent::commands
