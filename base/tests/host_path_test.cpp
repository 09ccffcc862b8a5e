// Host paths resolved for the confinement checks: every link followed, dangling ones too, as the
// kernel would follow them when the path is opened or created.
#include "base/host_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/random.hpp"

namespace linvo::base {
namespace {

namespace fs = std::filesystem;

TEST(HostPath, ResolveFullyFollowsEveryLink) {
  const fs::path root = fs::canonical(fs::temp_directory_path()) / ("host-path-" + random_hex(6));
  fs::create_directories(root / "in/sub");
  fs::create_directories(root / "out");
  std::ofstream(root / "out/f.txt") << "x";
  fs::create_symlink(root / "out/new.desktop", root / "in/dangling");
  fs::create_symlink("../out/none", root / "in/dangling-rel");
  fs::create_symlink(root / "out", root / "in/dir");
  fs::create_symlink("dir", root / "in/chain");
  fs::create_symlink("loop", root / "in/loop");
  const std::string r = root.string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {r + "/in/sub/", r + "/in/sub"},
      {r + "/in/./sub/../sub/x", r + "/in/sub/x"},
      {r + "/in/dangling", r + "/out/new.desktop"},
      {r + "/in/dangling-rel", r + "/out/none"},
      {r + "/in/dir/f.txt", r + "/out/f.txt"},
      {r + "/in/chain/missing/deeper", r + "/out/missing/deeper"},
      {r + "/in/dir/../in", r + "/in"},  // ".." applies to the link's target, as the kernel does
      {r + "/in/missing/../sub", r + "/in/sub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(resolve_fully(c.in), c.want);
  }
  // A loop ends (its rest taken as text) rather than running on.
  EXPECT_TRUE(is_within(resolve_fully(r + "/in/loop/x"), r + "/in"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace linvo::base
