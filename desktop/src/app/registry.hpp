#pragma once
// The one place where every module registers its commands. To add a module's commands, declare
// its registration function in its own header and call it from register_all_commands.
#include "desktop/src/shell/command.hpp"

namespace linvo::app {

// Fills `table` with every command whose body exists. Returns the registration errors (a name
// outside the catalogue, a wrong kind, a duplicate); empty when all went in.
std::vector<std::string> register_all_commands(shell::CommandTable& table);

// The process-wide table, filled once on first use.
const shell::CommandTable& command_table();

}  // namespace linvo::app
