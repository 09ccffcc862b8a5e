// Opening checked paths without following links, through openat2 and through the component walk
// that stands in for it on kernels without openat2.
#include "platform/no_link_open.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/random.hpp"

namespace linvo::platform {
namespace {

namespace fs = std::filesystem;

// Builds a small tree of real files and symbolic links, then checks that opening, reading and
// creating directories refuse a path with a link in it and leave the link's target alone. Each
// test runs twice, the bool parameter deciding whether the component walk is forced. Everything
// under "in" is what a caller may name, while "out" holds the targets that must stay untouched.
class NoLinkOpen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    TEST_force_component_walk(GetParam());
    fs::create_directories(root / "in/sub");
    fs::create_directories(root / "out");
    std::ofstream(root / "in/plain.txt") << "inside";
    std::ofstream(root / "out/secret.txt") << "outside";
    fs::create_symlink(root / "out/secret.txt", root / "in/file-link");
    fs::create_symlink(root / "out/new.txt", root / "in/dangling");
    fs::create_symlink(root / "out", root / "in/dir-link");
  }
  void TearDown() override {
    // The switch is set through a free function and outlives the fixture, so it is put back for
    // whatever runs next.
    TEST_force_component_walk(false);
    fs::remove_all(root);
  }
  std::string at(const char* rel) const { return (root / rel).string(); }

  // Each test gets a new fixture object, so the random suffix gives each run its own tree.
  fs::path root = fs::temp_directory_path() / ("no-link-open-" + base::random_hex(6));
};

TEST_P(NoLinkOpen, LinksAnywhereInThePathAreRefused) {
  struct Case {
    const char* path;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {"in/plain.txt", O_RDONLY, 0},
      {"in/sub/created.txt", O_WRONLY | O_CREAT, 0},
      {"in/file-link", O_RDONLY, ELOOP},
      {"in/file-link", O_WRONLY | O_TRUNC, ELOOP},
      {"in/dangling", O_WRONLY | O_CREAT, ELOOP},
      {"in/dir-link/secret.txt", O_RDONLY, ELOOP},
      {"in/dir-link/made.txt", O_WRONLY | O_CREAT, ELOOP},
      {"in/missing.txt", O_RDONLY, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int fd = open_without_links(at(c.path), c.flags, 0644);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << -fd;
      if (fd >= 0) ::close(fd);
    } else {
      // Failure comes back as the negated errno, so a refused link gives -ELOOP; the two helpers
      // below return it positive.
      EXPECT_EQ(fd, -c.error);
    }
  }
  // An error code alone would not show that O_CREAT made nothing through the dangling link or the
  // directory link.
  EXPECT_FALSE(fs::exists(root / "out/new.txt"));
  EXPECT_FALSE(fs::exists(root / "out/made.txt"));
  std::ifstream secret(root / "out/secret.txt");
  // Still holding its text, the target was not emptied by the O_TRUNC case.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}), "outside");
}

TEST_P(NoLinkOpen, DirectoriesAreMadeOnlyThroughRealDirectories) {
  EXPECT_EQ(make_directories_without_links(at("in/a/b/c")), 0);
  EXPECT_TRUE(fs::is_directory(root / "in/a/b/c"));
  EXPECT_EQ(make_directories_without_links(at("in/a/b/c")), 0) << "existing folders are fine";
  EXPECT_EQ(make_directories_without_links(at("in/dir-link/x")), ELOOP);
  EXPECT_FALSE(fs::exists(root / "out/x"));
  std::string text;
  EXPECT_EQ(read_file_without_links(at("in/plain.txt"), text), 0);
  EXPECT_EQ(text, "inside");
  EXPECT_EQ(read_file_without_links(at("in/file-link"), text), ELOOP);
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, NoLinkOpen, ::testing::Bool());

}  // namespace
}  // namespace linvo::platform
