// The console routes over a real runs table: counters, the paged run history, and the daily
// usage series with prices from the model entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;

// Seeds rows into the runs table of a temporary SQLite database, installs model prices in the
// process-wide config, and checks the counters, pages, costs and daily buckets the console routes
// derive from them. The fixture opens the database and mounts the routes; a test then describes
// runs, inserts them and reads them back over the routes. Prices must be installed before the
// calls whose costs depend on them. The last test uses no fixture and mounts the routes with no
// database.
struct SeedRun {
  std::string id, user = "alice", status = "success", model = "m1";
  std::int64_t input = 0, output = 0, total = 0;
  runtime::TimePoint created, updated;
  Json by_model = Json::object();
  std::string error;
};
// A run created `created_ago` and updated `updated_ago` seconds ago, changed by `edit`.
SeedRun run_of(std::string id, int created_ago, int updated_ago, const std::function<void(SeedRun&)>& edit = {}) {
  SeedRun r;
  r.id = std::move(id);
  r.created = runtime::utc_now() - std::chrono::seconds(created_ago);
  r.updated = runtime::utc_now() - std::chrono::seconds(updated_ago);
  // The edit comes last, so it can replace the times as well as the defaults.
  if (edit) edit(r);
  return r;
}

class ConsoleRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = runtime::Database::open_sqlite((dir_.path() / "data").string());
    ASSERT_TRUE(db.ok()) << db.error();
    db_ = *db;
    // Installs a config with no models, so a test that sets no prices starts with none.
    prices(Json::array());
    ConsoleAccess access;
    access.database = [this]() -> std::shared_ptr<const runtime::Database> { return db_; };
    mount_console(app_.app, services::RuntimeAccess{}, access);
    app_.sign_in("alice");
  }
  // The config outlives the fixture, so without this one test's models would still be installed
  // for the next.
  void TearDown() override { config::reset_app_config(); }
  // One model entry per pricing object, named m1, m2, ...
  void prices(const Json& pricing) {
    auto cfg = std::make_shared<config::AppConfig>();
    int n = 0;
    for (const auto& p : pricing) {
      config::ModelConfig m;
      // The first entry becomes m1 with model provider-m1, which matches the default model of a
      // seeded run.
      m.name = "m" + std::to_string(++n);
      m.model = "provider-" + m.name;
      // Goes through text because the two JSON types differ in how they store objects.
      m.extra = config::JsonBox(nlohmann::ordered_json{{"pricing", nlohmann::ordered_json::parse(p.dump())}});
      cfg->models.push_back(m);
    }
    // Needs the full model list, so it follows the last push and precedes publishing.
    cfg->rebuild_indexes();
    config::set_app_config(cfg);
  }
  // A failed assertion here returns from this helper only; the calling test carries on with the
  // row missing.
  void seed(const SeedRun& r) {
    auto conn = db_->connect();
    ASSERT_TRUE(conn.ok());
    auto st = conn->prepare(
        "INSERT INTO runs (run_id, thread_id, assistant_id, user_id, status, model_name, multitask_strategy, "
        "metadata_json, kwargs_json, error, message_count, total_input_tokens, total_output_tokens, total_tokens, "
        "llm_call_count, lead_agent_tokens, subagent_tokens, middleware_tokens, token_usage_by_model, created_at, "
        "updated_at) VALUES (?1, 't1', 'lead_agent', ?2, ?3, ?4, 'reject', '{}', '{}', ?5, 2, ?6, ?7, ?8, 1, 0, 0, 0, "
        "?9, ?10, ?11)");
    ASSERT_TRUE(st.ok()) << st.error();
    // Braced initializers run left to right, so all eleven binds happen before any result is
    // checked. An empty error is stored as NULL.
    const std::vector<linvo::base::Result<void>> bound = {
        st->bind(1, r.id),
        st->bind(2, r.user),
        st->bind(3, r.status),
        st->bind(4, r.model),
        r.error.empty() ? st->bind_null(5) : st->bind(5, r.error),
        st->bind(6, r.input),
        st->bind(7, r.output),
        st->bind(8, r.total),
        st->bind(9, r.by_model.dump()),
        st->bind(10, runtime::format_db_time(r.created)),
        st->bind(11, runtime::format_db_time(r.updated))};
    for (const auto& b : bound) ASSERT_TRUE(b.ok());
    ASSERT_TRUE(st->run().ok());
  }

  // Members are destroyed in reverse order: the app and the database handle go before the
  // directory that holds the file.
  runtime::testing::TempDir dir_;
  std::shared_ptr<runtime::Database> db_;
  stock_testing::StockApp app_;
};

