/*
 * Tests how the run manager admits, cancels, drains and recovers runs while its in-memory records
 * and the stored rows are kept in step. A typical test spawns a manager coroutine on an
 * io_context, then inspects the record, the stored row and the result. Time comes from a clock
 * that the test moves by hand and then settles, so waits can be checked at exact points. Special
 * stores refuse calls or hold a write at a gate to bring about lock errors and slow writes. Two
 * short tests at the end cover the per-thread goal lock and the choice of a root run name.
 */
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/tests/runtime_test_support.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/run_repository.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using testing::settle;
using testing::spawn;
using testing::spawn_void;
namespace asio = boost::asio;

// Fails the next `busy` admissions with SQLite's lock error.
class BusyStore final : public MemoryRunStore {
 public:
  // Goes down by one with each refused call: at 2, the first two calls fail and the third reaches
  // the memory store.
  int busy = 0;
  // Counts refused and accepted calls alike, so zero proves that an admission never got as far as
  // the store.
  int calls = 0;
  Result<CreateRunResult> create_run_atomic(const CreateRunRequest& q) override {
    ++calls;
    if (busy > 0) {
      --busy;
      return linvo::base::Error{"SQLITE_BUSY:database is locked"};
    }
    return MemoryRunStore::create_run_atomic(q);
  }
};

// Records each wait and lets it end at once.
class RecordingClock final : public Clock {
 public:
  std::vector<double> waits;
  double monotonic() const override { return 0; }
  std::int64_t wall_ms() const override { return 0; }
  void arm(const std::shared_ptr<Waiter>& w, double seconds) override {
    waits.push_back(seconds);
    // A timer that has already expired fires on the next turn of the loop, so a whole series of
    // retries runs without real delay.
    w->timer.expires_after(std::chrono::seconds(0));
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  // Returns the manager's own record, or null on refusal. Tests change its status directly to play
  // the part of a worker, and such a change does not reach the stored row.
  RunRecordPtr admit(const std::string& thread, const std::string& strategy = "reject") {
    AdmissionRequest q;
    q.thread_id = thread;
    q.multitask_strategy = strategy;
    auto r = spawn(io_, manager_->create_or_reject(q));
    EXPECT_TRUE(r->has_value());
    if (!r->has_value() || !(**r).ok()) return nullptr;
    return *(**r);
  }
  // Keeps the error text that admit drops. It unwraps the result unchecked, so the admission must
  // have finished by the time spawn returns.
  Result<RunRecordPtr> try_admit(const std::string& thread, const std::string& strategy) {
    AdmissionRequest q;
    q.thread_id = thread;
    q.multitask_strategy = strategy;
    return **spawn(io_, manager_->create_or_reject(q));
  }
  std::string stored_status(const std::string& run) {
    // Reads without a user filter, so the row's owner plays no part in the answer.
    auto r = store_->get(run, NO_USER_FILTER);
    return r.ok() && r->has_value() ? (**r)["status"].get<std::string>() : "<none>";
  }
  asio::io_context io_;
  ManualClock clock_;
  std::shared_ptr<BusyStore> store_ = std::make_shared<BusyStore>();
  // Declared last and so destroyed first, while the loop, clock and store it refers to still
  // exist. With no ownership settings given, this manager works without heartbeats.
  std::unique_ptr<RunManager> manager_ =
      std::make_unique<RunManager>(io_.get_executor(), clock_, store_, std::nullopt, PersistenceRetryPolicy{}, "me");
};

TEST_F(ManagerTest, RejectRefusesWhileTheThreadHasAnActiveOrFinalizingRun) {
  struct Case {
    const char* state;
    std::function<void(RunRecord&)> set;
  };
  // The third row shows that a settled status is not enough to free a thread: an interrupted run
  // still blocks it while finalizing is set.
  const Case cases[] = {{"pending", [](RunRecord&) {}},
                        {"running", [](RunRecord& r) { r.status = RunStatus::running; }},
                        {"finalizing", [](RunRecord& r) { r.status = RunStatus::interrupted; r.finalizing = true; }}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    // Each case gets its own thread, so a conflict can come only from the run admitted in that
    // case.
    const std::string thread = "t" + std::to_string(++n);
    auto first = admit(thread);
    c.set(*first);
    auto second = try_admit(thread, "reject");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "CONFLICT:Thread " + thread + " already has an active run");
    EXPECT_TRUE(manager_->has_inflight(thread));
  }
}

