// The agent runtime service: its state cells, the start on demand (with a stand-in launch and an
// injected clock), the real launch against the connector worker and the fake sidecar, the stops,
// and the billing reconcile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/ledger/billing.hpp"
#include "desktop/src/agent/ledger/model_calls.hpp"
#include "desktop/src/agent/runtime_service/billing.hpp"
#include "desktop/src/agent/runtime_service/periodic.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"
#include "desktop/src/agent/runtime_service/stop.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"
#include "desktop/tests/call_helpers.hpp"
#include "desktop/src/auth/cloud_client.hpp"
#include "desktop/src/shell/runtime.hpp"
#include "desktop/tests/support/fake_http_server.hpp"
#include "desktop/tests/support/live_processes.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::testing {
namespace {

namespace rs = agent::runtime_service;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// ---- state -------------------------------------------------------------------------------------

TEST(RuntimeServiceState, NewServiceAndItsCells) {
  shell::RuntimeService s = shell::runtime_service_new();
  EXPECT_EQ(rs::runtime_state_phase(s).value(), shell::RuntimePhase::DORMANT);
  EXPECT_EQ(err(rs::runtime_state_active_runtime(s)), "KESTRUM_RUNTIME_NOT_READY");
  EXPECT_TRUE(rs::runtime_state_last_error(s).value().empty());
  EXPECT_EQ(rs::runtime_state_sidecar_fault(s).value(), std::nullopt);
  EXPECT_EQ(rs::runtime_cloud_access(s), std::nullopt);

  // The access cell is ordered by generation. "b" with 4 is older and "c" with 5 is merely equal,
  // so both are dropped and ("a", 5) stays; "d" with 6 is strictly higher and replaces it.
  rs::runtime_set_cloud_access(s, "a", 5);
  rs::runtime_set_cloud_access(s, "b", 4);
  rs::runtime_set_cloud_access(s, "c", 5);
  EXPECT_EQ(rs::runtime_cloud_access(s), std::make_pair(std::string("a"), std::uint64_t{5}));
  rs::runtime_set_cloud_access(s, "d", 6);
  // The read goes through a clone, so a holder of a clone must see the newest pair as well.
  EXPECT_EQ(rs::runtime_cloud_access(shell::runtime_service_clone(s)), std::make_pair(std::string("d"), std::uint64_t{6}));

  int spawned = 0;
  rs::Spawner spawn = [&](std::function<void()> f) {
    ++spawned;
    f();
  };
  // The spawner runs its function in place, so a turn that got past the check would show up in
  // spawned at once. The refusal must also leave the in-flight count at zero, since a leaked count
  // would make a later drain wait for a turn that does not exist.
  EXPECT_EQ(err(rs::runtime_spawn_turn(s, spawn, [](auto) {})), "KESTRUM_RUNTIME_NOT_READY");
  EXPECT_EQ(spawned, 0);
  EXPECT_EQ(s.in_flight->load(), 0u);

  // A poisoned cell turns a write into an error result that the caller has to handle, here for the
  // phase and in a later test for the driver cell.
  s.phase->poisoned = true;
  EXPECT_EQ(err(rs::runtime_state_set_phase(s, shell::RuntimePhase::READY)), "KESTRUM_RUNTIME_STATE_POISONED");
}

TEST(RuntimeServiceState, RestartBudgetAdmitsThreeStartsPerRollingMinute) {
  shell::RuntimeService s = shell::runtime_service_new();
  const auto t0 = Clock::now();
  // The window is 60000 ms long. The starts at 0, 1000 and 2000 fill it, and at 59999 the first is
  // still inside. At 60000 that one is exactly a window old and drops out, so a start fits again.
  // At 60500 the window holds 1000, 2000 and 60000, and at 61000 the entry from 1000 leaves.
  // Refused attempts are not recorded: had 59999 been, 60000 would be refused too.
  struct Step {
    std::chrono::milliseconds at;
    bool admitted;
  } steps[] = {{std::chrono::milliseconds(0), true},       {std::chrono::milliseconds(1000), true},
               {std::chrono::milliseconds(2000), true},    {std::chrono::milliseconds(59999), false},
               {std::chrono::milliseconds(60000), true},   {std::chrono::milliseconds(60500), false},
               {std::chrono::milliseconds(61000), true}};
  for (const auto& st : steps) {
    SCOPED_TRACE(st.at.count());
    // The time is passed in as a fixed base plus an offset, so the edges of the window are hit to
    // the millisecond without sleeping.
    auto r = rs::kestrum_restart_budget_check(s, t0 + st.at);
    if (st.admitted) {
      EXPECT_OK(r);
    } else {
      EXPECT_EQ(err(r), rs::kBudgetExhausted);
    }
  }
}

// ---- start on demand with a stand-in launch --------------------------------------------------

struct StubDriver : rs::RunDriver {
  // These count installations, not deltas or states delivered. A sink that is installed twice or
  // not at all shows up as a wrong number.
  std::atomic<int> delta_sinks{0}, shell_sinks{0};
  void set_stream_delta_sink(rs::StreamDeltaSinkPtr) override { ++delta_sinks; }
  void set_shell_state_sink(rs::ShellStateSinkPtr) override { ++shell_sinks; }
  base::Result<rs::RunReconcileOutcome> reconcile_run(const agent::DriverContext&) override {
    return rs::RunReconcileOutcome::not_found;
  }
};

// A service, a ledger and a full set of dependencies whose effects the tests can count. The
// lambdas in deps hold this, so the object must stay where it was built. They read now,
// launch_fails and probe_fails at the time of the call, so a test can change these between two
// starts.
struct StartEnv {
  LedgerEnv ledger;
  shell::RuntimeService service = shell::runtime_service_new();
  Clock::time_point now = Clock::now();
  int launches = 0;
  bool launch_fails = false;
  bool probe_fails = false;
  std::vector<std::uint64_t> pushes;
  std::vector<std::uint64_t> task_generations;
  std::shared_ptr<StubDriver> last_driver;
  rs::RuntimeDeps deps;

