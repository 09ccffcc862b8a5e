/*
 * Tests the matching and tree-walking functions directly on host paths, with no sandbox or path
 * translation between. The first suites cover pure text rules: glob patterns, ignored names and
 * line shortening. The WalkTree suites then build small trees to show how grep, glob and directory
 * listing apply those rules together with their limits. Where the walk order is not promised,
 * results are compared without order.
 */
#include "sidecar/kestrum/sandbox/search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "sidecar/kestrum/sandbox/tests/test_support.hpp"

namespace kestrum::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(PathMatches, GlobTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool expected;
  } cases[] = {
      {"**/*.md", "a.md", true},
      {"**/*.md", "docs/a.md", true},
      {"**/*.md", "docs/x/a.md", true},
      {"src/**/*.txt", "src/x/a.txt", true},
      {"src/**/*.txt", "src/a.txt", false},
      {"src/**/*.txt", "src/x/y/a.txt", false},
      {"*.TXT", "a.txt", false},
      {"*.txt", ".hidden.txt", true},
      {"*.txt", "dir/a.txt", true},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[ab]x", "bx", true},
      {"[!ab]x", "bx", false},
      {"/abs/*.txt", "abs/a.txt", false},
      {"文件?.txt", "文件一.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    auto r = path_matches(c.pattern, c.path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected);
  }
  // An empty pattern is an error, not a pattern that fits nothing.
  EXPECT_FALSE(path_matches("", "a").ok());
}

TEST(IgnoreRules, NamesAndPaths) {
  for (const char* n : {"node_modules", ".git", "a.log", "x.egg-info", ".upload-123.part", "notes~", "Thumbs.db"}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(should_ignore_name(n));
  }
  // This host compares names case-sensitively: only the lower-case ending is a log file.
  for (const char* n : {"APP.LOG", "src", "main.cpp", "outputs", "node_modules2"}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(should_ignore_name(n));
  }
  // One ignored component anywhere in the path is enough, with either kind of slash. The doubled
  // slash below yields an empty component, which must not count as ignored.
  EXPECT_TRUE(should_ignore_path("src/node_modules/x.js"));
  EXPECT_TRUE(should_ignore_path("src\\build\\x.o"));
  EXPECT_FALSE(should_ignore_path("src//lib/x.js"));
  // Pins the size of the table, so adding or removing a pattern has to be done here as well.
  EXPECT_EQ(ignore_patterns().size(), 50u);
}

TEST(TruncateLine, KeepsShortLinesAndCutsLongOnes) {
  EXPECT_EQ(truncate_line("abc\r\n"), "abc");
  const std::string long_line(1000, 'x');
  const std::string cut = truncate_line(long_line);
  // The result is 200 characters including the dots: 197 + 3. A line of exactly 200 is left whole.
  EXPECT_EQ(cut, std::string(197, 'x') + "...");
  EXPECT_EQ(truncate_line(std::string(200, 'y')), std::string(200, 'y'));
  // Characters, not bytes.
  std::string han;
  // 201 characters of three bytes each are 603 bytes. A cut at byte 197 would split a character,
  // since 197 is not a multiple of 3.
  for (int i = 0; i < 201; ++i) han += "汉";
  std::string expect;
  for (int i = 0; i < 197; ++i) expect += "汉";
  EXPECT_EQ(truncate_line(han), expect + "...");
}

class WalkTree : public ::testing::Test {
 protected:
  TempDir t;
};

