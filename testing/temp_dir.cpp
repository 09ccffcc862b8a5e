#include "testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

namespace linvo::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  std::string tmpl = (fs::temp_directory_path() / ("linvo-" + std::string(tag) + "-XXXXXX")).string();
  const char* made = ::mkdtemp(tmpl.data());
  if (made == nullptr) {
    // The test fails here; its files land under a name no other test takes, and nothing is
    // removed at the end (removing the temporary root itself would take other programs' files).
    ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    path_ = tmpl;
    return;
  }
  path_ = fs::canonical(made);
  made_ = true;
}

TempDir::~TempDir() {
  if (!made_) return;
  std::error_code ec;
  // A test of read-only trees leaves folders that remove_all cannot empty: open them up first.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  ::chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(std::string_view rel, std::string_view content) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) ADD_FAILURE() << "could not write " << p;
  return p;
}

fs::path TempDir::mkdir(std::string_view rel) const {
  const fs::path p = path_ / rel;
  fs::create_directories(p);
  return p;
}

}  // namespace linvo::testing
