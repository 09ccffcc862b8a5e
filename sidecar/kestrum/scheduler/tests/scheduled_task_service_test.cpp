/*
 * Runs the scheduled task service against an SQLite database in a temporary directory, with the
 * launch callback and the clock supplied by the test. A test stores a task with a chosen
 * next_run_at, drives the service by start(), run_once(), dispatch_task() or
 * handle_run_completion(), and reads the task and run rows back. Launch metadata ties the steps
 * together: dispatch puts the task id and run id into it, and a completion needs both to find what
 * to settle. Repositories outlive each service, which lets one test stand in for a restart by
 * building a second service on the same rows.
 */
#include "sidecar/kestrum/scheduler/scheduled_task_service.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/random.hpp"
#include "sidecar/kestrum/runtime/database.hpp"

namespace kestrum::scheduler {
namespace {

using nlohmann::json;
using runtime::TimePoint;

// Unwraps the parsed time without a check, so it is meant for literals known to be valid.
TimePoint at(const char* iso) { return *runtime::parse_iso(iso); }

// GoogleTest builds a new fixture for each test, so each one starts with an empty database in a
// directory of its own; the random suffix keeps parallel test processes apart.
class ServiceFixture : public ::testing::Test {
 protected:
  ServiceFixture() : dir_(std::filesystem::temp_directory_path() / ("kestrum-sched-" + linvo::base::random_hex(8))) {
    auto db = runtime::Database::open_sqlite((dir_ / "data").string());
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
    // GoogleTest does not allow that in a constructor.
    EXPECT_TRUE(db.ok()) << db.error();
    tasks_ = std::make_shared<runtime::ScheduledTaskRepository>(*db);
    runs_ = std::make_shared<runtime::ScheduledTaskRunRepository>(*db);
  }
  ~ServiceFixture() override {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of a destructor, which would
    // end the test program.
    std::filesystem::remove_all(dir_, ec);
  }

  // The caller states next directly and nothing derives it from timing. That lets a test make a
  // task due, or not yet due, whatever its cron text says. The owner is fixed to "owner-1", which
  // task() and the completion records must match.
  json add_task(const std::string& id, const std::string& type, json timing, const std::string& next) {
    runtime::NewScheduledTask t;
    t.task_id = id;
    t.user_id = "owner-1";
    t.title = id;
    t.prompt = "summarise the day";
    t.schedule_type = type;
    t.schedule_spec = std::move(timing);
    t.timezone = "UTC";
    t.next_run_at = next;
    auto made = tasks_->create(t);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.ok() ? *made : json();
  }
  // Reads the row anew on each call, so a test sees what the service has stored and not the JSON
  // that add_task returned.
  json task(const std::string& id) { return tasks_->get(id, "owner-1")->value(); }
  std::vector<json> task_runs(const std::string& id) { return *runs_->list_by_task(id); }

  // A service whose launches are recorded and answered by `answer`.
  std::unique_ptr<ScheduledTaskService> service(
      std::function<linvo::base::Result<LaunchedRun>(const ScheduledLaunch&)> answer = {},
      ScheduledTaskService::Clock clock = [] { return at("2030-01-01T09:00:30Z"); }) {
    // By default a launch succeeds as "run-1" on the thread the service asked for.
    if (!answer) answer = [](const ScheduledLaunch& l) { return LaunchedRun{"run-1", l.thread_id}; };
    // Holds a copy of answer but a bare pointer to the fixture, so a service must be gone before
    // the fixture is.
    auto launch = [this, answer](const ScheduledLaunch& l) -> linvo::base::Result<LaunchedRun> {
      {
        // The lock covers just the append. answer runs outside it, since it may call back into the
        // service, and a waiting test needs the mutex to look at launches_.
        std::lock_guard<std::mutex> lock(mu_);
        launches_.push_back(l);
      }
      cv_.notify_all();
      return answer(l);
    };
    return std::make_unique<ScheduledTaskService>(tasks_, runs_, launch, SchedulerSettings{}, clock,
                                                  [this](int, std::string_view m) { logs_.emplace_back(m); });
  }

