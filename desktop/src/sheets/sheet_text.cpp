/*
 * Turns a workbook or a plain text file into one text with a count of its non-blank rows, and
 * lists a workbook's sheets. The two guarded entry points first clear the path, then check that it
 * names a regular file, and only then open it; the name the user gave, not the resolved path,
 * picks between the plain and the workbook route. The workbook route settles on sheet positions,
 * reads one grid at a time and appends its rows to a single output string, so the text limit holds
 * for the whole call and not per sheet.
 */
#include "desktop/src/sheets/sheet_text.hpp"

#include <algorithm>
#include <filesystem>

#include "base/fs.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/sheets/workbook.hpp"

namespace linvo::app::sheets {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSheetHeader = "# 工作表: ";

bool blank(std::string_view s) { return base::unicode_trim(s).empty(); }

// A workbook reader opening a FIFO would wait for a writer for ever; a device has no end.
base::Result<void> regular_file(const fs::path& canonical) {
  // The error code is dropped on purpose: when the status call fails, the type is not regular
  // either, so a missing or unreadable path ends in the same error text.
  std::error_code ec;
  if (fs::status(canonical, ec).type() != fs::file_type::regular) return base::Error{"打开表格失败: 不是常规文件"};
  return {};
}

// The platform's reason alone, without the helper's code and path.
std::string read_reason(const fs::path& path, const std::string& error) {
  // With path "/a/t.txt" the error "READ_FAILED:/a/t.txt: denied" becomes "denied"; an error that
  // does not start with exactly this prefix is passed on whole.
  const std::string prefix = "READ_FAILED:" + path.string() + ": ";
  return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

base::Result<records::SheetText> plain_text(const fs::path& canonical) {
  auto bytes = base::read_file(canonical);
  if (!bytes) return base::Error{"读取文件失败: " + read_reason(canonical, bytes.error())};
  if (!base::utf8_valid(*bytes)) return base::Error{"读取文件失败: stream did not contain valid UTF-8"};
  records::SheetText out;
  std::string_view rest = *bytes;
  // Only counts lines; the text itself is returned byte for byte. "a\r\n\r\nb" splits into "a", ""
  // and "b" and gives 2 rows.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!blank(line)) ++out.rows;
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  // Must stay after the loop, since rest and line are views into these bytes.
  out.text = std::move(*bytes);
  return out;
}

// Appends the sheet's non-blank rows; returns how many were written.
base::Result<std::uint64_t> append_rows(const CellGrid& grid, std::string& out, std::uint64_t max_bytes) {
  std::uint64_t rows = 0;
  // The callback can only say go on or stop, so the reason for stopping is carried out in this
  // flag.
  bool too_large = false;
  grid.for_each_row([&](const CellGrid::RowView& r) {
    // Columns without a cell are empty, so only the filled ones can make the row non-blank.
    bool any = false;
    // A row of n cells needs n - 1 tabs and one line feed, hence n extra bytes: "a", "", "bc"
    // gives 3 + 3 = 6, the length of "a\t\tbc\n".
    std::size_t bytes = r.texts.size();
    for (std::uint32_t c : r.filled) {
      bytes += r.texts[c].size();
      if (!any && !blank(r.texts[c])) any = true;
    }
    if (!any) return true;
    // Tested before anything is written, so a row is appended whole or not at all. Blank rows have
    // already been left out and cost nothing; text from earlier sheets counts.
    if (out.size() + bytes > max_bytes) {
      too_large = true;
      return false;
    }
    for (std::size_t i = 0; i < r.texts.size(); ++i) {
      if (i > 0) out.push_back('\t');
      out.append(r.texts[i]);
    }
    out.push_back('\n');
    ++rows;
    return true;
  });
  if (too_large) return base::Error{"text larger than " + std::to_string(max_bytes) + " bytes"};
  return rows;
}

base::Result<records::SheetText> render_workbook(const fs::path& file, WorkbookFormat format,
                                        const std::optional<std::string>& sheet, const SheetLimits& limits) {
  auto wb = open_workbook(file, format, limits);
  if (!wb) return base::Error{"打开表格失败: " + wb.error()};
  // A reference into the workbook, which therefore has to stay open until the last error text is
  // built.
  const auto& names = (*wb)->sheet_names();
  if (names.empty()) return base::Error{"表格无工作表"};
  // Chosen by position: two sheets of one name each give their own text.
  std::vector<std::size_t> chosen;
  if (!sheet) {
    chosen.push_back(0);
  } else if (*sheet == kAllSheets) {
    // Checked before the first sheet is read, so a workbook with too many sheets costs no parsing
    // of cells.
    if (names.size() > limits.max_sheets_per_call)
      return base::Error{"表格工作表过多(" + std::to_string(names.size()) + " 个,一次最多读取 " +
                         std::to_string(limits.max_sheets_per_call) + " 个)"};
    for (std::size_t i = 0; i < names.size(); ++i) chosen.push_back(i);
  } else {
    auto at = std::find(names.begin(), names.end(), *sheet);
    if (at == names.end()) return base::Error{"读取工作表 " + *sheet + " 失败: " + no_sheet_error(*sheet)};
    chosen.push_back(static_cast<std::size_t>(at - names.begin()));
  }

  records::SheetText out;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::string& name = names[chosen[i]];
    auto grid = (*wb)->read_sheet_at(chosen[i]);
    if (!grid) return base::Error{"读取工作表 " + name + " 失败: " + grid.error()};
    // The total grows from sheet to sheet, so it is tested after each read. A format that reports
    // 0 inflated bytes can't exceed it.
    if ((*wb)->inflated_bytes() > limits.max_inflated_bytes_per_call)
      return base::Error{"读取工作表 " + name + " 失败: 解压总量超过 " +
                         std::to_string(limits.max_inflated_bytes_per_call) + " 字节"};
    // Depends on how many sheets were chosen, not on how they were asked for: "*ALL*" on a
    // workbook with one sheet gives its rows without a header.
    if (chosen.size() >= 2) {
      if (i > 0) out.text.push_back('\n');
      out.text.append(kSheetHeader).append(name).push_back('\n');
    }
    auto rows = append_rows(*grid, out.text, limits.max_text_bytes);
    if (!rows) return base::Error{"读取工作表 " + name + " 失败: " + rows.error()};
    out.rows += *rows;
  }
  // Can only hold for a single sheet, because with two or more the header lines are text already;
  // then empty sheets show as headers with a row count of 0.
  if (blank(out.text)) return base::Error{"所选工作表为空"};
  return out;
}

}  // namespace

