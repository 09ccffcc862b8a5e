// Run events and the orderly exit: the gate's stages, the two-stage stop under time limits, the
// watchdog and the relaunch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <utility>
#include <thread>

#include "desktop/src/app/states.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/app/exit.hpp"
#include "desktop/src/jobs/review_job.hpp"
#include "desktop/src/jobs/translate_job.hpp"
#include "desktop/src/llm/job_registry.hpp"
#include "desktop/src/runlog/store.hpp"
#include "desktop/tests/jobs_test_env.hpp"

namespace linvo::app {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  std::vector<int> watchdogs;
  std::vector<int> shutdowns;
  int relaunches = 0;
  ExitActions actions() {
    ExitActions a;
    a.spawn_watchdog = [this](int code) { watchdogs.push_back(code); };
    a.spawn_shutdown = [this](shell::RuntimeService, int code) { shutdowns.push_back(code); };
    a.relaunch = [this] { ++relaunches; };
    return a;
  }
};

RunEvent exit_request(std::optional<int> code, int& prevented) {
  return RunEvent{RunEvent::Kind::exit_requested, code, [&prevented] { ++prevented; }};
}

class ExitFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    register_assembly_states(app.states());
    relaunch_requested().store(false);
  }
  shell::App app{shell::AppConfig{}, 2, 2};
  ExitGate gate;
  Recorder rec;
};

TEST_F(ExitFlow, DoubleCloseStartsOneStopAndOneWatchdog) {
  int prevented = 0;
  run_event_handler(gate, app, exit_request(std::nullopt, prevented), rec.actions());
  run_event_handler(gate, app, exit_request(std::nullopt, prevented), rec.actions());
  EXPECT_EQ(prevented, 2);
  EXPECT_EQ(gate.load(), ExitGateValue::STOPPING);
  EXPECT_EQ(rec.watchdogs, std::vector<int>{0});
  EXPECT_EQ(rec.shutdowns, std::vector<int>{0});
}

TEST_F(ExitFlow, RequestedCodeTravelsAndReleasedOrStoppedExitsPass) {
  int prevented = 0;
  run_event_handler(gate, app, exit_request(42, prevented), rec.actions());
  EXPECT_EQ(rec.watchdogs, std::vector<int>{42});
  EXPECT_EQ(rec.shutdowns, std::vector<int>{42});
  gate.exchange(ExitGateValue::RELEASED);
  run_event_handler(gate, app, exit_request(42, prevented), rec.actions());
  EXPECT_EQ(prevented, 1);

  ExitGate fresh;
  shell::runtime_set_phase(app.state<shell::RuntimeService>(), shell::RuntimePhase::STOPPED);
  run_event_handler(fresh, app, exit_request(std::nullopt, prevented), rec.actions());
  EXPECT_EQ(prevented, 1);
  EXPECT_EQ(fresh.load(), ExitGateValue::RUNNING);
  EXPECT_EQ(rec.shutdowns.size(), 1u);
}

TEST_F(ExitFlow, PoisonedPhaseHoldsTheExitBack) {
  app.state<shell::RuntimeService>().phase->poisoned.store(true);
  shell::runtime_set_phase(app.state<shell::RuntimeService>(), shell::RuntimePhase::STOPPED);
  int prevented = 0;
  run_event_handler(gate, app, exit_request(3, prevented), rec.actions());
  EXPECT_EQ(prevented, 1);
  EXPECT_EQ(rec.shutdowns, std::vector<int>{3});
}

TEST_F(ExitFlow, FinalExitRelaunchesOnlyAfterARestartRequest) {
  run_event_handler(gate, app, RunEvent{RunEvent::Kind::exit, 0, nullptr}, rec.actions());
  EXPECT_EQ(rec.relaunches, 0);
  relaunch_requested().store(true);
  run_event_handler(gate, app, RunEvent{RunEvent::Kind::other, 0, nullptr}, rec.actions());
  EXPECT_EQ(rec.relaunches, 0);
  run_event_handler(gate, app, RunEvent{RunEvent::Kind::exit, 0, nullptr}, rec.actions());
  EXPECT_EQ(rec.relaunches, 1);
  relaunch_requested().store(false);
}

struct StopLog {
  std::atomic<int> full{0};
  std::atomic<int> reduced{0};
  std::vector<int> exits;
  ExitGateValue gate_at_exit = ExitGateValue::RUNNING;
};

// A stop that does not end until released: block() waits for release_and_wait(), which then waits
// until block() has returned.
struct Hold {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ended;
  void block() {
    released.wait();
    ended.set_value();
  }
  void release_and_wait() {
    release.set_value();
    ended.get_future().wait();
  }
};