TEST_F(ConsoleRoutesTest, WithoutPricesEveryCostIsNull) {
  seed(run_of("r1", 60, 30, [](SeedRun& r) {
    r.input = 10;
    r.output = 5;
    r.total = 15;
  }));
  seed(run_of("r2", 10, 10, [](SeedRun& r) { r.status = "running"; }));
  seed(run_of("r3", 5, 6, [](SeedRun& r) {
    r.status = "error";
    r.error = std::string(400, 'x');
  }));
  seed(run_of("b1", 5, 5, [](SeedRun& r) {
    r.user = "bob";
    r.total = 99;
  }));
  Json s = app_.call("GET", "/api/console/stats").json();
  // Bob's run is left out: three runs, and 15 tokens rather than 15 + 99 = 114.
  EXPECT_EQ(s["total_runs"], 3);
  EXPECT_EQ(s["active_runs"], 1);
  EXPECT_EQ(s["failed_runs"], 1);
  EXPECT_EQ(s["total_tokens"], 15);
  EXPECT_TRUE(s["total_cost"].is_null());
  EXPECT_TRUE(s["currency"].is_null());

  // Newest first, a limit of 2 takes r3 and r2 and leaves r1, hence has_more.
  Json page = app_.call("GET", "/api/console/runs?limit=2").json();
  ASSERT_EQ(page["runs"].size(), 2u);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["runs"][0]["run_id"], "r3");
  EXPECT_EQ(page["runs"][0]["duration_seconds"], 0.0);  // updated before created
  // The 400 stored characters are cut to 300.
  EXPECT_EQ(page["runs"][0]["error"].get<std::string>().size(), 300u);
  // Its two stored times are about equal, so ten seconds can only come from measuring up to now;
  // the tolerance allows for a slow test run.
  EXPECT_NEAR(page["runs"][1]["duration_seconds"].get<double>(), 10.0, 5.0);  // still running
  EXPECT_TRUE(page["runs"][1]["cost"].is_null());
  EXPECT_EQ(app_.call("GET", "/api/console/runs?status=error").json()["runs"].size(), 1u);
  // Out-of-range values are refused with 422, not clamped; 900 minutes is an offset of 15 hours.
  for (const char* bad : {"/api/console/runs?limit=0", "/api/console/runs?limit=101", "/api/console/usage?days=91",
                          "/api/console/usage?tz_offset_minutes=900"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(app_.call("GET", bad).status, 422);
  }
}