TEST_F(ManagerTest, UnknownStrategiesAreRefusedBeforeAnythingIsStored) {
  auto r = try_admit("t1", "enqueue");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "UNSUPPORTED_STRATEGY:Multitask strategy 'enqueue' is not yet supported. Supported "
            "strategies: reject, interrupt, rollback");
  EXPECT_EQ(store_->calls, 0);
}

TEST_F(ManagerTest, InterruptStopsTheOlderRunInMemoryAndInTheStore) {
  for (const std::string strategy : {"interrupt", "rollback"}) {
    SCOPED_TRACE(strategy);
    const std::string thread = "t-" + strategy;
    auto old = admit(thread);
    // Because this task never ends, the old run must still be finalizing after the new one is
    // admitted.
    old->task = std::make_shared<RunTask>(io_.get_executor());  // a live task that has not ended
    auto fresh = admit(thread, strategy);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(to_text(old->status), "interrupted");
    // The old record keeps the strategy, which tells a rollback from a plain interrupt once both
    // show the status "interrupted".
    EXPECT_EQ(old->abort_action, strategy);
    EXPECT_TRUE(old->abort_event);
    EXPECT_TRUE(old->finalizing);
    EXPECT_EQ(stored_status(old->run_id), "interrupted");
    EXPECT_EQ(stored_status(fresh->run_id), "pending");
  }
}

TEST_F(ManagerTest, ManyOfAThreadPreferTheRecordsHeldHere) {
  auto live = admit("t1");
  live->status = RunStatus::running;  // the memory record is newer than its stored row
  RunPut other;
  other.run_id = "stored";
  other.thread_id = "t1";
  other.user_id = std::string("u");
  ASSERT_TRUE(store_->put(other).ok());
  auto elsewhere = admit("t2");
  std::map<std::string, RunRecordPtr> got;
  const std::set<std::string> wanted{live->run_id, "stored", elsewhere->run_id, "none"};
  // The lambda stays in a variable because its coroutine reaches the captures through the lambda
  // object. Calling a temporary would leave them dangling after a suspension.
  auto read = [this, &got, &wanted]() -> asio::awaitable<void> {
    auto many = manager_->get_many_by_thread("t1", wanted, NO_USER_FILTER);
    got = co_await std::move(many);
  };
  ASSERT_TRUE(*spawn_void(io_, read()));
  // Of the four ids asked for, one belongs to t2 and "none" does not exist. The live run comes
  // back as the very same record, while "stored", which this manager never admitted, is marked
  // store_only.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at(live->run_id), live);
  EXPECT_TRUE(got.at("stored")->store_only);
}

