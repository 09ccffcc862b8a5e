#pragma once
// A fresh folder of a test's own under the system's temporary folder, removed with everything in
// it when the object goes.
#include <filesystem>
#include <string>
#include <string_view>

namespace linvo::testing {

class TempDir {
 public:
  // The folder is "linvo-<tag>-XXXXXX" (made by mkdtemp, so no two tests share one), and its
  // path is canonical, so that paths the code under test resolves compare equal to it.
  explicit TempDir(std::string_view tag = "test");
  // Removes the tree, first making writable the folders a test left read-only.
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

  // Writes `content` at `rel` below the folder, making the folders on the way; returns its path.
  std::filesystem::path write(std::string_view rel, std::string_view content) const;
  // Makes the folder `rel` below the folder, and those on the way; returns its path.
  std::filesystem::path mkdir(std::string_view rel) const;

 private:
  std::filesystem::path path_;
  bool made_ = false;  // false when mkdtemp failed: there is nothing of ours to remove
};

}  // namespace linvo::testing
