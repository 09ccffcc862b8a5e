// The program itself, run as a child process: the mode switch and its exit codes, the built-in
// front end's asset table. The real window is tested end to end in tests/e2e/.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/src/shell/frontend_assets.hpp"
#include "desktop/tests/call_helpers.hpp"

namespace linvo::app {
namespace {

using testing::app_binary;
using testing::run_child;

// Without either display variable the desktop mode cannot open a window, and the data folder
// points to a path that does not exist, away from the user's own. `args` goes into the shell line
// unquoted, so a case can pass several arguments or bring its own quotes.
std::string headless(const std::string& args) {
  return "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=/nonexistent-linvo-test '" + app_binary() + "' " + args;
}

TEST(ModeSwitch, WorkerFlagOnlyAsExactlyTheFirstArgument) {
  ASSERT_TRUE(std::filesystem::exists(app_binary())) << app_binary();
  // The worker reads its configuration from standard input, here at its end at once.
  const std::string worker_line = "MODEL_CONNECTOR_WORKER_FAILED:CONFIG_INVALID:";
  struct Case {
    std::string args;
    bool worker;
  };
  // The flag counts only as the first argument, in this exact spelling; what follows it is
  // ignored. In the fifth case the inner quotes make the leading space part of the argument, so it
  // no longer matches.
  const std::vector<Case> cases = {
      {"--linvo-model-connector-worker", true},
      {"--linvo-model-connector-worker --more args", true},
      {"--other --linvo-model-connector-worker", false},
      {"--LINVO-MODEL-CONNECTOR-WORKER", false},
      {"' --linvo-model-connector-worker'", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = run_child(headless(c.args));
    if (c.worker) {
      EXPECT_EQ(r.code, 70) << c.args;
      EXPECT_EQ(r.err.rfind(worker_line, 0), 0u) << r.err;
      EXPECT_TRUE(r.out.empty()) << c.args;
    } else {
      // Desktop mode; without a display the application cannot be built.
      EXPECT_EQ(r.code, 101) << c.args;
      // The exit code alone would not show which mode ran, so the worker's message must be absent
      // and the desktop's present.
      EXPECT_EQ(r.err.find("MODEL_CONNECTOR_WORKER_FAILED"), std::string::npos) << c.args;
      EXPECT_NE(r.err.find("building the application failed: "), std::string::npos) << r.err;
    }
  }
}

TEST(BuiltinFrontEnd, ServedFromTheTableByPath) {
  auto index = shell::builtin_asset("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>灵沃翻译工作台</title>"), std::string::npos);
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  // An empty path and "/" give the index page, extra leading slashes and the query are dropped,
  // and letter case counts. A ".." is not resolved, so that path is simply not in the table.
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},          {"", 200, "text/html; charset=utf-8"},
      {"//index.html", 200, "text/html; charset=utf-8"}, {"/app.js?v=3", 200, "text/javascript"},
      {"/style.css", 200, "text/css"},                 {"/missing.js", 404, ""},
      {"/../index.html", 404, ""},                     {"/INDEX.HTML", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = shell::serve_builtin(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    if (c.status == 404) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // Each path listed in the table must also be found by the lookup.
  for (const auto& a : shell::embedded_assets()) EXPECT_TRUE(shell::builtin_asset(a.path)) << a.path;
  // The extension is compared with its case, so "PNG" falls back to the general type. The dot in
  // "dir.js/file" belongs to the folder, which leaves that name without an extension.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a.json", "application/json"}, {"f.woff2", "font/woff2"}, {"i.png", "image/png"}, {"i.svg", "image/svg+xml"},
      {"logo.PNG", "application/octet-stream"}, {"x.htm", "application/octet-stream"},
      {"x.mjs", "application/octet-stream"}, {"dir.js/file", "application/octet-stream"},
      {"noext", "application/octet-stream"}};
  for (const auto& [p, t] : types) EXPECT_EQ(shell::asset_content_type(p), t) << p;
}

}  // namespace
}  // namespace linvo::app
