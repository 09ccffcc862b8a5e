#pragma once
// Shared helpers of the configuration tests: an environment view installed for the length of a
// test, and small file helpers.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "sidecar/kestrum/config/environment.hpp"
#include "testing/temp_dir.hpp"

namespace kestrum::config::testing {

using ::linvo::testing::TempDir;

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
