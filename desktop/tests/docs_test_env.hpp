#pragma once
// A private home for the document tests: HOME, XDG_DATA_HOME and the agent state variable point
// into a fresh temporary folder for the test's lifetime (restored afterwards), with a documents
// folder outside every protected root.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/setup.hpp"

namespace linvo::app::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("linvo-" + tag + "-XXXXXX")).string();
  char* made = ::mkdtemp(tmpl.data());
  return std::filesystem::canonical(made ? made : "/tmp");
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct DocsEnv {
  std::filesystem::path root = make_temp_dir("docs");
  std::filesystem::path home = root / "home";
  std::filesystem::path data = root / "data";
  std::filesystem::path docs = root / "docs";
  ScopedEnv env_home{"HOME", home.string()};
  ScopedEnv env_data{"XDG_DATA_HOME", data.string()};
  ScopedEnv env_state{"LINVO_KESTRUM_RUNTIME_STATE_DIR", std::nullopt};
  AppConfig config;

  DocsEnv() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(docs);
    std::filesystem::create_directories(app_data());
  }
  ~DocsEnv() {
    std::error_code ec;
    std::filesystem::permissions(docs, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path app_data() const { return data / config.identifier; }
};

}  // namespace linvo::app::testing
