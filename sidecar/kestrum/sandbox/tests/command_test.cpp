/*
 * Checks how LocalSandbox runs shell commands: the text it returns, timeouts, the capture limit,
 * the environment a command sees and the translation of paths. These tests start real shells, and
 * the timeout test also reads /proc, so the host must be Linux. The environment tests change the
 * variables of the test process itself between SetUp and TearDown. The tests of shell choice and
 * name policy work on given values instead, which lets Windows paths be tried on a POSIX host.
 */
#include "sidecar/kestrum/sandbox/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/sandbox/local_sandbox.hpp"
#include "sidecar/kestrum/sandbox/tests/test_support.hpp"

namespace kestrum::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Members of process group `pgid` that are still running (zombies awaiting their reaper do not
// count: they run nothing).
int live_group_members(int pgid) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The line reads "pid (name) state ppid pgrp ...". The name may itself hold spaces and ")", so
    // the fields are taken from after the last ")".
    auto close = stat.rfind(')');
    // A process that ended after the directory was listed leaves no text and is skipped here.
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

class ShellCommands : public ::testing::Test {
 protected:
  LocalSandbox plain{"local"};
};

// A failing command is still an ok result, with its status in the text. Standard error gets a
// heading just when standard output came before it, the line break before "Exit Code" stays even
// with nothing in front, and death by signal 9 shows as -9.
TEST_F(ShellCommands, OutputAssembly) {
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"true", "(no output)"},
      {"exit 3", "\nExit Code: 3"},
      {"printf oops >&2; exit 1", "oops\nExit Code: 1"},
      {"printf a; printf b >&2", "a\nStd Error:\nb"},
      {"kill -9 $$", "\nExit Code: -9"},
      {"read x; echo \"got:$x\"", "got:\n"},  // input is the null device
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = plain.execute_command(c.command);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.expected);
  }
}

// The shell prints its pid and then runs one sleep in the background and one in the foreground.
// Ending the shell alone would leave them alive, so the whole process group is counted afterwards.
TEST_F(ShellCommands, TimeoutNoticeAndGroupKill) {
  auto r = plain.execute_command("echo $$; sleep 100 & sleep 100", std::nullopt, 1.0);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_THAT(*r, HasSubstr("\nCommand timed out after 1 second and was terminated. To run a long-lived process such "
                            "as a web server, start it in the background and redirect its output, e.g. "
                            "`your-command > /mnt/user-data/workspace/server.log 2>&1 &`."));
  EXPECT_THAT(*r, ::testing::Not(HasSubstr("Exit Code")));
  // stoi stops at the line break after the pid. Using that pid as the group id requires the shell
  // to lead its own group; otherwise the count would be 0 without proving anything.
  const int pgid = std::stoi(*r);
  EXPECT_EQ(live_group_members(pgid), 0);

  // With no output in front, the notice starts without a line break.
  CommandOutcome o;
  o.timed_out = true;
  EXPECT_THAT(assemble_command_output(o, 2.5), StartsWith("Command timed out after 2.5 seconds and was terminated."));
  // Numbers have six significant digits, so 1234567.5 becomes 1.23457e+06. The singular belongs to
  // 1, while 0.5 takes the plural.
  struct D {
    double s;
    const char* text;
  } durations[] = {{600, "600 seconds"}, {1, "1 second"}, {2.5, "2.5 seconds"}, {1234567.5, "1.23457e+06 seconds"},
                   {0.5, "0.5 seconds"}};
  for (const auto& d : durations) EXPECT_EQ(format_timeout_duration(d.s), d.text);
}

// The background sleep inherits the output streams of the command, so a call that waited for their
// end of file would last 100 seconds. It has to return once the shell itself is done.
TEST_F(ShellCommands, BackgroundProcessDoesNotHoldTheCall) {
  auto r = plain.execute_command("sleep 100 & echo $!");
  ASSERT_TRUE(r.ok()) << r.error();
  const int pid = std::stoi(*r);
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and just tests that the process exists. The SIGKILL that follows
  // keeps the sleep from outliving the test.
  EXPECT_EQ(::kill(pid, 0), 0);  // still running: the call returned without waiting for it
  ::kill(pid, SIGKILL);
}

