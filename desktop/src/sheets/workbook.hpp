#pragma once
// A workbook opened for reading: its sheet names and, per sheet, its cells. The format is chosen
// by the file's extension (xlsx and xlsm, ods, xls); the readers stream what they can and hold
// every workbook to SheetLimits, so a hostile file ends in an error text, not in a crash, a hang
// or an unbounded allocation.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/sheets/cells.hpp"

namespace linvo::app::sheets {

class Workbook {
 public:
  virtual ~Workbook() = default;
  // In workbook order.
  virtual const std::vector<std::string>& sheet_names() const = 0;
  // The cells of the sheet at `index` in sheet_names(), finished. Errors are the reader's texts.
  // Sheets are told apart by position: two sheets may carry one name.
  virtual base::Result<CellGrid> read_sheet_at(std::size_t index) = 0;
  // The first sheet of that name ("no sheet named ..." when there is none).
  base::Result<CellGrid> read_sheet(std::string_view name);
  // The bytes inflated from the file so far by this workbook (0 for a format read whole).
  virtual std::uint64_t inflated_bytes() const { return 0; }
};

enum class WorkbookFormat { xlsx, ods, xls };

// The format of a spreadsheet name: the path text ends, ASCII letters folded, with ".xlsx",
// ".xlsm", ".ods" or ".xls". Nothing else is a spreadsheet.
std::optional<WorkbookFormat> spreadsheet_format(std::string_view path_text);

// Opens `path` as the given format. The error texts are the reader's own.
base::Result<std::unique_ptr<Workbook>> open_workbook(const std::filesystem::path& path, WorkbookFormat format,
                                                      const SheetLimits& limits = {});

// The readers, one per format (xlsx.cpp, ods.cpp, xls.cpp).
base::Result<std::unique_ptr<Workbook>> open_xlsx(const std::filesystem::path& path, const SheetLimits& limits);
base::Result<std::unique_ptr<Workbook>> open_ods(const std::filesystem::path& path, const SheetLimits& limits);
base::Result<std::unique_ptr<Workbook>> open_xls(const std::filesystem::path& path, const SheetLimits& limits);

std::string no_sheet_error(std::string_view name);

}  // namespace linvo::app::sheets
