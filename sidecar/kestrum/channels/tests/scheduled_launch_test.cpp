// A scheduled task end to end: the service fires a due task on its injected clock and starts the
// run on the real kestrum-sidecar through the sidecar's HTTP routes with the internal token, as an
// outside client does; the run's record then settles the task run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/random.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/kestrum/channels/tests/supervised_sidecar.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/channels/scheduled_launch.hpp"

namespace kestrum::channels {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using scheduler::LaunchedRun;
using scheduler::ScheduledLaunch;
using scheduler::ScheduledTaskService;
using scheduler::SchedulerSettings;
using ::testing::Not;

// One GET of the sidecar with the internal token, acting for the task's owner; the whole body.
std::string get(const std::string& url) {
  std::string body;
  auto ran = net::run_to_end([&]() -> boost::asio::awaitable<void> {
    net::HttpRequest req;
    req.method = "GET";
    req.url = url;
    for (const auto& [k, v] : gateway::auth::create_internal_auth_headers(std::string_view("owner-1"))) req.headers.emplace_back(k, v);
    net::HttpLimits limits;
    limits.read_gap = std::chrono::minutes(5);
    auto r = co_await net::exchange_whole(std::move(req), limits);
    EXPECT_TRUE(r.ok()) << r.error();
    if (r) body = r->body;
  });
  EXPECT_TRUE(ran.ok()) << ran.error();
  return body;
}

TEST(GatewayLaunch, ADueTaskStartsARunOnTheRealSidecar) {
  net::testing::FakeHttpServer connector(kestrum::testing::model_reply);
  const fs::path root = fs::temp_directory_path() / ("scheduled-e2e-" + linvo::base::random_hex(8));
  kestrum::testing::SupervisedSidecar sidecar(root / "state", connector.url("/v1"));
  auto ready = sidecar.line(false);
  ASSERT_TRUE(ready);
  ASSERT_THAT(*ready, HasSubstr("linvo_sidecar_ready"));
  const std::string api = "http://127.0.0.1:" + std::to_string(sidecar.port()) + "/api";

  auto db = runtime::Database::open_sqlite((root / "data").string());
  ASSERT_TRUE(db.ok()) << db.error();
  auto tasks = std::make_shared<runtime::ScheduledTaskRepository>(*db);
  auto runs = std::make_shared<runtime::ScheduledTaskRunRepository>(*db);
  runtime::NewScheduledTask t;
  t.task_id = "task-daily";
  t.user_id = "owner-1";
  t.title = "daily";
  t.prompt = "请总结今天的译文";
  t.schedule_type = "cron";
  t.schedule_spec = {{"cron", "*/5 * * * *"}};
  t.timezone = "Europe/Berlin";
  t.next_run_at = "2030-01-01T09:00:00+00:00";
  ASSERT_TRUE(tasks->create(t).ok());

  // The real launch, watched: the test waits for its answer, never for a guessed time.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<linvo::base::Result<LaunchedRun>> launched;
  auto real = gateway_launch({api, kestrum::testing::desktop_run_identity("exec-scheduled-1")});
  auto watched = [&](const ScheduledLaunch& l) {
    auto r = real(l);
    std::lock_guard<std::mutex> lock(mu);
    launched = r;
    cv.notify_all();
    return r;
  };
  ScheduledTaskService service(tasks, runs, watched, SchedulerSettings{},
                               [] { return *runtime::parse_iso("2030-01-01T09:00:30Z"); });
  service.start();
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return launched.has_value(); });
  }
  service.stop();
  ASSERT_TRUE(launched->ok()) << launched->error();
  const LaunchedRun run = **launched;
  ASSERT_FALSE(run.run_id.empty());

  auto rows = *runs->list_by_task("task-daily");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["run_id"], run.run_id);
  EXPECT_EQ(rows[0]["thread_id"], run.thread_id);
  const auto task = tasks->get("task-daily", "owner-1")->value();
  EXPECT_EQ(task["next_run_at"], "2030-01-01T09:05:00+00:00");
  EXPECT_EQ(task["last_run_id"], run.run_id);

  // The run goes on without the launcher: joining its stream waits for its end.
  const std::string run_url = api + "/threads/" + run.thread_id + "/runs/" + run.run_id;
  const std::string joined = get(run_url + "/stream");
  EXPECT_THAT(joined, HasSubstr("event: end"));
  EXPECT_THAT(joined, Not(HasSubstr("event: error"))) << joined;
  const json record = json::parse(get(run_url), nullptr, false);
  ASSERT_TRUE(record.is_object() && record.contains("metadata")) << record;
  EXPECT_EQ(record["status"], "success") << record;
  EXPECT_EQ(record["metadata"]["scheduled_task_id"], "task-daily");
  EXPECT_EQ(record["metadata"]["scheduled_task_run_id"], rows[0]["id"]);
  EXPECT_FALSE(connector.requests().empty());
  for (const auto& r : connector.requests()) EXPECT_EQ(r.target, "/v1/chat/completions");

  // The sidecar carries no completion hook; a host that has one hands it the worker's record,
  // which holds the owner that the route's view leaves out.
  json finished = record;
  finished["user_id"] = "owner-1";
  ASSERT_TRUE(service.handle_run_completion(finished).ok());
  EXPECT_EQ((*runs->list_by_task("task-daily"))[0]["status"], "success");

  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace kestrum::channels
