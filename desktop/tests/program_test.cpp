// The program itself, run as a child process: the mode switch and its exit codes, the built-in
// front end's asset table, and the display smoke test under Xvfb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/random.hpp"
#include "desktop/src/shell/frontend_assets.hpp"
#include "desktop/src/shell/registry.hpp"
#include "desktop/tests/call_helpers.hpp"

namespace linvo::app {
namespace {

using testing::app_binary;
using testing::run_child;

std::string headless(const std::string& args) {
  return "env -u DISPLAY -u WAYLAND_DISPLAY XDG_DATA_HOME=/nonexistent-linvo-test '" + app_binary() + "' " + args;
}

TEST(ModeSwitch, WorkerFlagOnlyAsExactlyTheFirstArgument) {
  ASSERT_TRUE(std::filesystem::exists(app_binary())) << app_binary();
  const std::string worker_line =
      "MODEL_CONNECTOR_WORKER_FAILED:MODEL_CONNECTOR_UNAVAILABLE:the model connector is not part of this build\n";
  struct Case {
    std::string args;
    bool worker;
  };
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
      EXPECT_EQ(r.err, worker_line) << c.args;
    } else {
      // Desktop mode; without a display the application cannot be built.
      EXPECT_EQ(r.code, 101) << c.args;
      EXPECT_EQ(r.err.find("MODEL_CONNECTOR_WORKER_FAILED"), std::string::npos) << c.args;
      EXPECT_NE(r.err.find("building the application failed: "), std::string::npos) << r.err;
    }
  }
}

TEST(BuiltinFrontEnd, ServedFromTheTableByPath) {
  auto index = builtin_asset("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->find("<title>灵沃翻译工作台</title>"), std::string::npos);
  struct Case {
    std::string path;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", 200, "text/html; charset=utf-8"},          {"", 200, "text/html; charset=utf-8"},
      {"//index.html", 200, "text/html; charset=utf-8"}, {"/app.js?v=3", 200, "text/javascript"},
      {"/style.css", 200, "text/css"},                 {"/missing.js", 404, ""},
      {"/../index.html", 404, ""},                     {"/INDEX.HTML", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = serve_builtin(c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    if (c.status == 404) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  for (const auto& a : embedded_assets()) EXPECT_TRUE(builtin_asset(a.path)) << a.path;
  const std::vector<std::pair<std::string, std::string>> types = {
      {"a.json", "application/json"}, {"f.woff2", "font/woff2"}, {"i.png", "image/png"}, {"i.svg", "image/svg+xml"},
      {"logo.PNG", "application/octet-stream"}, {"x.htm", "application/octet-stream"},
      {"x.mjs", "application/octet-stream"}, {"dir.js/file", "application/octet-stream"},
      {"noext", "application/octet-stream"}};
  for (const auto& [p, t] : types) EXPECT_EQ(asset_content_type(p), t) << p;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The real window under a virtual display: the built-in page loads, its script calls a known and
// an unknown command and sees the reply and the rejection, an event reaches it, a screenshot is
// written, and the program leaves through the ordinary exit with code 0.
TEST(DisplaySmoke, WindowPageBridgeAndScreenshot) {
  if (run_child("command -v xvfb-run").code != 0) GTEST_SKIP() << "xvfb-run is not installed (scripts/setup installs it)";
  auto out = std::filesystem::path(LINVO_BINARY_DIR) / "desktop" / "smoke";
  std::filesystem::remove_all(out);
  std::filesystem::create_directories(out);
  auto data = std::filesystem::temp_directory_path() / ("linvo-smoke-" + base::random_hex(8));
  std::string fixture = std::string(LINVO_FIXTURES_DIR) + "/two_segments.sdlxliff";
  auto r = run_child("timeout 120 xvfb-run -a -s '-screen 0 1280x900x24' env WEBKIT_DISABLE_COMPOSITING_MODE=1 "
                     "LINVO_SHELL_SELFTEST='" + out.string() + "' LINVO_SHELL_SELFTEST_OPEN='" + fixture +
                     "' XDG_DATA_HOME='" + data.string() + "' '" + app_binary() + "'");
  std::filesystem::remove_all(data);
  ASSERT_EQ(r.code, 0) << r.err;
  auto report = Json::parse(slurp(out / "selftest.json"), nullptr, false);
  ASSERT_TRUE(report.is_object()) << slurp(out / "selftest.json");
  EXPECT_EQ(report["event"], (Json{{"n", 1}, {"text", "事件"}}));
  EXPECT_EQ(report["clientVersion"], (Json{{"ok", true}, {"value", "0.1.0"}}));
  EXPECT_EQ(report["unknown"], (Json{{"ok", false}, {"value", "Command no_such_command not found"}}));
  EXPECT_EQ(report["hardCap"], (Json{{"ok", true}, {"value", 6}}));
  EXPECT_EQ(report["badArgs"]["value"],
            "invalid args `jobId` for command `cancel_job`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(report["title"], "灵沃翻译工作台");
  EXPECT_EQ(report["versionText"], "0.1.0");
  if (!command_table().find("open_sdlxliff")) {
    EXPECT_EQ(report["statusText"], "Command open_sdlxliff not found");
  } else {
    EXPECT_EQ(report["statusText"], "");
    EXPECT_EQ(report["segmentRows"], 2);
  }
  std::string png = slurp(out / "screenshot.png");
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 1080u);
  EXPECT_EQ(be32(20), 750u);
}

}  // namespace
}  // namespace linvo::app
