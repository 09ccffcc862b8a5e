// The no-replace rename and its fallbacks for file systems that lack the flag or hard links.
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/fs.hpp"

namespace linvo::base {
namespace {

namespace fs = std::filesystem;

// Fails with -1 and EINVAL, as where the flag is unknown, so that rename_no_replace has to go on
// to the hard link.
int no_flag(const char*, const char*) { errno = EINVAL; return -1; }
// Set together with no_flag, it rules out the hard link too and leaves only the exclusive copy.
int no_links(const char*, const char*) { errno = EPERM; return -1; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RenameNoReplace, MovesOnceAndNeverReplacesOnEveryPath) {
  struct Case {
    const char* name;
    PathPairCall rename;
    PathPairCall link;
  } cases[] = {
      {"the flag", nullptr, nullptr},
      {"a hard link", no_flag, nullptr},
      {"an exclusive copy", no_flag, no_links},
  };
  // mkdtemp writes the name it picks over the X's, so this must be a writable array, not a pointer
  // to a literal.
  char tmpl[] = "/tmp/linvo-rename-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEST_set_rename_noreplace_call(c.rename);
    TEST_set_link_call(c.link);
    const fs::path from = dir / "from.tmp", to = dir / "to.bak";
    std::ofstream(from, std::ios::binary) << "new content";
    ::chmod(from.c_str(), 0640);
    auto moved = rename_no_replace(from, to);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(*moved, NoReplace::moved);
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read(to), "new content");
    struct stat st {};
    ::stat(to.c_str(), &st);
    // A rename or a link keeps the inode and with it the mode; a copy is a new file, whose mode
    // has to be carried over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // A second one finds the name taken: both files stay as they are.
    std::ofstream(from, std::ios::binary) << "other";
    auto again = rename_no_replace(from, to);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, NoReplace::target_exists);
    EXPECT_EQ(read(from), "other");
    EXPECT_EQ(read(to), "new content");
    fs::remove(from);
    // The next case reuses the name: a leftover target would turn its first move into
    // target_exists.
    fs::remove(to);
  }
  // The last case left both stubs set; they would otherwise stay for the check below and for later
  // tests in this process.
  TEST_set_rename_noreplace_call(nullptr);
  TEST_set_link_call(nullptr);
  // Another failure is an error, and nothing moves.
  const fs::path from = dir / "from.tmp";
  std::ofstream(from, std::ios::binary) << "x";
  auto missing_dir = rename_no_replace(from, dir / "no-such-folder" / "to");
  EXPECT_FALSE(missing_dir.ok());
  EXPECT_TRUE(fs::exists(from));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace linvo::base
