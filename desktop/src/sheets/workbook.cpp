/*
 * Maps a path's ending to a workbook format and hands the file to the reader for that format.
 * Callers ask for the format first and open with the answer, so a name with another ending never
 * reaches a reader. Lookup by name is built on the positional read that each reader supplies.
 */
#include "desktop/src/sheets/workbook.hpp"

#include <optional>

#include "base/unicode.hpp"

namespace linvo::app::sheets {

namespace {

bool ends_with_folded(std::string_view text, std::string_view suffix) {
  // Only the text is folded, so suffix has to be given in lower case.
  return text.size() >= suffix.size() && base::ascii_lower(text.substr(text.size() - suffix.size())) == suffix;
}

}  // namespace

std::optional<WorkbookFormat> spreadsheet_format(std::string_view path_text) {
  if (ends_with_folded(path_text, ".xlsx") || ends_with_folded(path_text, ".xlsm")) return WorkbookFormat::xlsx;
  if (ends_with_folded(path_text, ".ods")) return WorkbookFormat::ods;
  if (ends_with_folded(path_text, ".xls")) return WorkbookFormat::xls;
  return std::nullopt;
}

base::Result<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path, WorkbookFormat format,
                                                      const SheetLimits& limits) {
  switch (format) {
    case WorkbookFormat::xlsx:
      return open_xlsx(path, limits);
    case WorkbookFormat::ods:
      return open_ods(path, limits);
    case WorkbookFormat::xls:
      return open_xls(path, limits);
  }
  // Reached only by a value outside the enumerators.
  return base::Error{"unknown workbook format"};
}

std::string no_sheet_error(std::string_view name) { return "no sheet named " + std::string(name); }

base::Result<CellGrid> Workbook::read_sheet(std::string_view name) {
  const auto& names = sheet_names();
  // The first match wins when names repeat.
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return read_sheet_at(i);
  return base::Error{no_sheet_error(name)};
}

}  // namespace linvo::app::sheets
