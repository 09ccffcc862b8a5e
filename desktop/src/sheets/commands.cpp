#include "desktop/src/sheets/commands.hpp"

#include "desktop/src/records/results_files.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/reply.hpp"
#include "desktop/src/sheets/sheet_text.hpp"

namespace linvo::app {

void register_sheets_commands(CommandTable& t) {
  (void)t.add({"list_sheets", CommandKind::sync, {app_param(), arg("path", ArgKind::text())},
               [](Args& a) { return record_reply(list_sheets(a.app().config(), a.text("path"))); },
               {}});
  (void)t.add({"read_sheet_text", CommandKind::sync,
               {app_param(), arg("path", ArgKind::text()), opt_arg("sheet", ArgKind::text())},
               [](Args& a) { return record_reply(read_sheet_text(a.app().config(), a.text("path"), a.opt_text("sheet"))); },
               {}});
}

}  // namespace linvo::app