  std::filesystem::path dir_;
  std::shared_ptr<runtime::ScheduledTaskRepository> tasks_;
  std::shared_ptr<runtime::ScheduledTaskRunRepository> runs_;
  // Guards launches_ while the service's own thread is running. Tests read the vector without it
  // once stop() has returned, or when they call the service from their own thread.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ScheduledLaunch> launches_;
  std::vector<std::string> logs_;
};

// The clock stands at 09:00:30, so the task set for 09:00 is due and the one set for 10:00 is not.
// The second task shows that the poll picks by next_run_at and leaves other rows untouched.
TEST_F(ServiceFixture, ADueTaskFiresOnTheInjectedClockAndStartsARun) {
  add_task("task-a", "cron", {{"cron", "*/5 * * * *"}}, "2030-01-01T09:00:00+00:00");
  add_task("task-later", "cron", {{"cron", "*/5 * * * *"}}, "2030-01-01T10:00:00+00:00");
  auto svc = service();
  svc->start();
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate covers a launch that came before this wait began, whose notification would
    // otherwise be missed.
    cv_.wait(lock, [&] { return !launches_.empty(); });
  }
  // The wake-up comes before the launch callback has answered, so the run's bookkeeping may still
  // be under way. The rows are read after stop() for that reason.
  svc->stop();
  EXPECT_FALSE(svc->started());

  ASSERT_EQ(launches_.size(), 1u);
  const auto& l = launches_[0];
  EXPECT_EQ(l.prompt, "summarise the day");
  EXPECT_EQ(l.owner_user_id, "owner-1");
  EXPECT_EQ(l.thread_id.size(), 36u);  // a fresh thread per run
  const auto rows = task_runs("task-a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(l.metadata, (json{{"scheduled_task_id", "task-a"},
                              {"scheduled_task_run_id", rows[0]["id"]},
                              {"scheduled_trigger", "scheduled"}}));
  EXPECT_EQ(rows[0]["id"].get<std::string>().size(), std::string("task-run-").size() + 32);
  EXPECT_EQ(rows[0]["status"], "running");
  EXPECT_EQ(rows[0]["run_id"], "run-1");
  EXPECT_EQ(rows[0]["trigger"], "scheduled");
  // The start is the clock's time, not the 09:00 at which the task was due.
  EXPECT_EQ(rows[0]["started_at"], "2030-01-01T09:00:30+00:00");

  const auto t = task("task-a");
  EXPECT_EQ(t["status"], "enabled");
  // Counted from the clock: the first multiple of five minutes after 09:00:30 is 09:05.
  EXPECT_EQ(t["next_run_at"], "2030-01-01T09:05:00+00:00");
  EXPECT_EQ(t["last_run_id"], "run-1");
  EXPECT_EQ(t["last_thread_id"], l.thread_id);
  EXPECT_EQ(t["run_count"], 1);
  // The lease taken to claim the task is given back after the launch, or the next occurrence could
  // not be claimed at once.
  EXPECT_EQ(t["lease_owner"], nullptr);
  EXPECT_EQ(task("task-later")["status"], "enabled");
  EXPECT_TRUE(task_runs("task-later").empty());
}

TEST_F(ServiceFixture, TheConcurrencyLimitCountsActiveRunsOfAllTasks) {
  // The active runs belong to another task, so a limit counted per task would let task-a through.
  // The test relies on the default settings allowing no more than three runs at a time.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(runs_->create("busy-" + std::to_string(i), "other", "t", "2030-01-01T08:00:00Z", "scheduled", "running").ok());
  add_task("task-a", "cron", {{"cron", "*/5 * * * *"}}, "2030-01-01T09:00:00+00:00");
  auto svc = service();
  ASSERT_TRUE(svc->run_once(at("2030-01-01T09:00:30Z")).ok());
  EXPECT_TRUE(launches_.empty());
  EXPECT_EQ(task("task-a")["status"], "enabled");
}