  StartEnv() {
    deps.now = [this] { return now; };
    deps.launch = [this](rs::RuntimeLaunchConfig config, const shell::RuntimeService& s, const std::string&,
                         std::uint64_t generation) -> base::Result<rs::LaunchResult> {
      // Counted before anything can fail, so launches includes the failed ones. A start that the
      // budget refuses does not get here and leaves the number as it was.
      ++launches;
      // As a real launch would: the admission is closed while it runs.
      auto control = agent::ledger_read_runtime_control(ledger.store);
      if (control.ok() && control->admission == agent::RuntimeAdmission::Active)
        EXPECT_OK(agent::ledger_set_admission(ledger.store, agent::RuntimeOwner::Kestrum2, control->epoch,
                                              agent::RuntimeAdmission::Active, agent::RuntimeAdmission::Closed));
      // Fails after the admission was closed, so whoever called the launch has to open it again.
      // FailedLaunchesReopenTheAdmissionAndCountAgainstTheBudget relies on this.
      if (launch_fails) return base::Error{"SIDECAR_SPAWN_FAILED:boom"};
      EXPECT_OK(rs::runtime_state_set_phase(s, shell::RuntimePhase::RECOVERING));
      // Read again so that the reopening names the epoch as it stands after the close above, not
      // the one from before it.
      control = agent::ledger_read_runtime_control(ledger.store);
      EXPECT_OK(agent::ledger_set_admission(ledger.store, agent::RuntimeOwner::Kestrum2, control->epoch,
                                            agent::RuntimeAdmission::Closed, agent::RuntimeAdmission::Active));
      rs::LaunchResult r;
      r.runtime = std::make_unique<rs::Runtime>();
      r.runtime->store = agent::RuntimeStore{config.agent_db_path};
      // Marks which token the new runtime already has. A later start with the same generation then
      // has nothing to push, while a higher one does.
      r.runtime->pushed_access_generation = generation;
      last_driver = std::make_shared<StubDriver>();
      r.driver = last_driver;
      // Read last, after the admission was opened, so the control handed back by the start says
      // Active.
      r.control = *agent::ledger_read_runtime_control(ledger.store);
      return r;
    };
    deps.probe = [this](rs::Runtime&) -> base::Result<void> {
      if (probe_fails) return base::Error{"HEALTH_CONNECT:refused"};
      return {};
    };
    // Records the generation only. The list shows both how many pushes there were and in which
    // order they came.
    deps.push_access = [this](rs::Runtime&, const std::string&, std::uint64_t g) -> base::Result<void> {
      pushes.push_back(g);
      return {};
    };
    // No timer is started here; the generation is kept so that a test can tell which runtime the
    // timers would have belonged to.
    deps.spawn_tasks = [this](const shell::RuntimeService&, std::uint64_t g, agent::RuntimeStore) {
      task_generations.push_back(g);
      return rs::BackgroundTasks{};
    };
  }

  rs::RuntimeLaunchConfig config() {
    rs::RuntimeLaunchConfig c;
    c.agent_db_path = ledger.db.path;
    return c;
  }
  base::Result<agent::RuntimeControl> start(const std::string& token = "tok", std::uint64_t generation = 1,
                                            rs::StartSinks sinks = {}) {
    return rs::runtime_ensure_started(deps, service, config(), token, generation, sinks);
  }
  agent::RuntimeAdmission admission() { return agent::ledger_read_runtime_control(ledger.store)->admission; }
};

TEST(RuntimeStart, FreshStartReuseAndTokenPush) {
  StartEnv env;
  // A missing cloud token is refused before the launch, so no process would have been started and
  // no budget used.
  EXPECT_EQ(err(env.start("")), "KESTRUM_CLOUD_SESSION_REQUIRED");
  EXPECT_EQ(env.launches, 0);

  // One sink is given and the other is null. The null one must not be installed, which is why the
  // counts below are 1 and 0.
  auto first = env.start("tok", 1, {std::make_shared<agent::driver::StreamDeltaSink>(), nullptr});
  ASSERT_OK(first);
  EXPECT_EQ(first->admission, agent::RuntimeAdmission::Active);
  EXPECT_EQ(env.launches, 1);
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::READY);
  EXPECT_EQ(env.task_generations, std::vector<std::uint64_t>{1});
  EXPECT_OK(rs::runtime_state_active_runtime(env.service));
  EXPECT_EQ(env.last_driver->delta_sinks, 1);
  EXPECT_EQ(env.last_driver->shell_sinks, 0);

  // Healthy: reused; the same generation pushes nothing, a higher one exactly once.
  ASSERT_OK(env.start("tok", 1));
  // Generation 2 is above the 1 recorded at launch, so it is pushed; the next call brings 2 again
  // and pushes nothing. The shell sink arrives with a reused runtime, and it must still reach the
  // driver that is already running.
  ASSERT_OK(env.start("tok2", 2, {nullptr, std::make_shared<agent::driver::ShellStateSink>()}));
  ASSERT_OK(env.start("tok2", 2));
  EXPECT_EQ(env.launches, 1);
  EXPECT_EQ(env.pushes, std::vector<std::uint64_t>{2});
  EXPECT_EQ(env.last_driver->shell_sinks, 1);

  // DEGRADED is lifted when the probe passes.
  ASSERT_OK(rs::runtime_state_set_phase(env.service, shell::RuntimePhase::DEGRADED));
  ASSERT_OK(env.start());
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::READY);
  // No budget was used by any of this.
  EXPECT_TRUE(env.service.restart_history->value.empty());
}

TEST(RuntimeStart, ExitedOrUnhealthySidecarIsRestartedUnderTheBudget) {
  StartEnv env;
  ASSERT_OK(env.start());
  // The probe would still pass here, so the recorded exit alone must be enough to force the
  // restart.
  ASSERT_OK(rs::runtime_state_set_sidecar_fault(env.service, std::string("SIDECAR_EXITED:exit code: 3")));
  ASSERT_OK(env.start());
  EXPECT_EQ(env.launches, 2);
  // The fault has to be cleared by the restart. If it stayed, the next start would take the new
  // sidecar for a dead one and restart again.
  EXPECT_EQ(rs::runtime_state_sidecar_fault(env.service).value(), std::nullopt);
  EXPECT_EQ(env.service.runtime_generation->load(), 3u);  // +1 at the take-out, +1 after the start
  // The first runtime's timers carry 1 and the second's carry 3. A timer left over from the first
  // can therefore not match the current generation and act on the new runtime.
  EXPECT_EQ(env.task_generations, (std::vector<std::uint64_t>{1, 3}));

  // From here each start finds the runtime unhealthy. The restart above used one place in the
  // budget and the next two use the others, which gives 1 first start + 3 restarts = 4 launches.
  env.probe_fails = true;
  ASSERT_OK(env.start());
  ASSERT_OK(env.start());
  EXPECT_EQ(env.launches, 4);
  // The fourth restart within the minute is refused and leaves the old runtime in place.
  EXPECT_EQ(err(env.start()), rs::kBudgetExhausted);
  EXPECT_EQ(env.launches, 4);
  EXPECT_OK(rs::runtime_state_active_runtime(env.service));
  // The clock has stood still so far, so all three restarts were recorded at the same instant.
  // Moving exactly 60 seconds on is enough to drop them together.
  env.now += std::chrono::seconds(60);
  ASSERT_OK(env.start());
  EXPECT_EQ(env.launches, 5);
}

