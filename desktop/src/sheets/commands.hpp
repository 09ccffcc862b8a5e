#pragma once
// The spreadsheet commands: list_sheets and read_sheet_text.
#include "desktop/src/shell/command.hpp"

namespace linvo::app {

void register_sheets_commands(CommandTable& table);

}  // namespace linvo::app