// The command writes 11 MiB, which is 11534336 bytes and 1 MiB over the limit. The exact size
// check also shows that nothing but the notice is added.
TEST_F(ShellCommands, EachStreamKeepsTenMebibytes) {
  auto r = plain.execute_command("head -c 11534336 /dev/zero | tr '\\0' a");
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string line = "\n... [output truncated after 10485760 of 11534336 bytes; remaining output discarded] ...";
  ASSERT_EQ(r->size(), COMMAND_CAPTURE_LIMIT_BYTES + line.size());
  EXPECT_EQ(r->substr(COMMAND_CAPTURE_LIMIT_BYTES), line);
  // The first byte that is not "a" must be the line break that opens the notice.
  EXPECT_EQ(r->find_first_not_of('a'), COMMAND_CAPTURE_LIMIT_BYTES);

  // With a limit of 4, "ab", "c" and the first byte of a three-byte character are kept. The other
  // two bytes and "zz" are dropped but still counted: 2 + 4 + 2 = 8.
  BoundedPipeCapture cap(4);
  cap.append("ab");
  cap.append("c\xe6\xb1\x89");  // the cut falls inside a character
  cap.append("zz");
  EXPECT_EQ(cap.kept_bytes(), 4u);
  EXPECT_EQ(cap.total_bytes(), 8u);
  // The lone first byte comes back as U+FFFD, so the text stays valid UTF-8.
  EXPECT_THAT(cap.read(), StartsWith("abc\xef\xbf\xbd"));
  EXPECT_THAT(cap.read(), EndsWith("[output truncated after 4 of 8 bytes; remaining output discarded] ..."));
}

// Plants variables in the real environment of the test process, from which the environment of a
// command is built.
class ScrubbedEnvironment : public ShellCommands {
 protected:
  void SetUp() override {
    for (const auto& [k, v] : planted) ::setenv(k.c_str(), v.c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [k, v] : planted) ::unsetenv(k.c_str());
  }
  // LINVO_INTAKE_DIR is the one entry that must reach a command. It shares its prefix with blocked
  // names, so the prefix alone must not decide.
  const std::map<std::string, std::string> planted = {
      {"MY_API_KEY", "k1"},           {"PASSWORD", "p1"},          {"MONKEY_PATCH", "m1"},
      {"DATABASE_URL", "d1"},         {"LINVO_MODEL_CONNECTOR_TOKEN", "s1"}, {"LINVO_MCP_TOKEN", "s2"},
      {"KESTRUM_INTERNAL_AUTH_TOKEN", "s3"}, {"LINVO_MCP_AUTHORIZATION_TOKEN", "Bearer s4"},
      {"LINVO_INTAKE_DIR", "/intake"}, {"db_password", "lower"}};
};

