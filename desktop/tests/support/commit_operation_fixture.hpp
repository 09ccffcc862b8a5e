#pragma once
// A commit operation set up as the approval grant leaves it, for the coordinator's and the
// reconciler's tests: a terms draft of the conversation "c1" whose accepted items are assigned to
// the termbase "tb1" in a private library folder, its cohort with one plan, and (on request) an
// operation PREPARED for that plan with its unresolved commit intent. The rows the grant would
// write are inserted directly, so the fixture does not depend on the approval commands.
//
// `crash_child` starts this very test binary again as a child process, running one test of it
// with LINVO_COMMIT_CRASH_POINT naming a crash point, LINVO_COMMIT_CRASH_DIR the fixture's folder
// and LINVO_COMMIT_CRASH_OPERATION the operation; the child runs the execution there, stops at
// the point and is killed there. `crashed_operation` does all of it for the fixture's first plan.
// The parent then inspects (or reconciles) the database the child left behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/src/agent/store/plans.hpp"
#include "desktop/tests/agent_draft_test_util.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

struct CommitOperationFixture : DraftEnv {
  // The library folders as the fixture lays them out under `dir` (its database is dir/agent.sqlite).
  static agent::AssetLibraryDirs dirs_in(const std::filesystem::path& dir) {
    return {dir / "assets" / "termbases", dir / "rulelibs"};
  }
  agent::AssetLibraryDirs dirs = dirs_in(db.temp.path());
  std::string library_id = "tb1";
  agent::draft::DraftCreateResult d;
  std::vector<agent::store::CommitPlanSummary> plans;

  // The termbase file (one existing term) and a draft of `n` term candidates, all accepted and
  // assigned to it, opened as a cohort. `tweak` may change the built plan body before the cohort
  // opens; without a cohort the plans are created alone. Returns false (with a test failure) when a step failed.
  bool prepare_terms(std::size_t n = 2, const std::function<void(agent::store::CommitPlanBody&)>& tweak = {},
                     bool with_cohort = true) {
    std::filesystem::create_directories(dirs.termbases);
    std::filesystem::create_directories(dirs.rulelibs);
    write_text(termbase_path(),
               R"({"id":"tb1","name":"TB","terms":[{"source":"old","target":"alt"}]})");
    d = term_draft(n);
    nlohmann::json ops = nlohmann::json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const auto k = key(d.id, i);
      ops.push_back({{"op", "set_decision"}, {"item_key", k}, {"decision", "accepted"}});
      ops.push_back({{"op", "assign_library"}, {"item_key", k}, {"library_id", library_id}});
    }
    auto p = patch(d.id, d.revision, ops);
    EXPECT_TRUE(p.ok()) << err(p);
    if (!p.ok()) return false;
    auto built = agent::store::commit_plan_build(path(), "c1", d.id, dirs);
    EXPECT_TRUE(built.ok()) << err(built);
    if (!built.ok()) return false;
    std::vector<agent::cohort::LibraryPlanInput> inputs;
    std::int64_t revision = 0;
    for (auto b : *built) {
      if (tweak) tweak(b.body);
      inputs.push_back({b.library_id, b.expected_digest, b.body});
      revision = b.body.draft_revision;
    }
    if (!with_cohort) {
      // A plan on its own, as plans were made before cohorts: the draft stays OPEN.
      auto tx = base::SqliteTransaction::begin(conn());
      EXPECT_TRUE(tx.ok()) << err(tx);
      for (const auto& in : inputs) {
        auto s = agent::store::commit_plan_create(conn(), "c1", d.id, revision, in.target_library_id,
                                                  in.expected_digest, in.body);
        EXPECT_TRUE(s.ok()) << err(s);
        if (!s.ok()) return false;
        plans.push_back(*s);
      }
      auto c = tx->commit();
      EXPECT_TRUE(c.ok()) << err(c);
      return c.ok() && !plans.empty();
    }
    auto opened = agent::cohort::open(path(), "c1", d.id, revision, inputs);
    EXPECT_TRUE(opened.ok()) << err(opened);
    if (!opened.ok()) return false;
    plans = *opened;
    return !plans.empty();
  }

  std::filesystem::path termbase_path() const { return dirs.termbases / (library_id + ".json"); }

  // The rows of a granted approval: an operation PREPARED for `plan_id` with `authorized_until`
  // and its unresolved intent over `plan_hash`. Returns the operation id.
  std::string grant(const std::string& plan_id, const std::string& plan_hash,
                    std::int64_t authorized_until = std::numeric_limits<std::int64_t>::max()) {
    static int n = 0;
    const std::string id = "op" + std::to_string(::getpid()) + "x" + std::to_string(++n);
    const std::string now = std::to_string(agent::agent_now_unix_ms());
    exec("INSERT INTO operation (operation_id, plan_id, attempt_id, challenge_id, state, created_at, updated_at, "
         "authorized_until) VALUES ('" + id + "', '" + plan_id + "', 'at-" + id + "', 'ch-" + id + "', 'PREPARED', " +
         now + ", " + now + ", " + std::to_string(authorized_until) + ")");
    exec("INSERT INTO commit_intent (operation_id, plan_hash, created_at) VALUES ('" + id + "', '" + plan_hash +
         "', " + now + ")");
    return id;
  }
  // The operation of the cohort's first plan.
  std::string grant_first(std::int64_t authorized_until = std::numeric_limits<std::int64_t>::max()) {
    return grant(plans.at(0).plan_id, plans.at(0).plan_hash, authorized_until);
  }

  std::string op_state(const std::string& op) {
    return one("SELECT state FROM operation WHERE operation_id='" + op + "'");
  }
  std::string intent(const std::string& op) {
    return one("SELECT COALESCE(resolution,'NULL') FROM commit_intent WHERE operation_id='" + op + "'");
  }
  std::string work(const std::string& op) {
    return one("SELECT state FROM reconcile_work WHERE operation_id='" + op + "'");
  }
  std::string plan_state(const std::string& plan_id) {
    return one("SELECT state FROM commit_plan WHERE plan_id='" + plan_id + "'");
  }
  std::string draft_state() { return one("SELECT state FROM draft WHERE id='" + d.id + "'"); }
  std::int64_t ledger_entries() {
    auto text = read_text(termbase_path());
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.contains("assetOperations")) return 0;
    return static_cast<std::int64_t>(j["assetOperations"].size());
  }
  std::int64_t receipt_count(const std::string& op) {
    return count("SELECT COUNT(*) FROM receipt WHERE operation_id='" + op + "'");
  }
  std::string integrity() { return one("PRAGMA integrity_check"); }
};