TEST_F(ManagerTest, CancelOutcomes) {
  auto pending = admit("t1");
  EXPECT_EQ(**spawn(io_, manager_->cancel(pending->run_id)), CancelOutcome::cancelled);
  EXPECT_EQ(stored_status(pending->run_id), "interrupted");
  // Already interrupted: cancelled again, nothing written.
  EXPECT_EQ(**spawn(io_, manager_->cancel(pending->run_id)), CancelOutcome::cancelled);
  auto done = admit("t2");
  // Set in memory alone; the refusal shows that the manager judges a run it holds by its record,
  // as the stored row still says pending.
  done->status = RunStatus::success;
  EXPECT_EQ(**spawn(io_, manager_->cancel(done->run_id)), CancelOutcome::not_cancellable);

  RunPut foreign;
  foreign.run_id = "stored-only";
  foreign.thread_id = "t3";
  foreign.status = RunStatus::running;
  foreign.owner_worker_id = "peer";
  ASSERT_TRUE(store_->put(foreign).ok());
  // The row is owned by "peer" and this manager has no heartbeats, so it reports that the run is
  // not active here and leaves it alone.
  EXPECT_EQ(**spawn(io_, manager_->cancel("stored-only")), CancelOutcome::not_active_locally);

  RunOwnershipSettings hb;
  hb.heartbeat_enabled = true;
  // A second manager on the same store, now with heartbeats. It has admitted nothing itself, so
  // its answers rest on the stored rows.
  RunManager with_heartbeat(io_.get_executor(), clock_, store_, hb, {}, "me");
  foreign.run_id = "live-elsewhere";
  // The lease ends 30 seconds from now, which protects the peer's run from being taken over. The
  // row "stored-only" was written before this field was set and has no lease.
  foreign.lease_expires_at = format_iso(utc_now() + std::chrono::seconds(30));
  ASSERT_TRUE(store_->put(foreign).ok());
  EXPECT_EQ(**spawn(io_, with_heartbeat.cancel("live-elsewhere")), CancelOutcome::lease_valid_elsewhere);
  EXPECT_EQ(**spawn(io_, with_heartbeat.cancel("stored-only")), CancelOutcome::taken_over);
  // Taking over closes the row as an error, a final status, and that is why the next cancel of the
  // same run is refused.
  EXPECT_EQ(stored_status("stored-only"), "error");
  EXPECT_EQ(**spawn(io_, with_heartbeat.cancel("stored-only")), CancelOutcome::not_cancellable);
  EXPECT_EQ(**spawn(io_, with_heartbeat.cancel("nowhere")), CancelOutcome::unknown);
}

