// Office Open XML workbooks (xlsx, xlsm): the package relationships lead to the workbook part,
// its relationships to the worksheets and the shared-string table. Every part is streamed.
#include <map>

#include "base/ascii.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/sheets/workbook.hpp"
#include "desktop/src/sheets/zip_xml.hpp"

namespace linvo::app::sheets {

namespace {

// Small parts (relationships, the workbook part) are held to this; the sheets and the
// shared-string table to the limits.
constexpr std::uint64_t kSmallPartBytes = 64u << 20;

// Used on relationship types, whose leading part differs between the transitional and the strict
// form of the standard while the last segment is the same.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Excel writes characters XML cannot carry as "_xHHHH_" (and a literal "_x" as "_x005F_x").
std::string unescape_ooxml(std::string_view s) {
  // Most texts have no escape and are returned by this test alone.
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size();) {
    // An escape is exactly 7 bytes, and anything that does not fit the pattern is copied as it
    // stands. "_x000D_" gives a carriage return. "_x005F_x000D_" gives "_" and goes on at the "x",
    // so the rest stays literal and the result is "_x000D_".
    if (i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && s[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (int k = 2; k < 6 && ok; ++k) {
        const int h = hex(s[i + k]);
        ok = h >= 0;
        v = v * 16 + h;
      }
      if (ok) {
        // Code units; a surrogate cannot stand alone in UTF-8.
        const char32_t cp = (v >= 0xD800 && v <= 0xDFFF) ? 0xFFFD : static_cast<char32_t>(v);
        base::utf8_append(out, cp);
        i += 7;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// "dir/part.xml" + "../x.xml" and the like; absolute targets start at the package root.
std::string resolve_target(std::string_view source_part, std::string_view target) {
  std::vector<std::string> segs;
  // An absolute target ignores the source part, so segs starts empty instead of with the source's
  // folder.
  if (!target.empty() && target.front() == '/') {
    target.remove_prefix(1);
  } else {
    const auto slash = source_part.rfind('/');
    std::string_view dir = slash == std::string_view::npos ? std::string_view() : source_part.substr(0, slash);
    // Split into segments so that ".." can remove one. From "xl/workbook.xml" the target
    // "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", and "../x.xml" gives "x.xml".
    while (!dir.empty()) {
      const auto p = dir.find('/');
      segs.emplace_back(dir.substr(0, p));
      dir = p == std::string_view::npos ? std::string_view() : dir.substr(p + 1);
    }
  }
  while (!target.empty()) {
    const auto p = target.find('/');
    std::string_view seg = target.substr(0, p);
    if (seg == "..") {
      // A ".." above the package root is dropped, so the result never leaves the package.
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.emplace_back(seg);
    }
    target = p == std::string_view::npos ? std::string_view() : target.substr(p + 1);
  }
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out.push_back('/');
    out.append(s);
  }
  return out;
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". The empty name stands for the package
// itself and gives "_rels/.rels", which is how load() finds its way in.
std::string rels_part_of(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

struct Relationship {
  std::string type;
  std::string target;  // resolved part name
};

// Collects one part's relationships twice over: by id for the sheets, which refer to one by id,
// and in document order for the lookups by type.
class RelsParser : public XmlSax {
 public:
  explicit RelsParser(std::string source) : source_(std::move(source)) {}
  std::map<std::string, Relationship> by_id;
  std::vector<Relationship> in_order;

  void on_start(std::string_view name, const char** attrs) override {
    if (local_name(name) != "Relationship") return;
    const char* id = attr_local(attrs, "Id");
    const char* type = attr_local(attrs, "Type");
    const char* target = attr_local(attrs, "Target");
    const char* mode = attr_local(attrs, "TargetMode");
    // An external target is no part of the package and must not be resolved as one. An entry
    // lacking an attribute is passed over without an error.
    if (!id || !type || !target || (mode && std::string_view(mode) == "External")) return;
    Relationship r{type, resolve_target(source_, target)};
    // Copied into the list before the move on the next line empties it. When an id repeats,
    // emplace() keeps the first entry.
    in_order.push_back(r);
    by_id.emplace(id, std::move(r));
  }
  void on_end(std::string_view) override {}
  void on_text(std::string_view) override {}

 private:
  std::string source_;
};

base::Result<RelsParser> read_rels(const ZipArchive& zip, const std::string& part) {
  RelsParser p(part);
  const std::string rels = rels_part_of(part);
  // A part without relationships is normal and gives an empty result, not an error.
  if (!zip.has(rels)) return p;
  LINVO_TRY(p.parse(zip, rels, kSmallPartBytes));
  return p;
}

struct SheetEntry {
  std::string name;
  std::string rid;
};

// Takes the sheets in the order of the workbook part, which becomes the order of sheet_names().
class WorkbookParser : public XmlSax {
 public:
  std::vector<SheetEntry> sheets;
  void on_start(std::string_view name, const char** attrs) override {
    if (local_name(name) != "sheet") return;
    const char* n = attr_local(attrs, "name");
    const char* id = attr_local(attrs, "id");
    if (!n) return fail("sheet without a name");
    // A sheet without an id is kept with an empty one, so it is still listed and fails only when
    // it is read.
    sheets.push_back({n, id ? id : ""});
  }
  void on_end(std::string_view) override {}
  void on_text(std::string_view) override {}
};

// Builds the table that cells of type "s" index into. One entry is pushed per "si" element, even
// if it has no text, since leaving one out would shift every later index. A rich text has several
// "t" elements in one "si", and their texts are joined in cur_.
class SharedStringsParser : public XmlSax {
 public:
  SharedStringsParser(const SheetLimits& limits, StringTable& table) : limits_(limits), table_(table) {}

  void on_start(std::string_view name, const char** /*attrs*/) override {
    const std::string_view l = local_name(name);
    if (l == "si") {
      if (table_.size() >= limits_.max_shared_strings)
        return fail("too many shared strings (limit " + std::to_string(limits_.max_shared_strings) + ")");
      in_si_ = true;
      cur_.clear();
    } else if (l == "rPh") {
      // Phonetic readings have "t" elements of their own; counting the open "rPh" elements keeps
      // them out of the text.
      ++phonetic_;
    } else if (l == "t" && in_si_ && phonetic_ == 0) {
      in_t_ = true;
    }
  }
  void on_end(std::string_view name) override {
    const std::string_view l = local_name(name);
    if (l == "t") {
      in_t_ = false;
    } else if (l == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (l == "si" && in_si_) {
      in_si_ = false;
      // Measured before unescaping, which can only shorten the text: 7 bytes become at most 3.
      if (table_.bytes() + cur_.size() > limits_.max_text_bytes)
        return fail("shared strings too large (limit " + std::to_string(limits_.max_text_bytes) + " bytes)");
      // Unescaped only when the element is complete, because the parser may deliver a text in
      // several pieces and an escape could be split between them.
      table_.push(unescape_ooxml(cur_));
    }
  }
  void on_text(std::string_view text) override {
    if (!in_t_) return;
    // Checked on each piece before it is appended, so cur_ never grows past the limit however long
    // the element is.
    if (cur_.size() + text.size() > limits_.max_cell_text_bytes)
      return fail("shared string too long (limit " + std::to_string(limits_.max_cell_text_bytes) + " bytes)");
    cur_.append(text);
  }

 private:
  const SheetLimits& limits_;
  StringTable& table_;
  std::string cur_;
  bool in_si_ = false, in_t_ = false;
  int phonetic_ = 0;
};

// "B12" gives row 11, column 1. Letters beyond any real column saturate (the grid refuses them).
bool parse_cell_ref(std::string_view ref, std::uint64_t& row, std::uint64_t& col) {
  std::size_t i = 0;
  std::uint64_t c = 0;
  for (; i < ref.size(); ++i) {
    const char ch = base::ascii_upper(ref[i]);
    if (ch < 'A' || ch > 'Z') break;
    // Letters are digits from 1 to 26 in base 26: "AA" gives 1 * 26 + 1 = 27, column 26 counted
    // from 0. Capping at each step keeps the 64-bit value from overflowing on a long run of
    // letters.
    c = std::min<std::uint64_t>(c * 26 + static_cast<std::uint64_t>(ch - 'A' + 1), UINT32_MAX);
  }
  // There must be letters and something after them, so "12" and "AB" are both refused.
  if (i == 0 || i == ref.size()) return false;
  std::uint64_t r = 0;
  for (; i < ref.size(); ++i) {
    if (ref[i] < '0' || ref[i] > '9') return false;
    r = std::min<std::uint64_t>(r * 10 + static_cast<std::uint64_t>(ref[i] - '0'), UINT32_MAX);
  }
  // Rows count from 1, and 0 would wrap round in the subtraction below. The outputs are set only
  // on success.
  if (r == 0) return false;
  row = r - 1;
  col = c - 1;
  return true;
}

// Accepts decimal digits with blanks around them, no sign. On failure out may already hold a
// partial value, so callers must look at the result first.
bool parse_index(std::string_view s, std::uint64_t& out) {
  s = base::unicode_trim(s);
  if (s.empty()) return false;
  out = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    out = std::min<std::uint64_t>(out * 10 + static_cast<std::uint64_t>(ch - '0'), UINT32_MAX);
  }
  return true;
}


std::uint32_t clamp32(std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, UINT32_MAX)); }

// Follows the parser's events with a few flags: "row" and "c" set the position, the text inside
// "v" or "is" gathers in value_, and the end of "c" hands the cell to the grid. It holds one cell
// at a time, so memory for a sheet goes to the grid and not to the XML.
class SheetParser : public XmlSax {
 public:
  SheetParser(const SheetLimits& limits, CellGrid& grid) : limits_(limits), grid_(grid) {}

  void on_start(std::string_view name, const char** attrs) override {
    const std::string_view l = local_name(name);
    // Inside a cell only the elements that hold its value matter. Others, such as the formula "f",
    // set no flag, so on_text() drops their text.
    if (in_cell_) {
      if (l == "v") {
        in_v_ = true;
        has_v_ = true;
      } else if (l == "is") {
        in_is_ = true;
        has_is_ = true;
      } else if (l == "rPh") {
        ++phonetic_;
      } else if (l == "t" && in_is_ && phonetic_ == 0) {
        in_t_ = true;
      }
      return;
    }
    if (l == "row") {
      std::uint64_t r = 0;
      const char* ra = attr_local(attrs, "r");
      // The row number is optional. With r="5" row_ is 4 and a following row without a number
      // becomes 5; a number that is 0 or unreadable also falls back to the running count.
      row_ = (ra && parse_index(ra, r) && r > 0) ? r - 1 : next_row_;
      next_row_ = row_ + 1;
      next_col_ = 0;
    } else if (l == "c") {
      in_cell_ = true;
      has_v_ = has_is_ = false;
      value_.clear();
      const char* ref = attr_local(attrs, "r");
      std::uint64_t r = row_, c = next_col_;
      // Starts from the running position and is overwritten only by a reference that parses. The
      // reference decides the row as well, whatever the enclosing row said.
      if (ref && !parse_cell_ref(ref, r, c)) return fail(std::string("bad cell reference ") + ref);
      cell_row_ = r;
      cell_col_ = c;
      // A cell without a reference comes right after the one before it: after "C1" the next is
      // column 3.
      next_col_ = c + 1;
      const char* t = attr_local(attrs, "t");
      // The standard's default type is a number.
      type_ = t ? t : "n";
    }
  }

  void on_end(std::string_view name) override {
    const std::string_view l = local_name(name);
    if (!in_cell_) return;
    if (l == "v") {
      in_v_ = false;
    } else if (l == "t") {
      in_t_ = false;
    } else if (l == "rPh") {
      if (phonetic_ > 0) --phonetic_;
    } else if (l == "is") {
      in_is_ = false;
    } else if (l == "c") {
      in_cell_ = false;
      // The cell can be judged only here, once its text is complete; an error from the grid is
      // passed on to the parser.
      auto r = emit();
      if (!r) fail(r.error());
    }
  }

  void on_text(std::string_view text) override {
    if (!(in_v_ || in_t_)) return;
    if (value_.size() + text.size() > limits_.max_cell_text_bytes)
      return fail("cell text too long (limit " + std::to_string(limits_.max_cell_text_bytes) + " bytes)");
    value_.append(text);
  }

 private:
  base::Result<void> emit() {
    // The running counts can climb past 32 bits after a saturated reference, and a plain cast
    // would wrap them round to a small, valid-looking position.
    const std::uint32_t row = clamp32(cell_row_), col = clamp32(cell_col_);
    // Counted from 1 as row:column, so B12 is reported as "12:2".
    const std::string at = " in cell " + std::to_string(cell_row_ + 1) + ":" + std::to_string(cell_col_ + 1);
    if (type_ == "inlineStr") {
      if (!has_is_) return {};
      return grid_.put_text(row, col, unescape_ooxml(value_));
    }
    if (!has_v_) return {};  // a styled cell, or a formula without a cached value
    if (type_ == "n") {
      double d = 0;
      // An empty value element counts as no cell, while other text that is no number is an error.
      if (base::unicode_trim(value_).empty()) return {};
      if (!parse_number_text(value_, d)) return base::Error{"bad number " + value_ + at};
      return grid_.put_number(row, col, d);
    }
    if (type_ == "s") {
      std::uint64_t i = 0;
      if (!parse_index(value_, i)) return base::Error{"bad shared string index" + at};
      // An index too large for 32 bits has been capped, not wrapped, so it can't point to a wrong
      // string.
      return grid_.put_shared(row, col, clamp32(i));
    }
    // The cached text of a formula, stored in the cell itself and escaped like a shared string.
    if (type_ == "str") return grid_.put_text(row, col, unescape_ooxml(value_));
    if (type_ == "b") {
      const std::string_view v = base::unicode_trim(value_);
      if (v == "1" || v == "true") return grid_.put_bool(row, col, true);
      if (v == "0" || v == "false") return grid_.put_bool(row, col, false);
      return base::Error{"bad boolean " + value_ + at};
    }
    if (type_ == "e") {
      const std::string_view v = base::unicode_trim(value_);
      // Written the way the xls reader names its code 0x2B, so both formats give the same text for
      // this error.
      return grid_.put_text(row, col, v == "#GETTING_DATA" ? std::string_view("#DATA!") : v, CellKind::error);
    }
    // A date in ISO form is passed on as text under its own kind and not converted to a number
    // here.
    if (type_ == "d") return grid_.put_text(row, col, base::unicode_trim(value_), CellKind::iso_text);
    return base::Error{"unknown cell type " + type_ + at};
  }

  // References to the workbook's limits and to the grid being filled; the parser must not outlive
  // either.
  const SheetLimits& limits_;
  CellGrid& grid_;
  std::uint64_t row_ = 0, next_row_ = 0, next_col_ = 0, cell_row_ = 0, cell_col_ = 0;
  bool in_cell_ = false, in_v_ = false, in_is_ = false, in_t_ = false, has_v_ = false, has_is_ = false;
  int phonetic_ = 0;
  std::string type_;
  std::string value_;
};

// load() reads the small parts and the shared strings once; each sheet part is inflated and parsed
// anew on every read, which is why inflated_bytes() keeps growing.
class XlsxWorkbook : public Workbook {
 public:
  XlsxWorkbook(ZipArchive zip, const SheetLimits& limits) : zip_(std::move(zip)), limits_(limits) {}

  base::Result<void> load() {
    // The usual place, used when the package relationships name no workbook part. If they name
    // several, the first is taken.
    std::string workbook = "xl/workbook.xml";
    LINVO_ASSIGN_OR_RETURN(RelsParser root, read_rels(zip_, ""));
    for (const auto& r : root.in_order)
      if (ends_with(r.type, "/officeDocument")) {
        workbook = r.target;
        break;
      }
    WorkbookParser wb;
    LINVO_TRY(wb.parse(zip_, workbook, kSmallPartBytes));
    LINVO_ASSIGN_OR_RETURN(RelsParser rels, read_rels(zip_, workbook));
    for (auto& s : wb.sheets) {
      // names_ and parts_ grow together and share one index. A sheet whose relationship is missing
      // gets an empty part name, so the other sheets can still be read.
      names_.push_back(s.name);
      auto it = rels.by_id.find(s.rid);
      parts_.push_back(it == rels.by_id.end() ? std::string() : it->second.target);
    }
    std::string shared;
    // No break here, so the last matching relationship wins. The usual part name is tried only
    // when none matched.
    for (const auto& r : rels.in_order)
      if (ends_with(r.type, "/sharedStrings")) shared = r.target;
    if (shared.empty() && zip_.has("xl/sharedStrings.xml")) shared = "xl/sharedStrings.xml";
    auto table = std::make_shared<StringTable>();
    // A workbook without shared strings is valid; the table is then empty but not null.
    if (!shared.empty() && zip_.has(shared)) {
      SharedStringsParser sp(limits_, *table);
      LINVO_TRY(sp.parse(zip_, shared, limits_.max_part_bytes));
    }
    shared_ = std::move(table);
    return {};
  }

  const std::vector<std::string>& sheet_names() const override { return names_; }

  base::Result<CellGrid> read_sheet_at(std::size_t i) override {
    if (i >= names_.size()) return base::Error{"no sheet at " + std::to_string(i)};
    if (parts_[i].empty() || !zip_.has(parts_[i])) return base::Error{"sheet part missing"};
    // Takes the shared strings along, so cells can refer to them by index without a copy of the
    // text.
    CellGrid grid(limits_, shared_);
    SheetParser sp(limits_, grid);
    LINVO_TRY(sp.parse(zip_, parts_[i], limits_.max_part_bytes));
    // Reached only after the whole part has parsed; an error on the way returns no partly filled
    // grid.
    grid.finish();
    return grid;
  }

  std::uint64_t inflated_bytes() const override { return zip_.inflated_bytes(); }

 private:
  ZipArchive zip_;
  SheetLimits limits_;
  std::vector<std::string> names_;
  std::vector<std::string> parts_;
  std::shared_ptr<const StringTable> shared_;
};

}  // namespace

base::Result<std::unique_ptr<Workbook>> open_xlsx(const std::filesystem::path& path, const SheetLimits& limits) {
  LINVO_ASSIGN_OR_RETURN(ZipArchive zip, ZipArchive::open(path));
  auto wb = std::make_unique<XlsxWorkbook>(std::move(zip), limits);
  // A workbook that fails to load is destroyed here, so callers only ever get one that is ready to
  // read.
  LINVO_TRY(wb->load());
  return std::unique_ptr<Workbook>(std::move(wb));
}

}  // namespace linvo::app::sheets
