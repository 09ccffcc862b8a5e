#pragma once
// The commands of the mechanical checks on the command surface.

namespace linvo::app {
class CommandTable;
}  // namespace linvo::app

namespace linvo::app::mechanical {

// Registers `mechanical_check` and `preview_rule`.
void register_mechanical_commands(CommandTable& table);

}  // namespace linvo::app::mechanical