TEST_F(ServiceFixture, AnActiveRunMakesAScheduledLaunchASkipAndAManualOneAConflict) {
  add_task("task-a", "cron", {{"cron", "*/5 * * * *"}}, "2030-01-01T09:00:00+00:00");
  ASSERT_TRUE(runs_->create("earlier", "task-a", "t", "2030-01-01T08:55:00Z", "scheduled", "running").ok());
  auto svc = service();

  // Done first and at 08:59, before the task is due. A conflict leaves no trace: there is no run
  // id, and the row count stays at one, so the scheduled launch below starts from the same state.
  auto manual = svc->dispatch_task(task("task-a"), at("2030-01-01T08:59:00Z"), "manual");
  ASSERT_TRUE(manual.ok()) << manual.error();
  EXPECT_EQ(manual->outcome, "conflict");
  EXPECT_EQ(manual->error, "task already has an active run");
  EXPECT_FALSE(manual->task_run_id.has_value());
  EXPECT_EQ(task_runs("task-a").size(), 1u);

  // Unlike the manual request, a scheduled launch that is skipped leaves a run row behind and
  // moves next_run_at on to 09:05. Without that move the 09:00 occurrence would stay due at each
  // poll.
  ASSERT_TRUE(svc->run_once(at("2030-01-01T09:00:30Z")).ok());
  EXPECT_TRUE(launches_.empty());
  const auto rows = task_runs("task-a");
  ASSERT_EQ(rows.size(), 2u);
  // Picks the new row by id, so the test does not depend on the order in which runs are listed.
  const auto& skipped = rows[0]["id"] == "earlier" ? rows[1] : rows[0];
  EXPECT_EQ(skipped["status"], "skipped");
  EXPECT_EQ(skipped["error"], "skipped: a previous run of this task is still active");
  const auto t = task("task-a");
  EXPECT_EQ(t["status"], "enabled");
  EXPECT_EQ(t["next_run_at"], "2030-01-01T09:05:00+00:00");
  // A skip is neither counted as a run nor kept as the task's last error; its text lives on the
  // run row alone.
  EXPECT_EQ(t["run_count"], 0);
  EXPECT_EQ(t["last_error"], nullptr);
}

// The error text decides the outcome. One that begins with CONFLICT or HTTP_409 means the thread
// is busy and becomes a skip, while the HTTP_IO error is a failure. A failure ends a one-time task
// but leaves a recurring one enabled for its next time.
TEST_F(ServiceFixture, LaunchFailuresAreRecorded) {
  struct Case {
    const char* name;
    const char* type;
    json timing;
    const char* error;
    const char* outcome;
    const char* run_status;
    const char* task_status;
  } cases[] = {
      {"a one-time task fails", "once", {{"run_at", "2030-01-01T09:00:00Z"}}, "HTTP_IO:gateway went away", "failed",
       "failed", "failed"},
      {"a recurring task stays enabled", "cron", {{"cron", "0 * * * *"}}, "HTTP_IO:gateway went away", "failed",
       "failed", "enabled"},
      {"an overlapping run is a skip", "cron", {{"cron", "0 * * * *"}},
       "CONFLICT:Thread t already has an active run", "skipped", "skipped", "enabled"},
      {"so is a 409 answer", "cron", {{"cron", "0 * * * *"}}, "HTTP_409:busy", "skipped", "skipped", "enabled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one database, so each gets its own task. Earlier ones have failed or moved
    // on to 10:00 by then, which leaves the current task as the one that can be claimed at
    // 09:00:30.
    const std::string id = "task-" + std::to_string(n++);
    add_task(id, c.type, c.timing, "2030-01-01T09:00:00+00:00");
    const std::string error = c.error;
    auto svc = service([error](const ScheduledLaunch&) -> linvo::base::Result<LaunchedRun> {
      return linvo::base::Error(error);
    });
    // Claims the task under the service's own lease name, as a poll would, so that the empty
    // lease_owner checked below shows a release and not a lease that was never taken.
    auto claimed = tasks_->claim_due_tasks("2030-01-01T09:00:30Z", svc->lease_owner(), 120, 1);
    ASSERT_TRUE(claimed.ok() && claimed->size() == 1u);
    auto out = svc->dispatch_task((*claimed)[0], at("2030-01-01T09:00:30Z"), "scheduled");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->outcome, c.outcome);
    EXPECT_EQ(out->error, error);
    const auto rows = task_runs(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.run_status);
    EXPECT_EQ(rows[0]["error"], error);
    const auto t = task(id);
    EXPECT_EQ(t["status"], c.task_status);
    EXPECT_EQ(t["run_count"], 0);
    EXPECT_EQ(t["lease_owner"], nullptr);
    if (std::string(c.type) == "cron") {
      EXPECT_EQ(t["next_run_at"], "2030-01-01T10:00:00+00:00");
    }
    if (std::string(c.outcome) == "failed") {
      EXPECT_EQ(t["last_error"], error);
    }
  }
}

