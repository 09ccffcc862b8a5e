/*
 * Pins down how cell numbers turn into text and back, and how a CellGrid gathers cells put in any
 * order into rows. The range test puts cells, calls finish and then reads the grid through
 * rows_of. The limit test looks only at which puts are refused and with what message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "desktop/src/sheets/cells.hpp"

namespace linvo::app::sheets {
namespace {

using ::testing::HasSubstr;

TEST(SheetNumberText, ShortestDecimalWithoutExponent) {
  struct Case {
    double value;
    std::string text;
  };
  // The edges are the smallest double, which needs 323 zeros after the point before its 5, and
  // negative zero, which loses its sign.
  const Case cases[] = {
      {3.0, "3"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1234567.125, "1234567.125"},
      {45306, "45306"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-0.0001, "-0.0001"},
      {123.456e10, "1234560000000"},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {-0.0, "0"},
      {0.0, "0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(number_text(c.value), c.text);
  }
}

TEST(SheetNumberText, ReadsTheForms) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {{"3", true, 3},       {" -2.5 ", true, -2.5}, {"1E-3", true, 0.001}, {"+7", true, 7},
                        {"", false, 0},       {"1,5", false, 0},      {"abc", false, 0},     {"1 2", false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double v = 0;
    EXPECT_EQ(parse_number_text(c.text, v), c.ok);
    // The value is compared only for texts that parse; what a failed parse leaves in it is not
    // pinned down.
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

// Renders a row as its number, a colon and the texts joined by bars, so empty cells show up as
// adjacent bars.
std::vector<std::string> rows_of(const CellGrid& g) {
  std::vector<std::string> out;
  g.for_each_row([&](const CellGrid::RowView& r) {
    std::string line = std::to_string(r.row) + ":";
    for (std::size_t i = 0; i < r.texts.size(); ++i) line += (i ? "|" : "") + r.texts[i];
    out.push_back(line);
    return true;
  });
  return out;
}

// Columns run from 2 to 4 over all cells, so row 2 shows an empty text for column 3. Rows 3 and 4
// hold nothing and are not visited.
TEST(SheetCellGrid, RangeIsTheBoundingBoxOfPutCells) {
  auto shared = std::make_shared<StringTable>();
  shared->push("共享");
  CellGrid g(SheetLimits{}, shared);
  ASSERT_TRUE(g.put_text(5, 3, "late"));
  ASSERT_TRUE(g.put_number(2, 2, 7));
  ASSERT_TRUE(g.put_bool(2, 4, true));
  ASSERT_TRUE(g.put_shared(5, 2, 0));
  ASSERT_TRUE(g.put_text(2, 2, "#N/A", CellKind::error));  // the later put at one position wins
  g.finish();
  EXPECT_EQ(g.first_row(), 2u);
  EXPECT_EQ(g.first_col(), 2u);
  EXPECT_EQ(g.last_col(), 4u);
  EXPECT_THAT(rows_of(g), ::testing::ElementsAre("2:#N/A||true", "5:共享|late|"));
}

// Positions are zero-based but messages count from one: row 10 is reported as row 11. The order of
// puts matters: 5 stored bytes plus 4 would pass the limit of 8, yet that refused put uses up no
// cell, since a number still fits at the same place as the second and last one.
TEST(SheetCellGrid, LimitsRefuseInsteadOfGrowing) {
  SheetLimits lim;
  lim.max_cells = 2;
  lim.max_rows = 10;
  lim.max_columns = 4;
  lim.max_cell_text_bytes = 5;
  lim.max_text_bytes = 8;
  CellGrid g(lim);
  EXPECT_THAT(g.put_number(10, 0, 1).error(), HasSubstr("row 11 beyond the last row"));
  EXPECT_THAT(g.put_number(0, 4, 1).error(), HasSubstr("column 5 beyond the last column"));
  EXPECT_THAT(g.put_text(0, 0, "123456").error(), HasSubstr("cell text too long"));
  EXPECT_THAT(g.put_shared(0, 0, 0).error(), HasSubstr("shared string 0 out of range"));
  ASSERT_TRUE(g.put_text(0, 0, "12345"));
  EXPECT_THAT(g.put_text(0, 1, "1234").error(), HasSubstr("sheet text too large"));
  ASSERT_TRUE(g.put_number(0, 1, 1));
  EXPECT_THAT(g.put_number(0, 2, 1).error(), HasSubstr("too many cells (limit 2)"));
}

}  // namespace
}  // namespace linvo::app::sheets
