#pragma once
// The commands of the mechanical checks on the command surface.

namespace linvo::app::shell {
class CommandTable;
}  // namespace linvo::app::shell

namespace linvo::app::mechanical {

// Registers `mechanical_check` and `preview_rule`.
void register_mechanical_commands(shell::CommandTable& table);

}  // namespace linvo::app::mechanical
