// The agent runtime as the application assembles it: where the sidecar comes from, the stand-in
// endpoint, the start-up recovery, and the real runtime (connector worker, endpoint and the real
// kestrum-sidecar) from its start to the exit's stop against a fake cloud.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "base/hash.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/mcp_server/server.hpp"
#include "desktop/src/agent/runtime_service/assembly.hpp"
#include "desktop/src/agent/runtime_service/stop.hpp"
#include "desktop/src/auth/session.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/tests/support/fake_http_server.hpp"
#include "desktop/tests/support/live_processes.hpp"
#include "platform/http_client.hpp"
#include "platform/process.hpp"

namespace linvo::app::testing {
namespace {

namespace rs = agent::runtime_service;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// ---- launch configuration ----------------------------------------------------------------------

TEST(SidecarLaunchConfig, ExplicitOrPackagedProgramWithItsDigestAndState) {
  TempDir data{"lc-data"}, res{"lc-res"}, other{"lc-other"};
  // The two programs hold different bytes, so a digest taken from the wrong file shows up even
  // when the reported path is right.
  write_text(res.path() / "kestrum-sidecar", "packaged program");
  write_text(other.path() / "my-sidecar", "explicit program");
  const std::string explicit_path = (other.path() / "my-sidecar").string();
  // Set once for the whole table, so each case that resolves must report this folder as its state
  // folder, whichever program it picked.
  ScopedEnv state("LINVO_KESTRUM_RUNTIME_STATE_DIR", (data.path() / "state").string());
  // One row of settings and what they lead to. The first three fields go into the environment; a
  // row with an error text leaves the fields after it empty, because they are not compared.
  struct Case {
    const char* name;
    std::optional<std::string> program, arguments, prefer_packaged;
    std::string error;  // empty: resolves
    std::string mode;
    std::vector<std::string> args;
    fs::path expected_program;
  } cases[] = {
      {"packaged", std::nullopt, std::nullopt, std::nullopt, "", "packaged", {}, res.path() / "kestrum-sidecar"},
      {"explicit with arguments", explicit_path, R"(["--a","b c"])", std::nullopt, "", "explicit-executable",
       {"--a", "b c"}, other.path() / "my-sidecar"},
      {"packaged preferred", explicit_path, std::nullopt, "1", "", "packaged", {}, res.path() / "kestrum-sidecar"},
      {"arguments not texts", explicit_path, R"(["a",1])", std::nullopt, "KESTRUM_SIDECAR_ARGUMENTS_INVALID:", "", {}, {}},
      {"arguments not JSON", explicit_path, "--a", std::nullopt, "KESTRUM_SIDECAR_ARGUMENTS_INVALID:", "", {}, {}},
      {"missing program", (other.path() / "none").string(), std::nullopt, std::nullopt,
       "KESTRUM_SIDECAR_NOT_FOUND:" + (other.path() / "none").string(), "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set anew in each round, absent ones included, so a setting from the
    // row before cannot decide this one. The third row needs this: it names an explicit program
    // and still expects the packaged one.
    ScopedEnv program("LINVO_KESTRUM_SIDECAR_EXECUTABLE", c.program);
    ScopedEnv arguments("LINVO_KESTRUM_SIDECAR_ARGUMENTS_JSON", c.arguments);
    ScopedEnv prefer("LINVO_KESTRUM_PREFER_PACKAGED", c.prefer_packaged);
    auto r = rs::sidecar_resolve_launch(data.path(), res.path());
    if (!c.error.empty()) {
      // Only the start is compared, since the code before the colon is the fixed part. The
      // missing-program row also spells out the path after it. The round ends here because a
      // failed result has no configuration to read.
      EXPECT_THAT(err(r), StartsWith(c.error));
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->launch_mode, c.mode);
    EXPECT_EQ(r->sidecar_program, c.expected_program);
    EXPECT_EQ(r->sidecar_arguments, c.args);
    EXPECT_EQ(r->sidecar_working_directory, c.expected_program.parent_path());
    // The expected digest is computed from the file's bytes at this moment and carries the
    // "sha256:" prefix, the form the configuration hands on.
    EXPECT_EQ(r->kestrum_digest, "sha256:" + base::sha256_hex(read_text(c.expected_program)));
    EXPECT_EQ(r->config_dir, data.path());
    EXPECT_EQ(r->agent_db_path, data.path() / "agent.sqlite");
    EXPECT_EQ(r->state_dir, data.path() / "state");
    EXPECT_EQ(r->driver_version, "linvo-kestrum-driver/1");
    // By default the worker is the running executable itself, which here is the test binary. The
    // real-runtime test below therefore replaces this field before it starts anything.
    EXPECT_EQ(r->worker_program, *platform::current_executable_path());
  }
}

// ---- the stand-in endpoint and the real driver's factory ---------------------------------------

bool endpoint_answers(const platform::HttpClient& client, const std::string& url) {
  // Tells only whether a request to the endpoint could be sent and answered. The reply's status
  // and body are ignored, and no token is sent along, so this says nothing about whether the
  // request was accepted.
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = "{}";
  return client.send(req).ok();
}

TEST(KestrumDriverFactory, RefusesWhatTheDriverRefuses) {
  // The ledger path does not exist, yet the last call below succeeds: building a driver does not
  // depend on a ledger that can be opened.
  auto factory = rs::kestrum_driver_factory(agent::RuntimeStore{"/nonexistent/agent.sqlite"});
  // Each refused call differs from the accepted one in one respect, here a host that is not
  // loopback and next a malformed digest, so the error prefix points at that argument.
  EXPECT_THAT(err(factory({"http://example.com:1", "tok", "nonce", "v1", kDigest})), StartsWith("DRIVER_BASE_URL"));
  EXPECT_THAT(err(factory({"http://127.0.0.1:1", "tok", "nonce", "v1", "sha256:xyz"})), StartsWith("DRIVER_DIGEST"));
  auto ok = factory({"http://127.0.0.1:1", "tok", "nonce", "v1", kDigest});
  ASSERT_OK(ok);
  // The sinks the start installs are the driver's own function types.
  (*ok)->set_stream_delta_sink(std::make_shared<agent::driver::StreamDeltaSink>([](agent::driver::StreamDelta) {}));
  (*ok)->set_shell_state_sink(std::make_shared<agent::driver::ShellStateSink>([](agent::driver::ShellState) {}));
}

// ---- start-up recovery --------------------------------------------------------------------------

// A run driver that keeps the sinks a start installs.
struct SinkKeepingDriver : rs::RunDriver {
  // Kept as the shared pointers that were handed in, so a test can compare identity and see that
  // the very same sink objects arrived.
  rs::StreamDeltaSinkPtr stream_delta;
  rs::ShellStateSinkPtr shell_state;
  void set_stream_delta_sink(rs::StreamDeltaSinkPtr sink) override { stream_delta = std::move(sink); }
  void set_shell_state_sink(rs::ShellStateSinkPtr sink) override { shell_state = std::move(sink); }
  base::Result<rs::RunReconcileOutcome> reconcile_run(const agent::DriverContext&) override {
    return rs::RunReconcileOutcome::not_found;
  }
};

struct RecoveryEnv {
  std::shared_ptr<auth::SessionState> session = std::make_shared<auth::SessionState>();
  std::shared_ptr<shell::RuntimeService> service = std::make_shared<shell::RuntimeService>(shell::runtime_service_new());
  std::shared_ptr<std::atomic<int>> launches = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<rs::RuntimeAssembly> assembly;
  // Empty unless a test fills it, so the recovery also has to get as far as the launch without a
  // preparation.
  rs::StartPreparation prepare;
  // Set: the stand-in launch succeeds with this driver.
  std::shared_ptr<SinkKeepingDriver> driver;

  explicit RecoveryEnv(const fs::path& db_path, bool launch_succeeds = false) {
    // This has to come before the launch function is built: that function copies the pointer when
    // it is created, and a driver set later would leave it failing.
    if (launch_succeeds) driver = std::make_shared<SinkKeepingDriver>();
    rs::RuntimeDeps deps;
    deps.now = [] { return Clock::now(); };
    deps.probe = [](rs::Runtime&) -> base::Result<void> { return {}; };
    deps.push_access = [](rs::Runtime&, const std::string&, std::uint64_t) -> base::Result<void> { return {}; };
    deps.spawn_tasks = [](const shell::RuntimeService&, std::uint64_t, agent::RuntimeStore) { return rs::BackgroundTasks{}; };
    // The counter and the driver are captured as shared copies, not through this object, so the
    // stored function keeps them alive by itself.
    deps.launch = [launches = launches, driver = driver](rs::RuntimeLaunchConfig config, const shell::RuntimeService&,
                                                         const std::string&, std::uint64_t) -> base::Result<rs::LaunchResult> {
      // Counted before the outcome is chosen, so a failed launch counts too. The first test relies
      // on that when it expects 1 after an error.
      ++*launches;
      if (!driver) return base::Error{"SIDECAR_SPAWN_FAILED:stand-in"};
      rs::LaunchResult r;
      r.runtime = std::make_unique<rs::Runtime>();
      r.runtime->store = agent::RuntimeStore{config.agent_db_path};
      r.driver = driver;
      // The control row comes from the real ledger file, and a failed read ends the launch with
      // that error instead of a half-filled result.
      LINVO_ASSIGN_OR_RETURN(r.control, agent::ledger_read_runtime_control(r.runtime->store));
      return r;
    };
    rs::RuntimeLaunchConfig c;
    c.agent_db_path = db_path;
    assembly = std::make_shared<rs::RuntimeAssembly>(c, deps);
  }
  // Runs the recovery on the calling thread, with a pause of one millisecond so that tests without
  // a login end quickly.
  void run(int attempts) { rs::runtime_startup_recovery(session, service, assembly, prepare, attempts, std::chrono::milliseconds(1)); }
};

TEST(StartupRecovery, StartsOnceASessionExistsAndNotAfterAStop) {
  LedgerEnv ledger;
  const fs::path db = ledger.db.path;
  {
    RecoveryEnv env(db);  // no login within its looks: nothing starts
    env.run(3);
    EXPECT_EQ(env.launches->load(), 0);
  }
  {
    RecoveryEnv env(db);
    env.session->set_session(auth::CloudSession{"access", "refresh", "u1", "138****0000"});
    ::testing::internal::CaptureStderr();
    env.run(3);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("[kestrum] startup recovery failed: SIDECAR_SPAWN_FAILED:stand-in"));
    // Three looks were allowed but only one launch happened: a failed start is reported and not
    // tried again.
    EXPECT_EQ(env.launches->load(), 1);
  }
  {
    RecoveryEnv env(db);  // the exit stopped the runtime before the login came
    env.session->set_session(auth::CloudSession{"access", "refresh", "u1", "138****0000"});
    // The login is present in this block, so the stopped phase is the only thing that can hold the
    // launch back.
    shell::runtime_set_phase(*env.service, shell::RuntimePhase::STOPPED);
    env.run(3);
    EXPECT_EQ(env.launches->load(), 0);
  }
  {
    RecoveryEnv env(db);  // the application went away while it waited
    // The environment holds the only strong reference, so the reset below makes this pointer
    // expire before the recovery looks at it.
    std::weak_ptr<auth::SessionState> weak = env.session;
    env.session.reset();
    // A million looks one millisecond apart would take about 1000 seconds, so the test ends
    // promptly only if the recovery gives up once the session object is gone.
    rs::runtime_startup_recovery(weak, env.service, env.assembly, {}, 1000000, std::chrono::milliseconds(1));
    EXPECT_EQ(env.launches->load(), 0);
  }
}

TEST(StartupRecovery, TheRecoveredRuntimeReportsThroughThePreparedSinks) {
  LedgerEnv ledger;
  RecoveryEnv env(ledger.db.path, true);
  // The sinks stay empty functions, because only their addresses are compared below.
  auto delta = std::make_shared<agent::driver::StreamDeltaSink>();
  auto shell_state = std::make_shared<agent::driver::ShellStateSink>();
  int prepared = 0;
  bool session_seen = false;
  env.prepare = [&] {
    ++prepared;
    // Read from inside the hook, to show that the login is already visible when the preparation
    // runs.
    session_seen = env.session->access_with_generation().has_value();
    return rs::StartSinks{delta, shell_state};
  };
  env.run(3);  // no login: nothing is prepared, nothing starts
  EXPECT_EQ(prepared, 0);
  env.session->set_session(auth::CloudSession{"access", "refresh", "u1", "138****0000"});
  env.run(3);
  EXPECT_EQ(env.launches->load(), 1);
  EXPECT_EQ(prepared, 1);
  EXPECT_TRUE(session_seen);
  // Equal pointers mean that the driver received the prepared sink itself and not a copy of it.
  EXPECT_EQ(env.driver->stream_delta, delta);
  EXPECT_EQ(env.driver->shell_state, shell_state);
  EXPECT_OK(rs::runtime_state_active_runtime(*env.service));
  (void)rs::runtime_stop_components(*env.service);
}

// ---- the real runtime from start to exit --------------------------------------------------------

// The sidecar program this build made; it lies beside the desktop program, as a package has it.
std::optional<fs::path> real_sidecar() {
#ifdef LINVO_KESTRUM_SIDECAR_PROGRAM
  const fs::path p = LINVO_KESTRUM_SIDECAR_PROGRAM;
  std::error_code ec;
  // The error-code form does not throw, so a path that cannot be examined counts as a program that
  // was not built, and the test is skipped.
  if (fs::is_regular_file(p, ec)) return p;
#endif
  return std::nullopt;
}


TEST(RealRuntime, StartsWorkerEndpointAndSidecarAndTheExitStopsThemAll) {
  auto program = real_sidecar();
  if (!program) GTEST_SKIP() << "the kestrum-sidecar program is not built";
  LedgerEnv ledger;
  TempDir data{"real-rt"};
  FakeHttpServer cloud;
  ScopedEnv server_url("LINVO_SERVER_URL", cloud.url());
  // Nothing names the program: the desktop program finds the one beside itself.
  ScopedEnv program_env("LINVO_KESTRUM_SIDECAR_EXECUTABLE", std::nullopt);
  ScopedEnv no_args("LINVO_KESTRUM_SIDECAR_ARGUMENTS_JSON", std::nullopt);
  ScopedEnv no_prefer("LINVO_KESTRUM_PREFER_PACKAGED", std::nullopt);
  ScopedEnv state("LINVO_KESTRUM_RUNTIME_STATE_DIR", (data.path() / "state").string());
  // Taken before anything starts, so processes that were already there count neither as started by
  // the runtime nor as left behind by it.
  const auto before = live_descendants();

  // The folder of the desktop program serves as the resource folder, which is why the sidecar
  // beside it is reported as packaged.
  auto config = rs::sidecar_resolve_launch(data.path(), fs::path(app_binary()).parent_path());
  ASSERT_OK(config);
  EXPECT_EQ(config->launch_mode, "packaged");
  EXPECT_EQ(fs::canonical(config->sidecar_program), fs::canonical(*program));
  // The ledger of the test, and a worker program that can serve as the connector worker.
  config->agent_db_path = ledger.db.path;
  config->worker_program = app_binary();
  std::string mcp_url;
  // Wraps the real starter only to note the endpoint's address for the requests below. The result
  // is passed on unchanged, and a failed start leaves the address empty. The string is captured by
  // reference, so it is declared before the assembly that keeps this function.
  auto mcp_start = [&mcp_url, real = agent::mcp_server::mcp_starter()](const rs::McpStartRequest& r) {
    auto e = real(r);
    if (e.ok()) mcp_url = (*e)->url();
    return e;
  };
  shell::AsyncRuntime async(1, 2);
  auto assembly =
      std::make_shared<rs::RuntimeAssembly>(*config, rs::runtime_assembly_deps(ledger.db.path, mcp_start, async));
  shell::RuntimeService service = shell::runtime_service_new();
  auth::SessionState session;
  session.set_session(auth::CloudSession{"cloud-access", "cloud-refresh", "u1", "138****0000"});

  auto started = rs::runtime_start_with(*assembly, service, session);
  ASSERT_OK(started);
  EXPECT_EQ(started->admission, agent::RuntimeAdmission::Active);
  EXPECT_EQ(rs::runtime_state_phase(service).value(), shell::RuntimePhase::READY);
  EXPECT_OK(rs::runtime_state_active_runtime(service));
  auto info = rs::runtime_state_launch_info(service);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->source, "packaged");
  EXPECT_EQ(info->kestrum_digest, config->kestrum_digest);
  // A second start finds it alive through the health probe and starts nothing.
  const auto running = live_descendants();
  ASSERT_OK(rs::runtime_start_with(*assembly, service, session));
  // The sets of process ids are compared, not their sizes, so a worker or sidecar that was
  // replaced by a new one would be noticed as well.
  EXPECT_EQ(live_descendants(), running);
  EXPECT_GE(running.size(), before.size() + 2);  // the worker and the sidecar at least
  auto client = platform::HttpClient::create({});
  ASSERT_OK(client);
  EXPECT_TRUE(endpoint_answers(**client, mcp_url));

