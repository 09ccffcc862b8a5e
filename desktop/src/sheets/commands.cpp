#include "desktop/src/sheets/commands.hpp"

#include "desktop/src/records/results_files.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/sheets/sheet_text.hpp"

namespace linvo::app {

void register_sheets_commands(CommandTable& t) {
  (void)t.add({"list_sheets", CommandKind::sync, {app_param(), arg("path", ArgKind::text())},
               [](Args& a) -> base::Result<Json> {
                 LINVO_ASSIGN_OR_RETURN(auto names, list_sheets(a.app().config(), a.text("path")));
                 return Json(names);
               },
               {}});
  (void)t.add({"read_sheet_text", CommandKind::sync,
               {app_param(), arg("path", ArgKind::text()), opt_arg("sheet", ArgKind::text())},
               [](Args& a) -> base::Result<Json> {
                 LINVO_ASSIGN_OR_RETURN(SheetText r, read_sheet_text(a.app().config(), a.text("path"), a.opt_text("sheet")));
                 return Json(to_json_value(r));
               },
               {}});
}

}  // namespace linvo::app
