// OpenDocument spreadsheets (ods): every table of content.xml is a sheet. Rows and cells may carry
// repeat counts, which writers use freely for empty space (a million empty rows at the end of a
// sheet is normal); empty runs only move the position, valued runs are laid out cell by cell
// within the limits.

#include "base/unicode.hpp"
#include "desktop/src/sheets/workbook.hpp"
#include "desktop/src/sheets/zip_xml.hpp"

namespace linvo::app::sheets {

namespace {

// The constants end in the bar that joins namespace and local name, so is() compares whole
// namespaces and the prefixes a document picks play no part.
constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0|";
constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0|";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0|";
constexpr std::string_view kCalcExt = "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0|";
constexpr const char* kContent = "content.xml";

bool is(std::string_view name, std::string_view ns, std::string_view local) {
  return name.size() == ns.size() + local.size() && name.substr(0, ns.size()) == ns && name.substr(ns.size()) == local;
}

// attrs alternates names and values and ends with a null pointer. The result points to a value in
// it, which is why start_cell copies those that end_cell needs.
const char* attr(const char** attrs, std::string_view ns, std::string_view local) {
  for (std::size_t i = 0; attrs[i]; i += 2)
    if (is(attrs[i], ns, local)) return attrs[i + 1];
  return nullptr;
}

// A repeat count: absent, zero or unreadable counts as 1; huge values saturate.
std::uint64_t repeat_count(const char* v) {
  if (!v) return 1;
  std::uint64_t n = 0;
  bool any = false;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return 1;
    any = true;
    // The cap leaves room for one more n * 10 + 9, and for adding the count to row_ or col_, which
    // are themselves capped at a quarter of the range. Thus "12" gives 12, while "12x" gives 1.
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(*p - '0'), UINT64_MAX / 16);
  }
  return any && n > 0 ? n : 1;
}


// One cell of the row being read, kept once however many columns it repeats over: a repeated
// cell is laid out only when its row goes into the grid, after the limits have been checked.
struct PendingCell {
  std::uint64_t col;
  std::uint64_t span;  // columns covered, from col on
  CellKind kind;
  double number;
  bool flag;
  std::string text;
};

// Reads the table names, or the cells of one table (by its position among the tables).
class ContentParser : public XmlSax {
 public:
  // With a null grid no table becomes active, so the pass just gathers names. limits and grid are
  // kept by reference and pointer and must outlive the parser.
  ContentParser(const SheetLimits& limits, CellGrid* grid, std::size_t target)
      : limits_(limits), grid_(grid), target_(target) {}
  std::vector<std::string> names;

  void on_start(std::string_view name, const char** attrs) override {
    if (is(name, kTable, "table")) {
      // Only outermost tables count as sheets; a table nested in a cell raises the depth, and its
      // rows and cells are ignored until it closes.
      if (table_depth_++ == 0) {
        const char* n = attr(attrs, kTable, "name");
        names.emplace_back(n ? n : "");
        active_ = grid_ && names.size() - 1 == target_;
        row_ = 0;
      }
      return;
    }
    if (!active_ || table_depth_ != 1) return;
    // Must come before the row test: while a cell is open, an element that gets here belongs to
    // its content and has to be counted in cell_depth_.
    if (in_cell_) return cell_child_start(name, attrs);
    if (is(name, kTable, "table-row")) {
      row_repeat_ = repeat_count(attr(attrs, kTable, "number-rows-repeated"));
      row_cells_.clear();
      row_text_bytes_ = 0;
      row_cell_count_ = 0;
      col_ = 0;
    } else if (is(name, kTable, "table-cell") || is(name, kTable, "covered-table-cell")) {
      start_cell(attrs);
    }
  }

  void on_end(std::string_view name) override {
    if (is(name, kTable, "table")) {
      if (--table_depth_ == 0 && active_) {
        active_ = false;
        finish_early();  // the one table wanted is read
      }
      return;
    }
    if (!active_ || table_depth_ != 1) return;
    if (in_cell_) {
      if (is(name, kTable, "table-cell") || is(name, kTable, "covered-table-cell")) {
        if (cell_depth_ == 0) return end_cell();
      }
      return cell_child_end(name);
    }
    if (is(name, kTable, "table-row")) end_row();
  }

  void on_text(std::string_view text) override {
    // Text outside paragraphs, such as indentation between elements, is not part of the value.
    if (!in_cell_ || skip_depth_ > 0 || p_depth_ == 0) return;
    append(text);
  }

 private:
  void append(std::string_view text) {
    if (text_.size() + text.size() > limits_.max_cell_text_bytes)
      return fail("cell text too long (limit " + std::to_string(limits_.max_cell_text_bytes) + " bytes)");
    text_.append(text);
  }

