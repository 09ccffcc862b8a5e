/*
 * Checks how a sidecar process is started, watched and stopped, and what is kept of its error
 * output. The first tests need no process: they feed the line masking, the bounded tail, the
 * rotating log and the state folder directly. The SidecarStart tests take a plan from SidecarEnv
 * and, except for the plan checks, launch the fake program LINVO_FAKE_SIDECAR, whose mode string
 * selects a fault and whose report file tells the test what the child saw. One sidecar may be
 * active in a process at a time, so a test has to let go of one before it starts the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/random.hpp"
#include "desktop/src/agent/sidecar_supervisor/diagnostics.hpp"
#include "desktop/src/agent/sidecar_supervisor/sidecar.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::agent::sidecar_supervisor {
namespace {

namespace fs = std::filesystem;
using linvo::app::testing::read_text;
using linvo::app::testing::ScopedEnv;
using linvo::app::testing::TempDir;
using linvo::app::testing::write_text;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SidecarDiagnostics, RedactionMasksTokensBearerValuesAndLongHex) {
  const std::string hex40(40, 'a');
  // The pairs mark where masking begins: a run of 32 hex digits is replaced and one of 31 is kept,
  // and the three-character Bearer value stays. The last pair holds bytes that are not valid
  // UTF-8, which must come through unchanged around the masked value.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Authorization: Bearer abcd1234", "Authorization: Bearer [REDACTED]"},
      {"Authorization: Bearer abc", "Authorization: Bearer abc"},
      {"config token=s3cr3t-value rest", "config token=[REDACTED] rest"},
      {"token: " + hex40, "token: [REDACTED]"},
      {"nonce " + std::string(32, 'F') + " end", "nonce [REDACTED] end"},
      {"short hex " + std::string(31, 'b'), "short hex " + std::string(31, 'b')},
      {"plain line", "plain line"},
      {"\xff Bearer abcd1234 \xe4", "\xff Bearer [REDACTED] \xe4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sidecar_redact_line(c.in), c.out);
  }
}

TEST(SidecarDiagnostics, TailKeepsTheLast200LinesAndJoinsThemOnOneLine) {
  SidecarStderrTail tail;
  // An empty tail adds no ":stderr=" part, so the error text stays exactly as given.
  EXPECT_EQ(sidecar_error_with_stderr(tail, "E"), "E");
  for (int i = 1; i <= 250; ++i) tail.append("line " + std::to_string(i));
  auto lines = tail.lines();
  // A fatal check, because front() and back() on an empty vector are undefined.
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "line 51");
  EXPECT_EQ(lines.back(), "line 250");
  SidecarStderrTail two;
  two.append("a");
  two.append("b");
  // The separator is a backslash followed by the letter n, not a line break, so the error remains
  // a single line.
  EXPECT_EQ(sidecar_error_with_stderr(two, "E"), "E:stderr=a\\nb");
  // Both lines were appended before this, yet the error then carries a marker in place of them: a
  // broken tail must not hide the error itself.
  two.TEST_poison();
  EXPECT_EQ(sidecar_error_with_stderr(two, "E"), "E:stderr=<stderr-lock-poisoned>");
}

TEST(SidecarDiagnostics, LogRotatesAtItsLimitAndPrunesEarlierStarts) {
  TempDir t("sup-log");
  // The log needs a directory of this name, so open has to replace the file before it can create
  // anything.
  write_text(t.path() / "supervision", "a plain file in the way");
  // The limit of 20 bytes counts the newline added to each line.
  auto log = SidecarStderrLog::open(t.path(), "n1", 20);
  ASSERT_OK(log);
  EXPECT_TRUE(fs::is_directory(t.path() / "supervision"));
  (*log)->append("0123456789");  // 11 bytes
  (*log)->append("abcdefghi");   // 21 would pass 20: rotate first
  (*log)->append("ZZ");
  // The path names the live file and stays the same across rotations; older content moves to the
  // numbered suffixes.
  const fs::path p = (*log)->path();
  EXPECT_EQ(read_text(p.string() + ".1"), "0123456789\n");
  EXPECT_EQ(read_text(p), "abcdefghi\nZZ\n");
  (*log)->append(std::string(30, 'x'));  // longer than the limit: rotated, then written whole
  // The second rotation pushes the first file on from .1 to .2.
  EXPECT_EQ(read_text(p.string() + ".2"), "0123456789\n");
  EXPECT_EQ(read_text(p), std::string(30, 'x') + "\n");

  // Twelve logs with falling ages: old0 is 100 hours old and old11 is 89, so pruning by age must
  // take old0 first.
  for (int i = 0; i < 12; ++i) {
    fs::path old = t.path() / "supervision" / ("sidecar-stderr-old" + std::to_string(i) + ".log");
    write_text(old, "x");
    fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(100 - i));
  }
  // Closes the log of n1, which from here on counts as one of the earlier starts.
  log->reset();
  auto next = SidecarStderrLog::open(t.path(), "n2");
  ASSERT_OK(next);
  // Counts the files that do not belong to n2; opening its log must have cut them down to nine.
  int older = 0;
  for (const auto& e : fs::directory_iterator(t.path() / "supervision"))
    if (e.path().filename().string().rfind("sidecar-stderr-n2", 0) != 0) ++older;
  EXPECT_EQ(older, 9);
  EXPECT_FALSE(fs::exists(t.path() / "supervision" / "sidecar-stderr-old0.log"));
  EXPECT_TRUE(fs::exists(t.path() / "supervision" / "sidecar-stderr-old11.log"));
}

TEST(SidecarStateDir, SomethingInTheWayIsRemovedOnlyInsideTheDataFolder) {
  TempDir data("sup-data"), outside("sup-outside");
  // Inside the data folder: a file and a link are replaced by a directory, the link's target
  // stays untouched.
  write_text(data.path() / "state", "file");
  // The second argument is the boundary: something in the way may be deleted only below that
  // folder.
  ASSERT_OK(sidecar_ensure_state_dir(data.path() / "state", data.path()));
  EXPECT_TRUE(fs::is_directory(data.path() / "state"));
  write_text(outside.path() / "target.txt", "keep");
  fs::create_symlink(outside.path() / "target.txt", data.path() / "linked");
  ASSERT_OK(sidecar_ensure_state_dir(data.path() / "linked", data.path()));
  // symlink_status does not follow links, so this would fail if the link were still there, even
  // one pointing to a directory.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data.path() / "linked")));
  EXPECT_EQ(read_text(outside.path() / "target.txt"), "keep");
  // Elsewhere the user's file is kept and the start fails.
  write_text(outside.path() / "state", "user data");
  // The same kind of obstacle as in the first step, but outside the boundary, so the call must
  // return an error that names the path.
  auto r = sidecar_ensure_state_dir(outside.path() / "state", data.path());
  EXPECT_THAT(linvo::app::testing::err(r), StartsWith("SIDECAR_STATE_DIRECTORY_OCCUPIED:" + (outside.path() / "state").string()));
  EXPECT_EQ(read_text(outside.path() / "state"), "user data");
  // Missing parents are created along with the folder.
  ASSERT_OK(sidecar_ensure_state_dir(data.path() / "new" / "nested", data.path()));
  EXPECT_TRUE(fs::is_directory(data.path() / "new" / "nested"));
}

// The state folder, its supervision folder and the stderr log hold every message and command of
// the agent: owner-only, also when an earlier build left them with the umask's modes.
TEST(SidecarStateDir, FolderAndStderrLogAreOwnerOnly) {
  TempDir data("sup-perm");
  const fs::path state = data.path() / "kestrum2-runtime";
  fs::create_directories(state / "supervision");
  // The modes are set explicitly because those from create_directories depend on the umask of
  // whoever runs the test.
  fs::permissions(state, fs::perms(0755));
  fs::permissions(state / "supervision", fs::perms(0755));
  // Has the name that the log of n1 will use, so open meets an existing file: it must tighten the
  // mode and append, not truncate.
  write_text(state / "supervision" / "sidecar-stderr-n1.log", "earlier\n");
  fs::permissions(state / "supervision" / "sidecar-stderr-n1.log", fs::perms(0644));
  ASSERT_OK(sidecar_ensure_state_dir(state, data.path()));
  auto log = SidecarStderrLog::open(state, "n1");
  ASSERT_OK(log);
  (*log)->append("bash: cat secret.txt");
  // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits, which
  // would upset the comparison.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  EXPECT_EQ(mode(state), fs::perms(0700));
  EXPECT_EQ(mode(state / "supervision"), fs::perms(0700));
  EXPECT_EQ(mode((*log)->path()), fs::perms(0600));
  EXPECT_EQ(read_text((*log)->path()), "earlier\nbash: cat secret.txt\n");
  ASSERT_OK(sidecar_ensure_state_dir(data.path() / "fresh", data.path()));
  EXPECT_EQ(mode(data.path() / "fresh"), fs::perms(0700));
}

// Each call draws new random values, so two plans do not share a nonce or a token. The digest is
// random as well and is not computed from the program.
SidecarIdentity test_identity() {
  return {base::random_hex(16), "driver-1", "sha256:" + base::random_hex(32), base::random_hex(32)};
}

// The folder and paths of one test run. dir comes first because the initialisers of state and
// report use it. Declare the environment before the sidecar started from it: locals are destroyed
// in reverse order, so the sidecar object goes before its folder.
struct SidecarEnv {
  TempDir dir{"sup-run"};
  fs::path state = dir.path() / "state";
  fs::path report = dir.path() / "report.txt";

  // modes is a comma-separated list for the fake sidecar, such as "wrong_pid,grandchild"; an empty
  // one asks for no fault.
  SidecarLaunchPlan plan(const std::string& modes = "") {
    SidecarLaunchPlan s;
    s.program = LINVO_FAKE_SIDECAR;
    s.working_directory = dir.path();
    s.state_directory = state;
    s.identity = test_identity();
    s.ready_timeout = std::chrono::milliseconds(10000);
    s.environment = {{"LINVO_MCP_URL", "http://127.0.0.1:1/mcp"}, {"FAKE_SIDECAR_MODE", modes},
                     {"FAKE_SIDECAR_REPORT", report.string()}};
    // Secrets travel apart from the plain environment, and the first must repeat the identity's
    // own token. The random values let a test search reports and logs for them without chance
    // matches.
    s.secrets = {{"KESTRUM_INTERNAL_AUTH_TOKEN", s.identity.internal_token},
                 {"LINVO_MCP_TOKEN", base::random_hex(16)},
                 {"LINVO_MODEL_CONNECTOR_TOKEN", base::random_hex(32)}};
    return s;
  }
  std::string report_text() const { return read_text(report); }
};

// Polls for up to about five seconds. Only ESRCH proves that the pid is free, since kill can also
// fail for a process that exists; errno is read before another call can change it. In /proc stat
// the state letter follows the name in parentheses, so ") Z " marks a zombie, which counts as
// gone.
bool process_gone(pid_t pid) {
  // A killed process may stay a zombie for a moment until its new parent reaps it.
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string st = read_text("/proc/" + std::to_string(pid) + "/stat");
    if (st.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SidecarStart, ReadyProbedAndStoppedThroughItsLifeline) {
  SidecarEnv env;
  // Puts a token into the test's own environment, which a child would normally inherit; the report
  // must not show it.
  ScopedEnv inherited("LINVO_MCP_TOKEN", "inherited-secret");
  auto plan = env.plan();
  const auto secrets = plan.secrets;
  auto started = sidecar_start(plan);
  ASSERT_OK(started);
  // Refers into started, so it must not be used after the reset further down.
  auto& proc = **started;
  EXPECT_GT(proc.port(), 0);
  // An empty result means that the process is still running.
  EXPECT_EQ(proc.try_wait(), std::nullopt);
  EXPECT_OK(sidecar_health_probe_http(proc.endpoint()));

  const std::string report = env.report_text();
  // The fake reports a secret by name and length. That shows the value arrived, while neither an
  // environment entry nor the value itself may appear in the report.
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_THAT(report, Not(HasSubstr("env " + name + "=")));
    EXPECT_THAT(report, Not(HasSubstr(value)));
    EXPECT_THAT(report, HasSubstr("secret " + name + " " + std::to_string(value.size())));
  }
  // The plan sets neither this variable nor the host, so the start itself must add them; the URL
  // below comes from the plan.
  EXPECT_THAT(report, HasSubstr("env LINVO_SUPERVISOR_CHANNEL=fd\n"));
  EXPECT_THAT(report, HasSubstr("env GATEWAY_HOST=127.0.0.1\n"));
  EXPECT_THAT(report, HasSubstr("env LINVO_MCP_URL=http://127.0.0.1:1/mcp\n"));

  // A second sidecar in the same process is refused while the first runs.
  SidecarEnv other;
  EXPECT_EQ(linvo::app::testing::err(sidecar_start(other.plan())), "SIDECAR_ALREADY_ACTIVE");

  const pid_t pid = proc.pid();
  auto stopped = proc.shutdown_graceful(std::chrono::milliseconds(5000));
  ASSERT_OK(stopped);
  EXPECT_EQ(*stopped, "sidecar:" + proc.identity().boot_nonce + ":pid=" + std::to_string(pid) + ":descendants-empty");
  EXPECT_EQ(proc.try_wait(), "SIDECAR_ALREADY_STOPPED");
  EXPECT_TRUE(process_gone(pid));
  // Destroys the first sidecar, after which the plan refused above is accepted.
  started->reset();
  auto again = sidecar_start(other.plan());
  EXPECT_OK(again);
}

// After a crash the port refuses at once: a request must fail, not wait out its time-out on a
// listener nobody accepts from.
TEST(SidecarStart, ACrashedSidecarsPortRefusesAtOnceAndNothingItStartedIsLeft) {
  SidecarEnv env;
  auto started = sidecar_start(env.plan("session_grandchild"));
  ASSERT_OK(started);
  auto& proc = **started;
  ASSERT_OK(sidecar_health_probe_http(proc.endpoint()));
  const std::string report = env.report_text();
  const auto at = report.find("session_grandchild ");
  ASSERT_NE(at, std::string::npos);
  // 19 is the length of "session_grandchild " with its space; stoi then stops at the first
  // character that is not a digit.
  const pid_t orphan = std::stoi(report.substr(at + 19));
  // Signal 0 delivers nothing and only tests that the process exists. Without this check the later
  // one could pass for a process that never ran.
  ASSERT_EQ(::kill(orphan, 0), 0) << "a process in a session of its own, whose parent has ended";
  ASSERT_EQ(::kill(proc.pid(), SIGKILL), 0);
  // The watch of the runtime notices the exit through try_wait; that ends what was left.
  while (!proc.try_wait()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(process_gone(orphan));
  // A bare socket is used because the test needs the exact errno of the connect, not just a failed
  // probe.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(proc.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved at once, since close may overwrite errno.
  const int err = errno;
  ::close(fd);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(err, ECONNREFUSED);
}

TEST(SidecarStart, MisbehavingSidecarsFailTheStartAndLeaveNothingRunning) {
  struct Case {
    std::string modes;
    std::string error_prefix;
  } cases[] = {
      {"wrong_pid", "SIDECAR_PROTOCOL_PID_MISMATCH:expected="},
      {"wrong_nonce", "SIDECAR_PROTOCOL_IDENTITY_MISMATCH:linvo_sidecar_ready"},
      {"wrong_digest", "SIDECAR_PROTOCOL_IDENTITY_MISMATCH:linvo_sidecar_ready"},
      {"no_ready", "SIDECAR_PROTOCOL_TIMEOUT:linvo_sidecar_ready"},
      {"health_500", "SIDECAR_HEALTH_TIMEOUT:HEALTH_STATUS_REJECTED:HTTP/1.1 500"},
      {"no_identity_headers", "SIDECAR_HEALTH_TIMEOUT:HEALTH_HEADER_IDENTITY_MISMATCH:x-linvo-boot-nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.modes);
    SidecarEnv env;
    // Adds a child process to each fault, so that the test can check that a failed start ends the
    // sidecar's children too.
    auto plan = env.plan(c.modes + ",grandchild");
    // The silent sidecar runs the wait out, and so do the two whose health never passes (the
    // probe is retried until the same deadline); the others answer at once, and a loaded machine
    // must not turn their answer, or the ready line before a failing probe, into a time-out.
    const bool health_fails = c.modes == "health_500" || c.modes == "no_identity_headers";
    plan.ready_timeout = std::chrono::milliseconds(c.modes == "no_ready" ? 1500 : health_fails ? 5000 : 15000);
    auto r = sidecar_start(plan);
    // Only the beginning is compared, because the rest varies, for example with the pid. The two
    // health cases show that the time-out error carries the reason of the failed probe.
    EXPECT_THAT(linvo::app::testing::err(r), StartsWith(c.error_prefix));
    const std::string report = env.report_text();
    auto at = report.find("grandchild ");
    ASSERT_NE(at, std::string::npos);
    // 11 is the length of "grandchild " with its space.
    EXPECT_TRUE(process_gone(std::stoi(report.substr(at + 11))));
  }
  // A failure line on standard error ends the start with the sidecar's own words in the tail.
  SidecarEnv env;
  auto r = sidecar_start(env.plan("fail_line"));
  EXPECT_THAT(linvo::app::testing::err(r), HasSubstr("linvo_sidecar_failed"));
  EXPECT_THAT(linvo::app::testing::err(r), HasSubstr(":stderr="));
  // The slot is free again after all of these.
  SidecarEnv last;
  EXPECT_OK(sidecar_start(last.plan()));
}

TEST(SidecarStart, SecretsOnStandardErrorAreMaskedInTailAndLog) {
  SidecarEnv env;
  auto plan = env.plan("secrets_on_stderr");
  const auto secrets = plan.secrets;
  auto started = sidecar_start(plan);
  ASSERT_OK(started);
  ASSERT_TRUE((*started)->stderr_log_path().has_value());
  auto path = *(*started)->stderr_log_path();
  ASSERT_OK((*started)->shutdown_graceful(std::chrono::milliseconds(5000)));
  started->reset();  // the reader has seen the whole stream once the process is gone
  std::string log;
  // Waits up to about five seconds for three complete lines, as the log may still be written while
  // it is read.
  for (int i = 0; i < 500 && std::count(log.begin(), log.end(), '\n') < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = read_text(path);
  }
  // These two matches also prove that the lines arrived; on an empty log the checks for missing
  // secrets would pass without meaning anything.
  EXPECT_THAT(log, HasSubstr("Bearer [REDACTED]"));
  EXPECT_THAT(log, HasSubstr("token=[REDACTED]"));
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_THAT(log, Not(HasSubstr(value)));
  }
}

TEST(SidecarStart, ExitAndStopFailuresAreReported) {
  {
    SidecarEnv env;
    auto started = sidecar_start(env.plan("exit_after_ready"));
    ASSERT_OK(started);
    std::optional<std::string> seen;
    // Gives the exit about five seconds to show, and stops at the first result.
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = (*started)->try_wait();
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(seen, "SIDECAR_EXITED:exit code: 3");
  }
  {
    SidecarEnv env;
    auto started = sidecar_start(env.plan("ignore_lifeline"));
    ASSERT_OK(started);
    const pid_t pid = (*started)->pid();
    // The fake does not react to its lifeline, so 300 milliseconds pass without an
    // acknowledgement. The call reports that, and the process must be gone all the same.
    auto r = (*started)->shutdown_graceful(std::chrono::milliseconds(300));
    EXPECT_THAT(linvo::app::testing::err(r), StartsWith("SIDECAR_PROTOCOL_TIMEOUT:linvo_sidecar_shutdown_ack"));
    EXPECT_TRUE(process_gone(pid));
  }
}

TEST(SidecarStart, PlanChecksComeBeforeTheSlot) {
  SidecarEnv env;
  // Each case changes one field of a fresh valid plan, so the error can come from that field
  // alone. No process is started: the plan goes straight to the validation.
  struct Case {
    const char* name;
    std::function<void(SidecarLaunchPlan&)> change;
    std::string error;
  } cases[] = {
      {"missing program", [](SidecarLaunchPlan& s) { s.program = "/nonexistent/sidecar"; }, "SIDECAR_EXECUTABLE_MISSING:/nonexistent/sidecar"},
      {"zero time-out", [](SidecarLaunchPlan& s) { s.ready_timeout = std::chrono::milliseconds(0); }, "SIDECAR_READY_TIMEOUT_ZERO"},
      {"nonce with a slash", [](SidecarLaunchPlan& s) { s.identity.boot_nonce = "a/b"; }, "SIDECAR_BOOT_NONCE_PATH_UNSAFE"},
      {"nonce of 129", [](SidecarLaunchPlan& s) { s.identity.boot_nonce = std::string(129, 'a'); }, "SIDECAR_BOOT_NONCE_INVALID"},
      {"upper-case digest", [](SidecarLaunchPlan& s) { s.identity.kestrum_digest = "sha256:" + std::string(64, 'A'); }, "SIDECAR_DIGEST_INVALID"},
      {"token with a tab", [](SidecarLaunchPlan& s) { s.identity.internal_token = "a\tb"; }, "SIDECAR_INTERNAL_TOKEN_INVALID"},
      {"hand-off too large", [](SidecarLaunchPlan& s) { s.secrets["LINVO_MCP_TOKEN"] = std::string(5000, 'x'); }, "SIDECAR_SECRET_HANDOFF_TOO_LARGE:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = env.plan();
    c.change(plan);
    EXPECT_THAT(linvo::app::testing::err(sidecar_validate_launch(plan)), StartsWith(c.error));
  }
  EnvMap map = {{"LINVO_MCP_TOKEN", "m"}, {"LINVO_MCP_URL", "u"}, {"KESTRUM_INTERNAL_AUTH_TOKEN", "k"}};
  // Takes the secrets out of the map it is given: the two tokens move to the result and only the
  // URL stays behind, so the map can then serve as plain environment.
  auto secrets = sidecar_secret_env(map);
  EXPECT_EQ(secrets, (EnvMap{{"KESTRUM_INTERNAL_AUTH_TOKEN", "k"}, {"LINVO_MCP_TOKEN", "m"}}));
  EXPECT_EQ(map, (EnvMap{{"LINVO_MCP_URL", "u"}}));
}

}  // namespace
}  // namespace linvo::app::agent::sidecar_supervisor