// The environment variables through which a crash child learns what to do.
inline constexpr const char* kCrashPointEnv = "LINVO_COMMIT_CRASH_POINT";
inline constexpr const char* kCrashDirEnv = "LINVO_COMMIT_CRASH_DIR";
inline constexpr const char* kCrashOperationEnv = "LINVO_COMMIT_CRASH_OPERATION";

struct ChildExit {
  bool exited = false;  // else killed by a signal
  int code = -1;        // exit code, or the signal
};

// Runs this test binary again with `--gtest_filter=<test>` and the three variables set; waits for
// it. The child finds the database at <dir>/agent.sqlite and the libraries under <dir> as the
// fixture lays them out.
inline ChildExit crash_child(const std::string& test, const std::string& point, const std::filesystem::path& dir,
                             const std::string& operation_id) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kCrashPointEnv, point.c_str(), 1);
    ::setenv(kCrashDirEnv, dir.c_str(), 1);
    ::setenv(kCrashOperationEnv, operation_id.c_str(), 1);
    const std::string filter = "--gtest_filter=" + test;
    execl("/proc/self/exe", "desktop_tests", filter.c_str(), "--gtest_also_run_disabled_tests",
          static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ChildExit out;
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return out;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.code = WTERMSIG(status);
  }
  return out;
}

// The test that a crash child runs (desktop/tests/agent_coordinator_crash_test.cpp): it executes
// the operation with the named crash point and then kills itself, as a crash there would.
inline constexpr const char* kCrashChildTest = "AgentCoordinatorCrashChild.DISABLED_Execute";

// A fixture's first plan granted and executed in a child process that stops at `point` (one of
// "AfterExecuting", "InLibraryWrite", "AfterAssetCommit") and is killed there. Returns the
// operation id; the child's exit is checked (killed by SIGKILL).
inline std::string crashed_operation(CommitOperationFixture& f, const std::string& point) {
  const std::string op = f.grant_first();
  const auto exit = crash_child(kCrashChildTest, point, f.db.temp.path(), op);
  EXPECT_FALSE(exit.exited) << "child exited with " << exit.code;
  EXPECT_EQ(exit.code, SIGKILL);
  return op;
}

}  // namespace linvo::app::testing
