#include "desktop/src/update/commands.hpp"

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/command.hpp"
#include "desktop/src/update/bundle.hpp"
#include "desktop/src/update/check.hpp"

namespace linvo::app::update {

void register_update_commands(CommandTable& t) {
  (void)t.add({"fe_update_state", CommandKind::sync, {app_param()},
               [](Args& a) -> base::Result<Json> { return fe_update_state(a.app().config()); }, {}});
  (void)t.add(CommandDefinition::async_command("check_update", {opt_arg("dismissed", ArgKind::text())},
                                         [](Args a, Reply reply) {
                                           check_update(a.app(), a.opt_text("dismissed"), std::move(reply));
                                         }));
  (void)t.add(CommandDefinition::async_command("fe_update_check", {app_param()}, [](Args a, Reply reply) {
    fe_update_check(a.app(), std::move(reply));
  }));
}

}  // namespace linvo::app::update