// A quick run can report its end while the launch call is still in progress. The dispatch writes
// its own bookkeeping afterwards, and that must add to the finished row without setting it back to
// "running".
TEST_F(ServiceFixture, ARunThatCompletesBeforeItsBookkeepingKeepsItsOutcome) {
  add_task("task-once", "once", {{"run_at", "2030-01-01T09:00:00Z"}}, "2030-01-01T09:00:00+00:00");
  // The callback needs the service, which does not exist until the callback has been passed in.
  // The pointer is filled before run_once(), the first call that can launch.
  ScheduledTaskService* self = nullptr;
  auto svc = service([&](const ScheduledLaunch& l) -> linvo::base::Result<LaunchedRun> {
    auto done = self->handle_run_completion(
        {{"run_id", "run-quick"}, {"user_id", "owner-1"}, {"status", "success"}, {"metadata", l.metadata}});
    EXPECT_TRUE(done.ok()) << done.error();
    return LaunchedRun{"run-quick", l.thread_id};
  });
  self = svc.get();
  ASSERT_TRUE(svc->run_once(at("2030-01-01T09:00:30Z")).ok());
  const auto rows = task_runs("task-once");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[0]["run_id"], "run-quick");
  // The completion record holds no start time, so this value shows that the late bookkeeping still
  // fills in what is missing.
  EXPECT_EQ(rows[0]["started_at"], "2030-01-01T09:00:30+00:00");
  const auto t = task("task-once");
  EXPECT_EQ(t["status"], "completed");
  EXPECT_EQ(t["next_run_at"], nullptr);
  EXPECT_EQ(t["run_count"], 1);
}