  void start_cell(const char** attrs) {
    in_cell_ = true;
    cell_depth_ = 0;
    skip_depth_ = 0;
    p_depth_ = 0;
    paragraphs_ = 0;
    text_.clear();
    col_repeat_ = repeat_count(attr(attrs, kTable, "number-columns-repeated"));
    auto get = [&](std::string_view ns, std::string_view local) -> std::optional<std::string> {
      const char* v = attr(attrs, ns, local);
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
    value_type_ = get(kOffice, "value-type").value_or("");
    calc_type_ = get(kCalcExt, "value-type").value_or("");
    value_ = get(kOffice, "value");
    date_value_ = get(kOffice, "date-value");
    time_value_ = get(kOffice, "time-value");
    bool_value_ = get(kOffice, "boolean-value");
    string_value_ = get(kOffice, "string-value");
  }

  void cell_child_start(std::string_view name, const char** attrs) {
    ++cell_depth_;
    if (skip_depth_ > 0) {
      // Counts levels inside the skipped element: an annotation sets 1, a paragraph in it makes 2,
      // and the two end tags bring it back to 0.
      ++skip_depth_;
      return;
    }
    // Comments and drawn objects belong to the cell but are not its value.
    if (is(name, kOffice, "annotation") || name.find(":drawing:") != std::string_view::npos) {
      skip_depth_ = 1;
      return;
    }
    if (is(name, kText, "p") || is(name, kText, "h")) {
      // The break goes before each outer paragraph but the first, so "a" and "b" give "a\nb" with
      // no trailing break.
      if (p_depth_ == 0 && paragraphs_++ > 0) append("\n");
      ++p_depth_;
    } else if (p_depth_ > 0 && is(name, kText, "s")) {
      const std::uint64_t n = repeat_count(attr(attrs, kText, "c"));
      if (text_.size() + n > limits_.max_cell_text_bytes)
        return fail("cell text too long (limit " + std::to_string(limits_.max_cell_text_bytes) + " bytes)");
      text_.append(static_cast<std::size_t>(n), ' ');
    } else if (p_depth_ > 0 && is(name, kText, "tab")) {
      append("\t");
    } else if (p_depth_ > 0 && is(name, kText, "line-break")) {
      append("\n");
    }
  }

  void cell_child_end(std::string_view name) {
    --cell_depth_;
    // Skipped elements have to leave here: a paragraph in a comment did not raise p_depth_, so it
    // must not lower it.
    if (skip_depth_ > 0) {
      --skip_depth_;
      return;
    }
    if (is(name, kText, "p") || is(name, kText, "h")) --p_depth_;
  }

  std::string text_limit_error() const {
    return "sheet text too large (limit " + std::to_string(limits_.max_text_bytes) + ")";
  }

  void end_cell() {
    in_cell_ = false;
    PendingCell c{col_, col_repeat_, CellKind::text, 0, false, {}};
    bool valued = true;
    // Tested first, so an error cell is kept as its shown text even when the office type calls it
    // a number or string.
    if (calc_type_ == "error") {
      c.kind = CellKind::error;
      c.text = std::string(base::unicode_trim(text_));
    } else if (value_type_ == "float" || value_type_ == "percentage" || value_type_ == "currency") {
      c.kind = CellKind::number;
      // A missing value attribute fails like an unreadable one. The message counts rows and
      // columns from 1, while row_ and col_ count from 0.
      if (!value_ || !parse_number_text(*value_, c.number))
        return fail("bad number in row " + std::to_string(row_ + 1) + ", column " + std::to_string(col_ + 1));
    } else if (value_type_ == "date" || value_type_ == "time") {
      const auto& v = value_type_ == "date" ? date_value_ : time_value_;
      c.kind = CellKind::iso_text;
      c.text = v ? *v : text_;
    } else if (value_type_ == "boolean") {
      c.kind = CellKind::boolean;
      const std::string v = bool_value_.value_or("");
      c.flag = v == "true" || v == "1";
      if (!c.flag && v != "false" && v != "0") return fail("bad boolean " + v);
    } else if (value_type_ == "string") {
      // The attribute wins over the paragraphs. A cell typed as string is put even when its text
      // is empty; an untyped one needs text to count.
      c.text = string_value_ ? *string_value_ : text_;
    } else if (!text_.empty()) {
      c.text = text_;
    } else {
      valued = false;
    }
    if (valued) {
      // Only valued cells are held to the limit, so an empty run may pass it. With 16384 columns,
      // a cell at column 16383 with span 1 still fits and one with span 2 fails.
      if (col_ + col_repeat_ > limits_.max_columns)
        return fail("column " + std::to_string(col_ + col_repeat_) + " beyond the last column (limit " +
                    std::to_string(limits_.max_columns) + ")");
      // Texts count once per column they cover; refuse before anything is copied.
      row_text_bytes_ += static_cast<std::uint64_t>(c.text.size()) * col_repeat_;
      row_cell_count_ += col_repeat_;
      if (!c.text.empty() && grid_->text_bytes() + row_text_bytes_ > limits_.max_text_bytes)
        return fail(text_limit_error());
      row_cells_.push_back(std::move(c));
    }
    // Capped so sums with a further repeat count cannot wrap; a valued cell after such a run fails
    // the column check.
    col_ = std::min<std::uint64_t>(col_ + col_repeat_, UINT64_MAX / 4);
  }

  base::Result<void> put_cell(std::uint32_t row, std::uint32_t col, const PendingCell& c) {
    switch (c.kind) {
      case CellKind::number:
        return grid_->put_number(row, col, c.number);
      case CellKind::boolean:
        return grid_->put_bool(row, col, c.flag);
      default:
        return grid_->put_text(row, col, c.text, c.kind);
    }
  }

  // Lays out the pending cells, or just moves on when the row has none. A row at 4 repeated 3
  // times with one cell spanning 2 columns fills rows 4 to 6 with 6 cells. The limits are checked
  // before the first put, which also makes the casts to 32 bits lossless.
  void end_row() {
    if (!row_cells_.empty()) {
      if (row_ + row_repeat_ > limits_.max_rows)
        return fail("row " + std::to_string(row_ + row_repeat_) + " beyond the last row (limit " +
                    std::to_string(limits_.max_rows) + ")");
      // The row counts stay below 2^37 (a cell's text and the columns are limited) and the repeat
      // below the row limit, so the products cannot wrap.
      if (grid_->cell_count() + row_cell_count_ * row_repeat_ > limits_.max_cells)
        return fail("too many cells (limit " + std::to_string(limits_.max_cells) + ")");
      if (grid_->text_bytes() + row_text_bytes_ * row_repeat_ > limits_.max_text_bytes) return fail(text_limit_error());
      for (std::uint64_t r = 0; r < row_repeat_; ++r) {
        const auto row = static_cast<std::uint32_t>(row_ + r);
        for (const auto& c : row_cells_) {
          for (std::uint64_t k = 0; k < c.span; ++k) {
            if (auto put = put_cell(row, static_cast<std::uint32_t>(c.col + k), c); !put) return fail(put.error());
          }
        }
      }
    }
    row_ = std::min<std::uint64_t>(row_ + row_repeat_, UINT64_MAX / 4);
  }

  const SheetLimits& limits_;
  CellGrid* grid_;
  std::size_t target_;
  int table_depth_ = 0;
  bool active_ = false;
  std::uint64_t row_ = 0, row_repeat_ = 1, col_ = 0, col_repeat_ = 1;
  std::vector<PendingCell> row_cells_;
  std::uint64_t row_text_bytes_ = 0, row_cell_count_ = 0;  // of row_cells_, spans included
  bool in_cell_ = false;
  // Open elements inside the cell: all of them, those within a skipped one, and open paragraphs;
  // paragraphs_ counts the outer paragraphs begun.
  int cell_depth_ = 0, skip_depth_ = 0, p_depth_ = 0, paragraphs_ = 0;
  std::string text_;
  std::string value_type_, calc_type_;
  std::optional<std::string> value_, date_value_, time_value_, bool_value_, string_value_;
};

// Keeps the archive open and no parsed content: content.xml is parsed once for the names and again
// for each sheet read.
class OdsWorkbook : public Workbook {
 public:
  // Copies the limits, so the parsers made here can refer to limits_ after the caller's own are
  // gone.
  OdsWorkbook(ZipArchive zip, const SheetLimits& limits) : zip_(std::move(zip)), limits_(limits) {}