TEST_F(ExitFlow, ShutdownStagesUnderTheirTimeLimits) {
  struct Case {
    const char* name;
    std::function<base::Result<void>(const shell::RuntimeService&, std::chrono::milliseconds)> full;
    int want_reduced;
  };
  const ShutdownTimings t{100ms, 100ms, 50ms};
  // The hanging stop holds until the test lets it go, and says when it has ended, so that the
  // fixture outlives it.
  auto hang = std::make_shared<Hold>();
  const std::vector<Case> cases = {
      {"full stop succeeds", [](const shell::RuntimeService& s, std::chrono::milliseconds d) { return shell::runtime_shutdown_on_exit(s, d); }, 0},
      {"full stop fails", [](const shell::RuntimeService&, std::chrono::milliseconds) -> base::Result<void> {
         return base::Error{"KESTRUM_SIDECAR_SHUTDOWN_JOIN_FAILED:x"}; }, 1},
      {"full stop hangs", [hang](const shell::RuntimeService&, std::chrono::milliseconds) -> base::Result<void> {
         hang->block();
         return {}; }, 1},
  };
  for (const auto& c : cases) {
    ExitGate g;
    g.exchange(ExitGateValue::STOPPING);
    StopLog log;
    app.set_exit_requester([&](int code) {
      log.exits.push_back(code);
      log.gate_at_exit = g.load();
      return true;
    });
    ShutdownStops stops;
    stops.full = [&, f = c.full](const shell::RuntimeService& s, std::chrono::milliseconds d) {
      ++log.full;
      EXPECT_EQ(d, 50ms);
      // The stop is told when the exit stops waiting for it: at its limit, not later.
      EXPECT_TRUE(s.stop_given_up_at.has_value()) << c.name;
      if (s.stop_given_up_at) EXPECT_LE(*s.stop_given_up_at - std::chrono::steady_clock::now(), 100ms) << c.name;
      return f(s, d);
    };
    stops.reduced = [&](const shell::RuntimeService&) {
      ++log.reduced;
      return std::vector<std::string>{"reduced step failed"};  // dropped
    };
    auto start = std::chrono::steady_clock::now();
    runtime_shutdown_run(app, app.state<shell::RuntimeService>(), g, 9, stops, t);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(log.full.load(), 1) << c.name;
    EXPECT_EQ(log.reduced.load(), c.want_reduced) << c.name;
    EXPECT_EQ(log.exits, std::vector<int>{9}) << c.name;
    EXPECT_EQ(log.gate_at_exit, ExitGateValue::RELEASED) << c.name;
    EXPECT_LT(took, 350ms) << c.name;  // a hanging stop is dropped at its limit
  }
  hang->release_and_wait();
}

TEST_F(ExitFlow, ReducedStopThatHangsIsDroppedToo) {
  ExitGate g;
  std::vector<int> exits;
  app.set_exit_requester([&](int code) { exits.push_back(code); return true; });
  ShutdownStops stops;
  stops.full = [](const shell::RuntimeService&, std::chrono::milliseconds) -> base::Result<void> { return base::Error{"E"}; };
  auto hang = std::make_shared<Hold>();
  stops.reduced = [hang](const shell::RuntimeService&) { hang->block(); return std::vector<std::string>{}; };
  runtime_shutdown_run(app, app.state<shell::RuntimeService>(), g, 0, stops, ShutdownTimings{50ms, 50ms, 10ms});
  EXPECT_EQ(g.load(), ExitGateValue::RELEASED);
  EXPECT_EQ(exits, std::vector<int>{0});
  hang->release_and_wait();
}

// A document write under way when the window closes (a save called just before) ends before the
// exit is requested; one that outlasts the time left is given up at its limit.
TEST_F(ExitFlow, TheExitWaitsForADocumentWriteUnderWay) {
  for (const bool outlasts : {false, true}) {
    SCOPED_TRACE(outlasts ? "outlasts" : "ends in time");
    ExitGate g;
    std::atomic<bool> written{false};
    std::atomic<bool> written_at_exit{false};
    app.set_exit_requester([&](int) {
      written_at_exit = written.load();
      return true;
    });
    auto hold = std::make_shared<Hold>();
    std::promise<void> started;
    app.file_order().write({"/d/doc.sdlxliff"}, [&, hold] {
      started.set_value();
      if (outlasts) {
        hold->block();
      } else {
        // Still writing when the shutdown waits (its stops here answer at once): were the wait
        // gone, the exit would come first. On a machine so slow that the stops outlast this, the
        // case passes without having waited; it never fails for it.
        std::this_thread::sleep_for(100ms);
      }
      written = true;
    });
    started.get_future().wait();
    ShutdownStops stops;
    stops.full = [](const shell::RuntimeService&, std::chrono::milliseconds) -> base::Result<void> { return {}; };
    stops.reduced = [](const shell::RuntimeService&) { return std::vector<std::string>{}; };
    ShutdownTimings t{50ms, 50ms, 10ms};
    t.writes_limit = outlasts ? 100ms : 10s;
    runtime_shutdown_run(app, app.state<shell::RuntimeService>(), g, 0, stops, t);
    EXPECT_EQ(written_at_exit.load(), !outlasts);
    EXPECT_EQ(g.load(), ExitGateValue::RELEASED);
    if (outlasts) hold->release_and_wait();
    EXPECT_TRUE(app.file_order().wait_writes(std::chrono::steady_clock::now() + 10s));
  }
}