  // The exit's stop, through the hook the exit gate calls, within the exit handler's budget.
  rs::runtime_install_stops();
  // The clock starts just before the stop, so the limit of three seconds covers the whole call and
  // matches the 3000 milliseconds it is given.
  const auto t0 = Clock::now();
  EXPECT_OK(shell::runtime_shutdown_on_exit(service, std::chrono::milliseconds(3000)));
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  EXPECT_EQ(rs::runtime_state_phase(service).value(), shell::RuntimePhase::STOPPED);
  // Read back from the ledger file, not from the service's memory, because the closed admission
  // has to outlast the process.
  EXPECT_EQ(agent::ledger_read_runtime_control(ledger.store)->admission, agent::RuntimeAdmission::Closed);
  // Compared with the snapshot from before the start, so only processes that appeared since then
  // can be reported as left over.
  const std::set<pid_t> left = still_running_since(before, live_descendants, 300);
  EXPECT_TRUE(left.empty()) << left.size() << " processes left running";
  EXPECT_FALSE(endpoint_answers(**client, mcp_url));
  // The state folder itself may remain; the check concerns only the two configuration files in it,
  // which must not be there after the stop.
  EXPECT_FALSE(fs::exists(data.path() / "state" / "config.yaml"));
  EXPECT_FALSE(fs::exists(data.path() / "state" / "extensions_config.json"));
}

}  // namespace
}  // namespace linvo::app::testing