TEST(RuntimeStart, FailedLaunchesReopenTheAdmissionAndCountAgainstTheBudget) {
  StartEnv env;
  env.launch_fails = true;
  // A first start is not a restart, so even when it fails the history stays empty. The admission
  // closed by the launch must be open again and the phase FAILED.
  EXPECT_EQ(err(env.start()), "SIDECAR_SPAWN_FAILED:boom");
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::FAILED);
  EXPECT_EQ(env.admission(), agent::RuntimeAdmission::Active);
  EXPECT_TRUE(env.service.restart_history->value.empty());
  // These three are restarts and fill the budget although each one fails. With the first start
  // that makes four launches; the fifth call is refused before the launch.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(err(env.start()), "SIDECAR_SPAWN_FAILED:boom");
  EXPECT_EQ(env.launches, 4);
  EXPECT_EQ(err(env.start()), rs::kBudgetExhausted);
  EXPECT_EQ(env.launches, 4);
  EXPECT_EQ(err(rs::runtime_state_active_runtime(env.service)), "KESTRUM_RUNTIME_NOT_READY");
}

TEST(RuntimeStart, DriverThatCannotBeInstalledEndsTheStartCleanly) {
  StartEnv env;
  // The launch itself succeeds here and the step after it fails: the driver cell cannot be
  // written. The start must then take back what the launch built, so no components are kept, and
  // no timers are started for a runtime that was not installed.
  env.service.active_driver->poisoned = true;
  EXPECT_EQ(err(env.start()), "KESTRUM_RUNTIME_STATE_POISONED");
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::FAILED);
  EXPECT_EQ(env.service.start_lock->components, nullptr);
  EXPECT_EQ(env.admission(), agent::RuntimeAdmission::Active);
  EXPECT_TRUE(env.task_generations.empty());
}

// ---- the real launch ---------------------------------------------------------------------------

struct McpStandIn : rs::McpEndpoint {
  // Shared with the test, because the runtime owns the endpoint and destroys it. The count can
  // still be read after that.
  std::shared_ptr<std::atomic<int>> stops;
  bool alive = true;
  std::string url() const override { return "http://127.0.0.1:9/mcp"; }
  bool running() const override { return alive; }
  base::Result<void> stop() override {
    // Counts calls to stop. An endpoint that is merely destroyed leaves the number alone, which is
    // how the tests tell an orderly stop from a release.
    ++*stops;
    return {};
  }
};

// Polls for up to 500 * 10 ms = 5 seconds. Signal 0 delivers nothing and only asks whether the pid
// exists. An ended process that nobody has reaped yet still answers, so its stat line is read too:
// the state follows the closing bracket of the command name, and Z means zombie. Any other failure
// of kill does not count as gone.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    if (read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// On Linux this file shows the environment a process was given when it was executed, which is what
// a secret passed in the usual way would appear in.
std::string environ_of(pid_t pid) { return read_text("/proc/" + std::to_string(pid) + "/environ"); }

struct ServiceLaunchEnv {
  shell::AsyncRuntime async{1, 2};
  LedgerEnv ledger;
  TempDir data{"rt-data"};
  FakeHttpServer cloud;
  // Needs the address of the server above, so the order of these two members matters. It is also
  // undone before that server goes away.
  ScopedEnv server_url{"LINVO_SERVER_URL", cloud.url()};
  shell::RuntimeService service = shell::runtime_service_new();
  std::shared_ptr<std::atomic<int>> mcp_stops = std::make_shared<std::atomic<int>>(0);
  std::vector<rs::McpStartRequest> mcp_requests;
  std::vector<rs::DriverConfig> driver_configs;
  std::string sidecar_modes;
  // An empty function means no fault. A test sets one of these to make the matching step of the
  // launch return its error.
  std::function<base::Result<void>()> mcp_fault;
  std::function<base::Result<void>()> driver_fault;
  bool mcp_dead = false;
  std::optional<fs::path> state_override;

  rs::LaunchSeams seams() {
    rs::LaunchSeams s;
    s.mcp_start = [this](const rs::McpStartRequest& r) -> base::Result<std::unique_ptr<rs::McpEndpoint>> {
      // Recorded before the fault is applied, so a request is visible even when the start of the
      // endpoint fails.
      mcp_requests.push_back(r);
      if (mcp_fault) LINVO_TRY(mcp_fault());
      auto e = std::make_unique<McpStandIn>();
      e->stops = mcp_stops;
      e->alive = !mcp_dead;
      return std::unique_ptr<rs::McpEndpoint>(std::move(e));
    };
    s.driver_factory = [this](const rs::DriverConfig& c) -> base::Result<std::shared_ptr<rs::RunDriver>> {
      driver_configs.push_back(c);
      if (driver_fault) LINVO_TRY(driver_fault());
      return std::shared_ptr<rs::RunDriver>(std::make_shared<StubDriver>());
    };
    return s;
  }
  rs::RuntimeLaunchConfig config() {
    rs::RuntimeLaunchConfig c;
    c.config_dir = data.path();
    c.agent_db_path = ledger.db.path;
    // The worker is the application's own binary, so the test runs the same worker code as the
    // program does.
    c.worker_program = app_binary();
    c.sidecar_program = LINVO_FAKE_SIDECAR;
    c.sidecar_working_directory = data.path();
    c.state_dir = state_override.value_or(data.path() / "kestrum-state");
    c.driver_version = "driver-1";
    c.kestrum_digest = kDigest;
    c.ready_timeout = std::chrono::milliseconds(10000);
    return c;
  }
  base::Result<rs::LaunchResult> launch() {
    // Both variables must be set while the sidecar is started, and they last only until this
    // method returns. Tests that go through runtime_ensure_started do not pass here and set their
    // own.
    ScopedEnv modes("FAKE_SIDECAR_MODE", sidecar_modes);
    ScopedEnv report("FAKE_SIDECAR_REPORT", (data.path() / "report.txt").string());
    return rs::runtime_launch(seams(), config(), service, "cloud-token", 1);
  }
  // Deps whose start runs in place, without the runtime's timers.
  rs::RuntimeDeps inline_deps() {
    auto deps = rs::runtime_default_deps(seams(), async);
    // The start accepts an empty spawn_tasks and then runs without timers. No exit watch or
    // reconcile can then change the phase or the ledger between two checks of a test.
    deps.spawn_tasks = nullptr;
    return deps;
  }
  // The pid of the grandchild a sidecar in mode "grandchild" left, from its report.
  pid_t grandchild() const {
    const std::string rep = read_text(data.path() / "report.txt");
    // The offset 11 is the length of "grandchild " with its space, and stoi stops at the first
    // character after the digits. The report must already hold that entry, so call this only after
    // a successful start in that mode.
    return std::stoi(rep.substr(rep.find("grandchild ") + 11));
  }
  // True only when both documents are gone; one that was left behind is enough to make it false.
  bool config_files_absent() const {
    return !fs::exists(data.path() / "kestrum-state" / "config.yaml") &&
           !fs::exists(data.path() / "kestrum-state" / "extensions_config.json");
  }
};