TEST_F(ScrubbedEnvironment, SecretsNeverReachACommand) {
  auto r = plain.execute_command("env", EnvMap{{"GITHUB_TOKEN", "gh"}});
  ASSERT_TRUE(r.ok()) << r.error();
  for (const char* gone : {"MY_API_KEY=", "PASSWORD=", "MONKEY_PATCH=", "DATABASE_URL=", "LINVO_MODEL_CONNECTOR_TOKEN=",
                           "LINVO_MCP_TOKEN=", "KESTRUM_INTERNAL_AUTH_TOKEN=", "LINVO_MCP_AUTHORIZATION_TOKEN=",
                           "db_password="}) {
    SCOPED_TRACE(gone);
    // The line break ties the name to the start of a line, so the tail of a longer name does not
    // count. The next check covers the first line, which has no line break before it.
    EXPECT_THAT(*r, ::testing::Not(HasSubstr(std::string("\n") + gone)));
    EXPECT_THAT(*r, ::testing::Not(StartsWith(gone)));
  }
  EXPECT_THAT(*r, HasSubstr("GITHUB_TOKEN=gh"));
  EXPECT_THAT(*r, HasSubstr("LINVO_INTAKE_DIR=/intake"));
  EXPECT_THAT(*r, HasSubstr("PATH="));

  const EnvMap env = build_sandbox_env();
  if (::getenv("HOME")) {
    EXPECT_TRUE(env.count("HOME"));
  }
  EXPECT_FALSE(env.count("MY_API_KEY"));
  // A value passed in explicitly gets through even under a blocked name; the filter applies to
  // what is inherited.
  EXPECT_EQ(build_sandbox_env(EnvMap{{"MY_API_KEY", "injected"}}).at("MY_API_KEY"), "injected");
  EXPECT_EQ(::getenv("MY_API_KEY"), std::string("k1"));  // the sidecar's own is unchanged

  // An empty map must filter the inherited variables just as a missing one does.
  auto empty = plain.execute_command("echo ${MONKEY_PATCH:-unset}", EnvMap{});
  EXPECT_EQ(*empty, "unset\n");
}

// The command itself would succeed, so the failure has to come from the key, and it must be a
// failed result rather than an exit code.
TEST_F(ScrubbedEnvironment, ExtraKeysMustBeNames) {
  for (const char* bad : {"1BAD", "A-B", "", "A B", "X;rm"}) {
    SCOPED_TRACE(bad);
    auto r = plain.execute_command("true", EnvMap{{bad, "v"}});
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("extra_env key '" + std::string(bad) + "' is not a valid POSIX environment"));
  }
  EXPECT_EQ(validate_extra_env(EnvMap{{"1BAD", "v"}}).error(),
            "extra_env key '1BAD' is not a valid POSIX environment variable name (must match "
            "^[A-Za-z_][A-Za-z0-9_]*$). This protects shell-using sandbox implementations from command injection via "
            "the key.");
  // An underscore may come first and digits may follow; "1BAD" fails because its digit comes
  // first.
  EXPECT_TRUE(validate_extra_env(EnvMap{{"_ok9", "v"}}).ok());
}

TEST_F(ScrubbedEnvironment, SealedSecretsLeaveTheProcessButStillResolve) {
  auto& env = config::process_environment();
  seal_handoff_secrets(env);
  // Each handoff name has to be among the planted variables, or get would have no value to return.
  for (const auto& name : handoff_secret_names()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(::getenv(name.c_str()), nullptr);
    EXPECT_TRUE(env.get(name).has_value());
  }
  // A reload substitutes "$NAME" from the in-memory layer.
  nlohmann::ordered_json doc = {{"api_key", "$LINVO_MODEL_CONNECTOR_TOKEN"}, {"auth", "$LINVO_MCP_AUTHORIZATION_TOKEN"}};
  auto resolved = config::AppConfig::resolve_env_variables(doc);
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ((*resolved)["api_key"], "s1");
  EXPECT_EQ((*resolved)["auth"], "Bearer s4");
  auto r = plain.execute_command("env");
  EXPECT_THAT(*r, ::testing::Not(HasSubstr("s1")));
  // TearDown clears just the real environment, so the values held in memory are removed here,
  // before another test can see them.
  for (const auto& name : handoff_secret_names()) env.unset(name);
}

// "$PWD" is expanded by the shell while it runs, so the host path it yields was never in the
// command text. The expected output shows that such paths are turned back into virtual ones too.
TEST_F(ShellCommands, VirtualPathsRunAsHostPathsAndComeBackMasked) {
  TempDir t;
  const std::string outputs = t.mkdir("outputs");
  t.write("outputs/r.txt", "report\n");
  LocalSandbox sb("local:default:cmd", {{"/mnt/user-data/outputs", outputs, false}});
  auto r = sb.execute_command("cat /mnt/user-data/outputs/r.txt && cd /mnt/user-data/outputs && pwd && ls \"$PWD\"/r.txt");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "report\n/mnt/user-data/outputs\n/mnt/user-data/outputs/r.txt\n");
  // The ".." segments climb out of the mount. The command is refused as a failed result, not run
  // and reported with an exit code.
  EXPECT_FALSE(sb.execute_command("cat /mnt/user-data/outputs/../../x").ok());
}