// A runtime stopped already (by a logout, say) needs no stop, yet a write under way holds the exit
// back as it does otherwise, whether a document write or a sync call (a settings save) still
// running or queued on the sync lane; with none under way the exit passes at once.
TEST_F(ExitFlow, AStoppedRuntimeStillHoldsTheExitForAWriteUnderWay) {
  shell::runtime_set_phase(app.state<shell::RuntimeService>(), shell::RuntimePhase::STOPPED);
  using Holder = std::function<void(std::function<void()>)>;
  const std::vector<std::pair<const char*, Holder>> holders = {
      {"document write", [this](std::function<void()> task) { app.file_order().write({"/d/doc.sdlxliff"}, std::move(task)); }},
      {"sync call", [this](std::function<void()> task) { app.sync_lane().post(std::move(task)); }},
  };
  for (const auto& [what, hold_with] : holders) {
    SCOPED_TRACE(what);
    ExitGate g;
    Recorder r;
    auto hold = std::make_shared<Hold>();
    std::promise<void> started;
    hold_with([&started, hold] {
      started.set_value();
      hold->block();
    });
    started.get_future().wait();
    int prevented = 0;
    run_event_handler(g, app, exit_request(std::nullopt, prevented), r.actions());
    EXPECT_EQ(prevented, 1);
    EXPECT_EQ(g.load(), ExitGateValue::STOPPING);
    EXPECT_EQ(r.watchdogs, std::vector<int>{0});
    EXPECT_EQ(r.shutdowns, std::vector<int>{0});
    hold->release_and_wait();
    ASSERT_TRUE(app.wait_queued_writes(std::chrono::steady_clock::now() + 10s));
    ExitGate fresh;
    run_event_handler(fresh, app, exit_request(std::nullopt, prevented), r.actions());
    EXPECT_EQ(prevented, 1);
    EXPECT_EQ(fresh.load(), ExitGateValue::RUNNING);
  }
}

TEST_F(ExitFlow, DormantRuntimeStopsAtOnceThroughTheRealTask) {
  auto g = std::make_shared<ExitGate>();
  std::promise<int> exit_code;
  auto exited = exit_code.get_future();
  app.set_exit_requester([&](int code) { exit_code.set_value(code); return true; });
  int prevented = 0;
  run_event_handler(*g, app, exit_request(std::nullopt, prevented),
                    [&] { auto a = default_exit_actions(app, g); a.spawn_watchdog = [](int) {}; return a; }());
  ASSERT_EQ(exited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(exited.get(), 0);
  EXPECT_EQ(g->load(), ExitGateValue::RELEASED);
  EXPECT_EQ(shell::runtime_state_phase(app.state<shell::RuntimeService>()).value(), shell::RuntimePhase::STOPPED);
  // The task's own exit request now passes.
  run_event_handler(*g, app, exit_request(0, prevented), {});
  EXPECT_EQ(prevented, 1);
}

// The entries of one run in the run log's file, oldest first: what outlives the process.
std::vector<testing::Json> run_log_file_entries(const std::filesystem::path& file, const std::string& run_id) {
  std::vector<testing::Json> out;
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);) {
    testing::Json e = testing::Json::parse(line, nullptr, false);
    if (e.is_object() && e.value("runId", "") == run_id) out.push_back(e);
  }
  return out;
}