bool is_spreadsheet_name(std::string_view path_text) { return spreadsheet_format(path_text).has_value(); }

base::Result<std::vector<std::string>> list_sheets(const shell::AppConfig& config, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(files::ProtectedRoots roots, files::host_path_protected_roots(config));
  const auto format = spreadsheet_format(path);
  if (!format) {
    // A file of another name has no sheets and is not opened; but a folder, FIFO or device given
    // here is a wrong pick, which an empty list would report as success.
    std::error_code ec;
    const auto type = fs::status(path, ec).type();
    if (!ec && type != fs::file_type::regular && type != fs::file_type::not_found) LINVO_TRY(regular_file(path));
    return std::vector<std::string>{};
  }
  LINVO_ASSIGN_OR_RETURN(fs::path canonical, files::guard_read_path(roots, path));
  LINVO_TRY(regular_file(canonical));
  // Opened with the default limits, as this command takes none from its caller.
  auto wb = open_workbook(canonical, *format);
  if (!wb) return base::Error{"打开表格失败: " + wb.error()};
  return (*wb)->sheet_names();
}

base::Result<records::SheetText> read_sheet_text(const shell::AppConfig& config, const std::string& path,
                                        const std::optional<std::string>& sheet, const SheetLimits& limits) {
  LINVO_ASSIGN_OR_RETURN(files::ProtectedRoots roots, files::host_path_protected_roots(config));
  LINVO_ASSIGN_OR_RETURN(fs::path canonical, files::guard_read_path(roots, path));
  // The format follows the name the user picked (a link named terms.xlsx is read as xlsx).
  LINVO_TRY(regular_file(canonical));
  const auto format = spreadsheet_format(path);
  if (!format) return plain_text(canonical);
  return render_workbook(canonical, *format, sheet, limits);
}

// Leaves out regular_file() as well as the guards, so the caller has to pass a path that is fit to
// be opened.
base::Result<records::SheetText> workbook_text(const std::string& path, const std::optional<std::string>& sheet,
                                      const SheetLimits& limits) {
  const auto format = spreadsheet_format(path);
  if (!format) return plain_text(path);
  return render_workbook(path, *format, sheet, limits);
}

}  // namespace linvo::app::sheets