TEST(Shells, KindsLaunchesAndChoice) {
  // The directory matters as well as the file name: bash.exe counts as msys under Git but as posix
  // under C:\tools.
  struct K {
    const char* path;
    ShellKind kind;
  } kinds[] = {{"C:\\Program Files\\PowerShell\\7\\pwsh.exe", ShellKind::powershell},
               {"C:\\Windows\\System32\\cmd.exe", ShellKind::cmd},
               {"C:\\Program Files\\Git\\bin\\bash.exe", ShellKind::msys},
               {"C:\\msys64\\usr\\bin\\sh.exe", ShellKind::msys},
               {"C:\\tools\\bash.exe", ShellKind::posix},
               {"/bin/bash", ShellKind::posix}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(shell_kind(k.path), k.kind);
  }
  EXPECT_EQ(windows_shell_launch("pwsh.exe", "dir").argv, (std::vector<std::string>{"pwsh.exe", "-NoProfile", "-Command", "dir"}));
  EXPECT_EQ(windows_shell_launch("cmd.exe", "dir").argv, (std::vector<std::string>{"cmd.exe", "/c", "dir"}));
  auto msys = windows_shell_launch("C:\\Program Files\\Git\\bin\\sh.exe", "ls");
  EXPECT_EQ(msys.argv[1], "-c");
  // These two variables turn off the MSYS rewriting of arguments that look like POSIX paths, which
  // would otherwise change paths inside the command.
  EXPECT_EQ(msys.extra_env, (EnvMap{{"MSYS2_ARG_CONV_EXCL", "*"}, {"MSYS_NO_PATHCONV", "1"}}));

  // The probe replaces the lookups on the host, so each case decides by itself which shells exist.
  ShellProbe none;
  none.is_executable_file = [](const std::string&) { return false; };
  none.which = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(choose_shell(none).error(),
            "No suitable shell executable found. Tried /bin/zsh, /bin/bash, /bin/sh, and `sh` on PATH.");
  // win and git are copied from this probe later, so they inherit the Windows setting.
  none.windows = true;
  EXPECT_THAT(choose_shell(none).error(), EndsWith("then PowerShell and cmd.exe fallbacks for Windows."));
  ShellProbe win = none;
  // A root other than C:\Windows shows that the fallback path is built from system_root.
  win.system_root = "D:\\Win";
  win.is_executable_file = [](const std::string& p) { return p == "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"; };
  EXPECT_EQ(*choose_shell(win), "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ShellProbe git = none;
  git.which = [](const std::string& n) -> std::optional<std::string> {
    if (n == "sh") return std::string("C:\\Program Files\\Git\\usr\\bin\\sh.exe");
    return std::nullopt;
  };
  EXPECT_EQ(*choose_shell(git), "C:\\Program Files\\Git\\usr\\bin\\sh.exe");
  EXPECT_TRUE(choose_shell().ok());  // this host has a POSIX shell
}

// Lower-case names such as "password" and "gh_pat" are blocked too, so case does not matter for
// them.
TEST(EnvPolicy, BlockedNames) {
  for (const char* n : {"MY_API_KEY", "password", "MONKEY_PATCH", "DATABASE_URL", "gh_pat", "SENTRY_DSN", "AWS_SECRET",
                        "LINVO_MCP_TOKEN", "KESTRUM_INTERNAL_AUTH_TOKEN"}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(is_blocked_env_name(n));
  }
  for (const char* n : {"PATH", "HOME", "LINVO_INTAKE_DIR", "LANG"}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(is_blocked_env_name(n));
  }
  // Pins the size of the list, so adding or removing an exact name means changing this number as
  // well.
  EXPECT_EQ(blocked_exact_names().size(), 19u);
}

}  // namespace
}  // namespace kestrum::sandbox
