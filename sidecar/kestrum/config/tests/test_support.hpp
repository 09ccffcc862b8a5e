#pragma once
// Shared helpers of the configuration tests: a unique temporary folder, an environment view
// installed for the length of a test, and small file helpers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::config::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("kestrum-config-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
    path_ = std::filesystem::canonical(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // Restorations leave read-only trees behind: open them up before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    ::chmod(path_.c_str(), 0755);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Installs a MapEnvironment as the loaders' view for the life of the object.
class ScopedEnvironment {
 public:
  using Vars = std::map<std::string, std::string, std::less<>>;
  explicit ScopedEnvironment(Vars vars = {}) : env_(std::move(vars)) {
    prev_ = set_current_environment(&env_);
  }
  ~ScopedEnvironment() { set_current_environment(prev_); }
  MapEnvironment& env() { return env_; }

 private:
  MapEnvironment env_;
  Environment* prev_;
};

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kestrum::config::testing