  base::Result<void> load() {
    ContentParser names(limits_, nullptr, 0);
    LINVO_TRY(names.parse(zip_, kContent, limits_.max_part_bytes));
    names_ = std::move(names.names);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  base::Result<CellGrid> read_sheet_at(std::size_t i) override {
    if (i >= names_.size()) return base::Error{"no sheet at " + std::to_string(i)};
    CellGrid grid(limits_);
    // Uses the same table count that filled names_, so position i means the same sheet in both
    // passes.
    ContentParser p(limits_, &grid, i);
    LINVO_TRY(p.parse(zip_, kContent, limits_.max_part_bytes));
    // Puts the cells in the order for_each_row relies on.
    grid.finish();
    return grid;
  }

  std::uint64_t inflated_bytes() const override { return zip_.inflated_bytes(); }

 private:
  ZipArchive zip_;
  SheetLimits limits_;
  std::vector<std::string> names_;
};

}  // namespace

// Fails as a whole if the archive does not open or the names cannot be read, so a returned
// workbook has its sheet list.
base::Result<std::unique_ptr<Workbook>> open_ods(const std::filesystem::path& path, const SheetLimits& limits) {
  LINVO_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path));
  auto wb = std::make_unique<OdsWorkbook>(std::move(zip), limits);
  LINVO_TRY(wb->load());
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace linvo::app::sheets
