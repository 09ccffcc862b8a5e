#pragma once
// The spreadsheet commands: list a workbook's sheets, and turn one sheet (or all of them) into
// tab-separated text for the front end, which parses terms, corrections and rules out of it.
// Any other file given to read_sheet_text is read as plain UTF-8 text.
#include <string>
#include <string_view>
#include <optional>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/results_files.hpp"
#include "desktop/src/sheets/cells.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::sheets {

// The sheet argument that selects every sheet, in workbook order.
inline constexpr std::string_view kAllSheets = "*ALL*";

// True when the path text, ASCII letters folded, ends with ".xlsx", ".xlsm", ".xls" or ".ods".
bool is_spreadsheet_name(std::string_view path_text);

// The sheet names in workbook order; the empty list, without touching the file, for a path that
// is not a spreadsheet name. Errors: the path guards' texts, "打开表格失败: <reader's text>".
base::Result<std::vector<std::string>> list_sheets(const shell::AppConfig& config, const std::string& path);

// The chosen sheets as text: null takes the first sheet, "*ALL*" every sheet (each under a
// "# 工作表: <name>" header line, one empty line between them), any other text the sheet of that
// name. Rows whose cells are all blank are left out; the others are written as their cell texts
// across the whole width of the sheet's range, joined by tabs, each ended by a line feed.
// Errors: the guards' texts, "读取文件失败: ...", "打开表格失败: ...", "表格无工作表",
// "读取工作表 <name> 失败: ...", "所选工作表为空".
base::Result<records::SheetText> read_sheet_text(const shell::AppConfig& config, const std::string& path,
                                        const std::optional<std::string>& sheet,
                                        const SheetLimits& limits = {});

// The text of sheets already opened, without the guards (the bench program and tests use it).
base::Result<records::SheetText> workbook_text(const std::string& path, const std::optional<std::string>& sheet,
                                      const SheetLimits& limits = {});

}  // namespace linvo::app::sheets