TEST(RuntimeLaunch, StartsWorkerAndSidecarWithSecretsOutOfTheirEnvironments) {
  ServiceLaunchEnv env;
  auto first = env.launch();
  ASSERT_OK(first);
  rs::Runtime& rt = *first->runtime;
  ASSERT_TRUE(rt.sidecar && rt.connector && rt.mcp);
  // Both pids are read now, because the runtime is handed to the teardown below and cannot be
  // asked afterwards.
  const pid_t worker = *rt.connector->process_id();
  const pid_t sidecar = rt.sidecar->pid();
  EXPECT_EQ(first->control.admission, agent::RuntimeAdmission::Active);
  // The launch ends in RECOVERING. READY is set by the start on demand around it, which this test
  // does not use.
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::RECOVERING);

  ASSERT_EQ(env.driver_configs.size(), 1u);
  // A copy, not a reference: the second launch appends to the vector, which may move its elements.
  const rs::DriverConfig dc = env.driver_configs[0];
  EXPECT_EQ(dc.base_url, "http://127.0.0.1:" + std::to_string(rt.sidecar->port()));
  EXPECT_EQ(dc.boot_nonce.size(), 32u);
  EXPECT_EQ(dc.internal_token.size(), 64u);
  EXPECT_EQ(rt.connector->loopback_token().size(), 64u);
  ASSERT_EQ(env.mcp_requests.size(), 1u);
  EXPECT_EQ(env.mcp_requests[0].bearer_token.size(), 32u);
  EXPECT_EQ(env.mcp_requests[0].caller_scope, rs::kMcpCallerScope);

  // Copied out as well, since the token must still be there to compare after the connector has
  // been destroyed.
  const std::vector<std::string> secrets = {rt.connector->loopback_token(), env.mcp_requests[0].bearer_token,
                                            dc.internal_token};
  for (pid_t pid : {worker, sidecar}) {
    const std::string e = environ_of(pid);
    // An unreadable or empty environment would satisfy each of the negative checks below, so it
    // has to be ruled out first.
    ASSERT_FALSE(e.empty());
    for (const auto& s : secrets) EXPECT_THAT(e, Not(HasSubstr(s)));
    for (const char* name : {"LINVO_MODEL_CONNECTOR_TOKEN=", "LINVO_MCP_TOKEN=", "KESTRUM_INTERNAL_AUTH_TOKEN="})
      EXPECT_THAT(e, Not(HasSubstr(name)));
  }
  // The report shows that the sidecar did receive the three values by another way. Without this,
  // their absence from the environments could just mean that they were not handed over at all.
  const std::string report = read_text(env.data.path() / "report.txt");
  for (const char* name : {"LINVO_MODEL_CONNECTOR_TOKEN", "LINVO_MCP_TOKEN", "KESTRUM_INTERNAL_AUTH_TOKEN"})
    EXPECT_THAT(report, HasSubstr(std::string("secret ") + name));
  EXPECT_FALSE(env.config_files_absent());  // the sidecar wrote its documents

  // A second launch draws new values; the first one's components are all stopped by its teardown.
  auto errors = rs::runtime_teardown(env.service, std::move(first->runtime));
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
  EXPECT_TRUE(process_gone(worker));
  EXPECT_TRUE(process_gone(sidecar));
  EXPECT_TRUE(env.config_files_absent());
  EXPECT_EQ(env.mcp_stops->load(), 1);
  auto second = env.launch();
  // This runtime is not torn down by hand. It was declared after env, so it is destroyed first,
  // while the service and folders it depends on still exist.
  ASSERT_OK(second);
  EXPECT_NE(env.driver_configs[1].boot_nonce, dc.boot_nonce);
  EXPECT_NE(env.driver_configs[1].internal_token, dc.internal_token);
  EXPECT_NE(env.mcp_requests[1].bearer_token, env.mcp_requests[0].bearer_token);
  EXPECT_NE(second->runtime->connector->loopback_token(), secrets[0]);
}


TEST(RuntimeLaunch, FailureAtEachStepLeavesNothingBehind) {
  // Declared outside the loop because its path is part of an expected error and its file is read
  // once more after the last case.
  TempDir outside("rt-outside");
  struct Case {
    const char* name;
    std::function<void(ServiceLaunchEnv&)> inject;
    std::string error_prefix;
  } cases[] = {
      {"endpoint start",
       [](ServiceLaunchEnv& e) { e.mcp_fault = [] { return base::Result<void>(base::Error{"MCP_BIND_FORBIDDEN: endpoint is not loopback"}); }; },
       "MCP_BIND_FORBIDDEN"},
      {"endpoint not running", [](ServiceLaunchEnv& e) { e.mcp_dead = true; }, "KESTRUM_MCP_NOT_RUNNING"},
      {"state path outside the data folder",
       [&](ServiceLaunchEnv& e) {
         // A plain file sits where the state folder should go. The launch must refuse and name the
         // path, not replace the file; its text is checked at the end.
         write_text(outside.path() / "state", "user file");
         e.state_override = outside.path() / "state";
       },
       "SIDECAR_STATE_DIRECTORY_OCCUPIED:" + (outside.path() / "state").string()},
      {"sidecar start", [](ServiceLaunchEnv& e) { e.sidecar_modes = "fail_line"; }, "SIDECAR_"},
      {"sidecar health", [](ServiceLaunchEnv& e) { e.sidecar_modes = "no_identity_headers"; }, "SIDECAR_HEALTH_TIMEOUT:"},
      {"driver",
       [](ServiceLaunchEnv& e) { e.driver_fault = [] { return base::Result<void>(base::Error{"DRIVER_CONFIG_INVALID:x"}); }; },
       "DRIVER_CONFIG_INVALID:x"},
  };
  // Taken once before the first case, so processes that were already there are not blamed on a
  // launch.
  const auto before = live_children();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh environment, so neither a fault nor the closed admission of one case
    // reaches the next.
    ServiceLaunchEnv env;
    c.inject(env);
    auto r = env.launch();
    // Only the start of the error is compared, as the rest can depend on the step and the machine.
    EXPECT_THAT(err(r), StartsWith(c.error_prefix));
    const std::set<pid_t> left = still_running_since(before, live_children, 200);
    EXPECT_TRUE(left.empty()) << left.size() << " child processes left";
    EXPECT_TRUE(env.config_files_absent());
    // The launch leaves the admission closed; the start on demand reopens it (RuntimeStart).
    EXPECT_EQ(agent::ledger_read_runtime_control(env.ledger.store)->admission, agent::RuntimeAdmission::Closed);
  }
  EXPECT_EQ(read_text(outside.path() / "state"), "user file");
}

// ---- launch settings ---------------------------------------------------------------------------

