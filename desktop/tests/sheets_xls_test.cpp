/*
 * Builds old binary Excel workbooks byte by byte and checks the text or the error that reading
 * them gives. Small helpers make single cell records, which are joined to sheets, wrapped into a
 * workbook stream and then packed into a compound file. The result is written to a temporary
 * directory and read back through the same calls as any other book. The later tests damage either
 * the records or the sector tables and expect an error text that names the fault. Rows and columns
 * passed to the helpers count from zero.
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
using namespace linvo::app::testing;

class XlsTest : public ::testing::Test {
 protected:
  testing::TempDir temp{"xls"};
  // dir is taken from temp, so temp has to be declared first.
  std::filesystem::path dir = temp.path();

  // The name is fixed, so a second call in the same test replaces the earlier book.
  std::string write(const std::string& bytes) {
    const auto p = dir / "book.xls";
    write_text(p, bytes);
    return p.string();
  }
  // A failure comes back as text starting with "ERROR ", so one comparison can check either
  // outcome.
  std::string text_of(const std::string& bytes, std::optional<std::string> sheet = std::nullopt) {
    auto r = sheets::workbook_text(write(bytes), sheet);
    return r ? r->text : "ERROR " + r.error();
  }
  // The globals are records for the workbook part of the stream, ahead of any cell: tests pass the
  // shared string table or an encryption record here.
  static std::string book(const std::vector<BiffSheet>& sheets, const std::string& globals = "") {
    return compound_file({{"Workbook", biff_workbook(sheets, globals)}}).bytes;
  }
};

std::string number(std::uint16_t r, std::uint16_t c, double v) { return record(0x0203, cell_head(r, c) + le64(v)); }
// An RK value packs a number into 32 bits. Bit 1 says that the upper 30 bits are an integer and
// not the top of a double, bit 0 that the result is to be divided by 100.
std::string rk(std::uint16_t r, std::uint16_t c, std::uint32_t v) { return record(0x027E, cell_head(r, c) + le32(v)); }
std::string label_sst(std::uint16_t r, std::uint16_t c, std::uint32_t i) { return record(0x00FD, cell_head(r, c) + le32(i)); }
// result8 is the cached result and must be exactly 8 bytes, since the fields after it are found by
// position. The token bytes at the end contain a zero, so their length is given explicitly; a
// plain literal would stop there.
std::string formula(std::uint16_t r, std::uint16_t c, const std::string& result8) {
  return record(0x0006, cell_head(r, c) + result8 + le16(0) + le32(0) + le16(3) + std::string("\x1E\x01\x00", 3));
}
// A cached result that is not a number: the two FF bytes at the end mark it, the first byte gives
// the kind and the third the value. The kinds used below are 0 for text in a following record, 1
// for a boolean, 2 for an error and 3 for empty.
std::string special(std::uint8_t type, std::uint8_t value) {
  return std::string(1, static_cast<char>(type)) + '\0' + std::string(1, static_cast<char>(value)) + std::string(3, '\0') + "\xFF\xFF";
}

// An SST whose second string starts compressed in the SST record and goes on wide in a CONTINUE.
std::string sst_with_continue() {
  const std::string s0 = biff8_string("claim", 5, false);
  // rich text (2 runs) and phonetic block (3 bytes) around "ab"
  const std::string s1 = le16(2) + std::string(1, 0x0C) + le16(2) + le32(3) + "ab" + std::string(8, 'r') + "ppp";
  // Flag byte 0 means one byte per character, but just two of the four characters follow in this
  // record.
  const std::string s2_head = le16(4) + std::string(1, 0);  // "衬底xy": 4 characters, starts compressed
  // A continued text starts with a new flag byte, here 1 for two bytes per character. The reader
  // has to switch width in the middle of the string and gets "xy衬底"; missing that byte would
  // garble the rest.
  return record(0x00FC, le32(3) + le32(3) + s0 + s1 + s2_head + "xy") +
         record(0x003C, std::string(1, 1) + utf16le(u"衬底"));
}

TEST_F(XlsTest, CellTypesOfBiff8) {
  // Worked values: (12345 << 2) | 3 is the integer 12345 divided by 100, so 123.45. The record
  // 0x00BD holds several RK cells of row 2, from column 1 to column 2, giving 7 and -8. In the
  // 0x0205 records the second byte tells a boolean (0) from an error code (1). Another record
  // stands between the text formula and its 0x0207 result, and the text must still reach that
  // formula.
  const std::string cells =
      label_sst(0, 0, 0) + label_sst(0, 1, 1) + label_sst(0, 2, 2) +
      number(1, 0, 3.0) + number(1, 1, 1234567.125) + rk(1, 2, (123u << 2) | 2) + rk(1, 3, (12345u << 2) | 3) +
      // RK of a double: the top 30 bits of 2.5
      rk(1, 4, 0x40040000u) +
      record(0x00BD, le16(2) + le16(1) + le16(15) + le32((7u << 2) | 2) + le16(15) + le32((-8 * 4) | 2) + le16(2)) +
      record(0x0205, cell_head(3, 0) + std::string("\x01\x00", 2)) + record(0x0205, cell_head(3, 1) + std::string("\x07\x01", 2)) +
      record(0x0205, cell_head(3, 2) + std::string("\x2A\x01", 2)) + record(0x0205, cell_head(3, 3) + std::string("\x2B\x01", 2)) +
      formula(4, 0, le64(45306)) + formula(4, 1, special(0, 0)) + record(0x04BC, std::string(8, '\0')) +
      record(0x0207, biff8_string(utf16le(u"结果"), 2, true)) + formula(4, 2, special(1, 1)) +
      formula(4, 3, special(2, 0x1D)) + formula(4, 4, special(3, 0)) +
      record(0x0204, cell_head(6, 1) + biff8_string("label", 5, false));
  const std::string got = text_of(book({{"Sheet1", cells}}, sst_with_continue()));
  // The filled range is five columns wide, so every line has four tabs. Row 5 has no cells and
  // leaves no line, which puts the label of row 6 right after row 4.
  EXPECT_EQ(got,
            "claim\tab\txy衬底\t\t\n"
            "3\t1234567.125\t123\t123.45\t2.5\n"
            "\t7\t-8\t\t\n"
            "true\t#DIV/0!\t#N/A\t#DATA!\t\n"
            "45306\t结果\ttrue\t#NAME?\t\n"
            "\tlabel\t\t\t\n");
}

TEST_F(XlsTest, StreamOutsideTheMiniStream) {
  std::string cells;
  for (int r = 0; r < 400; ++r) cells += number(static_cast<std::uint16_t>(r), 0, r);
  const auto layout = compound_file({{"Workbook", biff_workbook({{"Big", cells}})}});
  // Checks the premise: 400 records of 18 bytes are 7200 bytes, above the 4096 below which a
  // stream goes into the mini stream. Should the builder place it there anyway, the test would not
  // cover the normal sectors.
  ASSERT_FALSE(layout.in_mini[0]);
  auto r = sheets::workbook_text(write(layout.bytes), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->rows, 400u);
  EXPECT_THAT(r->text, ::testing::EndsWith("\n398\n399\n"));
}

TEST_F(XlsTest, SheetsAndTheirSubstreams) {
  // An embedded chart inside the first sheet brings its own BOF/EOF and number records.
  const std::string chart = record(0x0809, le16(0x0600) + le16(0x0020) + std::string(12, '\0')) + number(9, 9, 99) +
                            record(0x000A, "");
  // The chart sits between the values 1 and 2. If its EOF ended the sheet, 2 would be lost; if its
  // number counted, 99 would appear and widen the range.
  const std::string bytes = book({{"One", number(0, 0, 1) + chart + number(1, 0, 2)},
                                  {"Chart", "", 2},
                                  {"Module", "", 6},
                                  {"Two", number(0, 0, 3)}});
  auto wb = sheets::open_workbook(write(bytes), sheets::WorkbookFormat::xls);
  ASSERT_TRUE(wb) << wb.error();
  // The module is left out of the names while the chart sheet stays in. "Two" must still lead to
  // its own cells although an entry before it was dropped.
  EXPECT_THAT((*wb)->sheet_names(), ::testing::ElementsAre("One", "Chart", "Two"));
  EXPECT_EQ(text_of(bytes, "One"), "1\n2\n");
  EXPECT_EQ(text_of(bytes, "Two"), "3\n");
  EXPECT_EQ(text_of(bytes, "Chart"), "ERROR 所选工作表为空");
  EXPECT_EQ(text_of(bytes, "Nope"), "ERROR 读取工作表 Nope 失败: no sheet named Nope");
}

TEST_F(XlsTest, Biff5TextsUnderTheCodePage) {
  // "术语" and "权利要求" in GBK (code page 936).
  const std::string shuyu = "\xCA\xF5\xD3\xEF";
  const std::string quanli = "\xC8\xA8\xC0\xFB\xD2\xAA\xC7\xF3";
  // The length here counts bytes, 8 for four characters, and no flag byte follows it, unlike in
  // the newer string form.
  const std::string label = record(0x0204, cell_head(0, 0) + le16(quanli.size()) + quanli);
  const std::string str = formula(0, 1, special(0, 0)) + record(0x0207, le16(2) + "ok");
  const std::string stream = biff_workbook({{shuyu, label + str + number(1, 0, 0.5)}}, "", false, 936);
  // The older format keeps its stream under the name "Book" instead of "Workbook".
  const auto p = write(compound_file({{"Book", stream}}).bytes);
  auto wb = sheets::open_workbook(p, sheets::WorkbookFormat::xls);
  ASSERT_TRUE(wb) << wb.error();
  EXPECT_THAT((*wb)->sheet_names(), ::testing::ElementsAre("术语"));
  auto r = sheets::workbook_text(p, std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->text, "权利要求\tok\n0.5\t\n");
}

TEST_F(XlsTest, DamagedWorkbooksFail) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  const std::string one = number(0, 0, 1);
  // The start of each message tells the stage that failed. A bad shared string table or an
  // encryption record stops the opening, while a bad cell shows up when its sheet is read. Code
  // 0x55 is printed in decimal as 85, and index 5 is refused because the table holds three
  // strings. The cut text announces 50 characters and has 3, and fails although the sheet uses no
  // shared string.
  const Case cases[] = {
      {"not a compound file", "PK\x03\x04 this is a zip", "打开表格失败: compound file: not a compound file"},
      {"no workbook stream", compound_file({{"Other", "x"}}).bytes, "打开表格失败: xls: no workbook stream"},
      {"encrypted", book({{"S", one}}, record(0x002F, le16(1))), "打开表格失败: xls: workbook is encrypted"},
      {"BIFF4", compound_file({{"Workbook", record(0x0409, le16(0) + le16(0x10))}}).bytes,
       "打开表格失败: xls: workbook stream does not start with BOF"},
      {"unknown error code", book({{"S", record(0x0205, cell_head(0, 0) + std::string("\x55\x01", 2))}}),
       "读取工作表 S 失败: xls: unknown error code 85"},
      {"SST index out of range", book({{"S", label_sst(0, 0, 5)}}, sst_with_continue()),
       "读取工作表 S 失败: shared string 5 out of range"},
      {"short cell record", book({{"S", record(0x0203, cell_head(0, 0) + "1234")}}), "读取工作表 S 失败: xls: short cell record"},
      {"SST text cut off", book({{"S", one}}, record(0x00FC, le32(1) + le32(1) + le16(50) + std::string(1, 0) + "abc")),
       "打开表格失败: xls: text cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sheets::workbook_text(write(c.bytes), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith(c.error));
  }
}

// Chains that loop or leave the file end in an error; none of them may hang.
TEST_F(XlsTest, BrokenSectorChainsFail) {
  std::string big;
  for (int r = 0; r < 400; ++r) big += number(static_cast<std::uint16_t>(r), 0, r);
  std::string few;
  for (int r = 0; r < 10; ++r) few += number(static_cast<std::uint16_t>(r), 0, r);
  // Ten rows stay in the mini stream and 400 rows go to normal sectors, so both kinds of chain can
  // be damaged.
  const auto small = compound_file({{"Workbook", biff_workbook({{"S", few}})}});
  const auto large = compound_file({{"Workbook", biff_workbook({{"S", big}})}});
  // A table entry is 4 bytes and is indexed by sector number; its value is the next sector of the
  // chain. The sum holds as long as the sector lies in the first table sector, which has room for
  // 128 entries.
  auto fat_entry = [](const CompoundLayout& l, std::uint32_t sector) {
    return CompoundLayout::offset_of(l.first_fat_sector) + 4 * sector;
  };
  auto mini_fat_entry = [](const CompoundLayout& l, std::uint32_t sector) {
    return CompoundLayout::offset_of(l.mini_fat_sector) + 4 * sector;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Works on a copy and swaps four bytes for four, so all other offsets stay valid.
  auto patched = [](std::string b, std::size_t at, std::uint32_t v) { return b.replace(at, 4, le32(v)); };
  // 0xFFFFFFFE ends a chain and 0xFFFFFFFF marks a free sector. The plain offsets are header
  // fields: 44 is the number of table sectors, 68 and 72 the start and count of the DIFAT sectors,
  // 76 and 80 the first two table sectors listed. In a DIFAT sector the last 4 bytes, at 508, name
  // the next one, so a sector 2 that points to 2 is a loop.
  const Case cases[] = {
      {"stream chain loops", patched(large.bytes, fat_entry(large, large.stream_start[0] + 1), large.stream_start[0]),
       "sector chain loops"},
      {"stream chain leaves the table", patched(large.bytes, fat_entry(large, large.stream_start[0]), 0x7FFFFFF0),
       "sector chain leaves the allocation table"},
      {"stream chain ends early", patched(large.bytes, fat_entry(large, large.stream_start[0] + 2), 0xFFFFFFFE),
       "stream shorter than its size"},
      {"stream chain hits a free sector", patched(large.bytes, fat_entry(large, large.stream_start[0] + 2), 0xFFFFFFFF),
       "sector chain runs into a free sector"},
      {"directory chain loops", patched(small.bytes, fat_entry(small, small.dir_sector), small.dir_sector),
       "sector chain loops"},
      {"mini chain loops", patched(small.bytes, mini_fat_entry(small, small.stream_start[0] + 1), small.stream_start[0]),
       "sector chain loops"},
      {"DIFAT chain loops",
       patched(patched(patched(small.bytes, 68, 2), 72, 1000), CompoundLayout::offset_of(2) + 508, 2),
       "DIFAT chain loops"},
      {"allocation table sector outside the file", patched(small.bytes, 76, 100000), "outside the file"},
      {"allocation table larger than the file", patched(small.bytes, 44, 100000), "allocation table larger than the file"},
      {"allocation table sector listed twice", patched(patched(small.bytes, 44, 2), 80, 0),
       "allocation table sector listed twice"},
      // A DIFAT sector that lists the first table sector over and over, as a fuzzed file did.
      {"allocation table sector repeated by the DIFAT", [&] {
         std::string b = small.bytes;
         // Padding to a full sector makes the appended one start on a sector boundary.
         b.resize((b.size() + 511) / 512 * 512, '\0');
         // The header takes the first 512 bytes, so sector n starts at (n + 1) * 512. With 5120
         // bytes before it, the new sector is number 9.
         const auto difat = static_cast<std::uint32_t>(b.size() / 512 - 1);
         // 127 entries and the end mark fill exactly one sector of 512 bytes.
         for (int k = 0; k < 127; ++k) b += le32(0);
         b += le32(0xFFFFFFFE);
         // difat + 1 is the number of sectors after the header, so the announced table is not
         // larger than the file and the repeated entry is what gets refused.
         return patched(patched(patched(b, 44, difat + 1), 68, difat), 72, 1);
       }(),
       "allocation table sector listed twice"},
      {"truncated file", large.bytes.substr(0, large.bytes.size() - 1000), "compound file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = sheets::workbook_text(write(c.bytes), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace linvo::app
