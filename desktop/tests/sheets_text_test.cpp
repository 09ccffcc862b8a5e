// list_sheets and read_sheet_text: through the command table, behind the path guards, over
// workbooks written by other programs and built here.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/registry.hpp"
#include "desktop/src/sheets/sheet_text.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/docs_test_env.hpp"
#include "desktop/tests/sheets_build.hpp"

namespace linvo::app {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

const fs::path kSheetFixtures = fs::path(LINVO_FIXTURES_DIR) / "sheets";

// Each test gets its own document tree and app and calls the commands by name through the table,
// so argument handling and path checks are exercised together with the readers.
class SheetCommands : public ::testing::Test {
 protected:
  // This must stay above app: members are built in declaration order, and app takes env.config.
  testing::DocsEnv env;
  shell::App app{env.config, 1, 1};
  const shell::CommandTable& table = command_table();

  shell::Json ok(const std::string& name, shell::Json payload) { return testing::call_ok(app, table, name, std::move(payload)); }
  std::string rejected(const std::string& name, shell::Json payload) {
    return testing::call_rejected(app, table, name, std::move(payload));
  }
  // The cells carry no r attribute, so their order gives their place: a1 and 1 land in the first
  // two columns of sheet A. The ending of the name decides how the file is treated, which lets a
  // caller try another spelling of it.
  std::string two_sheet_book(const std::string& name = "book.xlsx") {
    const auto p = env.docs / name;
    testing::write_zip(p, testing::xlsx_parts({{"A", "<row><c t=\"inlineStr\"><is><t>a1</t></is></c><c><v>1</v></c></row>", ""},
                                               {"B", "<row><c t=\"inlineStr\"><is><t>b1</t></is></c></row>", ""}}));
    return p.string();
  }
};

TEST_F(SheetCommands, ListSheetsOfSpreadsheetNamesOnly) {
  EXPECT_EQ(ok("list_sheets", {{"path", two_sheet_book()}}), shell::Json({"A", "B"}));
  // The extension is matched without regard to case.
  EXPECT_EQ(ok("list_sheets", {{"path", two_sheet_book("TERMS.XLSX")}}), shell::Json({"A", "B"}));
  // Not a spreadsheet name: the empty list, and the file is not even looked at.
  EXPECT_EQ(ok("list_sheets", {{"path", (env.docs / "missing-terms.csv").string()}}), shell::Json::array());
  // A path under app_data gives the empty list as well when its name is not a spreadsheet's; the
  // refusal of that tree, tested below, shows up for a spreadsheet name.
  EXPECT_EQ(ok("list_sheets", {{"path", (env.app_data() / "notes.txt").string()}}), shell::Json::array());
  // Something that is no file at all is an error under any name, never an empty list.
  ASSERT_EQ(::mkfifo((env.docs / "pipe.csv").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((env.docs / "pipe.xlsx").c_str(), 0600), 0);
  fs::create_directories(env.docs / "folder.xlsx");
  // Opening a pipe for reading normally blocks until a writer comes, and these pipes have none.
  // The file type therefore has to be checked before any plain open, or this loop would hang. The
  // folder and the device cover other kinds that are not regular files, with and without a
  // spreadsheet extension.
  for (const fs::path& p : {env.docs / "pipe.csv", env.docs / "pipe.xlsx", env.docs, env.docs / "folder.xlsx",
                           fs::path("/dev/null")}) {
    SCOPED_TRACE(p.string());
    EXPECT_EQ(rejected("list_sheets", {{"path", p.string()}}), "打开表格失败: 不是常规文件");
  }
  // The content is not a workbook either, so getting the path error instead of a zip error shows
  // that the guard runs before parsing.
  testing::write_text(env.app_data() / "terms.xlsx", "x");
  EXPECT_THAT(rejected("list_sheets", {{"path", (env.app_data() / "terms.xlsx").string()}}),
              StartsWith("HOST_PATH_IN_LINVO_TREE"));
  testing::write_text(env.docs / "broken.ods", "no zip");
  EXPECT_THAT(rejected("list_sheets", {{"path", (env.docs / "broken.ods").string()}}), StartsWith("打开表格失败: zip: "));
}

TEST_F(SheetCommands, ChoosesTheSheets) {
  const std::string book = two_sheet_book();
  // Cells are joined by tabs and each row ends in a newline; rows counts the lines that came from
  // cells.
  const shell::Json first = {{"text", "a1\t1\n"}, {"rows", 1}};
  EXPECT_EQ(ok("read_sheet_text", {{"path", book}}), first);
  // A null sheet means the same as a missing one: the first sheet is read.
  EXPECT_EQ(ok("read_sheet_text", {{"path", book}, {"sheet", nullptr}}), first);
  EXPECT_EQ(ok("read_sheet_text", {{"path", book}, {"sheet", "B"}}), shell::Json({{"text", "b1\n"}, {"rows", 1}}));
  // With several sheets each text gets a header line, and a blank line separates the sheets.
  // Headers and separators do not count as rows: one row from A and one from B make 2.
  EXPECT_EQ(ok("read_sheet_text", {{"path", book}, {"sheet", "*ALL*"}}),
            shell::Json({{"text", "# 工作表: A\na1\t1\n\n# 工作表: B\nb1\n"}, {"rows", 2}}));
  // The marker for all sheets is case-sensitive, so this spelling is looked up as an ordinary
  // sheet name and not found.
  EXPECT_EQ(rejected("read_sheet_text", {{"path", book}, {"sheet", "*all*"}}), "读取工作表 *all* 失败: no sheet named *all*");

  const auto one = env.docs / "one.ods";
  testing::write_zip(one, testing::ods_parts({{"Only", "<table:table-row><table:table-cell office:value-type=\"float\" "
                                                       "office:value=\"2\"/></table:table-row>"}}));
  // A book with a single sheet gets no header line, even when all sheets are asked for.
  EXPECT_EQ(ok("read_sheet_text", {{"path", one.string()}, {"sheet", "*ALL*"}}), shell::Json({{"text", "2\n"}, {"rows", 1}}));
}

TEST_F(SheetCommands, SheetsAreReadByPositionSoTwoOfOneNameGiveTheirOwnText) {
  const auto p = env.docs / "twins.xlsx";
  testing::write_zip(p, testing::xlsx_parts({{"Same", "<row><c t=\"inlineStr\"><is><t>first</t></is></c></row>", ""},
                                             {"Same", "<row><c t=\"inlineStr\"><is><t>second</t></is></c></row>", ""}}));
  // A lookup by name would find the first match twice and print "first" under both headers.
  EXPECT_EQ(ok("read_sheet_text", {{"path", p.string()}, {"sheet", "*ALL*"}}),
            shell::Json({{"text", "# 工作表: Same\nfirst\n\n# 工作表: Same\nsecond\n"}, {"rows", 2}}));
}

TEST_F(SheetCommands, ReadingEverySheetIsBoundedPerCall) {
  // 100k sheets: listed, and one of them read, but not all of them in one call.
  std::vector<testing::OdsSheet> hundred_thousand;
  // The sheets have no rows, so it is their number and not their content that has to stop the
  // call.
  for (int i = 0; i < 100000; ++i) hundred_thousand.push_back({"S" + std::to_string(i), ""});
  const auto many = env.docs / "many.ods";
  testing::write_zip(many, testing::ods_parts(hundred_thousand));
  EXPECT_EQ(ok("list_sheets", {{"path", many.string()}}).size(), 100000u);
  // Listing the same file has just worked, so the limit belongs to reading all sheets and not to
  // opening the book. The message carries the real count.
  EXPECT_THAT(rejected("read_sheet_text", {{"path", many.string()}, {"sheet", "*ALL*"}}),
              StartsWith("表格工作表过多(100000 个"));

  // Every sheet of an ods file inflates the whole content again: the sum is bounded too.
  const auto book = env.docs / "three.ods";
  const std::string row = "<table:table-row><table:table-cell office:value-type=\"float\" office:value=\"2\"/></table:table-row>";
  const std::vector<testing::OdsSheet> three = {{"A", row}, {"B", row}, {"C", row}};
  testing::write_zip(book, testing::ods_parts(three));
  sheets::SheetLimits limits;
  // The names take one inflation, each sheet one more: room for the names and two sheets.
  limits.max_inflated_bytes_per_call = 3 * testing::ods_content(three).size();
  // Reading all three sheets needs 1 + 3 = 4 inflations of the content against a budget of 3. The
  // names, A and B use it up, and C goes over.
  auto all = sheets::workbook_text(book.string(), "*ALL*", limits);
  ASSERT_FALSE(all.ok());
  EXPECT_THAT(all.error(), ::testing::HasSubstr("解压总量超过"));
  // The same file passes under the default limits, which shows that the failure above came from
  // the lowered budget and not from the book.
  EXPECT_TRUE(sheets::workbook_text(book.string(), "*ALL*").ok());
}

TEST_F(SheetCommands, EmptySheetsAndBooks) {
  const auto p = env.docs / "blank.xlsx";
  // Sheet E looks filled in the XML but has no content: one cell holds a single space, the other
  // has a style and no value. Such a row is dropped, so E counts as blank just as F does.
  testing::write_zip(p, testing::xlsx_parts({{"E", "<row><c t=\"inlineStr\"><is><t> </t></is></c><c s=\"1\"/></row>", ""},
                                             {"F", "", ""}}));
  EXPECT_EQ(rejected("read_sheet_text", {{"path", p.string()}}), "所选工作表为空");
  // "*ALL*" over two blank sheets still writes their header lines, so the text is not empty.
  EXPECT_EQ(ok("read_sheet_text", {{"path", p.string()}, {"sheet", "*ALL*"}}),
            shell::Json({{"text", "# 工作表: E\n\n# 工作表: F\n"}, {"rows", 0}}));
  const auto none = env.docs / "none.xlsx";
  // A book without sheets is valid to list, giving an empty list, but there is nothing to read, so
  // reading fails with a message different from the one for a blank sheet.
  testing::write_zip(none, testing::xlsx_parts({}));
  EXPECT_EQ(rejected("read_sheet_text", {{"path", none.string()}}), "表格无工作表");
  EXPECT_EQ(ok("list_sheets", {{"path", none.string()}}), shell::Json::array());
}

TEST_F(SheetCommands, OtherFilesAreReadAsPlainText) {
  const auto txt = env.docs / "terms.csv";
  testing::write_text(txt, "\xEF\xBB\xBFsrc,tgt\r\n  \r\na,b");
  // The sheet argument has no effect on a text file. The text comes back byte for byte, with its
  // byte order mark, CRLF line ends and blank line. rows counts lines with something other than
  // white space: "src,tgt" and "a,b" make 2, the last one even without a line end.
  EXPECT_EQ(ok("read_sheet_text", {{"path", txt.string()}, {"sheet", "*ALL*"}}),
            shell::Json({{"text", "\xEF\xBB\xBFsrc,tgt\r\n  \r\na,b"}, {"rows", 2}}));
  // The xlsb extension is not treated as a spreadsheet here, so the file goes down the plain text
  // path. The empty line between the two words is kept in the text but not counted.
  const auto xlsb = env.docs / "terms.xlsb";
  testing::write_text(xlsb, "one\n\ntwo\n");
  EXPECT_EQ(ok("read_sheet_text", {{"path", xlsb.string()}}), shell::Json({{"text", "one\n\ntwo\n"}, {"rows", 2}}));
  const auto bad = env.docs / "latin1.txt";
  // A lone E9 byte is an accented letter in Latin-1 but not valid UTF-8; such a file is refused
  // and not converted.
  testing::write_text(bad, "caf\xE9");
  EXPECT_THAT(rejected("read_sheet_text", {{"path", bad.string()}}), StartsWith("读取文件失败: "));
  // Plain text reads pass the same tree guard as workbooks do.
  testing::write_text(env.app_data() / "x.txt", "x");
  EXPECT_THAT(rejected("read_sheet_text", {{"path", (env.app_data() / "x.txt").string()}}),
              StartsWith("HOST_PATH_IN_LINVO_TREE"));
}

TEST(SheetFixtures, AllSheetsOfFilesWrittenByLibreOffice) {
  for (const char* name : {"terms.xlsx", "terms.ods", "terms.xls"}) {
    SCOPED_TRACE(name);
    auto r = sheets::workbook_text((kSheetFixtures / name).string(), std::string("*ALL*"));
    ASSERT_TRUE(r) << r.error();
    // Each format has its own expected file, such as terms.xlsx.all.txt, so the texts may differ
    // between formats while the row count must be 8 for all three.
    EXPECT_EQ(r->text, testing::read_text(kSheetFixtures / (std::string(name) + ".all.txt")));
    EXPECT_EQ(r->rows, 8u);
  }
}

// Every byte string is a possible input: cut and damaged copies of each workbook end in a text or
// an error text, never in a crash (the sanitizers watch) or a hang.
TEST(SheetFixtures, TruncatedAndFlippedCopiesNeverCrash) {
  testing::TempDir temp{"sheets-fuzz"};
  const fs::path& dir = temp.path();
  std::vector<std::pair<std::string, std::string>> inputs;  // extension, bytes
  // The extension is kept next to the bytes because the damaged copy must be written under it to
  // reach the same reader.
  for (const char* name : {"terms.xlsx", "terms.ods", "terms.xls"})
    inputs.emplace_back(fs::path(name).extension().string(), testing::read_text(kSheetFixtures / name));
  {
    // Built books too: stored (not deflated) zips let flips reach the XML itself.
    const auto p = dir / "built.xlsx";
    testing::write_zip(p, testing::xlsx_parts({{"S", "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\"><v>2.5</v></c></row>", ""}},
                                              "<si><t>x</t></si>"),
                       false);
    inputs.emplace_back(".xlsx", testing::read_text(p));
    const auto q = dir / "built.ods";
    testing::write_zip(q, testing::ods_parts({{"T", "<table:table-row table:number-rows-repeated=\"3\"><table:table-cell "
                                                    "office:value-type=\"string\"><text:p>a</text:p></table:table-cell>"
                                                    "</table:table-row>"}}),
                       false);
    inputs.emplace_back(".ods", testing::read_text(q));
  }
  // The seed is fixed and the output of mt19937 is laid down by the standard, so a failing case
  // comes back on the next run.
  std::mt19937 rng(20240615);
  // Setting the variable to any value selects the long run. Five inputs with 60 variants each make
  // 300 cases by default, 100 of them cut and 200 with changed bytes.
  const int variants = std::getenv("LINVO_SHEETS_FUZZ") ? 2000 : 60;
  int failures = 0, successes = 0;
  for (const auto& [ext, bytes] : inputs) {
    for (int v = 0; v < variants; ++v) {
      std::string copy = bytes;
      if (v % 3 == 0) {
        // The new length is at most one less than the old, so the copy really is shorter and may
        // even be empty. The inputs must not be empty themselves, or the remainder would divide by
        // zero.
        copy.resize(rng() % copy.size());
      } else {
        const int flips = 1 + static_cast<int>(rng() % 8);
        for (int f = 0; f < flips; ++f) copy[rng() % copy.size()] = static_cast<char>(rng());
      }
      // One file per extension is overwritten for each case, which keeps the directory small.
      const fs::path p = dir / ("case" + ext);
      testing::write_text(p, copy);
      auto r = sheets::workbook_text(p.string(), std::string("*ALL*"));
      (r ? successes : failures)++;
      if (!r) {
        EXPECT_FALSE(r.error().empty());
      }
    }
  }
  // At least some damage has to be noticed; without this the test would also pass if the changes
  // never reached a parser.
  EXPECT_GT(failures, 0);
}

TEST(SheetFixtures, RealWorldWorkbooksWhenPresent) {
  const fs::path dir = LINVO_REALWORLD_DIR;
  // The error code keeps an absent directory from throwing: is_directory then gives false and the
  // test ends in the skip.
  std::error_code ec;
  int seen = 0;
  if (!dir.empty() && fs::is_directory(dir, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
      if (!e.is_regular_file() || !sheets::is_spreadsheet_name(e.path().string())) continue;
      SCOPED_TRACE(e.path().string());
      ++seen;
      auto r = sheets::workbook_text(e.path().string(), std::string("*ALL*"));
      // The one failure allowed is that of a blank workbook. It can come from a book with a single
      // blank sheet, since several sheets would at least leave their header lines.
      if (!r) {
        EXPECT_EQ(r.error(), "所选工作表为空");
      }
    }
  }
  // With nothing to read the test reports a skip, so that an empty run is not taken for a pass.
  if (seen == 0) GTEST_SKIP() << "no spreadsheets under " << dir;
}

}  // namespace
}  // namespace linvo::app