TEST(RuntimeLaunchSettings, DataInterpreterRulesApplyInOrder) {
  TempDir data("interp");
  const fs::path bundled = data.path() / "data-python" / "bin" / "python3";
  // The rules in order: the variable if set, a bundled regular file, the sidecar program if its
  // name starts with "python", then plain "python3". An empty value counts as set and gives an
  // empty path, so it must stay distinct from nullopt. The name rule is exact about case and
  // length: "python3.11" matches, while "pytho" is one byte short and "Python3" differs in its
  // first letter.
  struct Case {
    const char* name;
    std::optional<std::string> env;
    const char* bundle;  // "file", "dir" or "" (absent)
    std::string program;
    std::string want;  // "<bundled>" and "<program>" stand for those paths
  } cases[] = {
      {"set empty wins over the bundle", std::string(), "file", "/opt/x/kestrum-sidecar", ""},
      {"set value", std::string("/usr/bin/py"), "file", "/opt/x/kestrum-sidecar", "/usr/bin/py"},
      {"bundled file", std::nullopt, "file", "/opt/x/python", "<bundled>"},
      {"a directory is no interpreter", std::nullopt, "dir", "/opt/x/kestrum-sidecar", "python3"},
      {"program named exactly python", std::nullopt, "", "/opt/x/python", "<program>"},
      {"program python3.11", std::nullopt, "", "/opt/x/python3.11", "<program>"},
      {"five bytes", std::nullopt, "", "/opt/x/pytho", "python3"},
      {"upper case first letter", std::nullopt, "", "/opt/x/Python3", "python3"},
      {"name not UTF-8", std::nullopt, "", "/opt/x/python\xff", "python3"},
      {"other program", std::nullopt, "", "/opt/x/kestrum-sidecar", "python3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case built; otherwise its bundle would win over the program rules
    // of the cases after it.
    fs::remove_all(data.path() / "data-python");
    if (std::string(c.bundle) == "file") {
      fs::create_directories(bundled.parent_path());
      write_text(bundled, "#!/bin/sh\n");
    } else if (std::string(c.bundle) == "dir") {
      fs::create_directories(bundled);
    }
    // A case with nullopt depends on the variable being absent, whatever the surrounding shell has
    // set.
    ScopedEnv env("LINVO_DATA_PYTHON", c.env);
    rs::RuntimeLaunchConfig config;
    config.config_dir = data.path();
    config.sidecar_program = c.program;
    std::string want = c.want;
    if (want == "<bundled>") want = bundled.string();
    if (want == "<program>") want = c.program;
    EXPECT_EQ(rs::data_interpreter_path(config), want);
  }
}

TEST(RuntimeLaunchSettings, GuardHandOverMovesTheDutyOnce) {
  TempDir state("guard");
  // keep.txt stands for a file the guard does not own. It must outlive the two documents next to
  // it.
  auto plant = [&] {
    write_text(state.path() / "config.yaml", "secret: 1");
    write_text(state.path() / "extensions_config.json", "{}");
    write_text(state.path() / "keep.txt", "mine");
  };
  auto present = [&] { return fs::exists(state.path() / "config.yaml") || fs::exists(state.path() / "extensions_config.json"); };

  plant();
  {
    rs::SecretConfigGuard first(state.path());
    // Exactly one guard may be armed afterwards. If first kept the duty too, dropping it below
    // would delete the documents while second still answers for them. They go when second leaves
    // this block.
    rs::SecretConfigGuard second = rs::secret_config_guard_take(first);
    EXPECT_FALSE(first.armed());
    EXPECT_TRUE(second.armed());
    EXPECT_EQ(second.dir(), state.path());
    EXPECT_EQ(first.dir(), state.path());  // the given guard keeps its copy
    { rs::SecretConfigGuard dropped = std::move(first); }
    EXPECT_TRUE(present()) << "the disarmed guard deleted the documents";
  }
  EXPECT_FALSE(present());
  EXPECT_EQ(read_text(state.path() / "keep.txt"), "mine");

  plant();
  {
    // A default guard has no duty to pass on. Taking from it must not arm the new one, and the
    // documents planted again just before must survive the end of both.
    rs::SecretConfigGuard idle;
    rs::SecretConfigGuard taken = rs::secret_config_guard_take(idle);
    EXPECT_FALSE(taken.armed());
  }
  EXPECT_TRUE(present());

  // One document missing: the other still goes, and nothing is reported.
  fs::remove(state.path() / "config.yaml");
  { rs::SecretConfigGuard g(state.path()); }
  EXPECT_FALSE(present());
}

TEST(RuntimeLaunchSettings, DirectoryCopyMergesIntoTheTarget) {
  TempDir tmp("dircopy");
  const fs::path from = tmp.path() / "old", to = tmp.path() / "new" / "deep";
  fs::create_directories(from / "threads" / "t1");
  write_text(from / "a.txt", "new a");
  write_text(from / "threads" / "t1" / "b.txt", "b");
  write_text(from / "run.sh", "#!/bin/sh\n");
  // Mode 0700 differs from what a newly written file normally gets, so the comparison below can
  // only hold if the copy carries the permissions over.
  fs::permissions(from / "run.sh", fs::perms::owner_all);
  write_text(tmp.path() / "outside.txt", "outside");
  fs::create_symlink(tmp.path() / "outside.txt", from / "link.txt");

  // The target exists already and holds one file of the same name and one of its own. The first
  // must be overwritten and the second kept, since the copy merges and does not replace the
  // folder.
  fs::create_directories(to);
  write_text(to / "a.txt", "old a");
  write_text(to / "only-here.txt", "kept");

  ASSERT_OK(rs::dir_copy_recursive(from, to));
  EXPECT_EQ(read_text(to / "a.txt"), "new a");
  EXPECT_EQ(read_text(to / "only-here.txt"), "kept");
  EXPECT_EQ(read_text(to / "threads" / "t1" / "b.txt"), "b");
  EXPECT_EQ(fs::status(to / "run.sh").permissions() & fs::perms::all, fs::perms::owner_all);
  // A link to a file becomes a file of its own; the source tree is left as it was.
  EXPECT_FALSE(fs::is_symlink(to / "link.txt"));
  EXPECT_EQ(read_text(to / "link.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(from / "link.txt"));

  // A link to a directory is never walked into: it is copied as a file, which fails, and that
  // error ends the copy.
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(tmp.path() / "elsewhere");
  write_text(tmp.path() / "elsewhere" / "secret.txt", "x");
  fs::create_directories(linked);
  fs::create_directory_symlink(tmp.path() / "elsewhere", linked / "dirlink");
  auto refused = rs::dir_copy_recursive(linked, tmp.path() / "t1");
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(fs::exists(tmp.path() / "t1" / "dirlink" / "secret.txt"));

  auto missing = rs::dir_copy_recursive(tmp.path() / "nothing", tmp.path() / "t2");
  ASSERT_FALSE(missing.ok());
  // The error is the bare system message for the missing source, without a path or a prefix.
  EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "t2"));  // the target was made before the listing failed
}

TEST(RuntimeStop, ExitStopsEverythingAndClosesTheAdmission) {
  ServiceLaunchEnv env;
  const auto before = live_children();
  // Set for the whole test, since the start here does not go through env.launch(). In this mode
  // the sidecar leaves a process of its own, which the stop has to reach as well.
  ScopedEnv modes("FAKE_SIDECAR_MODE", "grandchild");
  ScopedEnv report("FAKE_SIDECAR_REPORT", (env.data.path() / "report.txt").string());
  auto deps = env.inline_deps();
  auto started = rs::runtime_ensure_started(deps, env.service, env.config(), "cloud-token", 1);
  ASSERT_OK(started);
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::READY);
  // A second call finds the live runtime through its health probe.
  ASSERT_OK(rs::runtime_ensure_started(deps, env.service, env.config(), "cloud-token", 1));
  // Still one driver configuration: the second start reused the runtime and launched nothing.
  EXPECT_EQ(env.driver_configs.size(), 1u);
  const pid_t grandchild = env.grandchild();

  // A turn still running holds the drain to its deadline; the stop still ends everything.
  env.service.in_flight->fetch_add(1);
  const auto t0 = Clock::now();
  auto stopped = rs::runtime_shutdown_on_exit(env.service, std::chrono::milliseconds(300));
  EXPECT_OK(stopped);
  // The count is not lowered until the stop has returned, so the drain must run into its 300 ms
  // limit. The bound of 3 + 2.5 = 5.5 seconds leaves room for stopping the processes but fails if
  // the drain ignores its deadline.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3) + std::chrono::milliseconds(2500));
  env.service.in_flight->fetch_sub(1);
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::STOPPED);
  EXPECT_EQ(err(rs::runtime_state_active_runtime(env.service)), "KESTRUM_RUNTIME_NOT_READY");
  EXPECT_EQ(agent::ledger_read_runtime_control(env.ledger.store)->admission, agent::RuntimeAdmission::Closed);
  EXPECT_TRUE(env.config_files_absent());
  EXPECT_EQ(env.mcp_stops->load(), 1);
  EXPECT_TRUE(still_running_since(before, live_children, 1).empty());
  EXPECT_TRUE(process_gone(grandchild));
  // Nothing left: the reduced stop finds nothing and reports nothing.
  EXPECT_TRUE(rs::runtime_stop_components(env.service).empty());
}

