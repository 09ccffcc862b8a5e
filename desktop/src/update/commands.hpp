#pragma once
// The front-end bundle and update commands on the command surface.

namespace linvo::app::shell {
class CommandTable;
}  // namespace linvo::app::shell

namespace linvo::app::update {

// Registers fe_update_state, check_update and fe_update_check.
void register_update_commands(shell::CommandTable& table);

}  // namespace linvo::app::update
