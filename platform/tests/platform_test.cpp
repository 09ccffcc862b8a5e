// The display-free parts of the platform layer: the browser opener's address policy, the
// process helpers and the bridge's script embedding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/random.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "platform/tests/proc_status.hpp"
#include "platform/url_policy.hpp"

namespace linvo::platform {
namespace {

TEST(UrlOpener, OnlyReleasePagesOfTheDownloadHost) {
  const std::string h = "dl.example.test";
  // Each refused address is a near miss of an allowed one. Host case, a query, a fragment and the
  // default port 443 make no difference, while a bare folder, plain or percent-encoded parent
  // steps, backslashes, user info, another port or a longer host name each lead to refusal.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://dl.example.test/releases/app-1.2.exe", true},
      {"https://dl.example.test/releases/win/x64/app.msi", true},
      {"https://DL.Example.Test/releases/a?x=1#frag", true},
      {"https://dl.example.test:443/releases/a", true},
      {"https://dl.example.test/releases/", false},
      {"https://dl.example.test/releases", false},
      {"https://dl.example.test/release/a", false},
      {"https://dl.example.test/other/releases/a", false},
      {"https://dl.example.test/releases/../admin", false},
      {"https://dl.example.test/releases/%2e%2e/admin", false},
      {"https://dl.example.test/releases/%2E%2E%2Fadmin", false},
      {"https://dl.example.test/releases/..%5cadmin", false},
      {"https://dl.example.test/releases\\..\\admin", false},
      {"http://dl.example.test/releases/a", false},
      {"https://dl.example.test:8443/releases/a", false},
      {"https://user:pw@dl.example.test/releases/a", false},
      {"https://dl.example.test.evil.test/releases/a", false},
      {"https://evil.test/releases/a", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"https://dl.example.test/releases/a b", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(url_opener_allows(url, h), want) << url;
  // With no host configured, even an otherwise good address is refused, which is why the built-in
  // host must not be empty.
  EXPECT_FALSE(url_opener_allows("https://dl.example.test/releases/a", ""));
  EXPECT_FALSE(download_host().empty());
}

TEST(Process, OwnPathAndDetachedStart) {
  auto exe = current_executable_path();
  ASSERT_TRUE(exe);
  EXPECT_TRUE(exe->is_absolute());
  EXPECT_EQ(exe->filename(), "platform_tests");

  auto marker = std::filesystem::temp_directory_path() / ("linvo-spawn-" + base::random_hex(8));
  // The shell takes the first argument after the script as $0, so reading back "started arg" shows
  // that the arguments arrive complete and in order.
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", "echo started \"$0\" > " + marker.string(), "arg"}));
  std::string got;
  // The redirect creates the marker before echo fills it, so an empty read means try again; 200
  // rounds of 20 ms give up after about 4 seconds.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(marker);
    std::getline(in, got);
  }
  EXPECT_EQ(got, "started arg");
  std::filesystem::remove(marker);
  // The ended program does not stay behind as a zombie child.
  bool reaped = false;
  // This looks at all children of the test process, so a zombie left by an earlier test in the
  // same run would fail here too.
  for (int i = 0; i < 300 && !reaped; ++i) {
    reaped = testing::zombie_children().empty();
    if (!reaped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(reaped);

  auto bad = spawn_detached("/nonexistent/program", {});
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 makes this a prefix test, leaving the system's reason
  // after the colon open.
  EXPECT_EQ(bad.error().rfind("SPAWN_FAILED:/nonexistent/program: ", 0), 0u) << bad.error();
}

TEST(Process, UserDataDirPrefersAnAbsoluteXdgDataHome) {
  const char* old = std::getenv("XDG_DATA_HOME");
  // Copied into a string because the setenv calls below may invalidate the pointer getenv
  // returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(user_data_dir().value(), "/data/home");
  setenv("XDG_DATA_HOME", "not/absolute", 1);
  EXPECT_EQ(user_data_dir().value(), std::filesystem::path(std::getenv("HOME")) / ".local/share");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(user_data_dir().value(), std::filesystem::path(std::getenv("HOME")) / ".local/share");
  // If the variable was unset at the start, the unsetenv above has already restored that state.
  if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1);
}

namespace {
// popen's shell is a direct child of this process, so $PPID inside a command names the test
// program itself.
std::string run_shell(const char* command) {
  std::string out;
  FILE* p = ::popen(command, "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}
}  // namespace

// A command this process runs reads its parent's environment through /proc/$PPID/environ, as an
// approved bash command of the agent would: after the scrub it finds nothing there, while getenv
// and the command's own environment still hold every variable.
TEST(Process, ScrubbedEnvironmentIsGoneFromProcButStillInherited) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  // Copied before the scrub, so the later comparisons don't depend on memory the scrub may touch.
  const std::string before = path;
  const char* read_parent = "tr '\\0' '\\n' < /proc/$PPID/environ";
  // Without this check first, finding no PATH after the scrub would prove nothing.
  ASSERT_NE(run_shell(read_parent).find("PATH="), std::string::npos) << "the block held PATH at the start";
  ASSERT_TRUE(linvo::platform::scrub_initial_environment().ok());
  EXPECT_EQ(run_shell(read_parent).find("PATH="), std::string::npos);
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(std::getenv("PATH"), before);
  EXPECT_EQ(run_shell("printf %s \"$PATH\""), before);
  ::setenv("LINVO_SCRUB_PROBE", "after", 1);
  EXPECT_EQ(run_shell("printf %s \"$LINVO_SCRUB_PROBE\""), "after");
}

TEST(Bridge, JsonIsEmbeddedSafelyInScripts) {
  EXPECT_EQ(json_for_script(R"({"a":"x\u2028"})"), R"({"a":"x\u2028"})");
  // The literals are split because b and c are hex digits and would otherwise be read as part of
  // the \x escape before them.
  EXPECT_EQ(json_for_script("\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\""), "\"a\\u2028b\\u2029c\"");
  // This character shares its first two bytes with the escaped separators, so only the third byte
  // tells them apart.
  EXPECT_EQ(json_for_script("\"\xE2\x80\xA6\""), "\"\xE2\x80\xA6\"");  // other characters stay
  EXPECT_NE(bridge_script().find("window.webkit.messageHandlers.linvo.postMessage"), std::string_view::npos);
  EXPECT_NE(bridge_script().find("__LINVO__"), std::string_view::npos);
}

}  // namespace
}  // namespace linvo::platform

TEST(Shell, ScriptTextOfALargeReplyIsAppendedInPlace) {
  // The tail holds a separator, a lookalike and a lone lead byte right before the closing quote,
  // which must pass through without swallowing what follows.
  std::string json = "[\"" + std::string(100000, 'x') + "\xE2\x80\xA8" + "\xE2\x80\xA6" + "\xE2" + "\"]";
  std::string out = "head(";
  linvo::platform::append_json_for_script(out, json);
  EXPECT_EQ(out, "head(" + linvo::platform::json_for_script(json));
  // Twelve bytes: six for the escape, three for the lookalike, one lone byte, then the quote and
  // bracket.
  EXPECT_EQ(out.substr(out.size() - 12), "\\u2028\xE2\x80\xA6\xE2\"]");
}
