/*
 * Exercises the temporary folder helper against the real file system, then the result matchers and
 * the OK macros against hand-built results. The folder tests rely on scope: a folder lives as long
 * as its object, so what happens at removal can be checked only after the enclosing block ends.
 * The matcher tests first settle which results match, then the wording of a failure, since that
 * text is what a reader of a broken test sees.
 */
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/result.hpp"
#include "testing/status_matchers.hpp"
#include "testing/temp_dir.hpp"

namespace linvo::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(TempDir, IsAFreshCanonicalFolderOfItsOwnRemovedAtTheEnd) {
  fs::path kept;
  {
    TempDir a("tagged");
    TempDir b("tagged");
    ASSERT_TRUE(fs::is_directory(a.path()));
    // Both objects use one tag, so only the suffix filled in by mkdtemp can tell their paths
    // apart.
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path(), fs::canonical(a.path()));
    EXPECT_EQ(a.path().parent_path(), fs::canonical(fs::temp_directory_path()));
    EXPECT_THAT(a.path().filename().string(), StartsWith("linvo-tagged-"));
    EXPECT_TRUE(fs::is_empty(a.path()));
    EXPECT_EQ(a.str(), a.path().string());

    // A test that leaves a read-only tree behind still gets it removed.
    const fs::path locked = a.mkdir("locked/inner");
    // The file has to be written before the chmod calls, because a folder with mode 0555 refuses
    // new entries to an ordinary user.
    a.write("locked/inner/f.txt", "x");
    ::chmod(locked.c_str(), 0555);
    ::chmod(locked.parent_path().c_str(), 0555);
    // Copied out because the object is gone by the time the check after the block runs.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDir, WritesAndMakesFoldersBelowItself) {
  TempDir t;
  // The length 7 counts 3 + 1 + 3 bytes; without it the string would stop at the zero byte and
  // hold only "one".
  const fs::path f = t.write("a/b/c.txt", std::string("one\0two", 7));
  EXPECT_EQ(f, t.path() / "a/b/c.txt");
  std::ifstream in(f, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string("one\0two", 7));
  t.write("a/b/c.txt", "new");  // replaces, not appends
  std::ifstream again(f, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "new");

  const fs::path d = t.mkdir("x/y");
  EXPECT_EQ(d, t.path() / "x/y");
  EXPECT_TRUE(fs::is_directory(d));
}

TEST(StatusMatchers, MatchOnOkAndOnTheCodeAlone) {
  const base::Result<int> value = 3;
  const base::Result<void> done;
  const base::Result<int> missing = base::Error("NOT_FOUND", "no run r1");
  const base::Result<void> bare = base::Error("NOT_FOUND");
  const base::Result<int> uncoded = base::Error("something NOT_FOUND happened");

  EXPECT_THAT(value, IsOk());
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(missing, Not(IsOk()));
  EXPECT_THAT(missing, HasCode("NOT_FOUND"));
  EXPECT_THAT(bare, HasCode("NOT_FOUND"));
  EXPECT_THAT(missing, Not(HasCode("NOT")));  // a code is a whole word, not a prefix
  EXPECT_THAT(missing, Not(HasCode("no run r1")));
  EXPECT_THAT(uncoded, Not(HasCode("NOT_FOUND")));  // never found inside the text
  EXPECT_THAT(value, Not(HasCode("NOT_FOUND")));
  // An ok result is turned down before its code is compared, so even an empty code cannot match
  // it.
  EXPECT_THAT(done, Not(HasCode("")));
}

TEST(StatusMatchers, FailuresShowTheErrorText) {
  const base::Result<int> missing = base::Error("NOT_FOUND", "no run r1");
  const base::Result<int> value = 3;
  EXPECT_EQ(::testing::DescribeMatcher<base::Result<int>>(HasCode("BUSY")), "fails with code BUSY");
  ::testing::StringMatchResultListener why;
  EXPECT_FALSE(::testing::ExplainMatchResult(IsOk(), missing, &why));
  EXPECT_THAT(why.str(), HasSubstr("NOT_FOUND:no run r1"));
  ::testing::StringMatchResultListener ok_why;
  EXPECT_FALSE(::testing::ExplainMatchResult(HasCode("BUSY"), value, &ok_why));
  EXPECT_EQ(ok_why.str(), "which is ok");
  EXPECT_EQ(::testing::PrintToString(missing), "error \"NOT_FOUND:no run r1\"");
  EXPECT_EQ(::testing::PrintToString(value), "ok");

  EXPECT_NONFATAL_FAILURE(EXPECT_OK(missing), "missing: NOT_FOUND:no run r1");
  // The result is built in place because EXPECT_FATAL_FAILURE runs its statement inside a static
  // function, which cannot use local variables such as missing.
  EXPECT_FATAL_FAILURE(ASSERT_OK(base::Result<void>(base::Error("BUSY", "locked"))), "BUSY:locked");
}

}  // namespace
}  // namespace linvo::testing
