#pragma once
// A private home for the document tests: HOME, XDG_DATA_HOME and the agent state variable point
// into a fresh temporary folder for the test's lifetime (restored afterwards), with a documents
// folder outside every protected root.
#include <filesystem>
#include <string>

#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/process_facts.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

struct DocsEnv {
  TempDir temp{"docs"};
  std::filesystem::path root = temp.path();
  std::filesystem::path home = root / "home";
  std::filesystem::path data = root / "data";
  std::filesystem::path docs = root / "docs";
  ScopedEnv env_home{"HOME", home.string()};
  ScopedEnv env_data{"XDG_DATA_HOME", data.string()};
  ScopedEnv env_state{"LINVO_KESTRUM_RUNTIME_STATE_DIR", std::nullopt};
  shell::AppConfig config;

  DocsEnv() {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(docs);
    std::filesystem::create_directories(app_data());
  }
  ~DocsEnv() {
    // A test may leave the documents folder read-only; the folder must go all the same.
    std::error_code ec;
    std::filesystem::permissions(docs, std::filesystem::perms::owner_all, ec);
  }
  std::filesystem::path app_data() const { return data / config.identifier; }
};

}  // namespace linvo::app::testing
