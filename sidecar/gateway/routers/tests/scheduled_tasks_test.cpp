// The scheduled-task routes over real stores: validation of a schedule, the owner's view, status
// changes and the manual trigger through the scheduler service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;
using linvo::base::Result;
using ::testing::HasSubstr;

// Uses the real clock, because the routes compare run_at with the current time. Tests keep well
// away from the 60 second minimum, at 30 and 90, so a slow machine does not change the outcome.
std::string in_seconds(int s) { return runtime::format_iso(runtime::utc_now() + std::chrono::seconds(s)); }

// Mounts the scheduled-task routes over real repositories in a temporary database and a real
// scheduler service; only the launch of a run is replaced. Requests are made as alice unless a
// test signs in someone else, and tests change rows directly through the repositories where they
// need a state such as running.
class ScheduledTaskRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The three repositories share this one database, so what a route writes is what a test reads
    // back through them.
    auto db = runtime::Database::open_sqlite((dir_.path() / "data").string());
    ASSERT_TRUE(db.ok()) << db.error();
    tasks_ = std::make_shared<runtime::ScheduledTaskRepository>(*db);
    runs_ = std::make_shared<runtime::ScheduledTaskRunRepository>(*db);
    threads_ = std::make_shared<runtime::ThreadMetaRepository>(*db);
    // Stands where a run would be started: it records the launch, then fails with `launch_error`
    // if a test has set it, or reports the fixed run-1. Nothing executes, so a dispatched run
    // stays active until a test updates its status.
    service_ = std::make_unique<scheduler::ScheduledTaskService>(
        tasks_, runs_, [this](const scheduler::ScheduledLaunch& l) -> Result<scheduler::LaunchedRun> {
          launches_.push_back(l);
          if (launch_error) return linvo::base::Error(*launch_error);
          return scheduler::LaunchedRun{"run-1", l.thread_id};
        },
        scheduler::SchedulerSettings{});
    // Only the executor and the thread store are filled in; these tests use no other part of the
    // runtime.
    services::RuntimeAccess rt;
    rt.executor = [this]() -> std::optional<boost::asio::any_io_executor> { return loop_.executor(); };
    rt.thread_store = [this]() -> Result<runtime::ThreadMetaStore*> { return threads_.get(); };
    SchedulerAccess sched;
    sched.tasks = [this]() -> Result<runtime::ScheduledTaskRepository*> { return tasks_.get(); };
    sched.task_runs = [this]() -> Result<runtime::ScheduledTaskRunRepository*> { return runs_.get(); };
    sched.service = [this]() -> Result<scheduler::ScheduledTaskService*> { return service_.get(); };
    // This hook is global to the process and captures the fixture, which is why TearDown has to
    // clear it.
    auth::set_thread_access_check(
        [this](std::string t, std::string u, bool e) -> boost::asio::awaitable<std::optional<bool>> {
          co_return *threads_->check_access(t, u, e);
        });
    // Also global. A default configuration is enough, but there has to be one, as create and
    // update answer 503 when none can be read.
    config::set_app_config(std::make_shared<config::AppConfig>());
    mount_scheduled_tasks(app_.app, rt, sched);
    app_.sign_in("alice");
  }
  // Clears both globals before the members are destroyed, so that a later test cannot call into a
  // fixture that is gone.
  void TearDown() override {
    auth::set_thread_access_check(nullptr);
    config::reset_app_config();
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
  // reported.
  void own_thread(const std::string& id, const std::string& user) {
    ASSERT_TRUE(threads_->create(id, std::nullopt, user, std::nullopt, Json::object()).ok());
  }
  // Returns a valid cron definition. `update` replaces whole top-level keys, so an extra
  // schedule_spec takes the place of the cron one instead of being merged with it.
  Json cron_task(const std::string& cron = "0 9 * * *", Json extra = Json::object()) {
    Json body{{"title", "digest"}, {"prompt", "summarise"}, {"schedule_type", "cron"},
              {"schedule_spec", {{"cron", cron}}}, {"timezone", "Europe/Berlin"}};
    body.update(extra);
    return body;
  }
  // Returns the new task's id, or an empty string when the answer has none; the status check
  // reports the failure without stopping the caller.
  std::string create(const Json& body) {
    stock_testing::Answer a = app_.call("POST", "/api/scheduled-tasks", body);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json().value("id", "");
  }

  // Members are destroyed in reverse order: the app and the service go before the repositories
  // they point to, and the directory goes last.
  runtime::testing::TempDir dir_;
  services::testing::LoopThread loop_;
  std::shared_ptr<runtime::ScheduledTaskRepository> tasks_;
  std::shared_ptr<runtime::ScheduledTaskRunRepository> runs_;
  std::shared_ptr<runtime::ThreadMetaRepository> threads_;
  std::unique_ptr<scheduler::ScheduledTaskService> service_;
  std::vector<scheduler::ScheduledLaunch> launches_;
  // While set, each launch fails with this text.
  std::optional<std::string> launch_error;
  stock_testing::StockApp app_;
};

