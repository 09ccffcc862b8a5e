/*
 * Binds the update commands to the functions that do the work. The state query answers with its
 * return value, while the two cloud checks take over the Reply and settle it later from the
 * blocking pool.
 */
#include "desktop/src/update/commands.hpp"

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/update/bundle.hpp"
#include "desktop/src/update/check.hpp"

namespace linvo::app::update {

void register_update_commands(shell::CommandTable& t) {
  (void)t.add({"fe_update_state", shell::CommandKind::sync, {shell::app_param()},
               [](shell::Args& a) -> base::Result<shell::Json> { return fe_update_state(a.app().config()); }, {}});
  (void)t.add(shell::CommandDefinition::async_command("check_update", {shell::opt_arg("dismissed", shell::ArgKind::text())},
                                         [](shell::Args a, shell::Reply reply) {
                                           // The Reply is moved on, so answering is now the
                                           // check's task and this handler must not use it again.
                                           check_update(a.app(), a.opt_text("dismissed"), std::move(reply));
                                         }));
  (void)t.add(shell::CommandDefinition::async_command("fe_update_check", {shell::app_param()}, [](shell::Args a, shell::Reply reply) {
    fe_update_check(a.app(), std::move(reply));
  }));
}

}  // namespace linvo::app::update
