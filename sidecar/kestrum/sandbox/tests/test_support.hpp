#pragma once
// Unique temporary trees for the sandbox tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace kestrum::sandbox::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrum-sandbox-XXXXXX").string();
    char* made = ::mkdtemp(templ.data());
    path_ = std::filesystem::canonical(made ? made : templ).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `content` at `rel`, creating its parents; returns the host path.
  std::string write(const std::string& rel, const std::string& content) const {
    const std::string p = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string mkdir(const std::string& rel) const {
    const std::string p = *this / rel;
    std::filesystem::create_directories(p);
    return p;
  }

 private:
  std::string path_;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace kestrum::sandbox::testing
