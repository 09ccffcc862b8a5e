/*
 * Checks the stored side of scheduled tasks: a task is created, claimed by a scheduler under a
 * lease once it is due, and released with the outcome of its launch, while a second repository
 * records the individual runs. The cases use fixed times and pass the current time into the claim,
 * so its results do not depend on the clock. Both repositories must keep finished states from
 * being overwritten by late reports, and must be able to clean up what a restart left behind.
 */
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/scheduled_task_repository.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using Json = nlohmann::json;

// Leaves status, overlap policy and context mode unset, so the first test sees their defaults.
// Owner u1 is the one that later reads and updates must name.
NewScheduledTask task(std::string id, std::string type, std::optional<std::string> next) {
  NewScheduledTask t;
  t.task_id = std::move(id);
  t.user_id = "u1";
  t.thread_id = "t1";
  t.title = "daily";
  t.prompt = "go";
  t.schedule_type = std::move(type);
  t.schedule_spec = {{"cron", "0 9 * * *"}};
  t.timezone = "UTC";
  t.next_run_at = std::move(next);
  return t;
}

TEST(ScheduledTaskRepository, CreateReadsBackEveryColumnAndScopesByOwner) {
  testing::TempDir dir;
  ScheduledTaskRepository repo(testing::open_db(dir));
  auto made = repo.create(task("a", "cron", "2026-01-01T09:00:00+00:00"));
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ((*made)["status"], "enabled");
  EXPECT_EQ((*made)["overlap_policy"], "skip");
  EXPECT_EQ((*made)["context_mode"], "fresh_thread_per_run");
  EXPECT_EQ((*made)["schedule_spec"], Json({{"cron", "0 9 * * *"}}));
  EXPECT_EQ((*made)["next_run_at"], "2026-01-01T09:00:00+00:00");
  EXPECT_EQ((*made)["last_run_at"], nullptr);
  EXPECT_EQ((*made)["run_count"], 0);
  EXPECT_FALSE(repo.get("a", "someone else")->has_value());

  // Unknown keys never reach the statement; values are bound.
  auto upd = repo.update("a", "u1", {{"title", "x'); DROP TABLE scheduled_tasks; --"}, {"no_such", 1},
                                     {"schedule_spec", {{"every", 2}}}});
  ASSERT_TRUE(upd.ok()) << upd.error();
  EXPECT_EQ((**upd)["title"], "x'); DROP TABLE scheduled_tasks; --");
  EXPECT_EQ((**upd)["schedule_spec"], Json({{"every", 2}}));
  // For a user who is not the owner, an update finds no row and a removal gives false; neither is
  // an error.
  EXPECT_FALSE(repo.update("a", "intruder", {{"title", "mine"}})->has_value());
  // The next run time must be a readable timestamp; other text is refused at creation.
  EXPECT_FALSE(repo.create(task("bad", "once", "tomorrow")).ok());
  EXPECT_FALSE(*repo.remove("a", "intruder"));
  EXPECT_TRUE(*repo.remove("a", "u1"));
}

