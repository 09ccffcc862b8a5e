#pragma once
// The command `acp_warmup`: starts an agent for the given command and arguments and leaves it
// idle in the pool, unless one is idle there already. Takes no limit permit.
#include "desktop/src/shell/command.hpp"

namespace linvo::app::acp {

// Parameters: the pool state "pool", then `command` (text), `args` (texts), `timeoutSecs`
// (optional). Resolves with null, or rejects with the checkout's error text.
std::vector<shell::Param> acp_warmup_params();
void acp_warmup_command(shell::Args args, shell::Reply reply);

}  // namespace linvo::app::acp