// A turn still running when the exit stops waiting for the full stop: the stop must not go on
// to the sweep and the orderly sidecar stop beside the program's end (the sidecar would store
// the run as interrupted, and the next start would show a cancel nobody made). It leaves the
// run as it is and releases the runtime, which kills the sidecar. A drain that ends before the
// exit gives up still sweeps and stops everything in order.
TEST(RuntimeStop, ExitThatGivesUpDuringTheDrainLeavesTheRunForRecoveryAndKillsTheSidecar) {
  struct Case {
    const char* name;
    std::chrono::milliseconds drain;
    std::chrono::milliseconds given_up_after;
    bool given_up;
  };
  // The shorter of the two times decides. In the first case the drain ends after 200 ms, far
  // inside the 60 seconds the exit waits; in the second the exit gives up after 300 ms, long
  // before the drain would end.
  for (const Case& c : {Case{"the exit waits past the drain", std::chrono::milliseconds(200),
                             std::chrono::milliseconds(60000), false},
                        Case{"the exit gives up first", std::chrono::milliseconds(60000),
                             std::chrono::milliseconds(300), true}}) {
    SCOPED_TRACE(c.name);
    ServiceLaunchEnv env;
    const auto before = live_children();
    ScopedEnv modes("FAKE_SIDECAR_MODE", "grandchild");
    ScopedEnv report("FAKE_SIDECAR_REPORT", (env.data.path() / "report.txt").string());
    ASSERT_OK(rs::runtime_ensure_started(env.inline_deps(), env.service, env.config(), "cloud-token", 1));
    const pid_t grandchild = env.grandchild();
    // The ledger gets a running attempt, and the in-flight count below plays the task that works
    // on it. The stop waits on the count and would sweep the record.
    auto turn = env.ledger.running_turn("c1", "run-1");
    env.ledger.close_conn();

    env.service.in_flight->fetch_add(1);
    // The copy shares the cells with env.service, so the count raised above and the phase set by
    // the stop are seen from both. The give-up time belongs to the copy alone, so the reduced stop
    // at the end of the case is not bound by it.
    shell::RuntimeService bounded = env.service;
    bounded.stop_given_up_at = Clock::now() + c.given_up_after;
    auto stopped = rs::runtime_shutdown_on_exit(bounded, c.drain);
    env.service.in_flight->fetch_sub(1);

    const std::string cursor = env.ledger.one(
        "SELECT gap_state || '|' || IFNULL(run_status, 'NULL') FROM acl_event_cursor WHERE run_attempt_id = '" +
        turn.run_attempt_id + "'");
    if (c.given_up) {
      EXPECT_EQ(err(stopped), "KESTRUM_EXIT_STOP_GIVEN_UP");
      // No cursor row means the sweep did not run, and a stop count of 0 means the orderly stop of
      // the components did not either.
      EXPECT_EQ(cursor, "<none>");
      EXPECT_EQ(env.mcp_stops->load(), 0);
    } else {
      // How the sidecar's own stop went is the other test's to pin; here only that it ran.
      if (!stopped.ok()) EXPECT_THAT(err(stopped), Not(HasSubstr("GIVEN_UP")));
      // The sweep ran and marked the run for recovery, with the shutdown as its reason.
      EXPECT_EQ(cursor, "RECOVERY_REQUIRED|app_shutdown");
      EXPECT_EQ(env.mcp_stops->load(), 1);
    }
    // In both cases the attempt itself stays RUNNING. The exit does not decide how the run ended;
    // that is left to the recovery.
    EXPECT_EQ(env.ledger.one("SELECT state FROM acl_run_attempt WHERE run_attempt_id = '" + turn.run_attempt_id + "'"),
              "RUNNING");
    EXPECT_EQ(agent::ledger_read_runtime_control(env.ledger.store)->admission, agent::RuntimeAdmission::Closed);
    EXPECT_TRUE(process_gone(grandchild));
    EXPECT_TRUE(still_running_since(before, live_children, 1).empty());
    // The reduced stop that follows at exit finds nothing left and ends the phase.
    EXPECT_TRUE(rs::runtime_stop_components(env.service).empty());
    EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::STOPPED);
  }
}

