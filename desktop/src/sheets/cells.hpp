#pragma once
// The cells of one worksheet as the readers deliver them, and their text forms.
//
// A reader puts every cell that carries a value; cells without one (blank, styled only, covered
// by a merge) are simply not put. The sheet's range is the smallest rectangle holding every cell
// that was put, so leading empty rows and columns are not part of it. Cells are kept compactly
// (16 bytes each, texts in one arena) because a workbook is untrusted input: the limits below
// bound what one sheet may cost.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::app::sheets {

// Bounds on what one workbook may make the readers hold or do. Exceeding one ends the read with
// an error text; nothing is silently cut.
struct SheetLimits {
  std::uint64_t max_part_bytes = 1ull << 30;      // one decompressed XML part of a zip workbook
  std::uint64_t max_file_bytes = 512ull << 20;    // a whole xls file (read into memory)
  std::uint64_t max_shared_strings = 16u << 20;   // entries of a shared-string table
  std::uint64_t max_cells = 20u << 20;            // valued cells of one sheet
  std::uint64_t max_cell_text_bytes = 4u << 20;   // one cell's text
  std::uint64_t max_text_bytes = 512ull << 20;    // all texts of one sheet, and the rendered result
  std::uint32_t max_rows = 1u << 20;              // rows 0 .. max_rows-1
  std::uint32_t max_columns = 1u << 14;           // columns 0 .. max_columns-1
  // One call that reads every sheet: how many sheets, and how many bytes inflated from the file
  // in all (an ods file inflates its whole content once per sheet).
  std::uint64_t max_sheets_per_call = 1024;
  std::uint64_t max_inflated_bytes_per_call = 4ull << 30;
};

enum class CellKind : std::uint8_t { number, text, boolean, error, iso_text };

// Texts shared by many cells (a workbook's shared-string table), kept in one arena.
class StringTable {
 public:
  std::size_t size() const { return ends_.size(); }
  std::string_view at(std::size_t i) const;
  std::uint64_t bytes() const { return arena_.size(); }
  void push(std::string_view text);
  // Appends to the last entry (an entry arrives in pieces while it is parsed).
  void start();
  void append(std::string_view piece);

 private:
  std::string arena_;
  std::vector<std::uint64_t> ends_;
};

class CellGrid {
 public:
  CellGrid(const SheetLimits& limits, std::shared_ptr<const StringTable> shared = nullptr);

  // Errors name the cell (e.g. "too many cells (limit 20971520)"); rows and columns are 0-based.
  base::Result<void> put_number(std::uint32_t row, std::uint32_t col, double value);
  base::Result<void> put_bool(std::uint32_t row, std::uint32_t col, bool value);
  // kind: text, error or iso_text; the text is copied.
  base::Result<void> put_text(std::uint32_t row, std::uint32_t col, std::string_view text,
                              CellKind kind = CellKind::text);
  // A text of the shared table; `index` must be below its size.
  base::Result<void> put_shared(std::uint32_t row, std::uint32_t col, std::uint32_t index);

  // Orders the cells by row, then column; of two cells put at one position the later one stays.
  void finish();

  std::size_t cell_count() const { return cells_.size(); }
  // Bytes of the texts put so far (shared texts not included).
  std::uint64_t text_bytes() const { return arena_.size(); }
  bool empty() const { return cells_.empty(); }
  // The range; meaningful only when not empty.
  std::uint32_t first_row() const { return min_row_; }
  std::uint32_t last_row() const { return max_row_; }
  std::uint32_t first_col() const { return min_col_; }
  std::uint32_t last_col() const { return max_col_; }

  // One row of the range: the text of every column, left to right (columns without a cell are
  // empty), and which columns hold a cell, in order.
  struct RowView {
    std::uint32_t row;
    const std::vector<std::string>& texts;
    const std::vector<std::uint32_t>& filled;
  };
  // Calls fn(const RowView&) for each row that holds a cell, top to bottom (after finish()),
  // until fn returns false. A row costs time in its cells, not in the width of the range.
  template <class Fn>
  void for_each_row(Fn&& fn) const;

 private:
  struct Cell {
    std::uint32_t row;
    std::uint16_t col;
    CellKind kind;
    bool flag;  // boolean value; for texts: refers to the shared table
    union {
      double number;
      struct {
        std::uint32_t begin;  // arena offset / shared index
        std::uint32_t size;
      } text;
    };
  };
  base::Result<void> admit(std::uint32_t row, std::uint32_t col);
  void render(const Cell& c, std::string& out) const;

  SheetLimits limits_;
  std::shared_ptr<const StringTable> shared_;
  std::string arena_;
  std::vector<Cell> cells_;
  std::uint32_t min_row_ = UINT32_MAX, max_row_ = 0, min_col_ = UINT32_MAX, max_col_ = 0;
};

// The text form of a number: the shortest decimal that reads back as the same double, never with
// an exponent ("3" for 3.0, "0.0001", "1000000000000000000000"); -0 gives "0".
std::string number_text(double value);
void append_number_text(std::string& out, double value);
// Reads a number as the XML formats store it ("3", "-2.5", "1E-3"; white space around allowed).
bool parse_number_text(std::string_view text, double& out);

// The error texts a cell can show, for a reader that gets error codes (xlsx and ods give the text).
inline constexpr std::string_view kCellErrors[] = {"#DIV/0!", "#N/A",  "#NAME?",  "#NULL!",
                                                   "#NUM!",   "#REF!", "#VALUE!", "#DATA!"};

// ---- implementation of the template ----

template <class Fn>
void CellGrid::for_each_row(Fn&& fn) const {
  if (cells_.empty()) return;
  const std::size_t width = static_cast<std::size_t>(max_col_ - min_col_) + 1;
  std::vector<std::string> texts(width);
  std::vector<std::uint32_t> filled;
  std::size_t i = 0;
  while (i < cells_.size()) {
    const std::uint32_t row = cells_[i].row;
    for (std::uint32_t c : filled) texts[c].clear();
    filled.clear();
    for (; i < cells_.size() && cells_[i].row == row; ++i) {
      const std::uint32_t c = cells_[i].col - min_col_;
      filled.push_back(c);
      render(cells_[i], texts[c]);
    }
    if (!fn(RowView{row, texts, filled})) return;
  }
}

}  // namespace linvo::app::sheets
