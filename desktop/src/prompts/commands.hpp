/*
 * Declares how the prompt preview command joins a command table.
 */
#pragma once
#include "desktop/src/shell/command.hpp"

namespace linvo::app::prompts {

void register_prompts_commands(shell::CommandTable& table);

}  // namespace linvo::app::prompts
