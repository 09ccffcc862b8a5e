/*
 * Runs one set of cases over two run stores, one in memory and one in SQL on a temporary database,
 * so that both keep the same rules for status changes, admission, leases and token totals. A
 * boolean test parameter picks the store, and a few checks branch on it where the two answer
 * differently. The cases write through the store's own calls and read the rows back as JSON, under
 * a default user that the fixture sets. Two more tests use the SQL repositories alone: one for
 * owner scoping and model names, one that holds the database's write turn against a second thread.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/run_repository.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using ::testing::HasSubstr;

// Negative seconds give a time in the past, which is how the cases make expired leases. The
// product is cut to whole microseconds, so -11 becomes -11000000.
std::string iso_in(double seconds) {
  return format_iso(utc_now() + std::chrono::microseconds{static_cast<long long>(seconds * 1e6)});
}

// One contract, two stores: every case runs over the memory store and the SQL repository.
class RunStoreContract : public ::testing::TestWithParam<bool> {
 protected:
  // The test framework builds a new fixture for each case and parameter, so a case starts with an
  // empty store and can reuse ids such as r1.
  void SetUp() override {
    if (sql()) {
      db_ = testing::open_db(dir_);
      store_ = std::make_unique<RunRepository>(db_);
    } else {
      store_ = std::make_unique<MemoryRunStore>();
    }
  }
  bool sql() const { return GetParam(); }
  // Goes through create_run_atomic rather than put, so the admission rules apply to the set-up
  // rows too. A refusal is recorded as a failure but does not stop the case; the caller then gets
  // null JSON.
  Json create(const std::string& run, const std::string& thread, const std::string& strategy = "reject",
              std::optional<std::string> owner = "w1", std::optional<std::string> lease = {}) {
    CreateRunRequest q;
    q.run_id = run;
    q.thread_id = thread;
    q.multitask_strategy = strategy;
    q.owner_worker_id = owner;
    q.lease_expires_at = lease;
    auto r = store_->create_run_atomic(q);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->row : Json();
  }
  std::string status(const std::string& run) {
    auto r = store_->get(run, NO_USER_FILTER);
    return r.ok() && r->has_value() ? (**r)["status"].get<std::string>() : "<none>";
  }
  // Members are destroyed in reverse order: the store and the database handle go before the
  // directory the database was opened in. Keep the directory first.
  testing::TempDir dir_;
  CurrentUserScope user_{"default"};
  std::shared_ptr<Database> db_;
  std::unique_ptr<RunStore> store_;
};

// A second put with the same run id must update the row, not add one: the list still has one
// entry, now running.
TEST_P(RunStoreContract, PutIsIdempotentAndKeepsCreationTime) {
  RunPut p;
  p.run_id = "r1";
  p.thread_id = "t1";
  p.created_at = "2026-01-01T00:00:00+00:00";
  p.model_name = "m1";
  ASSERT_TRUE(store_->put(p).ok());
  p.created_at = "2026-02-01T00:00:00+00:00";
  p.status = RunStatus::running;
  ASSERT_TRUE(store_->put(p).ok());
  auto rows = store_->list_by_thread("t1");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["status"], "running");
  // Only the SQL store is held to the first creation time, so the February value of the second put
  // must not replace the January one there.
  if (sql()) {
    EXPECT_EQ((*rows)[0]["created_at"], "2026-01-01T00:00:00+00:00");
  }
}

// Success, error and timeout stay as they are. Interrupted is not an active status either, yet it
// may still become error, so the rule is narrower than "inactive rows are frozen".
TEST_P(RunStoreContract, StatusWritesNeverMoveATerminalRow) {
  struct Case {
    std::string from, to;
    bool changes;
  };
  const Case cases[] = {{"pending", "running", true},
                        {"interrupted", "error", true},
                        {"success", "interrupted", false},
                        {"error", "interrupted", false},
                        {"timeout", "running", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    RunPut p;
    // Each case gets its own run and thread, r1 in t1 first, so that a row left active by one case
    // cannot touch the next.
    p.run_id = "r" + std::to_string(++n);
    p.thread_id = "t" + std::to_string(n);
    p.status = *run_status_from_text(c.from);
    ASSERT_TRUE(store_->put(p).ok());
    auto r = store_->update_status(p.run_id, *run_status_from_text(c.to), "why");
    ASSERT_TRUE(r.ok()) << r.error();
    // An empty answer counts as true here. That fails the three refused cases, and for the two
    // that change the row the status read below settles it.
    EXPECT_EQ(r->value_or(true), c.changes);
    EXPECT_EQ(status(p.run_id), c.changes ? c.to : c.from);
  }
  // A missing run is answered with false, not with an error.
  EXPECT_EQ(store_->update_status("missing", RunStatus::running)->value_or(true), false);
}

// A completion leaves the same row whether the run's final status was written before it (the
// usual road) or not (its status write failed): every column but the ids and the times alike.
TEST_P(RunStoreContract, CompletionLeavesOneRowWhateverStatusItFinds) {
  RunCompletion c;
  c.status = RunStatus::success;
  c.usage.total_input_tokens = 3;
  c.usage.total_output_tokens = 4;
  c.usage.total_tokens = 7;
  c.usage.llm_call_count = 1;
  c.usage.lead_agent_tokens = 7;
  c.usage.message_count = 2;
  c.usage.token_usage_by_model = Json{{"m1", {{"total_tokens", 7}}}};
  c.usage.first_human_message = "你好";
  c.usage.last_ai_message = "hello";
  // An error text beside a success status is deliberate input: the completion must store both as
  // given, whichever status it finds.
  c.error = "late";
  std::vector<Json> rows;
  for (const auto& [run, before] : {std::pair{"already", RunStatus::success}, std::pair{"other", RunStatus::running}}) {
    SCOPED_TRACE(run);
    create(run, std::string("t-") + run);
    // A created run starts as pending, so both runs pass through running first; only the first one
    // then gets its final status ahead of the completion.
    ASSERT_TRUE(store_->update_status(run, RunStatus::running).ok());
    if (before == RunStatus::success) {
      ASSERT_TRUE(store_->update_status(run, RunStatus::success).ok());
    }
    // Confirms that the set-up reached the intended status; otherwise the two rows could match
    // without the two roads having been taken.
    ASSERT_EQ(status(run), to_text(before));
    auto done = store_->update_run_completion(run, c);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(done->value_or(false), true);
    Json row = **store_->get(run, NO_USER_FILTER);
    // These four differ between two runs by nature. A column added later is compared unless it is
    // named here.
    for (const char* k : {"run_id", "thread_id", "created_at", "updated_at"}) row.erase(k);
    rows.push_back(row);
  }
  EXPECT_EQ(rows[0], rows[1]);
  EXPECT_EQ(rows[0]["status"], "success");
  EXPECT_EQ(rows[0]["total_tokens"], 7);
  EXPECT_EQ(rows[0]["message_count"], 2);
  EXPECT_EQ(rows[0]["error"], "late");
  EXPECT_EQ(rows[0]["last_ai_message"], "hello");
}

// A completion may turn an error row into success, a move that update_status refuses. Progress is
// stricter: it changes the row only while the run is running.
TEST_P(RunStoreContract, CompletionSetsAnyStatusWhileProgressNeedsRunning) {
  RunPut p;
  p.run_id = "r1";
  p.thread_id = "t1";
  p.status = RunStatus::error;
  ASSERT_TRUE(store_->put(p).ok());
  RunCompletion c;
  c.status = RunStatus::success;
  c.usage.total_tokens = 7;
  // The SQL store cuts the last message to 2000 characters, so 500 of these 2500 are dropped. The
  // memory store is not checked for this.
  c.usage.last_ai_message = std::string(2500, 'a');
  ASSERT_EQ(store_->update_run_completion("r1", c)->value_or(false), true);
  auto row = **store_->get("r1");
  EXPECT_EQ(row["status"], "success");
  EXPECT_EQ(row["total_tokens"], 7);
  if (sql()) {
    EXPECT_EQ(row["last_ai_message"].get<std::string>().size(), 2000u);
  }
  EXPECT_EQ(store_->update_run_completion("missing", c)->value_or(true), false);

  p.run_id = "r2";
  p.status = RunStatus::pending;
  ASSERT_TRUE(store_->put(p).ok());
  RunUsage u;
  u.total_tokens = 50;
  // Progress on a pending run reports no error but leaves the total alone, so an ok result does
  // not mean that anything was written.
  ASSERT_TRUE(store_->update_run_progress("r2", u).ok());
  // The default of 0 covers a row that has no total_tokens key yet.
  EXPECT_NE((**store_->get("r2")).value("total_tokens", Json(0)), 50);
  ASSERT_TRUE(store_->update_status("r2", RunStatus::running).ok());
  ASSERT_TRUE(store_->update_run_progress("r2", u).ok());
  EXPECT_EQ((**store_->get("r2"))["total_tokens"], 50);
}

// The second request sets no strategy and so shows that rejecting is the default.
TEST_P(RunStoreContract, RejectAdmitsOneActiveRunPerThread) {
  create("r1", "t1");
  CreateRunRequest q;
  q.run_id = "r2";
  q.thread_id = "t1";
  auto second = store_->create_run_atomic(q);
  ASSERT_FALSE(second.ok());
  // The two stores refuse in different forms: SQL passes on a SQLite duplicate error, while the
  // memory store returns its own CONFLICT text. Code that handles refusals from both must know
  // both.
  if (sql())
    EXPECT_TRUE(linvo::base::is_sqlite_duplicate(second)) << second.error();
  else
    EXPECT_EQ(second.error(), "CONFLICT:Thread t1 already has an active run");
  EXPECT_EQ(status("r2"), "<none>");
  create("r3", "t2");  // other threads are not affected
}

// An active run can be claimed by its own worker at any time, and by another worker if it has no
// lease or one that ended longer ago than the grace. Only a peer's live lease blocks the new run.
TEST_P(RunStoreContract, InterruptClaimsUnlessALiveLeaseBelongsToAnotherWorker) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    std::optional<double> lease_in;  // seconds from now; nullopt: no lease
    bool claims;
  };
  // The request sets no grace, so its default applies: a lease that ended 11 seconds ago is past
  // it, and one with 30 seconds left is alive.
  const Case cases[] = {{"same worker, live lease", "me", 30, true},
                        {"other worker, lease expired past grace", "peer", -11, true},
                        {"other worker, no lease", "peer", std::nullopt, true},
                        {"other worker, live lease", "peer", 30, false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new thread per case is needed because each case leaves a pending run behind, which would
    // count as active for the next one.
    const std::string thread = "t" + std::to_string(++n);
    create("old" + thread, thread, "reject", c.owner,
           c.lease_in ? std::optional<std::string>(iso_in(*c.lease_in)) : std::nullopt);
    CreateRunRequest q;
    q.run_id = "new" + thread;
    q.thread_id = thread;
    q.multitask_strategy = "interrupt";
    q.owner_worker_id = "me";
    auto r = store_->create_run_atomic(q);
    if (c.claims) {
      ASSERT_TRUE(r.ok()) << r.error();
      // The claimed rows come back as they stand after the claim, already interrupted and with the
      // reason set.
      ASSERT_EQ(r->claimed.size(), 1u);
      EXPECT_EQ(r->claimed[0]["status"], "interrupted");
      EXPECT_EQ(r->claimed[0]["error"], "Cancelled by newer run");
      EXPECT_EQ(r->row["status"], "pending");
    } else {
      // A refusal must leave no trace: the old run stays pending and the new one is not stored.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "CONFLICT:Thread " + thread + " already has an active run owned by another worker");
      EXPECT_EQ(status("old" + thread), "pending");
      EXPECT_EQ(status("new" + thread), "<none>");
    }
  }
}

// An active run without a lease counts as expired. One with a lease counts only when the lease
// ended more than the grace before the given time.
TEST_P(RunStoreContract, ExpiredLeaseListingAndTakeover) {
  create("nolease", "t1", "reject", "peer");
  create("fresh", "t2", "reject", "peer", iso_in(-5));     // expired, but within the grace
  create("stale", "t3", "reject", "peer", iso_in(-60));
  // With a time one second ahead and a grace of 10, the limit lies about 9 seconds back: the lease
  // that ended 5 seconds ago is left out, the one that ended 60 seconds ago is listed.
  auto rows = store_->list_inflight_with_expired_lease(iso_in(1), 10);
  ASSERT_TRUE(rows.ok()) << rows.error();
  std::set<std::string> ids;
  for (auto& r : *rows) ids.insert(r["run_id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{"nolease", "stale"}));
  // Takeover checks the lease again for itself, so a run within its grace is refused even when its
  // id is named directly.
  EXPECT_FALSE(*store_->claim_for_takeover("fresh", 10, "x"));
  EXPECT_TRUE(*store_->claim_for_takeover("stale", 10, "reclaimed"));
  EXPECT_EQ(status("stale"), "error");
  // The first takeover moved the run to error, so a second finds nothing active to take; of two
  // workers after the same run, only one gets true.
  EXPECT_FALSE(*store_->claim_for_takeover("stale", 10, "again"));
  // Only the owner can extend a lease. The peer succeeds even though its lease has already ended,
  // since nobody has taken the run over.
  EXPECT_TRUE(*store_->update_lease("fresh", "peer", iso_in(30)));
  EXPECT_FALSE(*store_->update_lease("fresh", "me", iso_in(30)));
}

// Interrupted runs are left out of the totals, while success and error runs count.
TEST_P(RunStoreContract, TokenAggregation) {
  auto finished = [&](const std::string& run, const std::string& st, std::int64_t total,
                      const Json& by_model, std::optional<std::string> model = {}) {
    // Each run is put as running and then completed, so the totals come from the completion. An
    // ASSERT that fails in here leaves only the lambda, not the test.
    RunPut p;
    p.run_id = run;
    p.thread_id = "t1";
    p.model_name = model;
    p.status = RunStatus::running;
    ASSERT_TRUE(store_->put(p).ok());
    RunCompletion c;
    c.status = *run_status_from_text(st);
    c.usage.total_tokens = total;
    c.usage.lead_agent_tokens = total;
    c.usage.token_usage_by_model = by_model;
    ASSERT_TRUE(store_->update_run_completion(run, c).ok());
  };
  finished("i", "interrupted", 1000, Json::object());
  auto agg = store_->aggregate_tokens_by_thread("t1");
  ASSERT_TRUE(agg.ok());
  EXPECT_EQ((*agg)["total_runs"], 0);
  EXPECT_EQ((*agg)["total_tokens"], 0);

  finished("a", "success", 100, Json::object());
  // This run has two models, so it adds one run to each of them but only one to total_runs: 100 +
  // 30 = 130 tokens over two runs.
  finished("b", "error", 30, {{"m1", {{"total_tokens", 10}}}, {"m2", {{"total_tokens", 20}}}});
  agg = store_->aggregate_tokens_by_thread("t1");
  EXPECT_EQ((*agg)["total_runs"], 2);
  EXPECT_EQ((*agg)["total_tokens"], 130);
  // The first run has neither a breakdown by model nor a model name, so its 100 tokens go under
  // "unknown".
  EXPECT_EQ((*agg)["by_model"]["unknown"], Json({{"tokens", 100}, {"runs", 1}}));
  EXPECT_EQ((*agg)["by_model"]["m1"]["runs"], 1);
  EXPECT_EQ((*agg)["by_model"]["m2"]["tokens"], 20);
  EXPECT_EQ((*agg)["by_caller"]["lead_agent"], 130);
}

// Only "a" qualifies as a source: "b" holds a number, "c" an empty string, and "d" names a run but
// ended in error.
TEST_P(RunStoreContract, ThreadListingsAndRegenerateSources) {
  const std::pair<const char*, Json> runs[] = {
      {"a", {{"regenerate_from_run_id", "x"}}},
      {"b", {{"regenerate_from_run_id", 5}}},
      {"c", {{"regenerate_from_run_id", ""}}},
      {"d", {{"regenerate_from_run_id", "y"}}}};
  int i = 0;
  for (const auto& [id, md] : runs) {
    RunPut p;
    p.run_id = id;
    p.thread_id = "t1";
    p.metadata = md;
    p.status = std::string(id) == "d" ? RunStatus::error : RunStatus::success;
    // Creation times rise from 1 to 4 January, which makes "d" the newest and the one that a limit
    // of 1 must return.
    p.created_at = "2026-01-0" + std::to_string(++i) + "T00:00:00+00:00";
    ASSERT_TRUE(store_->put(p).ok());
  }
  EXPECT_EQ(*store_->list_successful_regenerate_sources("t1"), (std::set<std::string>{"x"}));
  // A limit of 0 means no rows, not "no limit".
  EXPECT_TRUE(store_->list_by_thread("t1", AUTO, 0)->empty());
  auto newest = store_->list_by_thread("t1", AUTO, 1);
  ASSERT_EQ(newest->size(), 1u);
  EXPECT_EQ((*newest)[0]["run_id"], "d");
  // Unknown ids are skipped without an error, so the answer can be shorter than the request.
  auto many = store_->get_many_by_thread("t1", {"a", "c", "zz"});
  ASSERT_TRUE(many.ok());
  EXPECT_EQ(many->size(), 2u);
  {
    // With no current user, an empty id list must still give an empty answer rather than the error
    // for a missing user.
    CurrentUserScope none(std::nullopt);
    EXPECT_TRUE(store_->get_many_by_thread("t1", {})->empty());
  }
}

// The suffix names the store in the test's name, so a failure shows which of the two broke the
// contract.
INSTANTIATE_TEST_SUITE_P(Stores, RunStoreContract, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sql" : "Memory"; });

// Starts with no current user on purpose: the put works because it names its owner, while the read
// that relies on the current user must fail.
TEST(RunRepository, ScopedReadsNeedAUserAndFilterByOwner) {
  testing::TempDir dir;
  RunRepository repo(testing::open_db(dir));
  RunPut p;
  p.run_id = "r1";
  p.thread_id = "t1";
  p.user_id = std::string("alice");
  p.model_name = "  m1  ";
  ASSERT_TRUE(repo.put(p).ok());
  auto no_user = repo.get("r1");
  ASSERT_FALSE(no_user.ok());
  EXPECT_THAT(no_user.error(), HasSubstr("RunRepository.get called with user_id=AUTO"));
  CurrentUserScope bob("bob");
  // Another user's run looks like a missing one: the read succeeds and is empty.
  EXPECT_FALSE(repo.get("r1")->has_value());
  // An explicit user wins over the current one, which is still bob here.
  auto row = repo.get("r1", std::string("alice"));
  ASSERT_TRUE(row->has_value());
  // Spaces around the model name are trimmed on the way in, and names are cut to 128 characters.
  EXPECT_EQ((**row)["model_name"], "m1");
  EXPECT_EQ(normalize_model_name(std::string(200, 'x'))->size(), 128u);
}

// Every row write is compiled and bound before it takes the file's write turn, and the new run is
// read back after its commit: each write must still wait for the turn, land whole once it has
// it, and a created run must come back as it is stored.
TEST(RunRepository, RowWritesWaitForTheFileWriteTurnAndLandWhole) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  CurrentUserScope user("default");
  RunRepository runs(db);
  ThreadMetaRepository threads(db);
  CreateRunRequest first;
  first.run_id = "r1";
  first.thread_id = "t1";
  first.owner_worker_id = "w1";
  ASSERT_TRUE(runs.create_run_atomic(first).ok());
  ASSERT_TRUE(threads.create("t1", std::string("lead"), AUTO, std::string("old title")).ok());
  // A missing row becomes null JSON, and a key looked up on that is null too, so a landed check
  // gives false instead of failing.
  auto run_row = [&] { return runs.get("r1", NO_USER_FILTER)->value_or(Json()); };
  auto thread_row = [&] { return threads.get("t1", NO_USER_FILTER)->value_or(Json()); };
  Json created;
  struct Case {
    const char* name;
    std::function<bool()> write;
    std::function<bool()> landed;
  };
  RunCompletion done;
  done.usage.total_tokens = 42;
  done.usage.last_ai_message = "answer";
  RunUsage progress;
  progress.llm_call_count = 3;
  // The order matters: progress needs the running status from the first case, r2 is admitted to t1
  // only once the completion has ended r1, and t2 must be created before it is removed.
  const Case cases[] = {
      {"run status", [&] { return runs.update_status("r1", RunStatus::running).ok(); },
       [&] { return run_row()["status"] == "running"; }},
      {"run progress", [&] { return runs.update_run_progress("r1", progress).ok(); },
       [&] { return run_row()["llm_call_count"] == 3; }},
      {"run completion", [&] { return runs.update_run_completion("r1", done).ok(); },
       [&] { return run_row()["total_tokens"] == 42 && run_row()["last_ai_message"] == "answer"; }},
      {"run created", [&] {
         CreateRunRequest q;
         q.run_id = "r2";
         q.thread_id = "t1";
         q.owner_worker_id = "w1";
         q.metadata = Json{{"k", "v"}};
         auto r = runs.create_run_atomic(q);
         if (r.ok()) created = r->row;
         return r.ok();
       },
       [&] { return runs.get("r2", NO_USER_FILTER)->has_value(); }},
      {"thread title", [&] { return threads.update_display_name("t1", "new title", NO_USER_FILTER).ok(); },
       [&] { return thread_row()["display_name"] == "new title"; }},
      {"thread status", [&] { return threads.update_status("t1", "busy", NO_USER_FILTER).ok(); },
       [&] { return thread_row()["status"] == "busy"; }},
      {"thread created", [&] { return threads.create("t2").ok(); },
       [&] { return threads.get("t2", NO_USER_FILTER)->has_value(); }},
      {"thread removed", [&] { return threads.remove("t2", NO_USER_FILTER).ok(); },
       [&] { return !threads.get("t2", NO_USER_FILTER)->has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is atomic because this thread reads it while the writer may be setting it. The
    // plain ok and created are read only after the join.
    std::atomic<bool> finished{false};
    bool ok = false;
    std::thread writer;
    {
      // The turn is held until the end of this block, and the join comes after it. Joining inside
      // would hang, as the writer could not finish without the turn.
      const auto turn = db->write_turn();
      writer = std::thread([&] {
        // The writer sets its own user, so the write does not lean on the scope opened in the main
        // thread.
        CurrentUserScope in_writer("default");
        ok = c.write();
        finished = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_FALSE(finished.load()) << "wrote without the file's write turn";
      // This reads while the turn is held, so reads must not need the turn themselves.
      EXPECT_FALSE(c.landed());
    }
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_TRUE(c.landed());
  }
  // The created run as returned is the row as stored.
  EXPECT_EQ(created, runs.get("r2", NO_USER_FILTER)->value_or(Json()));
  EXPECT_EQ(created["status"], "pending");
  EXPECT_EQ(created["metadata"], (Json{{"k", "v"}}));
}

}  // namespace
}  // namespace kestrum::runtime