// A model job whose provider has not answered when the window closes: the close ends its call
// in flight as a cancel does, and before the process ends the run log's file holds the batch
// that was cut off, recorded as a cancel records it.
TEST(ExitJobs, AJobCutOffByTheCloseLeavesItsBatchInTheRunLogFileAsACancelDoes) {
  using Clock = std::chrono::steady_clock;
  const llm::Engine engine = testing::jobs_api_engine();
  struct Case {
    const char* name;
    const char* job_id;
    std::function<std::string(testing::JobsEnv&)> run;  // the job's end status, or its error
  };
  const Case cases[] = {
      {"translation", "job-1",
       [&](testing::JobsEnv& jobs) {
         std::vector<records::Seg> segs = {{"1", "一", "一"}, {"2", "二", "二"}};
         auto services = jobs.services();
         auto job = jobs::translate_job_start(
             testing::job_input<jobs::TranslateJobInput>("job-1", "", std::move(segs), 1, engine), services);
         auto r = jobs::translate_job_run(std::move(job), services, jobs.preparer(engine));
         return r ? r->status : r.error();
       }},
      {"review", "rev-1",
       [&](testing::JobsEnv& jobs) {
         const auto doc = jobs.env.docs / "claims.sdlxliff";
         std::filesystem::copy_file(std::filesystem::path(LINVO_FIXTURES_DIR) / "two_segments.sdlxliff", doc);
         std::vector<records::ReviewSeg> segs = {{"1", "源1", "T1", "T1"}, {"2", "源2", "T2", "T2"}};
         auto services = jobs.services();
         auto job = jobs::review_job_start(
             testing::job_input<jobs::ReviewJobInput>("rev-1", doc.string(), std::move(segs), 1, engine),
             jobs.env.config, services);
         if (!job) return job.error();
         auto r = jobs::review_job_run(std::move(*job), services, jobs.preparer(engine));
         return r ? r->status : r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enum Road { by_cancel, by_exit };
    std::vector<testing::Json> recorded[2];
    for (const Road road : {by_cancel, by_exit}) {
      SCOPED_TRACE(road == by_cancel ? "cancel" : "exit");
      testing::JobsEnv jobs;
      testing::FakeProvider provider;
      testing::FakeReply silent;
      silent.hang = true;
      provider.script({silent});
      // The states the exit reaches, as the setup hook registers them.
      ASSERT_TRUE(jobs.app.states().manage(jobs.registry));
      ASSERT_TRUE(jobs.app.states().manage(std::make_shared<runlog::RunLogStore>(jobs.runlog)));
      auto status = std::async(std::launch::async, [&] { return c.run(jobs); });
      // Declared after the job, so that it ends the job first whatever stops this pass.
      struct EndsTheJob {
        llm::JobRegistry& registry;
        ~EndsTheJob() { registry.cancel_all(); }
      } ends{*jobs.registry};
      ASSERT_TRUE(provider.server().wait_for_requests(1, std::chrono::minutes(1)));
      if (road == by_cancel) {
        llm::cancel_job(*jobs.registry, c.job_id);
        ASSERT_EQ(status.wait_for(std::chrono::minutes(1)), std::future_status::ready);
        ASSERT_TRUE(runlog::runlog_wait_handled(jobs.runlog, Clock::now() + std::chrono::minutes(1)));
      } else {
        Recorder rec;
        ExitGate gate;
        int prevented = 0;
        run_event_handler(gate, jobs.app, exit_request(std::nullopt, prevented), rec.actions());
        // The close itself ended the call, before any stop or wait of the exit.
        EXPECT_TRUE(provider.server().wait_for_abandoned(1, std::chrono::minutes(1)));
        // The event loop has ended: what the program does before the process ends.
        EXPECT_TRUE(end_jobs_for_exit(jobs.app, Clock::now() + std::chrono::minutes(1)));
      }
      recorded[road] = run_log_file_entries(jobs.env.root / "run-logs.jsonl", c.job_id);
      jobs.registry->cancel_all();
      EXPECT_EQ(status.get(), "cancelled");
    }
    ASSERT_EQ(recorded[by_cancel].size(), 1u);
    ASSERT_EQ(recorded[by_exit].size(), 1u);
    const testing::Json& cut_off = recorded[by_exit][0];
    EXPECT_FALSE(cut_off["ok"].get<bool>());
    for (const char* key : {"kind", "ok", "error"}) EXPECT_EQ(cut_off[key], recorded[by_cancel][0][key]) << key;
    const auto& sent = cut_off["payload"]["prompt"];
    EXPECT_NE(sent["system"]["text"].get<std::string>() + sent["user"]["text"].get<std::string>(), "")
        << "what was sent is kept";
  }
}

TEST(ExitWatchdog, EndsWithTheRequestedCodeAfterItsDelay) {
  auto ended = std::make_shared<std::promise<std::pair<int, std::chrono::steady_clock::time_point>>>();
  auto got = ended->get_future();
  auto start = std::chrono::steady_clock::now();
  spawn_detached_thread(77, 50ms, [ended](int code) { ended->set_value({code, std::chrono::steady_clock::now()}); });
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  const auto [code, at] = got.get();
  EXPECT_EQ(code, 77);
  EXPECT_GE(at - start, 50ms);
}

}  // namespace
}  // namespace linvo::app
