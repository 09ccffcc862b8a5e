/*
 * Collects the cells of a sheet in one flat list and turns their values into text. Each put checks
 * the limits, widens the used bounds and appends a small fixed-size cell; text lives outside the
 * cell, in the grid's own arena or in a shared string table. Puts may come in any order and repeat
 * a position, so finish must run before code that relies on sorted, unique cells. Rendering
 * follows the cell's kind and sends numbers through the plain-decimal formatter at the end.
 */
#include "desktop/src/sheets/cells.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/unicode.hpp"

namespace linvo::app::sheets {

namespace {

base::Error limit_error(std::string_view what, std::uint64_t limit) {
  return base::Error{std::string(what) + " (limit " + std::to_string(limit) + ")"};
}

}  // namespace

// ---- StringTable ----

std::string_view StringTable::at(std::size_t i) const {
  // Only end offsets are stored: string i starts where string i - 1 ended. After pushing "ab" and
  // "cde" the ends are 2 and 5, so string 1 is bytes 2 to 5.
  const std::uint64_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::string_view(arena_).substr(begin, ends_[i] - begin);
}

void StringTable::push(std::string_view text) {
  arena_.append(text);
  ends_.push_back(arena_.size());
}

// Opens an empty string that append then grows piece by piece; append moves the last end, so it
// needs a string opened before it.
void StringTable::start() { ends_.push_back(arena_.size()); }

void StringTable::append(std::string_view piece) {
  arena_.append(piece);
  ends_.back() = arena_.size();
}

// ---- CellGrid ----

CellGrid::CellGrid(const SheetLimits& limits, std::shared_ptr<const StringTable> shared)
    : limits_(limits), shared_(std::move(shared)) {
  // Cell positions and arena offsets are stored narrow; keep the limits inside what fits.
  limits_.max_columns = std::min<std::uint32_t>(limits_.max_columns, 1u << 16);
  // A cell keeps its arena offset and length in 32 bits and its column in 16, so the casts in the
  // put methods lose nothing under these caps.
  limits_.max_text_bytes = std::min<std::uint64_t>(limits_.max_text_bytes, UINT32_MAX);
}

// All checks come before the bounds change, so a refused cell leaves the grid as it was. Messages
// count from 1, and the 1ull keeps the largest index from wrapping to 0.
base::Result<void> CellGrid::admit(std::uint32_t row, std::uint32_t col) {
  if (row >= limits_.max_rows) return limit_error("row " + std::to_string(row + 1ull) + " beyond the last row", limits_.max_rows);
  if (col >= limits_.max_columns)
    return limit_error("column " + std::to_string(col + 1ull) + " beyond the last column", limits_.max_columns);
  // Repeated positions count here too, since they are merged only in finish.
  if (cells_.size() >= limits_.max_cells) return limit_error("too many cells", limits_.max_cells);
  min_row_ = std::min(min_row_, row);
  max_row_ = std::max(max_row_, row);
  min_col_ = std::min(min_col_, col);
  max_col_ = std::max(max_col_, col);
  return {};
}

base::Result<void> CellGrid::put_number(std::uint32_t row, std::uint32_t col, double value) {
  LINVO_TRY(admit(row, col));
  Cell c{row, static_cast<std::uint16_t>(col), CellKind::number, false, {}};
  c.number = value;
  cells_.push_back(c);
  return {};
}

base::Result<void> CellGrid::put_bool(std::uint32_t row, std::uint32_t col, bool value) {
  LINVO_TRY(admit(row, col));
  Cell c{row, static_cast<std::uint16_t>(col), CellKind::boolean, value, {}};
  c.number = 0;
  cells_.push_back(c);
  return {};
}

base::Result<void> CellGrid::put_text(std::uint32_t row, std::uint32_t col, std::string_view text, CellKind kind) {
  // Both size checks precede admit, so text that is too long never widens the bounds.
  if (text.size() > limits_.max_cell_text_bytes) return limit_error("cell text too long", limits_.max_cell_text_bytes);
  if (arena_.size() + text.size() > limits_.max_text_bytes) return limit_error("sheet text too large", limits_.max_text_bytes);
  LINVO_TRY(admit(row, col));
  Cell c{row, static_cast<std::uint16_t>(col), kind, false, {}};
  c.text = {static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(text.size())};
  arena_.append(text);
  cells_.push_back(c);
  return {};
}

base::Result<void> CellGrid::put_shared(std::uint32_t row, std::uint32_t col, std::uint32_t index) {
  if (!shared_ || index >= shared_->size())
    return base::Error{"shared string " + std::to_string(index) + " out of range"};
  LINVO_TRY(admit(row, col));
  // The flag marks text whose begin is an index into the shared table, not an arena offset; render
  // tells the two apart by it.
  Cell c{row, static_cast<std::uint16_t>(col), CellKind::text, true, {}};
  c.text = {index, 0};
  cells_.push_back(c);
  return {};
}

void CellGrid::finish() {
  // The column fills the low 16 bits, so keys order cells by row, then column. The sort must be
  // stable: equal keys keep their put order, which lets the later put win below.
  auto key = [](const Cell& c) { return (static_cast<std::uint64_t>(c.row) << 16) | c.col; };
  if (!std::is_sorted(cells_.begin(), cells_.end(), [&](const Cell& a, const Cell& b) { return key(a) < key(b); }))
    std::stable_sort(cells_.begin(), cells_.end(), [&](const Cell& a, const Cell& b) { return key(a) < key(b); });
  // Of equal positions keep the last put.
  std::size_t out = 0;
  for (std::size_t i = 0; i < cells_.size(); ++i) {
    if (out > 0 && key(cells_[out - 1]) == key(cells_[i]))
      cells_[out - 1] = cells_[i];
    else
      cells_[out++] = cells_[i];
  }
  cells_.resize(out);
}

void CellGrid::render(const Cell& c, std::string& out) const {
  switch (c.kind) {
    case CellKind::number:
      append_number_text(out, c.number);
      return;
    case CellKind::boolean:
      out.append(c.flag ? "true" : "false");
      return;
    case CellKind::text:
    case CellKind::error:
    case CellKind::iso_text:
      if (c.flag)
        out.append(shared_->at(c.text.begin));
      else
        out.append(arena_, c.text.begin, c.text.size);
      return;
  }
}

// ---- numbers ----

void append_number_text(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-inf" : "inf");
    return;
  }
  // Negative zero compares equal too, so it is written without a sign.
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // The shortest round-trip digits in scientific form, then laid out without an exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exp = 0;
  // from_chars refuses a leading plus, so it is skipped; a minus is parsed as part of the
  // exponent.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char ch : mantissa)
    if (ch != '.') digits.push_back(ch);
  const int n = static_cast<int>(digits.size());
  // With n digits and exponent exp, 0.00125 (125, -3) gets two zeros after "0.", 1500 (15, 3) gets
  // two zeros at the end, and 1234.5 (12345, 3) gets its point after four digits.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp >= n - 1) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exp + 1));
  }
}

bool parse_number_text(std::string_view s, double& out) {
  s = base::unicode_trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be consumed: "12abc" fails although out already holds 12, so out counts
  // only when the result is true.
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::string number_text(double value) {
  std::string s;
  append_number_text(s, value);
  return s;
}

}  // namespace linvo::app::sheets