TEST(ManagerRetry, LockErrorsAreRetriedWithGrowingWaits) {
  struct Case {
    int busy;
    bool admitted;
    std::vector<double> waits;
  };
  // Waits double from 0.05 seconds, with at most four of them between five attempts. With 4 lock
  // errors the fifth attempt succeeds; with 5 it fails too, and the store's own error is returned.
  const Case cases[] = {{0, true, {}},
                        {2, true, {0.05, 0.1}},
                        {4, true, {0.05, 0.1, 0.2, 0.4}},
                        {5, false, {0.05, 0.1, 0.2, 0.4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.busy);
    asio::io_context io;
    RecordingClock clock;
    auto store = std::make_shared<BusyStore>();
    store->busy = c.busy;
    RunManager manager(io.get_executor(), clock, store, std::nullopt, {}, "me");
    AdmissionRequest q;
    q.thread_id = "t1";
    auto r = spawn(io, manager.create_or_reject(q));
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((**r).ok(), c.admitted);
    if (!c.admitted) {
      EXPECT_EQ((**r).error(), "SQLITE_BUSY:database is locked");
    }
    EXPECT_EQ(clock.waits, c.waits);
    // A failed admission must leave no run behind, or the thread would look busy and refuse later
    // runs.
    EXPECT_EQ(manager.has_inflight("t1"), c.admitted);
  }
}

TEST_F(ManagerTest, AFinalizingRunHoldsTheNextRunOfItsThreadBack) {
  auto first = admit("t1");
  first->status = RunStatus::interrupted;
  first->finalizing = true;
  // The interrupt strategy admits the new run although the first is still finalizing, so the new
  // one has to wait before it starts its work.
  auto second = admit("t1", "interrupt");
  auto waited = spawn_void(io_, manager_->wait_for_prior_finalizing("t1", second->run_id));
  // A second passing does not end the wait.
  clock_.advance(1);
  settle(io_);
  EXPECT_FALSE(*waited);
  // The clock is not moved after this, so clearing the flag must itself wake the waiting run.
  spawn_void(io_, manager_->set_finalizing(first->run_id, false));
  settle(io_);
  EXPECT_TRUE(*waited);
  // A run that is not in the thread index returns at once.
  EXPECT_TRUE(*spawn_void(io_, manager_->wait_for_prior_finalizing("t1", "unknown")));
}

TEST_F(ManagerTest, AnEarlyCancelledTaskDoesNotWedgeItsThread) {
  auto first = admit("t1");
  // Filled by the callback given to launch_run_task, which must be called exactly once even though
  // the body never ran.
  std::vector<std::string> ends;
  launch_run_task(io_.get_executor(), *manager_, first,
                  []() -> asio::awaitable<void> { co_return; }(),
                  [&](const std::string& run) { ends.push_back(run); });
  // Cancelled before its body took a step: the task never runs the worker's final steps.
  EXPECT_EQ(**spawn(io_, manager_->cancel(first->run_id)), CancelOutcome::cancelled);
  settle(io_);
  EXPECT_TRUE(first->task->done());
  // With the flag still set, the next plain admission to t1 would be refused as a conflict, and a
  // run let in by interrupt would be held back.
  EXPECT_FALSE(first->finalizing);
  EXPECT_EQ(ends, std::vector<std::string>{first->run_id});
  auto next = admit("t1");
  ASSERT_TRUE(next);
  EXPECT_TRUE(*spawn_void(io_, manager_->wait_for_prior_finalizing("t1", next->run_id)));
}

TEST_F(ManagerTest, DrainStoresInterruptedBeforeItWaitsAndStopsWaitingAtTheBudget) {
  auto stuck = admit("t1");
  stuck->status = RunStatus::running;
  stuck->task = std::make_shared<RunTask>(io_.get_executor());  // ignores its cancellation
  auto drained = spawn_void(io_, manager_->shutdown(2.0));
  // Checked before the clock moves: the status is stored first, so it is kept even if the wait
  // uses up the whole budget.
  EXPECT_EQ(stored_status(stuck->run_id), "interrupted");
  EXPECT_FALSE(*drained);
  // 1.5 seconds lie within the budget of 2.0; the further 0.5 reaches it exactly and ends the
  // wait, although the task is still open.
  clock_.advance(1.5);
  settle(io_);
  EXPECT_FALSE(*drained);
  clock_.advance(0.5);
  settle(io_);
  EXPECT_TRUE(*drained);
  EXPECT_EQ(to_text(stuck->status), "interrupted");
  // Nothing in flight: returns at once.
  EXPECT_TRUE(*spawn_void(io_, manager_->shutdown(2.0)));
}

// A run whose status is settled may still be reading the thread's latest checkpoint on the file
// pool; the drain waits for it as for a run in flight (the stores and the loop the read comes back
// to go when it returns), within the same budget, and leaves its status as its worker wrote it.
TEST_F(ManagerTest, DrainWaitsForASettledRunsLastStepsWithinTheBudget) {
  for (const bool ends_in_time : {true, false}) {
    SCOPED_TRACE(ends_in_time ? "ends in time" : "outlives the budget");
    auto settled = admit(ends_in_time ? "t1" : "t2");
    settled->status = RunStatus::success;
    settled->task = std::make_shared<RunTask>(io_.get_executor());
    auto drained = spawn_void(io_, manager_->shutdown(2.0));
    EXPECT_FALSE(*drained);
    clock_.advance(1.0);
    settle(io_);
    EXPECT_FALSE(*drained);
    // One run's task ends after 1.0 second and frees the drain early. The other stays open, so the
    // clock goes on to 2.0, where the budget runs out.
    if (ends_in_time) settled->task->TEST_mark_done(false);
    else clock_.advance(1.0);
    settle(io_);
    EXPECT_TRUE(*drained);
    EXPECT_EQ(to_text(settled->status), "success");
    EXPECT_EQ(stored_status(settled->run_id), "pending");  // the drain stores no interruption for it
    if (!ends_in_time) settled->task->TEST_mark_done(false);
  }
}

TEST_F(ManagerTest, OrphanedRowsOfADeadProcessAreClosedAsError) {
  // The cut-off for the recovery below. Both old rows are dated before it and are closed, whether
  // running or pending. The row "after-start" is dated an hour ahead and the live run is admitted
  // later, so both stay pending.
  const std::string before = now_iso();
  for (const char* id : {"old-running", "old-pending"}) {
    RunPut p;
    p.run_id = id;
    p.thread_id = std::string("thread-") + id;
    p.status = std::string(id) == "old-running" ? RunStatus::running : RunStatus::pending;
    p.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(store_->put(p).ok());
  }
  RunPut later;
  later.run_id = "after-start";
  later.thread_id = "t9";
  later.created_at = format_iso(utc_now() + std::chrono::hours(1));
  ASSERT_TRUE(store_->put(later).ok());
  auto live = admit("t-live");
  auto closed = spawn(io_, manager_->reconcile_orphaned_inflight_runs(
                               "Gateway restarted before this run reached a durable final state.", before));
  ASSERT_EQ((**closed).size(), 2u);
  EXPECT_EQ(stored_status("old-running"), "error");
  EXPECT_EQ((**store_->get("old-pending"))["error"], "Gateway restarted before this run reached a durable final state.");
  EXPECT_EQ(stored_status("after-start"), "pending");
  EXPECT_EQ(stored_status(live->run_id), "pending");
}

// A store whose row writes of one conversation wait at a gate until the test opens it; the other
// conversations' go through at once. Its calls come from the conversations' lanes.
class GatedStore final : public MemoryRunStore {
 public:
  explicit GatedStore(std::string gated) : gated_(std::move(gated)) {}
  // Lets the lanes call the store from their own threads. The overrides below therefore take mu_
  // around the base class, whose rows those threads share.
  bool takes_calls_from_any_thread() const override { return true; }
  Result<CreateRunResult> create_run_atomic(const CreateRunRequest& q) override {
    // The gate is passed before mu_ is taken. A write that waited with mu_ held would also block
    // the other conversations and the test's own reads.
    if (q.thread_id == gated_) {
      std::unique_lock<std::mutex> lock(gate_mu_);
      ++waiting_;
      // Writers and the waiting test share one condition variable, so all are woken and each
      // checks its own condition again.
      gate_.notify_all();
      gate_.wait(lock, [&] { return open_; });
    }
    std::lock_guard<std::mutex> lock(mu_);
    return MemoryRunStore::create_run_atomic(q);
  }
  Result<std::optional<bool>> update_status(const std::string& run_id, RunStatus status,
                                            const std::optional<std::string>& error,
                                            const std::optional<std::string>& stop_reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    return MemoryRunStore::update_status(run_id, status, error, stop_reason);
  }
  Result<std::optional<Json>> get(const std::string& run_id, const UserArg& user) override {
    std::lock_guard<std::mutex> lock(mu_);
    return MemoryRunStore::get(run_id, user);
  }
  // Until `n` writes of the gated conversation wait at the gate.
  void wait_for_waiting(int n) {
    // Blocks the calling thread without running the loop, so the gated write has to arrive from
    // another thread.
    std::unique_lock<std::mutex> lock(gate_mu_);
    gate_.wait(lock, [&] { return waiting_ >= n; });
  }
  int waiting() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    return waiting_;
  }
  void open() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    // The gate stays open from here on, and later writes of the gated conversation pass without
    // waiting.
    open_ = true;
    gate_.notify_all();
  }

 private:
  const std::string gated_;
  // mu_ guards the rows of the base class; gate_mu_ guards waiting_ and open_.
  std::mutex mu_, gate_mu_;
  std::condition_variable gate_;
  // Counts arrivals and is never lowered, so it still reads 1 after that write has gone through.
  int waiting_ = 0;
  bool open_ = false;
};

