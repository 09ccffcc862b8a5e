#pragma once
#include "desktop/src/shell/command.hpp"

namespace linvo::app::acp {

// The local agent engine's command: acp_warmup.
void register_acp_commands(shell::CommandTable& table);

}  // namespace linvo::app::acp