TEST(RuntimeWatch, ExitedSidecarIsRecordedAndDegradesThePhase) {
  ServiceLaunchEnv env;
  // The sidecar passes its health check and then exits, so the start succeeds and the loss is
  // there for the watch to find.
  ScopedEnv modes("FAKE_SIDECAR_MODE", "exit_after_health");
  auto deps = rs::runtime_default_deps(env.seams(), env.async);
  deps.spawn_tasks = nullptr;
  ASSERT_OK(rs::runtime_ensure_started(deps, env.service, env.config(), "cloud-token", 1));
  const std::uint64_t g = env.service.runtime_generation->load();
  EXPECT_FALSE(rs::sidecar_exit_watch_step(env.service, g + 1));  // a stale watch just ends
  // The watch on its timer ends by itself once it has seen the sidecar go.
  auto watch = rs::sidecar_exit_watch_spawn(env.async, env.service, g, std::chrono::milliseconds(5));
  watch->wait_ended();
  // The watch ended because its step had nothing left to watch, not because someone cancelled it.
  EXPECT_FALSE(watch->cancelled());
  EXPECT_EQ(rs::runtime_state_sidecar_fault(env.service).value(), std::string("SIDECAR_EXITED:exit code: 3"));
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::DEGRADED);
  (void)rs::runtime_stop_components(env.service);
}

// The connector worker dies while the sidecar stays healthy: the next start finds the runtime
// dead and launches a new one, worker and all, instead of handing every turn to a closed port.
TEST(RuntimeWatch, ExitedConnectorWorkerRestartsTheRuntime) {
  ServiceLaunchEnv env;
  auto deps = rs::runtime_default_deps(env.seams(), env.async);
  deps.spawn_tasks = nullptr;
  ASSERT_OK(rs::runtime_ensure_started(deps, env.service, env.config(), "cloud-token", 1));
  // The service holds the one runtime, so it is taken out to be looked at and must be put back. If
  // it were not, the next start would find none and launch for that reason instead of the dead
  // worker.
  auto worker_of = [&] {
    auto rt = rs::runtime_take(env.service);
    std::optional<pid_t> pid;
    if (rt && rt->connector) pid = rt->connector->process_id();
    rs::runtime_put(env.service, std::move(rt));
    return pid;
  };
  const auto worker = worker_of();
  ASSERT_TRUE(worker);
  ::kill(*worker, SIGKILL);
  // The worker's end is waitable only once all its threads have ended, a moment after its
  // leader shows as a zombie; look without reaping until then.
  auto waitable = [&] {
    // Waits up to 1000 * 10 ms = 10 seconds. WNOWAIT leaves the exit status in place, so the
    // connector can still collect it and notice the end itself. With WNOHANG the call also returns
    // 0 when nothing has ended; info is zeroed and si_pid compared to tell the two apart.
    for (int i = 0; i < 1000; ++i) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(*worker), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *worker) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  ASSERT_TRUE(waitable());
  ASSERT_OK(rs::runtime_ensure_started(deps, env.service, env.config(), "cloud-token", 1));
  // A second driver configuration proves a full new launch and not just a new worker.
  EXPECT_EQ(env.driver_configs.size(), 2u);
  const auto next = worker_of();
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *worker);
  EXPECT_EQ(rs::runtime_state_phase(env.service).value(), shell::RuntimePhase::READY);
  (void)rs::runtime_stop_components(env.service);
}

// ---- background timers ----------------------------------------------------------------------------

// How a timer ends: the step says so, a cancel ends its wait (an hour long here, so only the
// cancel can end it), and a cancel before the first step keeps even an immediate step from running.
TEST(RuntimeTimers, StepsRunOnTheBlockingPoolUntilTheyStopOrAreCancelled) {
  shell::AsyncRuntime async(1, 1);
  const auto hour = std::chrono::hours(1);
  struct Case {
    rs::FirstStep first;
    std::chrono::milliseconds interval;
    int stop_after;  // the step returns false on this call; 0: never
    bool cancel;
    int steps;
  };
  for (const auto& c : {Case{rs::FirstStep::after_interval, std::chrono::milliseconds(1), 3, false, 3},
                        Case{rs::FirstStep::at_once, hour, 1, false, 1},
                        Case{rs::FirstStep::at_once, hour, 0, true, 1},
                        Case{rs::FirstStep::after_interval, hour, 0, true, 0}}) {
    std::atomic<int> steps{0};
    // Compared inside the step, which must run on another thread than the one that started the
    // timer.
    const auto caller = std::this_thread::get_id();
    auto task = rs::periodic_start(async, c.interval, c.first, [&] {
      EXPECT_NE(std::this_thread::get_id(), caller);
      const int n = ++steps;
      // Wakes the wait in the cancel branch below, which sleeps until the number changes.
      steps.notify_all();
      // With stop_after at 3, the calls return true, true, false and the timer ends after the
      // third. With 0 no call number matches, so the step keeps asking for more and a cancel has
      // to end it.
      return n != c.stop_after;
    });
    if (c.cancel) {
      // The immediate step has run before the cancel; the waiting one never does.
      for (int n = steps.load(); n < c.steps; n = steps.load()) steps.wait(n);
      // In the third case the wait above guarantees that the immediate step has run, so the count
      // is 1 for certain. In the fourth nothing is awaited and the first step is an hour away, so
      // the count stays 0.
      task->cancel();
    }
    // The step refers to variables of this loop pass, so the timer must have ended before they go
    // out of scope.
    task->wait_ended();
    EXPECT_EQ(steps.load(), c.steps);
    EXPECT_EQ(task->cancelled(), c.cancel);
  }
}

// A torn-down runtime takes its timers with it, whatever their pace.
TEST(RuntimeTimers, TeardownCancelsTheRuntimesTimers) {
  shell::AsyncRuntime async(1, 1);
  auto service = shell::runtime_service_new();
  // The runtime has no sidecar, connector or endpoint. The teardown has to cope with the missing
  // parts and still reach the timers.
  auto rt = std::make_unique<rs::Runtime>();
  auto task = rs::periodic_start(async, std::chrono::hours(1), rs::FirstStep::after_interval, [] { return true; });
  // One slot holds a timer and the other is null, and the teardown must accept both.
  rt->background = {task, nullptr};
  (void)rs::runtime_teardown(service, std::move(rt));
  task->wait_ended();
  EXPECT_TRUE(task->cancelled());
}

// ---- billing reconcile ---------------------------------------------------------------------------

struct BillingEnv {
  LedgerEnv ledger;
  agent::OpenedTurn t = ledger.running_turn();

  // Makes a call that was answered completely but without usage, which leaves it in USAGE_UNKNOWN,
  // the state the reconcile looks for. The number goes into the body so that the calls of one test
  // differ. The request id returned is the name under which the cloud is asked about it.
  std::string unknown_call(int n) {
    const std::string body = "{\"n\":" + std::to_string(n) + "}";
    auto c = agent::ledger_model_call_begin(ledger.store, t.execution_id, t.run_attempt_id, parse(body));
    EXPECT_OK(c);
    auto a = agent::ledger_model_call_dispatch(ledger.store, c->logical_call_id, parse(body));
    EXPECT_OK(a);
    agent::ModelAttemptFinish f{std::nullopt, "up-1", std::nullopt, 1, true, true,
                                agent::ModelAttemptOutcome::ResponseComplete};
    EXPECT_OK(agent::ledger_model_call_finish(ledger.store, c->request_id, a->attempt_no, f));
    return c->request_id;
  }
  std::string call_state(const std::string& request_id) {
    return ledger.one("SELECT state FROM logical_model_call WHERE request_id = '" + request_id + "'");
  }
};

