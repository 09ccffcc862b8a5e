#include "desktop/src/acp/commands.hpp"

#include "desktop/src/acp/warmup.hpp"

namespace linvo::app::acp {

void register_acp_commands(shell::CommandTable& table) {
  // A failed add is kept by the table and reported at start-up.
  (void)table.add(shell::CommandDefinition::async_command("acp_warmup", acp_warmup_params(), acp_warmup_command));
}

}  // namespace linvo::app::acp
