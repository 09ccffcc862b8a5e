/*
 * Checks that file references in text are turned into paths under /mnt/user-data when the file
 * exists inside the user's tree, and are left alone otherwise. Relative references are resolved
 * against a base directory, while bare names depend on the list of files changed during a call.
 * Each test works on real files in a temporary tree, because a reference to a missing file is not
 * rewritten.
 */
#include "sidecar/kestrum/mcp/path_rewrite.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/random.hpp"

namespace kestrum::mcp {
namespace {

namespace fs = std::filesystem;

class PathRewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mcp-paths-" + linvo::base::random_hex(8));
    root_ = dir_ / "user-data";
    fs::create_directories(root_ / "workspace" / "a");
    fs::create_directories(root_ / "workspace" / "b");
    // A sibling of the user's tree, for files that exist but must keep their real path.
    fs::create_directories(dir_ / "outside");
    rewrite_.user_data_root = root_.string();
    rewrite_.base_dir = (root_ / "workspace").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }

  fs::path dir_, root_;
  PathRewrite rewrite_;
};

TEST_F(PathRewriteTest, ReferencesInsideTheTreeBecomeVirtualPaths) {
  touch(root_ / "workspace" / "a" / "r.txt");
  touch(dir_ / "outside" / "o.txt");
  const std::string outside = (dir_ / "outside" / "o.txt").string();
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"see a/r.txt.", "see /mnt/user-data/workspace/a/r.txt."},
      {"(./a/r.txt)", "(/mnt/user-data/workspace/a/r.txt)"},
      {"file://" + (root_ / "workspace" / "a" / "r.txt").string() + ",", "/mnt/user-data/workspace/a/r.txt,"},
      {"at " + outside, "at " + outside},                // outside the user's tree
      {"https://host/a/r.txt", "https://host/a/r.txt"},  // a network address
      {"a/missing.txt", "a/missing.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(rewrite_text_paths(c.text, rewrite_), c.expected);
  }
  EXPECT_EQ(local_reference_to_virtual("file://" + outside, rewrite_), std::nullopt);
  // Without a base directory a relative reference has nothing to be resolved against, even though
  // the file exists.
  PathRewrite no_base = rewrite_;
  no_base.base_dir.reset();
  EXPECT_EQ(local_reference_to_virtual("a/r.txt", no_base), std::nullopt);
}

TEST_F(PathRewriteTest, ABareNameIsRewrittenOnlyWhenTheCallMadeOneFileOfIt) {
  const fs::path ws = root_ / "workspace";
  // Must be taken before the files are made, since the changed files are found by comparing
  // against it.
  const auto before = take_workspace_snapshot(ws.string());
  touch(ws / "a" / "out.csv");
  touch(ws / "a" / "single.md");
  touch(ws / "b" / "out.csv");
  rewrite_.changed_files = changed_files_since(ws.string(), before);
  // out.csv was made in both a and b, so its bare name is ambiguous and stays as it is.
  ASSERT_EQ(rewrite_.changed_files.size(), 3u);
  EXPECT_EQ(rewrite_text_paths("made single.md and out.csv; not single.mdx or x-single.md", rewrite_),
            "made /mnt/user-data/workspace/a/single.md and out.csv; not single.mdx or x-single.md");
}

}  // namespace
}  // namespace kestrum::mcp