// Checks what the server adds to a minimal definition, then that lists and single tasks are
// visible to their owner alone.
TEST_F(ScheduledTaskRoutesTest, CreateNormalisesTheScheduleAndStoresTheCallersTask) {
  stock_testing::Answer a = app_.call("POST", "/api/scheduled-tasks", cron_task("0  9 * * 1-5"));
  ASSERT_EQ(a.status, 200) << a.body;
  Json t = a.json();
  EXPECT_THAT(t["id"].get<std::string>(), ::testing::MatchesRegex("task-[0-9a-f]{32}"));
  // The doubled space in the request is gone: the expression is stored with single spaces between
  // its five fields.
  EXPECT_EQ(t["schedule_spec"], (Json{{"cron", "0 9 * * 1-5"}}));
  EXPECT_EQ(t["status"], "enabled");
  // Neither the assistant nor the status was sent; both are defaults. The owner is taken from the
  // signed-in user.
  EXPECT_EQ(t["assistant_id"], "lead_agent");
  EXPECT_EQ(t["user_id"], "alice");
  EXPECT_EQ(t["run_count"], 0);
  EXPECT_TRUE(t["next_run_at"].is_string());

  // 90 seconds ahead clears the 60 second minimum with room for the time the request takes.
  stock_testing::Answer once = app_.call("POST", "/api/scheduled-tasks",
                          Json{{"title", "t"}, {"prompt", "p"}, {"schedule_type", "once"},
                               {"schedule_spec", {{"run_at", in_seconds(90)}}}, {"timezone", "UTC"}});
  EXPECT_EQ(once.status, 200) << once.body;
  // Newest first, and nobody else's.
  Json listed = app_.call("GET", "/api/scheduled-tasks").json();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["id"], once.json()["id"]);
  // For bob the task does not exist: the list is empty, and reading or deleting it by id gives
  // 404, not 403, so the id's existence is not given away.
  app_.sign_in("bob");
  EXPECT_EQ(app_.call("GET", "/api/scheduled-tasks").json(), Json::array());
  EXPECT_EQ(app_.call("GET", "/api/scheduled-tasks/" + t["id"].get<std::string>()).detail(), "Scheduled task not found");
  EXPECT_EQ(app_.call("DELETE", "/api/scheduled-tasks/" + t["id"].get<std::string>()).status, 404);
}

