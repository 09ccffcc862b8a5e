// The periodic reconcile loop under an injected clock: what each cycle emits and resumes, when
// the maintenance runs, which failures skip which steps, and the run attempts the run driver
// left RUNNING.
#include "desktop/src/agent/coordinator/loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {
namespace {

namespace co = agent::coordinator;
using ::testing::ElementsAre;

// A host over a private agent database whose parts record what the loop asks of them. The clock
// ends the loop after `cycles` sleeps.
struct LoopEnv : LedgerEnv {
  TempDir libs{"loop-libs"};
  std::vector<co::ReconcileReport> reports;  // the pass of cycle i returns reports[i] (else zeros)
  std::set<std::uint64_t> failing_passes, failing_roots;
  std::uint64_t cycle = 0, passes = 0;
  std::vector<std::string> emitted, resumed;
  std::vector<std::uint64_t> maintained;  // cycles whose maintenance reached the upload sweep
  std::vector<std::chrono::milliseconds> slept;
  std::uint64_t cycles = 1;

  co::ReconcileLoopHost host() {
    co::ReconcileLoopHost h;
    h.db_path = db.path;
    h.library_roots = [this]() -> base::Result<agent::AssetLibraryDirs> {
      if (failing_roots.count(cycle)) return base::Error{"ROOTS"};
      return agent::AssetLibraryDirs{libs.path() / "termbases", libs.path() / "rulelibs"};
    };
    h.pass = [this](const std::filesystem::path&, const agent::AssetLibraryDirs&) -> base::Result<co::ReconcileReport> {
      ++passes;
      if (failing_passes.count(cycle)) return base::Error{"PASS"};
      return cycle < reports.size() ? reports[cycle] : co::ReconcileReport{};
    };
    h.emit = [this](std::string_view event, std::string payload) {
      emitted.push_back(std::to_string(cycle) + " " + std::string(event) + " " + payload);
    };
    h.leftover_resume = [this](const std::string& id) { resumed.push_back(std::to_string(cycle) + " " + id); };
    h.runtime_state_dir = [this]() -> base::Result<std::filesystem::path> { return libs.path() / "state"; };
    h.uploads_sweep = [this](const std::filesystem::path& dir) {
      EXPECT_EQ(dir, libs.path() / "state");
      maintained.push_back(cycle);
    };
    h.sleep = [this](std::chrono::milliseconds d) {
      slept.push_back(d);
      ++cycle;
      return cycle < cycles;
    };
    return h;
  }
};

co::ReconcileReport report(std::uint64_t committed, std::uint64_t aborted, std::uint64_t deferred,
                           std::uint64_t escalated, std::uint64_t cancelled, std::vector<std::string> expired = {},
                           std::vector<std::string> due = {}) {
  co::ReconcileReport r;
  r.committed = committed;
  r.aborted = aborted;
  r.deferred = deferred;
  r.escalated = escalated;
  r.outbox_cancelled = cancelled;
  r.expired_batch_ids = std::move(expired);
  r.resume_batch_ids = std::move(due);
  return r;
}

TEST(AgentCoordinatorLoop, CyclesEmitChangesResumeOnceAndMaintainEvery120th) {
  LoopEnv env;
  env.cycles = 241;
  env.reports = {report(1, 0, 0, 0, 0, {"b1", "b2"}, {"b2", "b3"}),
                 report(0, 0, 4, 0, 0),  // only deferrals: nothing to tell the page
                 report(0, 2, 0, 1, 3)};
  co::reconcile_loop_run(env.host());

  EXPECT_EQ(env.passes, 241u);
  EXPECT_THAT(env.emitted,
              ElementsAre(R"(0 pet-reconcile {"committed":1,"aborted":0,"escalated":0,"outboxCancelled":0})",
                          R"(2 pet-reconcile {"committed":0,"aborted":2,"escalated":1,"outboxCancelled":3})"));
  // Expired batches first, then the still-due ones; a batch in both lists is resumed once.
  EXPECT_THAT(env.resumed, ElementsAre("0 b1", "0 b2", "0 b3"));
  // The first maintenance in the first cycle, then after 120 further cycles.
  EXPECT_THAT(env.maintained, ElementsAre(0u, 120u, 240u));
  EXPECT_EQ(env.slept.size(), 241u);
  for (const auto d : env.slept) EXPECT_EQ(d, std::chrono::milliseconds(30000));
}

TEST(AgentCoordinatorLoop, FailuresSkipOnlyTheirOwnSteps) {
  LoopEnv env;
  env.cycles = 2;
  env.reports = {report(1, 0, 0, 0, 0, {"b1"}), report(1, 0, 0, 0, 0, {"b2"})};
  env.failing_roots = {0};   // no pass in cycle 0, yet its maintenance runs
  env.failing_passes = {1};  // nothing emitted or resumed in cycle 1
  co::reconcile_loop_run(env.host());
  EXPECT_EQ(env.passes, 1u);
  EXPECT_TRUE(env.emitted.empty());
  EXPECT_TRUE(env.resumed.empty());
  EXPECT_THAT(env.maintained, ElementsAre(0u));
}

TEST(AgentCoordinatorLoop, RunsLeftRunningGoThroughTheRunDriver) {
  LoopEnv env;
  const auto left = env.running_turn();
  const auto settled_meanwhile = env.running_turn("c2");
  env.exec("UPDATE acl_run_attempt SET state = 'COMPLETED' WHERE run_attempt_id = '" +
           settled_meanwhile.run_attempt_id + "'");

  std::vector<std::string> seen;
  bool known = true;
  co::BoundRunReconcile fake = [&](const agent::DriverContext& c) -> base::Result<bool> {
    seen.push_back(c.run_attempt_id + "@" + c.driver_run_id);
    return known;
  };
  bool running = false;
  auto host = env.host();
  host.run_driver = [&]() -> std::optional<co::BoundRunReconcile> {
    if (!running) return std::nullopt;
    return fake;
  };

  // No runtime: nothing is taken up.
  co::reconcile_loop_cycle(host, 1);
  EXPECT_TRUE(seen.empty());

  // A running driver gets the attempt still RUNNING; the one that ended meanwhile is not asked.
  running = true;
  co::reconcile_loop_cycle(host, 1);
  EXPECT_THAT(seen, ElementsAre(left.run_attempt_id + "@run-" + left.run_attempt_id));
  EXPECT_EQ(env.state("acl_run_attempt", "run_attempt_id", left.run_attempt_id), "RUNNING");

  // The sidecar no longer knows the run: it is given up, and later cycles leave it alone.
  known = false;
  EXPECT_EQ(co::reconcile_bound_runs(env.db.path, fake), 1u);
  EXPECT_EQ(env.state("acl_run_attempt", "run_attempt_id", left.run_attempt_id), "UNKNOWN");
  seen.clear();
  co::reconcile_loop_cycle(host, 1);
  EXPECT_TRUE(seen.empty());
}

// The loop on a thread of its own, as the gate starts it: its first cycle runs at once, and it
// then waits on its clock, which alone decides when the next cycle comes.
TEST(AgentCoordinatorLoop, ThreadRunsTheFirstCycleAtOnceAndThenWaitsForItsClock) {
  LoopEnv env;
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;     // sleeps entered
  int released = 0;    // sleeps the test let end
  auto host = env.host();
  host.sleep = [&](std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= waiting; });
    return waiting < 3;
  };
  std::thread loop([&] { co::reconcile_loop_run(host); });
  for (int n = 1; n <= 3; ++n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return waiting == n; });
    EXPECT_EQ(env.passes, static_cast<std::uint64_t>(n));
    ++released;
    cv.notify_all();
  }
  loop.join();
  EXPECT_EQ(env.passes, 3u);
}

}  // namespace
}  // namespace linvo::app::testing
