#include "desktop/src/sheets/commands.hpp"

#include "desktop/src/records/results_files.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/src/sheets/sheet_text.hpp"

namespace linvo::app::sheets {

void register_sheets_commands(shell::CommandTable& t) {
  // Both open a workbook the user picked, which may take long to inflate and parse: they run on
  // the blocking pool, so the window stays responsive. The config outlives every task.
  (void)t.add(shell::CommandDefinition::async_command(
      "list_sheets", {shell::app_param(), shell::arg("path", shell::ArgKind::text())}, [](shell::Args a, shell::Reply reply) {
        const shell::AppConfig* config = &a.app().config();
        a.app().runtime().spawn_blocking([config, path = a.text("path"), reply = std::move(reply)] {
          reply(shell::record_reply(list_sheets(*config, path)));
        });
      }));
  (void)t.add(shell::CommandDefinition::async_command(
      "read_sheet_text", {shell::app_param(), shell::arg("path", shell::ArgKind::text()), shell::opt_arg("sheet", shell::ArgKind::text())},
      [](shell::Args a, shell::Reply reply) {
        const shell::AppConfig* config = &a.app().config();
        a.app().runtime().spawn_blocking(
            [config, path = a.text("path"), sheet = a.opt_text("sheet"), reply = std::move(reply)] {
              reply(shell::record_reply(read_sheet_text(*config, path, sheet)));
            });
      }));
}

}  // namespace linvo::app::sheets