// A one-time task has no next run, so the end of its run decides the task's final status. Both
// "error" and "timeout" are stored as "failed", and an interruption that brings no error text gets
// a standard one.
TEST_F(ServiceFixture, CompletionsSettleRunsAndOneTimeTasks) {
  struct Case {
    const char* status;
    json error;
    const char* run_status;
    // JSON rather than text, because a successful run must store null here, in the run row and in
    // the task's last_error alike.
    json run_error;
    const char* task_status;
  } cases[] = {
      {"success", nullptr, "success", nullptr, "completed"},
      {"interrupted", nullptr, "interrupted", "run was interrupted before completion", "cancelled"},
      {"error", "model failed", "failed", "model failed", "failed"},
      {"timeout", "too slow", "failed", "too slow", "failed"},
  };
  auto svc = service();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string id = "task-" + std::to_string(n++);
    add_task(id, "once", {{"run_at", "2030-01-01T09:00:00Z"}}, "2030-01-01T09:00:00+00:00");
    auto out = svc->dispatch_task(task(id), at("2030-01-01T09:00:30Z"), "manual");
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out->outcome, "launched");
    EXPECT_EQ(task(id)["status"], "running");
    // Built by hand with the same two metadata keys that dispatch sends along with a launch.
    json run{{"run_id", "run-1"}, {"user_id", "owner-1"}, {"status", c.status}, {"error", c.error},
             {"metadata", {{"scheduled_task_id", id}, {"scheduled_task_run_id", *out->task_run_id}}}};
    ASSERT_TRUE(svc->handle_run_completion(run).ok());
    EXPECT_EQ(task_runs(id)[0]["status"], c.run_status);
    EXPECT_EQ(task_runs(id)[0]["error"], c.run_error);
    EXPECT_EQ(task(id)["status"], c.task_status);
    EXPECT_EQ(task(id)["last_error"], c.run_error);
  }
  // A run that is not a scheduled task's, or still going, changes nothing.
  add_task("task-x", "once", {{"run_at", "2030-01-01T09:00:00Z"}}, "2030-01-01T09:00:00+00:00");
  auto out = svc->dispatch_task(task("task-x"), at("2030-01-01T09:00:30Z"), "manual");
  ASSERT_TRUE(out.ok());
  // Three records that must be ignored: one without the scheduled ids, one without a user_id, and
  // one whose status is not final. The last two name a run that really is active, so they would
  // change it if those checks were dropped.
  for (const json& run : {json{{"run_id", "r"}, {"user_id", "owner-1"}, {"status", "success"}, {"metadata", json::object()}},
                          json{{"run_id", "r"}, {"status", "success"},
                               {"metadata", {{"scheduled_task_id", "task-x"}, {"scheduled_task_run_id", *out->task_run_id}}}},
                          json{{"run_id", "r"}, {"user_id", "owner-1"}, {"status", "running"},
                               {"metadata", {{"scheduled_task_id", "task-x"}, {"scheduled_task_run_id", *out->task_run_id}}}}}) {
    SCOPED_TRACE(run.dump());
    ASSERT_TRUE(svc->handle_run_completion(run).ok());
    EXPECT_EQ(task_runs("task-x")[0]["status"], "running");
    EXPECT_EQ(task("task-x")["status"], "running");
  }
}

TEST_F(ServiceFixture, StartSettlesWhatAnEarlierProcessLeftActive) {
  add_task("task-once", "once", {{"run_at", "2030-01-01T09:00:00Z"}}, "2030-01-01T09:00:00+00:00");
  add_task("task-cron", "cron", {{"cron", "0 * * * *"}}, "2030-01-01T09:00:00+00:00");
  {
    // This service is never started. It launches one run by hand and is destroyed before any
    // completion arrives, which leaves the rows as a dead process would. The queued row is
    // inserted directly, to cover the other active status.
    auto first = service();
    ASSERT_TRUE(first->dispatch_task(task("task-once"), at("2030-01-01T09:00:30Z"), "manual").ok());
    ASSERT_TRUE(runs_->create("queued-1", "task-cron", "t", "2030-01-01T09:00:00Z", "scheduled", "queued").ok());
  }
  // The next process starts with a clock before anything is due, so its first poll launches nothing.
  auto svc = service({}, [] { return at("2030-01-01T08:00:00Z"); });
  svc->start();
  svc->stop();
  const std::string error = "interrupted: gateway restarted before the run reached a terminal state";
  // Both "running" and "queued" rows are closed as interrupted. The one-time task is cancelled
  // because nothing else would end it, while the recurring task keeps its schedule.
  EXPECT_EQ(task_runs("task-once")[0]["status"], "interrupted");
  EXPECT_EQ(task_runs("task-once")[0]["error"], error);
  EXPECT_EQ(task_runs("task-cron")[0]["status"], "interrupted");
  EXPECT_EQ(task("task-once")["status"], "cancelled");
  EXPECT_EQ(task("task-once")["last_error"], error);
  EXPECT_EQ(task("task-cron")["status"], "enabled");
}

}  // namespace
}  // namespace kestrum::scheduler
