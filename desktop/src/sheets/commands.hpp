#pragma once
// The spreadsheet commands: list_sheets and read_sheet_text.
#include "desktop/src/shell/command.hpp"

namespace linvo::app::sheets {

void register_sheets_commands(shell::CommandTable& table);

}  // namespace linvo::app::sheets
