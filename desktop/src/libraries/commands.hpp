#pragma once
// The library commands: settings, own keys, presets, prompt libraries, templates, rule libraries
// and their migrations, asset layers, termbases, local mining and text files. Thin wrappers that
// take each command's parameters, call the body of the same name and answer.
#include "desktop/src/shell/command.hpp"

namespace linvo::app::libraries {

void register_library_commands(shell::CommandTable& table);

}  // namespace linvo::app::libraries