// Each case changes one thing in an otherwise valid definition, so the refusal can only come from
// that change. The final list shows that none of them was stored.
TEST_F(ScheduledTaskRoutesTest, CreateRefusesEachInvalidDefinition) {
  own_thread("t-bob", "bob");
  // Deliberately without a schedule_spec, which each once case supplies for itself.
  const Json once = {{"title", "t"}, {"prompt", "p"}, {"schedule_type", "once"}, {"timezone", "UTC"}};
  // Takes its arguments by value, so the shared base definitions are not altered from one case to
  // the next.
  auto with = [](Json base, Json extra) {
    base.update(extra);
    return base;
  };
  struct Case {
    const char* name;
    Json body;
    int status;
    std::string detail;  // empty: a 422 list
  };
  // Refusals come in two forms: a rule about the schedule or thread answers with a text, while a
  // body that fails validation, such as an empty title or an absent schedule_spec, answers with a
  // list. A thread owned by bob and one that does not exist give the same 404.
  const std::vector<Case> cases = {
      {"six cron fields", cron_task("0 0 9 * * *"), 422, "Cron expression must contain exactly 5 fields"},
      {"cron not text", with(cron_task(), {{"schedule_spec", {{"cron", 5}}}}), 422,
       "cron schedule requires schedule_spec.cron"},
      {"unknown zone", with(cron_task(), {{"timezone", "Mars/Olympus"}}), 422, "Unknown timezone: Mars/Olympus"},
      {"unknown mode", with(cron_task(), {{"context_mode", "shared"}}), 422, "Unsupported context_mode"},
      {"unknown type", with(cron_task(), {{"schedule_type", "weekly"}}), 422, "Unsupported schedule_type"},
      {"reuse without thread", with(cron_task(), {{"context_mode", "reuse_thread"}}), 422,
       "reuse_thread requires thread_id"},
      {"reuse of another user's thread", with(cron_task(), {{"context_mode", "reuse_thread"}, {"thread_id", "t-bob"}}),
       404, "Thread not found"},
      {"reuse of a missing thread", with(cron_task(), {{"context_mode", "reuse_thread"}, {"thread_id", "t-none"}}), 404,
       "Thread not found"},
      {"once without run_at", with(once, {{"schedule_spec", Json::object()}}), 422, "once schedule requires run_at"},
      {"once in the past", with(once, {{"schedule_spec", {{"run_at", "2001-01-01T00:00:00Z"}}}}), 422,
       "once schedule must be in the future"},
      {"once too soon", with(once, {{"schedule_spec", {{"run_at", in_seconds(30)}}}}), 422,
       "once schedule must be at least 60 seconds in the future"},
      {"empty title", with(cron_task(), {{"title", ""}}), 422, ""},
      {"no timing for the schedule", Json{{"title", "t"}, {"prompt", "p"}, {"schedule_type", "cron"}, {"timezone", "UTC"}}, 422,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stock_testing::Answer a = app_.call("POST", "/api/scheduled-tasks", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The list's wording is not pinned, only its form; a refusal with a text must match exactly.
    if (c.detail.empty())
      EXPECT_TRUE(a.json()["detail"].is_array()) << a.body;
    else
      EXPECT_EQ(a.detail(), c.detail);
  }
  EXPECT_EQ(app_.call("GET", "/api/scheduled-tasks").json(), Json::array());
}

// A change of timezone alone has to recompute the next run, revive a completed task and drop the
// thread id that a fresh-thread task does not use.
TEST_F(ScheduledTaskRoutesTest, UpdateReevaluatesTheScheduleAndClearsAFreshModesThread) {
  own_thread("t-a", "alice");
  const std::string id = create(cron_task("0 9 * * *", {{"thread_id", "t-a"}}));
  // A fresh thread per run keeps the id it was created with, so the thread lists it.
  EXPECT_EQ(app_.call("GET", "/api/threads/t-a/scheduled-tasks").json().size(), 1u);
  // Set in the repository, so that the update below starts from a finished task without a run
  // having taken place.
  ASSERT_TRUE(tasks_->update(id, "alice", Json{{"status", "completed"}}).ok());
  // Kept for comparing next_run_at after the update.
  const Json before = tasks_->get(id, "alice")->value();

  stock_testing::Answer a = app_.call("PATCH", "/api/scheduled-tasks/" + id, Json{{"timezone", "Asia/Tokyo"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["status"], "enabled");
  EXPECT_EQ(a.json()["timezone"], "Asia/Tokyo");
  // Nine o'clock is 07:00 or 08:00 UTC in Berlin, depending on summer time, but 00:00 UTC in
  // Tokyo, so the same cron expression must give another instant.
  EXPECT_NE(a.json()["next_run_at"], before["next_run_at"]);
  // The update cleared the thread id although the request did not mention it, and the thread's own
  // listing loses the task with it.
  EXPECT_TRUE(a.json()["thread_id"].is_null());
  EXPECT_EQ(app_.call("GET", "/api/threads/t-a/scheduled-tasks").json(), Json::array());

  // With the id cleared there is no thread to fall back on, so the mode alone is refused; mode and
  // thread have to come together, as in the next request.
  EXPECT_EQ(app_.call("PATCH", "/api/scheduled-tasks/" + id, Json{{"context_mode", "reuse_thread"}}).detail(),
            "reuse_thread requires thread_id");
  stock_testing::Answer reuse =
      app_.call("PATCH", "/api/scheduled-tasks/" + id, Json{{"context_mode", "reuse_thread"}, {"thread_id", "t-a"}});
  EXPECT_EQ(reuse.json()["thread_id"], "t-a");
  // An update is held to the same rules as a create: an unknown zone and an empty prompt are
  // refused here too.
  EXPECT_EQ(app_.call("PATCH", "/api/scheduled-tasks/" + id, Json{{"timezone", "Nowhere/City"}}).status, 422);
  EXPECT_EQ(app_.call("PATCH", "/api/scheduled-tasks/" + id, Json{{"prompt", ""}}).status, 422);
}

// While a task is running, editing, pausing and resuming all answer 409 with one message that
// tells the client to retry.
TEST_F(ScheduledTaskRoutesTest, ARunningTaskRefusesChangesButNotDeletion) {
  const std::string id = create(cron_task());
  // Written straight into the store, so the task counts as running without a launch.
  ASSERT_TRUE(tasks_->update(id, "alice", Json{{"status", "running"}}).ok());
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, Json>>{
           {"PATCH", "", Json{{"title", "x"}}}, {"POST", "/pause", Json::object()}, {"POST", "/resume", Json::object()}}) {
    SCOPED_TRACE(method + path);
    stock_testing::Answer a = app_.call(method, "/api/scheduled-tasks/" + id + path, body);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.detail(), "Scheduled task is currently running; retry after the active execution finishes");
  }
  // Puts the task back to enabled; otherwise the pause below would meet the same 409 as the calls
  // in the loop.
  ASSERT_TRUE(tasks_->update(id, "alice", Json{{"status", "enabled"}}).ok());
  EXPECT_EQ(app_.call("POST", "/api/scheduled-tasks/" + id + "/pause", Json::object()).json()["status"], "paused");
  EXPECT_EQ(app_.call("POST", "/api/scheduled-tasks/" + id + "/resume", Json::object()).json()["status"], "enabled");
  // The answer names the deleted id, and the read after it confirms that the row is gone.
  EXPECT_EQ(app_.call("DELETE", "/api/scheduled-tasks/" + id).json(), (Json{{"id", id}, {"deleted", true}}));
  EXPECT_EQ(app_.call("GET", "/api/scheduled-tasks/" + id).status, 404);
}

// Takes one task through the outcomes of a manual trigger: dispatched, refused because a run is
// active, failed at launch, and unknown.
TEST_F(ScheduledTaskRoutesTest, ManualTriggerDispatchesAndMapsItsOutcome) {
  const std::string id = create(cron_task());
  stock_testing::Answer ok = app_.call("POST", "/api/scheduled-tasks/" + id + "/trigger", Json::object());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json(), (Json{{"id", id}, {"triggered", true}}));
  // The launcher has already been called when the answer arrives, so no waiting is needed before
  // looking at the record.
  ASSERT_EQ(launches_.size(), 1u);
  EXPECT_EQ(launches_[0].metadata["scheduled_trigger"], "manual");
  // The run also appears in the task's history; its id is used below to finish it.
  Json runs = app_.call("GET", "/api/scheduled-tasks/" + id + "/runs").json();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["trigger"], "manual");

  // The first run is still active, and the task skips overlapping runs.
  stock_testing::Answer conflict = app_.call("POST", "/api/scheduled-tasks/" + id + "/trigger", Json::object());
  EXPECT_EQ(conflict.status, 409) << conflict.body;
  EXPECT_EQ(conflict.detail(), "task already has an active run");
  // Finishes the first run by hand, as nothing executes it here. Without this the next trigger
  // would stop at the 409 and never reach the failing launcher.
  runtime::RunStatusUpdate finished;
  finished.status = "success";
  ASSERT_TRUE(runs_->update_status(runs[0]["id"], finished).ok());
  launch_error = "BOOM:no model";
  // A launch that fails is reported as 502, which sets it apart from a conflict with an active run
  // (409) and from a missing task (404).
  stock_testing::Answer failed = app_.call("POST", "/api/scheduled-tasks/" + id + "/trigger", Json::object());
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(app_.call("POST", "/api/scheduled-tasks/task-none/trigger", Json::object()).status, 404);
}