// Four tasks cover the choices of a claim: one due, one due only the next day, one running with an
// expired lease, and one running with no lease.
TEST(ScheduledTaskRepository, ClaimsDueTasksAndRecoversAfterACrash) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  ScheduledTaskRepository repo(db);
  ASSERT_TRUE(repo.create(task("due", "cron", "2026-01-01T09:00:00+00:00")).ok());
  ASSERT_TRUE(repo.create(task("later", "cron", "2026-01-02T09:00:00+00:00")).ok());
  ASSERT_TRUE(repo.create(task("stale", "cron", "2026-01-01T08:00:00+00:00")).ok());
  ASSERT_TRUE(repo.create(task("once", "once", "2026-01-01T07:00:00+00:00")).ok());
  // A claim whose scheduler died: running with an expired lease is claimed again.
  ASSERT_TRUE(repo.update("stale", "u1", {{"status", "running"}, {"lease_expires_at", "2026-01-01T09:30:00+00:00"}})->has_value());
  // A launched one-off task: running without a lease is not claimable.
  ASSERT_TRUE(repo.update("once", "u1", {{"status", "running"}})->has_value());

  auto claimed = repo.claim_due_tasks("2026-01-01T10:00:00+00:00", "sched-1", 120, 10);
  ASSERT_TRUE(claimed.ok()) << claimed.error();
  ASSERT_EQ(claimed->size(), 2u);
  EXPECT_EQ((*claimed)[0]["id"], "stale");  // by next_run_at
  EXPECT_EQ((*claimed)[1]["id"], "due");
  EXPECT_EQ((*claimed)[1]["status"], "running");
  EXPECT_EQ((*claimed)[1]["lease_owner"], "sched-1");
  // The lease runs 120 seconds from the time passed in: 10:00:00 becomes 10:02:00.
  EXPECT_EQ((*claimed)[1]["lease_expires_at"], "2026-01-01T10:02:00+00:00");
  // One minute later both leases are still alive, so a second scheduler gets nothing.
  EXPECT_TRUE(repo.claim_due_tasks("2026-01-01T10:01:00+00:00", "sched-2", 120, 10)->empty());

  LaunchOutcome done;
  done.status = "enabled";
  done.next_run_at = "2026-01-02T09:00:00+00:00";
  done.last_run_id = "run-1";
  done.increment_run_count = true;
  // Recording the launch also gives the lease back, without which the task could not be claimed
  // for its next time.
  ASSERT_TRUE(repo.update_after_launch("due", done).ok());
  auto after = **repo.get("due", "u1");
  EXPECT_EQ(after["status"], "enabled");
  EXPECT_EQ(after["run_count"], 1);
  EXPECT_EQ(after["lease_owner"], nullptr);

  // The task finishes while it is still leased, and the launch report arrives afterwards.
  ASSERT_TRUE(repo.update("stale", "u1", {{"status", "completed"}})->has_value());
  done.status = "enabled";
  // With this flag a finished task keeps its status and takes no error text, but its lease is
  // still cleared.
  done.protect_terminal = true;
  done.last_error = "late";
  ASSERT_TRUE(repo.update_after_launch("stale", done).ok());
  auto kept = **repo.get("stale", "u1");
  EXPECT_EQ(kept["status"], "completed");
  EXPECT_EQ(kept["last_error"], nullptr);
  EXPECT_EQ(kept["lease_expires_at"], nullptr);

  // Only the one-off task is still running, so the count is 1; the others are enabled or completed
  // by now.
  EXPECT_EQ(*repo.cancel_stuck_once_tasks("restarted"), 1);
  EXPECT_EQ((**repo.get("once", "u1"))["status"], "cancelled");
  EXPECT_EQ((**repo.get("once", "u1"))["last_error"], "restarted");
}

TEST(ScheduledTaskRunRepository, ActiveRunsAndTerminalProtection) {
  testing::TempDir dir;
  ScheduledTaskRunRepository runs(testing::open_db(dir));
  ASSERT_TRUE(runs.create("r1", "a", "t1", "2026-01-01T09:00:00+00:00", "scheduled", "queued").ok());
  ASSERT_TRUE(runs.create("r2", "a", "t1", "2026-01-01T10:00:00+00:00", "manual", "running").ok());
  ASSERT_TRUE(runs.create("r3", "b", "t2", "2026-01-01T10:00:00+00:00", "manual", "success").ok());
  // Queued and running both count as active, the finished run does not.
  EXPECT_EQ(*runs.count_active_runs(), 2);
  EXPECT_TRUE(*runs.has_active_runs("a"));
  EXPECT_FALSE(*runs.has_active_runs("b"));

  RunStatusUpdate late;
  late.status = "failed";
  late.run_id = "agent-run";
  late.error = "boom";
  // The late report may still fill in the run id of a finished run, but neither its status nor its
  // error.
  late.protect_terminal = true;
  ASSERT_TRUE(runs.update_status("r3", late).ok());
  auto r3 = runs.list_by_task("b")->front();
  EXPECT_EQ(r3["status"], "success");
  EXPECT_EQ(r3["run_id"], "agent-run");
  EXPECT_EQ(r3["error"], nullptr);
  // A report for an unknown run is not an error.
  EXPECT_TRUE(runs.update_status("missing", late).ok());

  // After a restart, both the queued and the running row are closed with the given reason and a
  // finish time; the result is the number of rows closed.
  EXPECT_EQ(*runs.mark_stale_active_runs("gateway stopped"), 2);
  const auto stale = runs.list_by_task("a");
  ASSERT_TRUE(stale.ok());
  for (const auto& r : *stale) {
    EXPECT_EQ(r["status"], "interrupted");
    EXPECT_EQ(r["error"], "gateway stopped");
    EXPECT_NE(r["finished_at"], nullptr);
  }
}

}  // namespace
}  // namespace kestrum::runtime
