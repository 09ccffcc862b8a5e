#pragma once
// Registration of the settings, key, preset, prompt-library and template commands.
#include "desktop/src/shell/command.hpp"

namespace linvo::app {

void register_settings_library_commands(CommandTable& table);

}  // namespace linvo::app
