/*
 * Runs small OpenDocument spreadsheets through the real reader and compares the text or the error
 * that comes back. Most tests build table rows with the row, cell and p helpers, and the fixture
 * zips them into a file and asks workbook_text for the result. The remaining ones cover sheet
 * names, reading a sheet by name, and content without tables.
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

class OdsTest : public ::testing::Test {
 protected:
  testing::TempDir temp{"ods"};
  // Initialised from temp, so it must stay declared after it.
  std::filesystem::path dir = temp.path();

  std::string path_of(const std::vector<testing::OdsSheet>& sheets) {
    // The name is fixed, so a second call in the same test overwrites the first workbook.
    const auto p = dir / "book.ods";
    testing::write_zip(p, testing::ods_parts(sheets));
    return p.string();
  }
  // Folds a failure into the returned string behind an ERROR prefix, so one expected text can
  // stand for either outcome.
  std::string text_of(const std::string& rows, const sheets::SheetLimits& limits = {}) {
    auto r = sheets::workbook_text(path_of({{"T", rows}}), std::nullopt, limits);
    return r ? r->text : "ERROR " + r.error();
  }
};

// The attributes follow the tag name directly, so they must begin with a space; cell adds that
// space itself.
std::string row(const std::string& cells, const std::string& attrs = "") {
  return "<table:table-row" + attrs + ">" + cells + "</table:table-row>";
}
std::string cell(const std::string& attrs, const std::string& inner = "") {
  return "<table:table-cell " + attrs + ">" + inner + "</table:table-cell>";
}
// The text is not escaped, which lets cases put span, tab and space elements inside it.
std::string p(const std::string& t) { return "<text:p>" + t + "</text:p>"; }

TEST_F(OdsTest, CellTypes) {
  struct Case {
    const char* name;
    std::string rows;
    std::string text;
  };
  // In the expected texts a tab separates columns, a newline ends each row, and short rows are
  // padded to the sheet's width. In the repeat case two empty cells and three sevens make five
  // columns, so each x row ends in four tabs.
  const Case cases[] = {
      {"string", row(cell("office:value-type=\"string\"", p("半导体"))), "半导体\n"},
      {"string value attribute wins over the shown text",
       row(cell("office:value-type=\"string\" office:string-value=\"ab!\"", p("shown"))), "ab!\n"},
      {"numbers of every kind",
       row(cell("office:value-type=\"float\" office:value=\"3\"", p("3.00")) +
           cell("office:value-type=\"percentage\" office:value=\"0.25\"", p("25%")) +
           cell("office:value-type=\"currency\" office:value=\"-12.5\"", p("-€12.50"))),
       "3\t0.25\t-12.5\n"},
      {"date and time as their ISO texts",
       row(cell("office:value-type=\"date\" office:date-value=\"2024-01-15\"", p("15.01.24")) +
           cell("office:value-type=\"time\" office:time-value=\"PT12H30M00S\"", p("12:30"))),
       "2024-01-15\tPT12H30M00S\n"},
      {"booleans", row(cell("office:value-type=\"boolean\" office:boolean-value=\"true\"", p("TRUE")) +
                       cell("office:value-type=\"boolean\" office:boolean-value=\"false\"", p("FALSE"))),
       "true\tfalse\n"},
      {"formula error",
       row(cell("office:value-type=\"string\" office:string-value=\"\" calcext:value-type=\"error\"", p("#DIV/0!"))),
       "#DIV/0!\n"},
      {"paragraphs, spaces, tabs and line breaks",
       row(cell("office:value-type=\"string\"",
                p("a<text:s text:c=\"3\"/>b<text:tab/>c<text:line-break/>d") + p("<text:span>e</text:span><text:s/>f"))),
       "a   b\tc\nd\ne f\n"},
      {"comments are not the value",
       row(cell("office:value-type=\"string\"",
                "<office:annotation><text:p>a note</text:p></office:annotation>" + p("value"))),
       "value\n"},
      {"text without a value type", row(cell("", p("plain"))), "plain\n"},
      {"covered cells keep their columns",
       row(cell("office:value-type=\"string\" table:number-columns-spanned=\"2\"", p("merged")) +
           "<table:covered-table-cell/>" + cell("office:value-type=\"float\" office:value=\"1\"")),
       "merged\t\t1\n"},
      {"repeated cells and rows",
       row(cell("table:number-columns-repeated=\"2\"") + cell("office:value-type=\"float\" office:value=\"7\" "
                                                             "table:number-columns-repeated=\"3\"")) +
           row(cell("office:value-type=\"string\"", p("x")), " table:number-rows-repeated=\"2\""),
       "\t\t7\t7\t7\nx\t\t\t\t\nx\t\t\t\t\n"},
      {"rows inside groups and header rows",
       "<table:table-header-rows>" + row(cell("office:value-type=\"string\"", p("head"))) +
           "</table:table-header-rows><table:table-row-group>" + row(cell("office:value-type=\"string\"", p("body"))) +
           "</table:table-row-group>",
       "head\nbody\n"},
      {"blank rows are skipped",
       row(cell("office:value-type=\"float\" office:value=\"1\"")) + row(cell("office:value-type=\"string\"", p(" "))) +
           row(cell("") + cell("office:value-type=\"float\" office:value=\"2\"")),
       "1\t\n\t2\n"},
      {"bad number", row(cell("office:value-type=\"float\" office:value=\"x\"")), "ERROR bad number in row 1, column 1"},
      {"bad boolean", row(cell("office:value-type=\"boolean\" office:boolean-value=\"maybe\"")), "ERROR bad boolean maybe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = text_of(c.rows);
    // Errors are matched by substring because the reader puts context, such as the part name,
    // around the message.
    if (c.text.rfind("ERROR ", 0) == 0)
      EXPECT_THAT(got, HasSubstr(c.text.substr(6)));
    else
      EXPECT_EQ(got, c.text);
  }
}

// Writers pad every sheet with empty runs to the last row and column; those cost nothing.
TEST_F(OdsTest, HugeEmptyRepeatsOnlyMoveThePosition) {
  // One text cell and 16383 empty ones reach exactly column 16384. The second row goes far past
  // both limits, and its row count does not even fit 64 bits, yet with no value in it neither an
  // error nor an extra tab or line may result.
  const std::string rows = row(cell("office:value-type=\"string\"", p("a")) + cell("table:number-columns-repeated=\"16383\"")) +
                           row(cell("table:number-columns-repeated=\"4000000000\""),
                               " table:number-rows-repeated=\"99999999999999999999\"");
  EXPECT_EQ(text_of(rows), "a\n");
}

// Repeats that carry a value do count, so each case has to end in a limit error. The column and
// row messages name the last position the run would reach, not the first one past the limit.
TEST_F(OdsTest, HugeValuedRepeatsFailWithinTheLimits) {
  struct Case {
    const char* name;
    std::string rows;
    const char* error;
  };
  const std::string v = "office:value-type=\"float\" office:value=\"1\"";
  const std::string big = "office:value-type=\"string\"";
  // Four million spaces from a few bytes of markup. The text limit of 536870912 bytes holds 134
  // such cells, so the 135th copy breaks it, long before the repeats run out.
  const std::string spaces = "<text:s text:c=\"4000000\"/>";
  // The cells case stays inside the row and column limits, so only the cell count can stop it: at
  // 16000 a row, 20971520 is passed in row 1311.
  const Case cases[] = {
      {"columns", row(cell(v + " table:number-columns-repeated=\"4000000000\"")),
       "column 4000000000 beyond the last column (limit 16384)"},
      {"rows", row(cell(v), " table:number-rows-repeated=\"2000000\""), "row 2000000 beyond the last row (limit 1048576)"},
      {"cells", row(cell(v + " table:number-columns-repeated=\"16000\""), " table:number-rows-repeated=\"1000000\""),
       "too many cells (limit 20971520)"},
      // A few hundred bytes that would otherwise lay out gigabytes of text before any limit.
      {"text over columns", row(cell(big + " table:number-columns-repeated=\"16000\"", p(spaces))),
       "sheet text too large (limit 536870912)"},
      {"text over rows", row(cell(big, p(spaces)), " table:number-rows-repeated=\"1000\""),
       "sheet text too large (limit 536870912)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(text_of(c.rows), HasSubstr(std::string("content.xml: ") + c.error));
  }
  // A single cell has its own limit: the space count here is beyond 32 bits and must be refused,
  // not wrapped to a small number.
  sheets::SheetLimits lim;
  lim.max_cell_text_bytes = 10;
  EXPECT_THAT(text_of(row(cell("office:value-type=\"string\"", p("a<text:s text:c=\"999999999999\"/>"))), lim),
              HasSubstr("cell text too long (limit 10 bytes)"));
}

// Sheets come back in document order under their table names, and one can be read by name without
// reading those before it. An unknown name is an error, not an empty sheet.
TEST_F(OdsTest, EachTableIsASheet) {
  const std::string path = path_of({{"术语", row(cell("office:value-type=\"string\"", p("one")))},
                                    {"Rules", row(cell("office:value-type=\"string\"", p("two")))}});
  auto wb = sheets::open_workbook(path, sheets::WorkbookFormat::ods);
  ASSERT_TRUE(wb) << wb.error();
  EXPECT_THAT((*wb)->sheet_names(), ::testing::ElementsAre("术语", "Rules"));
  auto second = (*wb)->read_sheet("Rules");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->cell_count(), 1u);
  auto missing = (*wb)->read_sheet("Nope");
  EXPECT_EQ(missing.error(), "no sheet named Nope");
}

// The package and its XML are well-formed here, so the failure comes from the missing tables
// alone; empty text would hide that there was nothing to read.
TEST_F(OdsTest, ContentWithoutTablesHasNoSheets) {
  auto r = sheets::workbook_text(path_of({}), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "表格无工作表");
}

}  // namespace
}  // namespace linvo::app
