/*
 * Checks how workbooks of the xlsx kind are turned into text, from single cells up to whole
 * packages. The tests put XML parts together as strings, zip them into a temporary file and read
 * that through the public calls, comparing either the exact text or the error. Error texts are
 * part of what is checked: they name the stage, then the part inside the zip, then the reason.
 * Where a size limit is tested, a lowered copy of the limits is passed in, so the inputs can stay
 * small.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/sheets/sheet_text.hpp"
#include "desktop/src/sheets/workbook.hpp"
#include "desktop/tests/test_support.hpp"
#include "desktop/tests/sheets_build.hpp"

namespace linvo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::XlsxSheet;

class XlsxTest : public ::testing::Test {
 protected:
  testing::TempDir temp{"xlsx"};
  std::filesystem::path dir = temp.path();

  // Parts are written as given, so a test can leave some out or replace them. The default name is
  // reused, and a second call with it replaces the earlier file.
  std::string path_of(const std::vector<testing::Part>& parts, const std::string& name = "book.xlsx") {
    const auto p = dir / name;
    testing::write_zip(p, parts);
    return p.string();
  }
  // The first sheet's text, or the error text.
  std::string text_of(const std::string& sheet_data, const std::string& shared = "",
                      const sheets::SheetLimits& limits = {}) {
    // The sheet is called S, a name that then appears in the expected errors. No sheet is asked
    // for, so the first one is read. As in the other fixtures, a failure becomes a text starting
    // with "ERROR ".
    auto r = sheets::workbook_text(path_of(testing::xlsx_parts({{"S", sheet_data, ""}}, shared)), std::nullopt, limits);
    return r ? r->text : "ERROR " + r.error();
  }
};

TEST_F(XlsxTest, CellTypes) {
  // Cells refer to these strings by index, 0 to 3. String 1 has formatted runs that are joined and
  // a phonetic guide that is left out. In string 2, _x000D_ stands for a carriage return, while
  // _x005F_ is an escaped underscore that keeps the following x0041_ literal. String 3 is just
  // white space and serves for a blank row.
  const std::string shared =
      "<si><t>术语</t></si>"
      "<si><r><t>rich </t></r><r><rPr><b/></rPr><t>text</t></r><rPh><t>phonetic</t></rPh></si>"
      "<si><t>line_x000D__x000A_break _x005F_x0041_</t></si>"
      "<si><t xml:space=\"preserve\">  </t></si>";
  // A text starting with "ERROR " stands for a failure, and the rest of it is the reason to look
  // for.
  struct Case {
    const char* name;
    std::string cells;
    std::string text;
  };
  // The output covers the range between the outermost cells with content. With C4 and E4 filled it
  // is three columns wide and one row high, so "1\t\t2". A styled cell without a value does not
  // widen it. A cell without a reference takes the column after the one before it: following C2 it
  // is D2, and the first row is then padded to four fields. Rows are put out by number, not in
  // file order. XFD is column 16384, so XFE is 16385, one too many.
  const Case cases[] = {
      {"shared string", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>", "术语\n"},
      {"rich shared string without phonetic guide", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c></row>", "rich text\n"},
      {"escaped characters", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>2</v></c></row>", "line\r\nbreak _x0041_\n"},
      {"inline string", "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><r><t>in</t></r><r><t>line</t></r></is></c></row>",
       "inline\n"},
      {"numbers", "<row r=\"1\"><c r=\"A1\"><v>3.0</v></c><c r=\"B1\" t=\"n\"><v>-2.5E-3</v></c><c r=\"C1\"><v>45306</v></c></row>",
       "3\t-0.0025\t45306\n"},
      {"booleans", "<row r=\"1\"><c r=\"A1\" t=\"b\"><v>1</v></c><c r=\"B1\" t=\"b\"><v>0</v></c></row>", "true\tfalse\n"},
      {"errors", "<row r=\"1\"><c r=\"A1\" t=\"e\"><v>#DIV/0!</v></c><c r=\"B1\" t=\"e\"><v>#GETTING_DATA</v></c>"
                 "<c r=\"C1\" t=\"e\"><v>#N/A</v></c></row>",
       "#DIV/0!\t#DATA!\t#N/A\n"},
      {"ISO date", "<row r=\"1\"><c r=\"A1\" t=\"d\"><v>2024-01-15T00:00:00</v></c></row>", "2024-01-15T00:00:00\n"},
      {"formula cached values",
       "<row r=\"1\"><c r=\"A1\"><f>1+2</f><v>3</v></c><c r=\"B1\" t=\"str\"><f>\"a\"&amp;\"b\"</f><v>ab</v></c>"
       "<c r=\"C1\" t=\"b\"><f>TRUE()</f><v>1</v></c><c r=\"D1\"><f>NOW()</f></c><c r=\"E1\"><v>5</v></c></row>",
       "3\tab\ttrue\t\t5\n"},
      {"positions without references",
       "<row><c t=\"inlineStr\"><is><t>a</t></is></c><c><v>1</v></c></row><row><c r=\"C2\"><v>2</v></c><c><v>3</v></c></row>",
       "a\t1\t\t\n\t\t2\t3\n"},
      {"leading empty rows and columns are outside the range",
       "<row r=\"4\"><c r=\"C4\"><v>1</v></c><c r=\"E4\"><v>2</v></c></row>", "1\t\t2\n"},
      {"blank and white-space rows are skipped, empty fields kept",
       "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row><row r=\"2\"><c r=\"B2\" t=\"s\"><v>3</v></c></row>"
       "<row r=\"3\"><c r=\"B3\"><v>9</v></c></row>",
       "1\t\n\t9\n"},
      {"styled cells without values", "<row r=\"1\"><c r=\"A1\" s=\"2\"/><c r=\"B1\"><v>1</v></c><c r=\"C1\" s=\"3\"/></row>", "1\n"},
      {"rows out of order", "<row r=\"2\"><c r=\"A2\"><v>2</v></c></row><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", "1\n2\n"},
      {"lower-case reference", "<row r=\"1\"><c r=\"b1\"><v>1</v></c><c r=\"A1\"><v>0</v></c></row>", "0\t1\n"},
      {"shared string out of range", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>99</v></c></row>", "ERROR shared string 99 out of range"},
      {"bad reference", "<row r=\"1\"><c r=\"1A\"><v>1</v></c></row>", "ERROR bad cell reference 1A"},
      {"bad number", "<row r=\"1\"><c r=\"A1\"><v>x1</v></c></row>", "ERROR bad number x1 in cell 1:1"},
      {"bad boolean", "<row r=\"1\"><c r=\"A1\" t=\"b\"><v>2</v></c></row>", "ERROR bad boolean 2"},
      {"unknown type", "<row r=\"1\"><c r=\"A1\" t=\"zz\"><v>1</v></c></row>", "ERROR unknown cell type zz"},
      {"column beyond XFD", "<row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row>", "ERROR column 16385 beyond the last column"},
      {"row beyond the last", "<row r=\"1048577\"><c r=\"A1048577\"><v>1</v></c></row>", "ERROR row 1048577 beyond the last row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = text_of(c.cells, shared);
    // rfind with position 0 tests for a prefix without searching further; substr(6) then drops
    // "ERROR ".
    if (c.text.rfind("ERROR ", 0) == 0) {
      EXPECT_THAT(got, HasSubstr(c.text.substr(6)));
      // The bad cell has to be reported with its sheet and its part, so that a user can find it.
      EXPECT_THAT(got, StartsWith("ERROR 读取工作表 S 失败: xl/worksheets/sheet1.xml: "));
    } else {
      EXPECT_EQ(got, c.text);
    }
  }
}

// The covered cells carry a style and no value. They come out as empty fields, so the columns
// after them keep their place: C2 is still the third field although A2 and B2 are empty.
TEST_F(XlsxTest, MergedCellsKeepTheirValueInTheFirstCellOnly) {
  EXPECT_EQ(text_of("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>merged</t></is></c><c r=\"B1\" s=\"1\"/>"
                    "<c r=\"C1\"><v>1</v></c></row><row r=\"2\"><c r=\"A2\" s=\"1\"/><c r=\"B2\" s=\"1\"/><c r=\"C2\"><v>2</v></c></row>",
                    "", {}),
            "merged\t\t1\n\t\t2\n");
}

TEST_F(XlsxTest, SheetsInWorkbookOrderThroughRelationships) {
  // The workbook part lives elsewhere and points at its sheets with absolute and ../ targets.
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
  const std::string ns = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rels_ns = "http://schemas.openxmlformats.org/package/2006/relationships";
  // The sheet text is its own marker, so a mixed-up target shows in the output.
  auto sheet = [&](const std::string& v) {
    return "<worksheet xmlns=\"" + ns + "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + v +
           "</t></is></c></row></sheetData></worksheet>";
  };
  // The chain to follow is _rels/.rels to book/main.xml, then its own rels file to the sheets.
  // Target ../parts/two.xml counts from the folder of the workbook part, book/, and gives
  // parts/two.xml; a leading slash counts from the root of the package. The x: prefix makes sure
  // that elements are recognised without relying on unprefixed names.
  const std::string p = path_of({
      {"_rels/.rels", "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"a\" Type=\"" + rel +
                          "/officeDocument\" Target=\"/book/main.xml\"/></Relationships>"},
      {"book/main.xml", "<x:workbook xmlns:x=\"" + ns + "\" xmlns:r=\"" + rel +
                            "\"><x:sheets><x:sheet name=\"Zweite\" r:id=\"r2\"/><x:sheet name=\"Erste\" r:id=\"r1\"/>"
                            "</x:sheets></x:workbook>"},
      {"book/_rels/main.xml.rels", "<Relationships xmlns=\"" + rels_ns + "\"><Relationship Id=\"r1\" Type=\"" + rel +
                                       "/worksheet\" Target=\"/parts/one.xml\"/><Relationship Id=\"r2\" Type=\"" + rel +
                                       "/worksheet\" Target=\"../parts/two.xml\"/></Relationships>"},
      {"parts/one.xml", sheet("one")},
      {"parts/two.xml", sheet("two")},
  });
  auto wb = sheets::open_workbook(p, sheets::WorkbookFormat::xlsx);
  ASSERT_TRUE(wb) << wb.error();
  // The order is that of the sheet elements, r2 before r1, not that of the relationships or of the
  // ids.
  EXPECT_THAT((*wb)->sheet_names(), ::testing::ElementsAre("Zweite", "Erste"));
  auto all = sheets::workbook_text(p, std::string("*ALL*"));
  ASSERT_TRUE(all) << all.error();
  // Names and contents must be paired through the ids: Zweite points to r2 and so to "two".
  EXPECT_EQ(all->text, "# 工作表: Zweite\ntwo\n\n# 工作表: Erste\none\n");
}

TEST_F(XlsxTest, RefusesEntityDeclarations) {
  auto parts = testing::xlsx_parts({{"S", "", ""}});
  // The old start of the part is cut off up to the root element, since a document type has to
  // stand before it. Entities that refer to one another can multiply: b is four times a, or 40
  // characters. The declarations alone are enough for a refusal, as the content uses neither of
  // them.
  for (auto& [name, bytes] : parts)
    if (name == "xl/workbook.xml")
      bytes = "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
              bytes.substr(bytes.find("<workbook"));
  auto r = sheets::workbook_text(path_of(parts), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "打开表格失败: xl/workbook.xml: entity declarations are not allowed");
}

TEST_F(XlsxTest, OpenFailures) {
  struct Case {
    const char* name;
    std::vector<testing::Part> parts;
    const char* error;
  };
  // Without a relationships part the error names the usual place of the workbook, xl/workbook.xml.
  // The second case leaves its elements unclosed.
  const Case cases[] = {
      {"no workbook part", {{"other.xml", "<a/>"}}, "打开表格失败: xl/workbook.xml: part missing"},
      {"workbook not XML", {{"xl/workbook.xml", "<workbook><sheets>"}}, "打开表格失败: xl/workbook.xml: XML error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sheets::workbook_text(path_of(c.parts), std::nullopt);
    ASSERT_FALSE(r);
    // The beginning alone is compared, because the XML parser adds its own wording after the line
    // number.
    EXPECT_THAT(r.error(), StartsWith(c.error));
  }
  const auto junk = dir / "junk.xlsx";
  // The extension is right but the content is not a zip, so the failure has to come from the zip
  // layer, before any part is looked for.
  testing::write_text(junk, "not a zip at all");
  auto r = sheets::workbook_text(junk.string(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), StartsWith("打开表格失败: zip: "));
}

// A sheet part that inflates far beyond its compressed size ends at the part limit, having held
// no more than one chunk of it.
TEST_F(XlsxTest, ZipBombEndsAtThePartLimit) {
  // One real cell is followed by 24 MiB of spaces, which are valid between rows and compress to
  // very little.
  std::string data = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" + std::string(24u << 20, ' ');
  const std::string p = path_of(testing::xlsx_parts({{"S", data, ""}}));
  // Makes sure the file is small on disk, below 1 MiB, so the 4 MiB limit set next can be hit by
  // the inflated size alone.
  EXPECT_LT(std::filesystem::file_size(p), 1u << 20);
  sheets::SheetLimits lim;
  lim.max_part_bytes = 4u << 20;
  auto r = sheets::workbook_text(p, std::nullopt, lim);
  ASSERT_FALSE(r);
  // 4u << 20 is 4194304, the number in the message.
  EXPECT_EQ(r.error(), "读取工作表 S 失败: xl/worksheets/sheet1.xml: part larger than 4194304 bytes");
}

TEST_F(XlsxTest, SharedStringTableBeyondLimitsFailsTheOpening) {
  std::string shared;
  // The strings are s0 to s49. That is 50 strings against 40 allowed, and 10 * 2 + 40 * 3 = 140
  // bytes against 100. With 2 bytes allowed for one string, s0 to s9 fit and s10 is the first that
  // is too long.
  for (int i = 0; i < 50; ++i) shared += "<si><t>s" + std::to_string(i) + "</t></si>";
  sheets::SheetLimits count;
  count.max_shared_strings = 40;
  sheets::SheetLimits bytes;
  bytes.max_text_bytes = 100;
  sheets::SheetLimits one;
  one.max_cell_text_bytes = 2;
  // The one cell holds a plain number and uses no shared string, yet the opening fails: the table
  // is read and checked before any sheet.
  const std::string p = path_of(testing::xlsx_parts({{"S", "<row><c><v>1</v></c></row>", ""}}, shared));
  struct Case {
    const char* name;
    sheets::SheetLimits limits;
    const char* error;
  };
  // Each case lowers a single limit and leaves the others at their defaults, so the message shows
  // which one was hit.
  for (const Case& c : {Case{"count", count, "too many shared strings (limit 40)"},
                        Case{"bytes", bytes, "shared strings too large (limit 100 bytes)"},
                        Case{"one string", one, "shared string too long (limit 2 bytes)"}}) {
    SCOPED_TRACE(c.name);
    auto r = sheets::workbook_text(p, std::nullopt, c.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("打开表格失败: xl/sharedStrings.xml: ") + c.error);
  }
}

TEST_F(XlsxTest, SheetBeyondTheCellLimitFails) {
  std::string data;
  // 30 rows of two cells are 60 cells; the first 25 rows would just fit into 50.
  for (int r = 1; r <= 30; ++r) data += "<row r=\"" + std::to_string(r) + "\"><c><v>1</v></c><c><v>2</v></c></row>";
  sheets::SheetLimits lim;
  lim.max_cells = 50;
  EXPECT_EQ(text_of(data, "", lim), "ERROR 读取工作表 S 失败: xl/worksheets/sheet1.xml: too many cells (limit 50)");
  // The cell limit set before stays in force, but one cell is far below it. What fails is the
  // text: "abcd" is 4 bytes and 3 are allowed.
  lim.max_cell_text_bytes = 3;
  EXPECT_EQ(text_of("<row><c t=\"inlineStr\"><is><t>abcd</t></is></c></row>", "", lim),
            "ERROR 读取工作表 S 失败: xl/worksheets/sheet1.xml: cell text too long (limit 3 bytes)");
}

// A range as wide as a sheet can be, over many rows that hold only blank cells: only the rows
// with content are laid out across the width (the others must not cost the width each).
TEST_F(XlsxTest, WideRangeOverManyBlankRows) {
  // A1 and XFD1 span all 16384 columns. Laid out in full, 100000 such rows would be over 1.6
  // billion fields.
  std::string data = "<row r=\"1\"><c r=\"A1\"><v>1</v></c><c r=\"XFD1\" t=\"inlineStr\"><is><t>last</t></is></c></row>";
  for (int r = 2; r <= 100000; ++r)
    data += "<row r=\"" + std::to_string(r) + "\"><c r=\"B" + std::to_string(r) + "\" t=\"inlineStr\"><is><t> </t></is></c></row>";
  auto r = sheets::workbook_text(path_of(testing::xlsx_parts({{"S", data, ""}})), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  // The 99999 rows holding a single space are blank and do not count.
  EXPECT_EQ(r->rows, 1u);
  // 16384 fields in a line are parted by 16383 tabs; the cells between the first and the last stay
  // empty.
  EXPECT_EQ(r->text, "1" + std::string(16383, '\t') + "last\n");
}

}  // namespace
}  // namespace linvo::app