TEST(BillingReconcile, ClassifiesTheCloudsAnswers) {
  // A completed call without usable usage counts as expired, not settled, because there is no
  // amount to record. Both 401 and 403 are unauthorized. A 200 without a body, a 402 and a 500 say
  // nothing about the call and count as unavailable.
  struct Case {
    int status;
    std::optional<std::string> body;
    rs::BillingClass kind;
  } cases[] = {
      {200, R"({"status":"completed","usage":{"uncached_input_tokens":3,"cached_input_tokens":2,"output_tokens":1}})", rs::BillingClass::settled},
      {200, R"({"status":"completed"})", rs::BillingClass::result_expired},
      {200, R"({"status":"completed","usage":{"output_tokens":"x"}})", rs::BillingClass::result_expired},
      {200, R"({"status":"running"})", rs::BillingClass::still_open},
      {200, std::nullopt, rs::BillingClass::unavailable},
      {401, std::nullopt, rs::BillingClass::unauthorized},
      {403, std::nullopt, rs::BillingClass::unauthorized},
      {404, std::nullopt, rs::BillingClass::not_found},
      {410, std::nullopt, rs::BillingClass::result_expired},
      {402, std::nullopt, rs::BillingClass::unavailable},
      {500, std::nullopt, rs::BillingClass::unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.value_or("-"));
    std::optional<nlohmann::json> body;
    if (c.body) body = parse(*c.body);
    EXPECT_EQ(rs::billing_reconcile_classify(c.status, body).kind, c.kind);
  }
}

TEST(BillingReconcile, PassesSettleExpireAndBackOffAgainstTheCloud) {
  BillingEnv env;
  // One call for each kind of answer. The third has no branch in the handler and falls through to
  // its 404.
  const std::string settle = env.unknown_call(1), expire = env.unknown_call(2), missing = env.unknown_call(3),
                    refused = env.unknown_call(4);
  FakeHttpServer cloud;
  cloud.set_handler([&](const RecordedRequest& r) {
    if (r.target == "/v1/requests/" + settle)
      return FakeReply::json(200, R"({"status":"completed","usage":{"uncached_input_tokens":3,"cached_input_tokens":2,"output_tokens":1}})");
    if (r.target == "/v1/requests/" + expire) return FakeReply::json(410, "{}");
    if (r.target == "/v1/requests/" + refused) return FakeReply::json(403, "{}");
    return FakeReply::json(404, "{}");
  });
  auto client = platform::HttpClient::create({});
  rs::BillingQuery query = [&](const std::string& id, const std::string& token) -> base::Result<rs::BillingReply> {
    // Goes through the program's own cloud client, so the headers checked at the end are the ones
    // it really sends. A transport error is returned as the failure of this one query.
    LINVO_ASSIGN_OR_RETURN(auto reply, auth::cloud_request_send(**client, "GET", cloud.url("/v1/requests/" + id), std::nullopt, token));
    return rs::BillingReply{reply.status, reply.body};
  };
  rs::BillingTracker tracker;
  // The time 1234 is passed in and reappears as first_seen_ms in the marker of the expired call.
  auto counts = rs::billing_reconcile_pass(env.ledger.store, tracker, query, "cloud-token", 1234);
  EXPECT_EQ(counts.scanned, 4u);
  EXPECT_EQ(counts.settled, 1u);
  EXPECT_EQ(counts.result_expired, 1u);
  EXPECT_EQ(counts.not_found, 1u);
  EXPECT_EQ(counts.unavailable, 1u);  // the refused request is its own failure; the pass went on
  EXPECT_EQ(rs::billing_pass_line(counts),
            "BILLING_RECONCILE_PASS:scanned=4 settled=1 result_expired=1 still_open=0 not_found=1 unavailable=1");
  EXPECT_EQ(env.call_state(settle), "SETTLED");
  // An expired result also ends as SETTLED, so the cloud need not be asked again. What sets it
  // apart from a true settlement is the marker in error_code below.
  EXPECT_EQ(env.call_state(expire), "SETTLED");
  EXPECT_EQ(env.ledger.one("SELECT error_code FROM model_call_attempt WHERE request_id = '" + expire + "'"),
            "result_expired:request_id=" + expire + ":first_seen_ms=1234:observations=1");
  // A 404 leaves the call open, so a later pass can ask again.
  EXPECT_EQ(env.call_state(missing), "USAGE_UNKNOWN");
  // The tracker keeps entries for calls that failed; a settled one must leave none behind.
  EXPECT_EQ(tracker.count(settle), 0u);
  EXPECT_EQ(tracker.at(refused).failures, 1u);
  auto reqs = cloud.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer cloud-token");
  EXPECT_FALSE(reqs[0].header("X-Linvo-Client-Version").empty());
  // Nothing settled in a pass: no line.
  EXPECT_EQ(rs::billing_pass_line({}), std::nullopt);
}

TEST(BillingReconcile, RepeatedFailuresAreQueriedOnTheBackoffScheduleAndGivenUpAfterTwelve) {
  BillingEnv env;
  const std::string id = env.unknown_call(1);
  std::vector<int> queried;
  int pass = 0;
  rs::BillingQuery query = [&](const std::string&, const std::string&) -> base::Result<rs::BillingReply> {
    // Stores the number of the pass, which the lambda sees through the reference, so the list
    // shows when a query was sent and not just how many there were.
    queried.push_back(pass);
    return rs::BillingReply{404, "{}"};
  };
  rs::BillingTracker tracker;
  // Running on to 200 matters: a thirteenth query would be due at pass 143 + 16 = 159 and would
  // show up in the list.
  for (pass = 1; pass <= 200; ++pass) (void)rs::billing_reconcile_pass(env.ledger.store, tracker, query, "t", 1);
  // The gap doubles with each failure, 2, 4, 8, 16, and then stays at 16: 1, 3, 7, 15, 31, 47 and
  // so on. The twelfth query falls on pass 143 and is the last.
  EXPECT_EQ(queried, (std::vector<int>{1, 3, 7, 15, 31, 47, 63, 79, 95, 111, 127, 143}));
  // The entry is still there after giving up, with its count at 12, so the call stays known as one
  // that has used up its tries.
  EXPECT_EQ(tracker.at(id).failures, 12u);
}

}  // namespace
}  // namespace linvo::app::testing