// Runs the loop until `done` holds; false if it did not within a minute (a wedged loop).
bool run_until(asio::io_context& io, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    // An io_context that ran out of work stays stopped, and running it again would return at once
    // without this restart. The short slices let results that come back from a lane be noticed
    // soon.
    io.restart();
    io.run_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(ManagerAdmission, AConversationsRowWriteHoldsBackOnlyTheAdmissionsOfItsOwnConversation) {
  asio::io_context io;
  ManualClock clock;
  auto store = std::make_shared<GatedStore>("slow");
  RunManager manager(io.get_executor(), clock, store, std::nullopt, {}, "me");
  // Store calls now leave the loop's thread. Without this the gated write would block the loop,
  // and with it the test that has to open the gate.
  manager.make_store_calls_in_lanes(true);
  // However the test ends, the gated write goes on, the admissions end before the manager goes
  // and the lanes let go of the store.
  struct OpenAtEnd {
    GatedStore& store;
    asio::io_context& io;
    // The gate opens first, as neither the loop nor the lanes could finish with a write stuck at
    // it. The object is declared after the store and the manager, so this runs before they are
    // destroyed, even when an ASSERT leaves the test early.
    ~OpenAtEnd() {
      store.open();
      io.restart();
      io.run();
      wait_for_thread_lanes();
    }
  } open_at_end{*store, io};
  auto admit = [&](const std::string& thread) {
    AdmissionRequest q;
    q.thread_id = thread;
    return spawn(io, manager.create_or_reject(q));
  };
  auto earlier = admit("other");
  // The row is written in a lane, so the result may not be there when spawn returns and the loop
  // has to run until it is.
  ASSERT_TRUE(run_until(io, [&] { return earlier->has_value(); }));
  ASSERT_TRUE((**earlier).ok());
  const RunRecordPtr first = (**earlier).value();

  auto slow = admit("slow");
  // From here the slow write is known to be at the gate, so everything up to open() overlaps with
  // it.
  store->wait_for_waiting(1);
  // A second admission of the same conversation waits for the first to be registered, and then
  // finds the thread busy.
  auto same = admit("slow");
  // While the slow row is being written, another conversation is admitted and a run's status is
  // stored.
  auto fast = admit("fast");
  auto status = spawn_void(io, manager.set_status(first->run_id, RunStatus::running));
  EXPECT_TRUE(run_until(io, [&] { return fast->has_value() && *status; }));
  ASSERT_TRUE(fast->has_value());
  EXPECT_TRUE((**fast).ok());
  EXPECT_EQ((**store->get(first->run_id, NO_USER_FILTER))["status"], "running");
  EXPECT_FALSE(slow->has_value());
  EXPECT_FALSE(same->has_value());
  // One arrival shows that the second "slow" admission is held back before it reaches the store.
  EXPECT_EQ(store->waiting(), 1);

  store->open();
  EXPECT_TRUE(run_until(io, [&] { return slow->has_value() && same->has_value(); }));
  wait_for_thread_lanes();
  ASSERT_TRUE(slow->has_value() && same->has_value());
  ASSERT_TRUE((**slow).ok());
  ASSERT_FALSE((**same).ok());
  EXPECT_EQ((**same).error(), "CONFLICT:Thread slow already has an active run");
  // Still one: the second admission was refused on the manager's own records, without a row write.
  EXPECT_EQ(store->waiting(), 1);
  EXPECT_TRUE(manager.has_inflight("slow"));
}

TEST(GoalThreadLock, SerialisesHoldersOfOneThreadOnly) {
  asio::io_context io;
  std::vector<std::string> order;
  auto holder = [&](std::string thread, std::string name) -> asio::awaitable<void> {
    auto guard = co_await lock_async(goal_thread_lock(io.get_executor(), thread));
    order.push_back(name + "+");
    // Gives the other coroutines a turn. "c" holds a different thread's lock and gets in between
    // "a+" and "a-", while "b" needs the lock that "a" holds and starts after its release.
    co_await asio::post(io, asio::use_awaitable);  // a suspension while holding the lock
    order.push_back(name + "-");
  };
  asio::co_spawn(io, holder("gt-1", "a"), asio::detached);
  asio::co_spawn(io, holder("gt-1", "b"), asio::detached);
  asio::co_spawn(io, holder("gt-2", "c"), asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"a+", "c+", "a-", "c-", "b+", "b-"}));
}

TEST(RootRunName, FallsBackFromContextToConfigurableToAssistant) {
  // A name made of blanks counts as absent, so the configurable section's "b" is taken. A name
  // with other characters is kept untrimmed, as " x " shows. With neither section giving a name
  // the assistant id is used, and without that the fixed "lead_agent".
  EXPECT_EQ(resolve_root_run_name({{"context", {{"agent_name", "  "}}}, {"configurable", {{"agent_name", "b"}}}}, "a"), "b");
  EXPECT_EQ(resolve_root_run_name({{"context", {{"agent_name", " x "}}}}, "a"), " x ");
  EXPECT_EQ(resolve_root_run_name({{"context", {{"agent_name", ""}}}}, "asst"), "asst");
  EXPECT_EQ(resolve_root_run_name(Json::object(), std::nullopt), "lead_agent");
}

}  // namespace
}  // namespace kestrum::runtime