TEST_F(WalkTree, GrepLimitsAndSkips) {
  t.write("long.txt", std::string(1990, 'a') + "needle" + std::string(5, 'b') + "\n");  // 2,001 with its end
  t.write("ok.txt", "first\n" + std::string(994, 'c') + "needle\n");                     // 1,000 characters
  t.write("crlf.txt", "x\r\nneedle here\r\n");
  t.write("node_modules/dep.txt", "needle\n");
  // The length is given because a plain C string would end at the zero byte, and that byte is what
  // marks the file as binary.
  t.write("bin.dat", std::string("needle\0", 7));
  // The 7 is the length of "needle\n", so this file is one byte above the limit of 1,000,000 and
  // the next one exactly on it.
  t.write("big.txt", "needle\n" + std::string(1'000'001 - 7, 'z'));
  t.write("exact.txt", "needle\n" + std::string(1'000'000 - 7, 'z'));
  t.write("app.log", "needle\n");

  // Five files hold the word but must stay out: long.txt for its line length, dep.txt and app.log
  // for ignored names, bin.dat for its zero byte and big.txt for its size. The upper-case search
  // also shows that case is ignored by default.
  auto r = find_grep_matches(t.path(), "NEEDLE");
  ASSERT_TRUE(r.ok()) << r.error();
  std::vector<std::string> where;
  for (const auto& m : r->matches) where.push_back(fs::path(m.path).filename().string() + ":" + std::to_string(m.line_number));
  EXPECT_THAT(where, UnorderedElementsAre("ok.txt:2", "crlf.txt:2", "exact.txt:1"));
  // The reported line is shortened after matching, so in ok.txt the word that matched is no longer
  // visible in it.
  for (const auto& m : r->matches)
    if (fs::path(m.path).filename() == "ok.txt") EXPECT_EQ(m.line, std::string(197, 'c') + "...");
    else if (fs::path(m.path).filename() == "crlf.txt") {
      EXPECT_EQ(m.line, "needle here");
    }
  EXPECT_FALSE(r->truncated);

  GrepOptions sensitive;
  sensitive.case_sensitive = true;
  EXPECT_TRUE(find_grep_matches(t.path(), "NEEDLE", sensitive)->matches.empty());

  GrepOptions limited;
  // Three files match, so a limit of two must both cut the list and say so.
  limited.max_results = 2;
  auto capped = find_grep_matches(t.path(), "needle", limited);
  EXPECT_EQ(capped->matches.size(), 2u);
  EXPECT_TRUE(capped->truncated);

  GrepOptions literal;
  literal.literal = true;
  t.write("re.txt", "a.b\naxb\n");
  GrepOptions only_re = literal;
  only_re.glob_pattern = "re.txt";
  // Taken literally, "a.b" fits one line; as an expression its dot also fits "axb". The glob keeps
  // the other files out of the count.
  EXPECT_EQ(find_grep_matches(t.path(), "a.b", only_re)->matches.size(), 1u);
  only_re.literal = false;
  EXPECT_EQ(find_grep_matches(t.path(), "a.b", only_re)->matches.size(), 2u);

  EXPECT_FALSE(find_grep_matches(t.path(), "(unclosed").ok());
  // An expression that runs into its limits is an error, never "no match".
  t.write("slow.txt", "plain\n" + std::string(40, 'a') + "b\n");
  GrepOptions slow;
  slow.glob_pattern = "slow.txt";
  // Forty letters "a" can be divided between the two nested repeats in a huge number of ways, and
  // the "b" after them makes each one fail at "$", so the matcher runs into its limit.
  auto limit = find_grep_matches(t.path(), "(a+)+$", slow);
  ASSERT_FALSE(limit.ok());
  EXPECT_TRUE(limit.is("REGEX_LIMIT")) << limit.error();
  GrepOptions empty_glob;
  // An empty glob is refused; it does not mean "no filter".
  empty_glob.glob_pattern = "";
  EXPECT_FALSE(find_grep_matches(t.path(), "x", empty_glob).ok());
}

TEST_F(WalkTree, GlobLimitDirsAndRootFailures) {
  t.write("a.md", "");
  t.write("docs/b.md", "");
  t.write("build/c.md", "");
  auto both = find_glob_matches(t.path(), "**/*.md", false, 2);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->paths.size(), 2u);
  EXPECT_TRUE(both->truncated);  // exactly the limit counts as truncated
  auto all = find_glob_matches(t.path(), "**/*.md");
  EXPECT_THAT(all->paths, UnorderedElementsAre(t.str() + "/a.md", t.str() + "/docs/b.md"));
  EXPECT_FALSE(all->truncated);
  // With true, directories count as results too. Without it only files are returned.
  auto dirs = find_glob_matches(t.path(), "doc*", true);
  EXPECT_THAT(dirs->paths, ElementsAre(t.str() + "/docs"));

  auto missing = find_glob_matches(t.str() + "/nope", "*");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "[Errno 2] No such file or directory: '" + (t.str() + "/nope") + "'");
  // A root that is a file gives a different error from a missing root, so callers can tell the two
  // apart.
  auto file_root = find_grep_matches(t.str() + "/a.md", "x");
  ASSERT_FALSE(file_root.ok());
  EXPECT_EQ(file_root.error(), "[Errno 20] Not a directory: '" + (t.str() + "/a.md") + "'");
}

TEST_F(WalkTree, ListDirDepthLinksAndIgnores) {
  t.mkdir("root/a/b/c");
  t.write("root/f.txt", "");
  t.mkdir("root/node_modules/x");
  TempDir outside;
  fs::create_directory_symlink(outside.path(), t.str() + "/root/out");
  fs::create_directory_symlink(t.str() + "/root/a", t.str() + "/root/in");
  const std::string r = t.str() + "/root";
  // "a/" appears twice because the link "in" is reported as the directory it points to. Its
  // contents are not walked again, so "a/b/" comes once. "out" leads outside the root and is
  // dropped, node_modules is ignored, and "a/b/c" is one level too deep.
  EXPECT_THAT(list_dir(r, 2), ElementsAre(r + "/a/", r + "/a/", r + "/a/b/", r + "/f.txt"));
  EXPECT_THAT(list_dir(r, 1), ElementsAre(r + "/a/", r + "/a/", r + "/f.txt"));
  EXPECT_TRUE(list_dir(r, 0).empty());
  // Unlike glob and grep, listing a file gives an empty list and no error.
  EXPECT_TRUE(list_dir(r + "/f.txt").empty());
}

}  // namespace
}  // namespace kestrum::sandbox