TEST_F(ConsoleRoutesTest, PricesFollowThePerModelUsageAndFallBackToTheTotals) {
  // m1: input 2, output 4 per million, no cache-hit price; m2 priced with a cache-hit price.
  prices(Json::array({{{"input_per_million", 2}, {"output_per_million", 4}, {"currency", "eur"}},
                      {{"input_per_million", 1}, {"output_per_million", 1}, {"input_cache_hit_per_million", 0.5}}}));
  // Cache reads above the input count are clamped to it and billed at the input price.
  seed(run_of("r1", 60, 30, [](SeedRun& r) {
    r.by_model = {{"m1", {{"input_tokens", 1000000}, {"output_tokens", 1000000}, {"cache_read_tokens", 5000000},
                          {"total_tokens", 2000000}}}};
  }));
  // Every model of the usage unpriced: the totals are priced at the run's model.
  seed(run_of("r2", 50, 40, [](SeedRun& r) {
    // Differs in case from provider-m2, so the price lookup has to match the provider's model name
    // regardless of case.
    r.model = "PROVIDER-M2";
    r.input = r.total = 2000000;
    r.by_model = {{"unknown", {{"input_tokens", 5}, {"output_tokens", 5}}}};
  }));
  Json runs = app_.call("GET", "/api/console/runs").json()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  // r1 is older and so comes second: one million input at 2 plus one million output at 4 gives 6.
  EXPECT_DOUBLE_EQ(runs[1]["cost"].get<double>(), 6.0);
  // Two million input tokens at m2's price of 1 give 2.
  EXPECT_DOUBLE_EQ(runs[0]["cost"].get<double>(), 2.0);
  Json s = app_.call("GET", "/api/console/stats").json();
  EXPECT_DOUBLE_EQ(s["total_cost"].get<double>(), 8.0);
  EXPECT_EQ(s["currency"], "EUR");

  Json u = app_.call("GET", "/api/console/usage?days=1").json();
  ASSERT_EQ(u["days"].size(), 1u);
  EXPECT_EQ(u["total_runs"], 2);
  EXPECT_DOUBLE_EQ(u["total_cost"].get<double>(), 8.0);
  // Runs are grouped by the models in their usage, so r2 counts under unknown. Its cost of 2
  // reaches the total, while the unknown entry keeps a null cost.
  EXPECT_EQ(u["by_model"]["m1"]["runs"], 1);
  EXPECT_EQ(u["by_model"]["unknown"]["runs"], 1);
  EXPECT_TRUE(u["by_model"]["unknown"]["cost"].is_null());
}

TEST_F(ConsoleRoutesTest, UsageBucketsRunsByTheCallersLocalDate) {
  // 23:30 UTC yesterday is already today eight hours ahead.
  const auto midnight = std::chrono::floor<std::chrono::days>(runtime::utc_now());
  // The subtraction yields a coarser time point, so it is cast to the microseconds the run fields
  // take.
  const runtime::TimePoint late = std::chrono::time_point_cast<std::chrono::microseconds>(
      midnight - std::chrono::minutes(30));
  SeedRun late_run = run_of("late", 0, 0);
  late_run.total = 7;
  late_run.created = late_run.updated = late;
  seed(late_run);
  Json ahead = app_.call("GET", "/api/console/usage?days=1&tz_offset_minutes=480").json();
  ASSERT_EQ(ahead["days"].size(), 1u);
  // Shifting the clock by the same 480 minutes and formatting as UTC gives the caller's date
  // without using the machine's time zone.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(8));
  char local[16];
  std::strftime(local, sizeof local, "%Y-%m-%d", std::gmtime(&t));
  EXPECT_EQ(ahead["days"][0]["date"], local);
  // The run lies in that day while it is still the run's local date there.
  if (runtime::utc_now() + std::chrono::hours(8) < midnight + std::chrono::days(1)) {
    // The run's local time is 07:30 today. At 10:00 UTC the caller's clock reads 18:00 the same
    // day; from 16:00 UTC it is already the next date, and the one-day window has moved past the
    // run.
    EXPECT_EQ(ahead["days"][0]["runs"], 1);
  }
  // Without an offset the run belongs to yesterday, and today is still listed with zero runs.
  EXPECT_EQ(app_.call("GET", "/api/console/usage?days=1").json()["days"][0]["runs"], 0);
  // The default span is 14 days, and days without runs are listed too.
  EXPECT_EQ(app_.call("GET", "/api/console/usage").json()["days"].size(), 14u);
}

TEST(ConsoleWithoutDatabase, EveryRouteAnswers503) {
  stock_testing::StockApp app;
  app.sign_in("alice");
  mount_console(app.app, services::RuntimeAccess{}, ConsoleAccess{});
  auto a = app.call("GET", "/api/console/stats");
  EXPECT_EQ(a.status, 503);
  EXPECT_THAT(a.detail(), ::testing::StartsWith("Console requires a SQL database backend"));
  // Without runs:read the answer is the permission refusal, not the missing database, so
  // permissions are checked first.
  app.permissions = {"threads:read"};
  EXPECT_EQ(app.call("GET", "/api/console/runs").detail(), "Permission denied: runs:read");
}

}  // namespace
}  // namespace kestrum::gateway::routers