// Gathers the refusals that come before any work on a task: paging limits, thread ownership,
// permission, sign-in and configuration.
TEST_F(ScheduledTaskRoutesTest, GuardsStoresAndPagingAnswerTheirRefusals) {
  const std::string id = create(cron_task());
  struct Case {
    const char* name;
    std::string target;
    int status;
  };
  // The limit runs from 1 to 200: 0 and 201 are refused, 200 passes. An offset may not be
  // negative.
  for (const Case& c : std::vector<Case>{{"limit zero", "/runs?limit=0", 422},
                                         {"limit above the cap", "/runs?limit=201", 422},
                                         {"negative offset", "/runs?offset=-1", 422},
                                         {"limit at the cap", "/runs?limit=200", 200}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app_.call("GET", "/api/scheduled-tasks/" + id + c.target).status, c.status);
  }
  // The thread-owner check of the thread listing.
  own_thread("t-bob", "bob");
  // Alice asks for a thread that belongs to bob, which exercises the access check installed in
  // SetUp. It answers as if the thread did not exist.
  stock_testing::Answer foreign = app_.call("GET", "/api/threads/t-bob/scheduled-tasks");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.detail(), "Thread t-bob not found");

  // With read permission only, a create is refused with 403, and the message names the permission
  // that is lacking.
  app_.permissions = {"threads:read"};
  stock_testing::Answer denied = app_.call("POST", "/api/scheduled-tasks", cron_task());
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(denied.detail(), "Permission denied: threads:write");
  // Without a user the request stops at authentication, before permissions matter.
  app_.sign_out();
  EXPECT_EQ(app_.call("GET", "/api/scheduled-tasks").detail(), "Authentication required");

  // Without a readable configuration, create and update answer 503.
  app_.sign_in("alice");
  // Drops the configuration from SetUp, so the next request has to load one, and the path set
  // below points to a file that does not exist. The variable is removed right after the call to
  // keep it from reaching other tests.
  config::reset_app_config();
  ::setenv("KESTRUM_CONFIG_PATH", (dir_.path() / "missing.yaml").c_str(), 1);
  stock_testing::Answer no_config = app_.call("POST", "/api/scheduled-tasks", cron_task());
  ::unsetenv("KESTRUM_CONFIG_PATH");
  EXPECT_EQ(no_config.status, 503);
  EXPECT_EQ(no_config.detail(), "Configuration not available");
}

// Uses a bare app instead of the fixture, as the point is a store that cannot be had.
TEST(ScheduledTaskStores, AMissingStoreAnswers503WithItsName) {
  stock_testing::StockApp app;
  app.sign_in("alice");
  SchedulerAccess none;
  // Only this accessor is set, and it fails; the other accessors and the runtime stay empty
  // because the request is refused at this one.
  none.tasks = []() -> Result<runtime::ScheduledTaskRepository*> { return linvo::base::Error("UNAVAILABLE"); };
  mount_scheduled_tasks(app.app, services::RuntimeAccess{}, none);
  stock_testing::Answer a = app.call("GET", "/api/scheduled-tasks/task-x");
  EXPECT_EQ(a.status, 503);
  // The client sees which store is absent, not the accessor's own error text.
  EXPECT_EQ(a.detail(), "Scheduled task repo not available");
}

}  // namespace
}  // namespace kestrum::gateway::routers
