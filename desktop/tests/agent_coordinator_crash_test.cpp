// Crashes of the commit path: this binary runs again as a child that executes an operation, stops
// at a crash point and is killed there; the parent then finds the database sound and in the state
// from which the reconciler can settle the operation without a second write.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/coordinator/execution.hpp"
#include "desktop/tests/support/commit_operation_fixture.hpp"

namespace linvo::app::testing {
namespace {

namespace co = agent::coordinator;

// The child's half; skipped unless a parent started it with the crash variables.
TEST(AgentCoordinatorCrashChild, DISABLED_Execute) {
  const char* point_name = std::getenv(kCrashPointEnv);
  const char* dir = std::getenv(kCrashDirEnv);
  const char* op = std::getenv(kCrashOperationEnv);
  if (point_name == nullptr || dir == nullptr || op == nullptr) GTEST_SKIP() << "not started as a crash child";
  const auto point = co::crash_point_parse(point_name);
  ASSERT_TRUE(point.has_value()) << point_name;
  auto r = co::commit_operation_execute(std::filesystem::path(dir) / "agent.sqlite", "c1", op,
                                        CommitOperationFixture::dirs_in(dir), *point);
  std::printf("crash child stopped: %s\n", r.ok() ? "no error" : r.error().c_str());
  std::fflush(stdout);
  // Die as a crash would: no destructors, no flushing of anything else.
  ::kill(::getpid(), SIGKILL);
}

TEST(AgentCoordinatorCrash, EachPointLeavesASoundDatabaseForTheReconciler) {
  struct Case {
    const char* point;
    std::string op_state;
    bool due_now;           // else due 120000 ms after the start
    std::int64_t entries;   // ledger entries in the library
  };
  const std::vector<Case> cases = {
      {"AfterExecuting", "EXECUTING", false, 0},
      {"InLibraryWrite", "UNKNOWN", true, 0},
      {"AfterAssetCommit", "EXECUTING", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    CommitOperationFixture env;
    ASSERT_TRUE(env.prepare_terms(2));
    const auto started = agent::agent_now_unix_ms();
    const std::string op = crashed_operation(env, c.point);
    EXPECT_EQ(env.integrity(), "ok");
    EXPECT_EQ(env.op_state(op), c.op_state);
    EXPECT_EQ(env.intent(op), "NULL");
    EXPECT_EQ(env.work(op), "PENDING");
    EXPECT_EQ(env.receipt_count(op), 0);
    EXPECT_EQ(env.plan_state(env.plans[0].plan_id), "ACTIVE");
    EXPECT_EQ(env.draft_state(), "COMMITTING");
    const auto due = env.count("SELECT due_at FROM reconcile_work WHERE operation_id='" + op + "'");
    if (c.due_now) {
      EXPECT_GE(due, started);
      EXPECT_LE(due, agent::agent_now_unix_ms());
    } else {
      EXPECT_EQ(due, env.count("SELECT created_at FROM reconcile_work WHERE operation_id='" + op + "'") + 120000);
    }
    EXPECT_EQ(env.ledger_entries(), c.entries);
    if (c.entries == 1) {
      const auto lib = nlohmann::json::parse(read_text(env.termbase_path()));
      EXPECT_EQ(lib["assetOperations"][0]["operationId"], op);
      EXPECT_FALSE(lib["assetOperations"][0].contains("fenced"));
    }
    // Execution never starts twice.
    EXPECT_THAT(err(co::commit_operation_execute(env.path(), "c1", op, env.dirs)),
                ::testing::StartsWith("OPERATION_EXECUTION_CONFLICT:expected=PREPARED,current="));
  }
}

}  // namespace
}  // namespace linvo::app::testing
