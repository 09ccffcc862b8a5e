/*
 * Admits, tracks, cancels and closes agent runs. Live records sit in memory by run id and by
 * thread, and their state is mirrored to an optional store. A change is made to the record under
 * the manager's lock, then written once the lock is released, mostly through a retrying call that
 * can join the conversation's lane. Launched tasks carry a cancellation signal, and their
 * completion handler clears the finalizing flag that later runs of the thread wait on. With
 * ownership leases enabled, a heartbeat renews this worker's rows and closes rows whose lease ran
 * out. Shutdown stops the heartbeat, stores interruptions and then waits for tasks.
 */
#include "sidecar/kestrum/runtime/run_manager.hpp"

#include <unistd.h>

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/diagnostic.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/graph/run_trace.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {

namespace asio = boost::asio;

const char* to_string(CancelOutcome o) {
  switch (o) {
    case CancelOutcome::cancelled: return "cancelled";
    case CancelOutcome::taken_over: return "taken_over";
    case CancelOutcome::lease_valid_elsewhere: return "lease_valid_elsewhere";
    case CancelOutcome::not_cancellable: return "not_cancellable";
    case CancelOutcome::not_active_locally: return "not_active_locally";
    case CancelOutcome::unknown: return "unknown";
  }
  return "unknown";
}

// Only asks the task to stop; the coroutine ends later, when the cancelled operation resumes it.
// The flag is set before the signal is emitted because emitting runs the attached cancellation
// handler inline. Terminal is the cancellation type that co_spawn coroutines accept by default, so
// a weaker type would be ignored.
void RunTask::cancel() {
  if (done_) return;
  cancel_requested_ = true;
  signal_.emit(asio::cancellation_type::terminal);
}

// Returns whether the task has finished, not whether it succeeded. A negative timeout waits until
// the task is done, and a timeout of 0 just reports the current state. Both loops test done_ again
// after a wake-up, so a wake-up by itself is never taken as completion.
asio::awaitable<bool> RunTask::wait(Clock& clock, double timeout) {
  if (done_) co_return true;
  if (timeout < 0) {
    while (!done_) co_await finished_.wait_for(clock, -1);
    co_return true;
  }
  // A fixed deadline keeps repeated wake-ups from extending the wait: with a timeout of 5 seconds
  // and a wake-up after 2, the next wait gets only the 3 that are left.
  const double deadline = clock.monotonic() + timeout;
  while (!done_) {
    const double left = deadline - clock.monotonic();
    if (left <= 0) break;
    co_await finished_.wait_for(clock, left);
  }
  co_return done_;
}

// Despite its prefix this is the normal end of a task: the completion handlers of the heartbeat
// and of launched runs call it. Both flags are set before the waiters are notified, so a resumed
// wait() sees the final state.
void RunTask::TEST_mark_done(bool cancelled) {
  done_ = true;
  ended_cancelled_ = cancelled;
  finished_.notify_all();
}

namespace {

// The id is the host name, a colon and 32 hex digits. The fresh UUID tells apart two processes on
// one host, and also a restarted process from its predecessor, so old rows are not mistaken for
// the new worker's own. Passing one byte less than the zeroed buffer keeps a terminator even when
// the host name is cut off.
std::string generate_worker_id() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) std::snprintf(host, sizeof host, "localhost");
  std::string uuid = linvo::base::uuid_v4();
  std::erase(uuid, '-');
  return std::string(host) + ":" + uuid;
}

bool active(const RunRecord& r) { return is_active_status(r.status); }


// A missing key, a JSON null and a value of another type all come back as nullopt, so callers can
// read optional columns without a type error being thrown.
std::optional<std::string> text_field(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only JSON integers count: a missing, null or textual value gives 0, and so does a floating-point
// one such as 12.0.
std::int64_t int_field_or_zero(const Json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

void log_runs_warning(const std::string& text) { linvo::base::diagnostic_line("WARNING kestrum.runtime.runs: " + text); }

}  // namespace

// Builds a detached copy of a stored row. It is marked store_only, has no task and is not entered
// in runs_, so changing it affects neither a live run nor the store. A status that cannot be read
// becomes pending, and metadata, kwargs and per-model usage that are not objects are replaced by
// empty ones so that later lookups can rely on the type.
RunRecordPtr record_from_store(const Json& row) {
  auto r = std::make_shared<RunRecord>();
  r->run_id = row.value("run_id", "");
  r->thread_id = row.value("thread_id", "");
  r->assistant_id = text_field(row, "assistant_id");
  r->status = stored_run_status(row).value_or(RunStatus::pending);
  r->multitask_strategy = text_field(row, "multitask_strategy").value_or("reject");
  r->metadata = row.value("metadata", Json::object());
  if (!r->metadata.is_object()) r->metadata = Json::object();
  r->kwargs = row.value("kwargs", Json::object());
  if (!r->kwargs.is_object()) r->kwargs = Json::object();
  r->user_id = text_field(row, "user_id");
  r->created_at = text_field(row, "created_at").value_or("");
  r->updated_at = text_field(row, "updated_at").value_or("");
  r->error = text_field(row, "error");
  r->model_name = text_field(row, "model_name");
  r->store_only = true;
  r->total_input_tokens = int_field_or_zero(row, "total_input_tokens");
  r->total_output_tokens = int_field_or_zero(row, "total_output_tokens");
  r->total_tokens = int_field_or_zero(row, "total_tokens");
  r->llm_call_count = int_field_or_zero(row, "llm_call_count");
  r->lead_agent_tokens = int_field_or_zero(row, "lead_agent_tokens");
  r->subagent_tokens = int_field_or_zero(row, "subagent_tokens");
  r->middleware_tokens = int_field_or_zero(row, "middleware_tokens");
  const Json usage = row.value("token_usage_by_model", Json::object());
  r->token_usage_by_model = usage.is_object() ? usage : Json::object();
  r->message_count = int_field_or_zero(row, "message_count");
  r->last_ai_message = text_field(row, "last_ai_message");
  r->first_human_message = text_field(row, "first_human_message");
  r->owner_worker_id = text_field(row, "owner_worker_id");
  r->lease_expires_at = text_field(row, "lease_expires_at");
  r->stop_reason = text_field(row, "stop_reason");
  return r;
}

RunManager::RunManager(asio::any_io_executor ex, Clock& clock, std::shared_ptr<RunStore> store,
                       std::optional<RunOwnershipSettings> ownership, PersistenceRetryPolicy retry,
                       std::optional<std::string> worker_id)
    : ex_(ex),
      clock_(clock),
      store_(std::move(store)),
      ownership_(ownership),
      retry_(retry),
      worker_id_(worker_id ? *worker_id : generate_worker_id()),
      lock_(ex),
      finalizing_cleared_(ex) {}

RunManager::~RunManager() = default;

// Deduces the result type from the callable and hands over to retry_store_call. It is no coroutine
// itself: the callable is moved into a std::function that the returned awaitable owns. The
// callers' lambdas capture by reference, so the caller must await the result while its own locals
// are still alive.
template <class F>
asio::awaitable<decltype(std::declval<F>()())> RunManager::call_store_with_retry(const char* op,
                                                                                   std::string run_id,
                                                                                   std::string thread_id,
                                                                                   F fn) {
  using R = decltype(std::declval<F>()());
  return retry_store_call<R>(op, std::move(run_id), std::move(thread_id), std::function<R()>(std::move(fn)));
}

// Runs one store call until it succeeds, fails with an error not classed as transient, or has used
// up max_attempts; the last result is returned as it is. The delay grows after each sleep up to
// max_delay: with an initial delay of 0.1, a factor of 2 and a maximum of 0.5 the pauses are 0.1,
// 0.2, 0.4, 0.5. An initial delay of 0 retries without sleeping.
template <class R>
asio::awaitable<R> RunManager::retry_store_call(const char* op, std::string run_id, std::string thread_id,
                                                std::function<R()> fn) {
  double delay = retry_.initial_delay;
  const bool lane = in_lane(thread_id);
  for (int attempt = 1;; ++attempt) {
    // The span is opened inside the callable, so it covers one attempt where it executes and
    // leaves out the backoff between attempts. The callable is rebuilt for each round because the
    // previous one was moved away.
    std::function<R()> traced = [&] {
      const graph::RunTraceSpan span(run_id, op);
      return fn();
    };
    auto call = run_in_thread_lane_when(lane, thread_id, std::move(traced));
    auto result = co_await std::move(call);
    if (result.ok() || attempt >= retry_.max_attempts ||
        !is_retryable_persistence_error(result))
      co_return result;
    log_runs_warning(std::string("Transient persistence error in ") + op + " for run " + run_id +
                " (attempt " + std::to_string(attempt) + "/" + std::to_string(retry_.max_attempts) +
                "): " + result.error());
    if (delay > 0) co_await clock_.sleep(delay);
    delay = delay > 0 ? std::min(retry_.max_delay, delay * retry_.backoff_factor) : retry_.initial_delay;
  }
}

// Returns a copy of the list, so a caller's loop is not disturbed when another run is registered
// meanwhile; the records themselves are shared. The order is that of registration, oldest first,
// and the checks for earlier and later runs depend on it.
std::vector<RunRecordPtr> RunManager::thread_records(const std::string& thread_id) const {
  auto it = by_thread_.find(thread_id);
  if (it == by_thread_.end()) return {};
  return it->second;
}

// Both indexes must hold the same record object, so that a change found by run id is also seen by
// thread. The thread list has no duplicate check: a run may be registered only once.
void RunManager::register_record(const RunRecordPtr& r) {
  runs_[r->run_id] = r;
  by_thread_[r->thread_id].push_back(r);
}

RunRecordPtr RunManager::get_live(const std::string& run_id) const {
  auto it = runs_.find(run_id);
  return it == runs_.end() ? nullptr : it->second;
}

// Gathers what is needed to create the run's row again should an update find none. An error passed
// in takes precedence over the one on the record. Token totals are not part of it, which is why
// the completion path applies its update again after putting this row.
RunPut RunManager::store_payload(const RunRecord& r, const std::optional<std::string>& error) const {
  RunPut p;
  p.run_id = r.run_id;
  p.thread_id = r.thread_id;
  p.assistant_id = r.assistant_id;
  p.status = r.status;
  p.multitask_strategy = r.multitask_strategy;
  p.metadata = r.metadata;
  p.kwargs = r.kwargs;
  p.error = error ? error : r.error;
  p.created_at = r.created_at.empty() ? std::nullopt : std::optional<std::string>(r.created_at);
  p.model_name = r.model_name;
  p.owner_worker_id = r.owner_worker_id;
  p.lease_expires_at = r.lease_expires_at;
  p.user_id = r.user_id ? UserArg(*r.user_id) : UserArg(AUTO);
  p.stop_reason = r.stop_reason;
  return p;
}

// Waits for the thread's own admission mutex, creating it on first use. The entry must not be
// erased while anyone is suspended here, because the wait runs on the mutex that the entry owns.
asio::awaitable<RunManager::AdmissionTurn> RunManager::admission_turn(std::string thread_id) {
  auto& turn = admitting_[thread_id];
  if (!turn) turn = std::make_unique<AsyncMutex>(ex_);
  // The entry stays while it is held or waited for (see end_admission).
  co_await turn->lock();
  co_return AdmissionTurn(this, std::move(thread_id));
}

// Unlocks first and looks at the lock afterwards: a mutex handed to a waiter is still locked and
// must stay in the map, while a free one is dropped so that the map holds only conversations with
// an admission under way.
void RunManager::end_admission(const std::string& thread_id) {
  auto it = admitting_.find(thread_id);
  if (it == admitting_.end()) return;
  it->second->unlock();
  // Still locked: handed to the next admission of the conversation.
  if (!it->second->locked()) admitting_.erase(it);
}

// Admits a run in three steps: a check of the live runs, the atomic insert in the store, then
// registration in memory along with the interruption of older runs. The record is registered only
// after the insert succeeded, so a rejected or failed admission leaves nothing behind in runs_.
// Without a store the in-memory steps alone decide.
asio::awaitable<Result<RunRecordPtr>> RunManager::create_or_reject(AdmissionRequest q) {
  const std::string run_id = linvo::base::uuid_v4();
  const std::string now = now_iso();
  if (q.multitask_strategy != "reject" && q.multitask_strategy != "interrupt" &&
      q.multitask_strategy != "rollback")
    co_return linvo::base::make_error(
        "UNSUPPORTED_STRATEGY", "Multitask strategy '" + q.multitask_strategy +
                                    "' is not yet supported. Supported strategies: reject, "
                                    "interrupt, rollback");
  // A lease is given only when the heartbeat is enabled, since nothing would renew it otherwise.
  // With lease_seconds at 30, a run admitted at 12:00:00 starts with a lease until 12:00:30.
  std::optional<std::string> lease;
  if (heartbeat_enabled())
    lease = format_iso(utc_now() + std::chrono::seconds(ownership_->lease_seconds));
  auto record = std::make_shared<RunRecord>();
  record->run_id = run_id;
  record->thread_id = q.thread_id;
  record->assistant_id = q.assistant_id;
  record->on_disconnect = q.on_disconnect;
  record->multitask_strategy = q.multitask_strategy;
  record->metadata = q.metadata.is_object() ? q.metadata : Json::object();
  record->kwargs = q.kwargs.is_object() ? q.kwargs : Json::object();
  record->user_id = q.user_id;
  record->model_name = q.model_name;
  record->created_at = record->updated_at = now;
  record->owner_worker_id = worker_id_;
  record->lease_expires_at = lease;

  // The manager's lock is not held across the row's write: every other run's status, completion
  // and admission would wait for this write's trip to the file pool. The admissions of one
  // conversation still go one at a time, so that none finds the thread free while another is
  // being stored; what other runs do meanwhile is taken as done before this admission.
  auto admitting = co_await admission_turn(q.thread_id);
  {
    auto guard = co_await lock_async(lock_);
    // This finds only runs known to this manager, including those with a settled status that are
    // still finalizing. An active row written by another worker shows up later, as a duplicate
    // error from the insert, and gives the same conflict text.
    if (q.multitask_strategy == "reject" && has_inflight(q.thread_id))
      co_return linvo::base::Error{active_run_conflict_text(q.thread_id)};
  }
  if (store_) {
    CreateRunRequest req;
    req.run_id = run_id;
    req.thread_id = q.thread_id;
    req.owner_worker_id = worker_id_;
    req.lease_expires_at = lease;
    req.multitask_strategy = q.multitask_strategy;
    req.assistant_id = q.assistant_id;
    req.user_id = q.user_id;
    req.model_name = q.model_name;
    req.metadata = q.metadata;
    req.kwargs = q.kwargs;
    req.created_at = now;
    req.grace_seconds = grace_seconds();
    // For reject a duplicate is the final answer, while the other strategies call the insert
    // again, up to three calls in all, before reporting the conflict. These rounds are separate
    // from the transient-error retries inside call_store_with_retry: with max_attempts at 5, one
    // admission can reach the store up to 15 times.
    const int attempts = q.multitask_strategy == "reject" ? 1 : 3;
    for (int attempt = 1;; ++attempt) {
      auto call = call_store_with_retry("create_run_atomic", run_id, q.thread_id,
                                        [&] { return store_->create_run_atomic(req); });
      auto r = co_await std::move(call);
      if (r.ok()) break;
      if (linvo::base::is_sqlite_duplicate(r)) {
        if (attempt < attempts) continue;
        co_return linvo::base::Error{active_run_conflict_text(q.thread_id)};
      }
      co_return std::move(r).take_error();
    }
  }
  std::vector<RunRecordPtr> interrupted;
  {
    auto guard = co_await lock_async(lock_);
    std::vector<RunRecordPtr> inflight;
    // The older runs are collected before the new record is registered. In the opposite order the
    // new run would be in the list and would interrupt itself.
    for (auto& r : thread_records(q.thread_id))
      if (active(*r) || r->finalizing) inflight.push_back(r);
    register_record(record);
    if (q.multitask_strategy != "reject") {
      for (auto& r : inflight) {
        // A run that is already finalizing is on its way out; its status and abort action stay as
        // whoever ended it set them.
        if (r->finalizing) continue;
        r->abort_action = q.multitask_strategy;
        r->abort_event = true;
        if (r->task && !r->task->done()) {
          // The old run's task still has to wind down, so the flag makes the new run wait in
          // wait_for_prior_finalizing until the completion handler clears it. It is raised before
          // the cancel so that the handler finds it set. A record without a running task has no
          // handler left to clear it, hence false in the other branch.
          r->finalizing = true;
          r->task->cancel();
        } else {
          r->finalizing = false;
        }
        r->status = RunStatus::interrupted;
        r->updated_at = now_iso();
        interrupted.push_back(r);
      }
    }
  }
  // The writes come after the lock is released, so other runs are not held up by them. Their
  // results are not used: the interruption already stands in memory even if a row could not be
  // updated.
  for (auto& r : interrupted) co_await persist_status(r, RunStatus::interrupted, std::nullopt, std::nullopt);
  co_return record;
}

// Returns true when the status is stored or there is no store, and false when the write failed or
// was refused. Callers must set the status on the record first, because the row rebuilt for a
// missing one takes its status from the record, not from the argument.
asio::awaitable<bool> RunManager::persist_status(RunRecordPtr record, RunStatus status,
                                                 std::optional<std::string> error,
                                                 std::optional<std::string> stop_reason) {
  if (!store_) co_return true;
  // Taken before the first suspension, so a row that has to be recreated shows the record as it
  // was when this write was requested, not as other coroutines may have changed it since.
  const RunPut recovery = store_payload(*record, error);
  auto call = call_store_with_retry("update_status", record->run_id, record->thread_id, [&] {
    return store_->update_status(record->run_id, status, error, stop_reason);
  });
  auto r = co_await std::move(call);
  if (!r.ok()) {
    log_runs_warning("Failed to persist status " + to_text(status) + " for run " + record->run_id + ": " + r.error());
    co_return false;
  }
  // An explicit false says that the update changed no row, which has two causes. If the row can be
  // read, the store refused the transition and the stored status stands. If it is absent, the
  // recovery payload creates it. A failed read proves neither, so nothing is written then.
  if (r->has_value() && !**r) {
    // In the conversation's lane too, after its other writes.
    std::function<decltype(store_->get(record->run_id))()> read = [&] { return store_->get(record->run_id); };
    auto got = run_in_thread_lane_when(in_lane(record->thread_id), record->thread_id, std::move(read));
    auto row = co_await std::move(got);
    if (row.ok() && row->has_value()) {
      log_runs_warning("Run " + record->run_id + " status write to " + to_text(status) + " refused; stored status is " +
                  (**row).value("status", std::string("?")));
      co_return false;
    }
    if (!row.ok()) co_return false;
    std::function<Result<void>()> write = [&] { return store_->put(recovery); };
    auto put = run_in_thread_lane_when(in_lane(record->thread_id), record->thread_id, std::move(write));
    co_return (co_await std::move(put)).ok();
  }
  co_return true;
}

// A live run is stopped here and reported as cancelled. For any other run the stored row decides:
// with leases in use, an active row whose lease ran out can be claimed and closed in the owner's
// place. The outcome tells the caller which of these happened.
asio::awaitable<CancelOutcome> RunManager::cancel(std::string run_id, std::string action) {
  RunRecordPtr live;
  {
    auto guard = co_await lock_async(lock_);
    live = get_live(run_id);
    if (live) {
      // Makes a repeated cancel harmless: a run already interrupted, by an earlier call or by a
      // newer admission, reports success without signalling its task again.
      if (live->status == RunStatus::interrupted) co_return CancelOutcome::cancelled;
      if (!active(*live)) co_return CancelOutcome::not_cancellable;
      live->abort_action = action;
      live->abort_event = true;
      if (live->task && !live->task->done()) {
        live->finalizing = true;
        live->task->cancel();
      } else {
        live->finalizing = false;
      }
      live->status = RunStatus::interrupted;
      live->updated_at = now_iso();
    }
  }
  if (live) {
    const bool ok = co_await persist_status(live, RunStatus::interrupted, std::nullopt, std::nullopt);
    // A refused write can mean that another worker has meanwhile closed the row as an error after
    // the lease ran out. That is reported as a takeover; any other failed write still counts as
    // cancelled, since the local task was told to stop.
    if (!ok && store_) {
      auto row = store_->get(run_id);
      if (row.ok() && row->has_value() && stored_run_status(**row) == RunStatus::error)
        co_return CancelOutcome::taken_over;
    }
    co_return CancelOutcome::cancelled;
  }
  // Without a heartbeat there are no leases, so a stored active row gives no hint whether its
  // owner is still alive, and it is left alone.
  if (!heartbeat_enabled()) co_return CancelOutcome::not_active_locally;
  if (!store_) co_return CancelOutcome::unknown;
  auto row = store_->get(run_id, NO_USER_FILTER);
  if (!row.ok() || !row->has_value()) co_return CancelOutcome::unknown;
  const auto status = stored_run_status(**row);
  if (!status || !is_active_status(*status)) co_return CancelOutcome::not_cancellable;
  if (!is_lease_expired(text_field(**row, "lease_expires_at"), grace_seconds()))
    co_return CancelOutcome::lease_valid_elsewhere;
  const std::string error = "Run reclaimed by worker " + worker_id_ + ": the owning worker (" +
                            text_field(**row, "owner_worker_id").value_or("unknown") +
                            ") stopped renewing its lease and is presumed dead.";
  // The row may change between the read above and this claim, so the store decides again with the
  // same grace period. A claim that returns false leads to the second read below.
  auto call = call_store_with_retry("claim_for_takeover", run_id, "", [&] {
    return store_->claim_for_takeover(run_id, grace_seconds(), error);
  });
  auto claimed = co_await std::move(call);
  if (!claimed.ok()) co_return CancelOutcome::unknown;
  if (*claimed) co_return CancelOutcome::taken_over;
  // Sorts out why the claim failed. A row now in error was closed by someone else and counts as
  // taken over, another final status leaves nothing to cancel, and a row still active is treated
  // as held by a valid lease elsewhere.
  row = store_->get(run_id, NO_USER_FILTER);
  if (!row.ok() || !row->has_value()) co_return CancelOutcome::unknown;
  const auto now_status = stored_run_status(**row);
  if (!now_status || !is_active_status(*now_status))
    co_return now_status == RunStatus::error ? CancelOutcome::taken_over : CancelOutcome::not_cancellable;
  co_return CancelOutcome::lease_valid_elsewhere;
}

asio::awaitable<RunRecordPtr> RunManager::get(std::string run_id, UserArg user) {
  if (auto live = get_live(run_id)) co_return live;
  if (!store_) co_return nullptr;
  auto row = store_->get(run_id, user);
  if (!row.ok()) {
    log_runs_warning("Failed to read run " + run_id + ": " + row.error());
    co_return nullptr;
  }
  // Looked up again so that a run registered since the first lookup wins over its row: the live
  // record has the task and the newer state.
  if (auto live = get_live(run_id)) co_return live;
  if (!row->has_value()) co_return nullptr;
  co_return record_from_store(**row);
}

asio::awaitable<std::vector<RunRecordPtr>> RunManager::list_by_thread(std::string thread_id,
                                                                      UserArg user, int limit) {
  auto live = thread_records(thread_id);
  std::vector<RunRecordPtr> out = live;
  if (store_) {
    // Live runs take their places first and the store is asked for the rest: with a limit of 10
    // and 3 live runs, 7 rows are requested. If the store fails, the live runs are returned alone.
    const int want = std::max(0, limit - static_cast<int>(live.size()));
    auto rows = store_->list_by_thread(thread_id, user, want);
    if (rows.ok()) {
      for (const auto& row : *rows) {
        const std::string id = row.value("run_id", "");
        if (!get_live(id)) out.push_back(record_from_store(row));
      }
    }
  }
  // Newest first. The timestamps are compared as text, which gives time order as long as they
  // share one ISO format. The sort is stable, so on equal times live runs stay ahead of stored
  // ones.
  std::stable_sort(out.begin(), out.end(),
                   [](const RunRecordPtr& a, const RunRecordPtr& b) { return a->created_at > b->created_at; });
  if (static_cast<int>(out.size()) > std::max(limit, 0)) out.resize(std::max(limit, 0));
  co_return out;
}

asio::awaitable<std::map<std::string, RunRecordPtr>> RunManager::get_many_by_thread(std::string thread_id,
                                                                                   std::set<std::string> run_ids,
                                                                                   UserArg user) {
  std::map<std::string, RunRecordPtr> out;
  std::set<std::string> rest;
  for (const auto& id : run_ids) {
    auto live = get_live(id);
    // A live run of another thread is not returned directly; its id goes to the store query, which
    // is given the thread id. Ids found in neither place are simply absent from the result.
    if (live && live->thread_id == thread_id)
      out[id] = live;
    else
      rest.insert(id);
  }
  if (store_ && !rest.empty()) {
    auto rows = store_->get_many_by_thread(thread_id, rest, user);
    if (rows.ok())
      for (const auto& [id, row] : *rows) out[id] = record_from_store(row);
  }
  co_return out;
}

asio::awaitable<Result<std::set<std::string>>> RunManager::list_successful_regenerate_sources(
    std::string thread_id, UserArg user) {
  LINVO_CO_ASSIGN_OR_RETURN(auto resolved, resolve_user_id(user, "RunManager.list_successful_regenerate_sources"));
  std::set<std::string> sources;
  if (store_) {
    LINVO_CO_ASSIGN_OR_RETURN(sources, store_->list_successful_regenerate_sources(
                                           thread_id, resolved ? UserArg(*resolved) : UserArg(NO_USER_FILTER)));
  }
  // Records are visited in registration order, so the latest regeneration of a source has the last
  // word. If the store lists A as regenerated, a live attempt that failed or is still running
  // removes A, and a later live success puts it back.
  for (auto& r : thread_records(thread_id)) {
    if (resolved && r->user_id != resolved) continue;
    auto it = r->metadata.find("regenerate_from_run_id");
    if (it == r->metadata.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    // A newer live regeneration decides: a failed one hides an older stored success.
    sources.erase(it->get<std::string>());
    if (r->status == RunStatus::success) sources.insert(it->get<std::string>());
  }
  co_return sources;
}

// Updates the record under the lock and stores the status afterwards. An absent error or stop
// reason leaves the earlier value on the record, so this call can replace them but not clear them.
// An unknown run is logged and ignored, with no write to the store.
asio::awaitable<void> RunManager::set_status(std::string run_id, RunStatus status,
                                             std::optional<std::string> error,
                                             std::optional<std::string> stop_reason) {
  RunRecordPtr r;
  {
    auto guard = co_await lock_async(lock_);
    r = get_live(run_id);
    if (!r) {
      log_runs_warning("set_status for unknown run " + run_id);
      co_return;
    }
    r->status = status;
    r->updated_at = now_iso();
    if (error) r->error = error;
    if (stop_reason) r->stop_reason = stop_reason;
  }
  co_await persist_status(r, status, error, stop_reason);
}

// The flag lives in memory only. Clearing it wakes the runs waiting in wait_for_prior_finalizing;
// raising it needs no wake-up, since it can only make them wait longer.
asio::awaitable<void> RunManager::set_finalizing(std::string run_id, bool flag) {
  auto guard = co_await lock_async(lock_);
  auto r = get_live(run_id);
  if (!r) {
    log_runs_warning("set_finalizing for unknown run " + run_id);
    co_return;
  }
  r->finalizing = flag;
  r->updated_at = now_iso();
  if (!flag) finalizing_cleared_.notify_all();
}

// Looks only at the records registered before this run: the scan stops at the run itself, so a
// later run cannot hold it back. A run that is not registered returns at once.
asio::awaitable<void> RunManager::wait_for_prior_finalizing(std::string thread_id, std::string run_id,
                                                            double poll_interval) {
  while (true) {
    bool found = false, earlier_finalizing = false;
    for (auto& r : thread_records(thread_id)) {
      if (r->run_id == run_id) {
        found = true;
        break;
      }
      earlier_finalizing |= r->finalizing;
    }
    if (!found || !earlier_finalizing) co_return;
    // The interval bounds each wait, so the flags are read again even without a notification. That
    // matters because cancel() can clear the flag on a record directly without notifying.
    co_await finalizing_cleared_.wait_for(clock_, poll_interval);
  }
}

// The test comes before the update of seen, so the run itself does not count. For a thread with A,
// B and C, the answer is true for B and false for C, and also false for an id that is not in the
// list.
bool RunManager::has_later_run(const std::string& thread_id, const std::string& run_id) const {
  bool seen = false;
  for (auto& r : thread_records(thread_id)) {
    if (seen) return true;
    seen = r->run_id == run_id;
  }
  return false;
}

// Unlike has_later_run, this ignores a later run that is still pending, unless it is finalizing.
// Once a later run has left pending it counts, whatever status it reached.
bool RunManager::has_later_started_run(const std::string& thread_id, const std::string& run_id) const {
  bool seen = false;
  for (auto& r : thread_records(thread_id)) {
    if (seen && (r->status != RunStatus::pending || r->finalizing)) return true;
    if (r->run_id == run_id) seen = true;
  }
  return false;
}

bool RunManager::has_inflight(const std::string& thread_id) const {
  for (auto& r : thread_records(thread_id))
    if (active(*r) || r->finalizing) return true;
  return false;
}

asio::awaitable<void> RunManager::update_model_name(std::string run_id,
                                                    std::optional<std::string> model_name) {
  std::string thread_id;
  {
    auto guard = co_await lock_async(lock_);
    auto r = get_live(run_id);
    if (!r) {
      log_runs_warning("update_model_name for unknown run " + run_id);
      co_return;
    }
    r->model_name = model_name;
    r->updated_at = now_iso();
    thread_id = r->thread_id;
  }
  if (!store_) co_return;
  auto call = call_store_with_retry("update_model_name", run_id, thread_id,
                                    [&] { return store_->update_model_name(run_id, model_name); });
  auto w = co_await std::move(call);
  if (!w.ok()) log_runs_warning("Failed to persist model name for run " + run_id + ": " + w.error());
}

namespace {
// The values are totals that replace the record's, not amounts to add: 100 on the record and 150
// in the snapshot give 150. An absent field leaves the record alone, whereas a present 0
// overwrites it.
void copy_usage(RunRecord& r, const RunUsage& u) {
  if (u.total_input_tokens) r.total_input_tokens = *u.total_input_tokens;
  if (u.total_output_tokens) r.total_output_tokens = *u.total_output_tokens;
  if (u.total_tokens) r.total_tokens = *u.total_tokens;
  if (u.llm_call_count) r.llm_call_count = *u.llm_call_count;
  if (u.lead_agent_tokens) r.lead_agent_tokens = *u.lead_agent_tokens;
  if (u.subagent_tokens) r.subagent_tokens = *u.subagent_tokens;
  if (u.middleware_tokens) r.middleware_tokens = *u.middleware_tokens;
  if (!u.token_usage_by_model.is_null()) r.token_usage_by_model = u.token_usage_by_model;
  if (u.message_count) r.message_count = *u.message_count;
  if (u.last_ai_message) r.last_ai_message = u.last_ai_message;
  if (u.first_human_message) r.first_human_message = u.first_human_message;
}
}  // namespace

asio::awaitable<void> RunManager::update_run_completion(std::string run_id, RunCompletion c) {
  auto call = update_run_completion_then(std::move(run_id), std::move(c), nullptr);
  (void)co_await std::move(call);
}

// Stores the final usage and, if the update was accepted, runs the callback within the same store
// call, before any other work queued behind it in the lane. An accepted update also ends the
// retries, so the callback runs at most once. The result says whether it ran; it does not run when
// the row first has to be recreated.
asio::awaitable<bool> RunManager::update_run_completion_then(std::string run_id, RunCompletion c,
                                                             std::function<void()> then) {
  std::optional<RunPut> recovery;
  std::string thread_id;
  {
    auto guard = co_await lock_async(lock_);
    if (auto r = get_live(run_id)) {
      copy_usage(*r, c.usage);
      if (c.error) r->error = c.error;
      r->updated_at = now_iso();
      recovery = store_payload(*r, c.error);
      thread_id = r->thread_id;
    }
  }
  if (!store_) co_return false;
  bool then_ran = false;
  auto call = call_store_with_retry("update_run_completion", run_id, thread_id, [&] {
    auto w = store_->update_run_completion(run_id, c);
    if (then && w.ok() && !(w->has_value() && !**w)) {
      then();
      then_ran = true;
    }
    return w;
  });
  auto w = co_await std::move(call);
  if (!w.ok()) {
    log_runs_warning("Failed to persist completion of run " + run_id + ": " + w.error());
    co_return then_ran;
  }
  if (w->has_value() && !**w) {
    // Only a live record can supply the data to rebuild a missing row. For a run unknown to this
    // manager the completion is logged and dropped.
    if (!recovery) {
      log_runs_warning("Completion of run " + run_id + " matched no stored row");
      co_return false;
    }
    // In the conversation's lane too, after its other writes.
    std::function<bool()> recreate = [&] {
      if (!store_->put(*recovery).ok()) return true;
      auto again = store_->update_run_completion(run_id, c);
      return again.ok() && !(again->has_value() && !**again);
    };
    auto call_again = run_in_thread_lane_when(in_lane(thread_id), thread_id, std::move(recreate));
    if (!co_await std::move(call_again))
      log_runs_warning("Completion of run " + run_id + " still matched no row after re-creating it");
  }
  co_return then_ran;
}

// A snapshot for a live run is accepted only while the run is running, so a late one cannot
// overwrite the totals of a finished run. There is no retry: snapshots hold totals, and a later
// one makes up for one that was lost.
asio::awaitable<void> RunManager::update_run_progress(std::string run_id, RunUsage progress) {
  std::string thread_id;
  {
    auto guard = co_await lock_async(lock_);
    if (auto r = get_live(run_id)) {
      if (r->status != RunStatus::running) co_return;
      copy_usage(*r, progress);
      r->updated_at = now_iso();
      thread_id = r->thread_id;
    }
  }
  if (!store_) co_return;
  std::function<Result<void>()> write = [&] { return store_->update_run_progress(run_id, progress); };
  auto call = run_in_thread_lane_when(in_lane(thread_id), thread_id, std::move(write));
  auto w = co_await std::move(call);
  if (!w.ok()) log_runs_warning("Failed to persist progress of run " + run_id + ": " + w.error());
}

// Closes stored runs whose lease ran out, marking them as errors. Each row is handled on its own,
// so one that cannot be written is logged and skipped, and the returned list holds only the runs
// whose new status was stored. The star stands in for a run id in traces and warnings, since the
// listing concerns no single run.
asio::awaitable<std::vector<RunRecordPtr>> RunManager::reconcile_orphaned_inflight_runs(
    std::string error, std::optional<std::string> before) {
  std::vector<RunRecordPtr> closed;
  if (!store_) co_return closed;
  auto call = call_store_with_retry("list_inflight_with_expired_lease", "*", "", [&] {
    return store_->list_inflight_with_expired_lease(before, grace_seconds());
  });
  auto rows = co_await std::move(call);
  if (!rows.ok()) {
    log_runs_warning("Orphan reconciliation could not list runs: " + rows.error());
    co_return closed;
  }
  for (const auto& row : *rows) {
    auto rec = record_from_store(row);
    {
      auto guard = co_await lock_async(lock_);
      auto live = get_live(rec->run_id);
      // A run still active in this manager is not orphaned even if its lease has lapsed, for
      // example after several failed renewals, so it must not be closed here.
      if (live && active(*live)) continue;
      rec->status = RunStatus::error;
      rec->error = error;
      rec->updated_at = now_iso();
    }
    const bool persisted = co_await persist_status(rec, RunStatus::error, error, std::nullopt);
    if (!persisted) {
      log_runs_warning("Could not close orphaned run " + rec->run_id);
      continue;
    }
    closed.push_back(rec);
  }
  linvo::base::diagnostic_line("Reconciled " + std::to_string(closed.size()) + " orphaned in-flight run(s)");
  co_return closed;
}

// Collects this worker's active runs under the lock and renews them one by one without it, all to
// the same expiry. Runs admitted but not yet launched have no task and are renewed too; those
// whose task has finished are left out, so their lease can lapse.
asio::awaitable<void> RunManager::renew_leases() {
  if (!store_ || !ownership_) co_return;
  const std::string lease = format_iso(utc_now() + std::chrono::seconds(ownership_->lease_seconds));
  std::vector<RunRecordPtr> mine;
  {
    auto guard = co_await lock_async(lock_);
    for (auto& [id, r] : runs_)
      if (active(*r) && r->owner_worker_id == worker_id_ && (!r->task || !r->task->done()))
        mine.push_back(r);
  }
  for (auto& r : mine) {
    auto call = call_store_with_retry("update_lease", r->run_id, r->thread_id, [&] {
      return store_->update_lease(r->run_id, worker_id_, lease);
    });
    auto ok = co_await std::move(call);
    // A store error says nothing about ownership, so the run goes on and the next cycle tries
    // again. A reply of false means the store did not accept this worker as the holder, and the
    // local task is stopped so that two workers do not drive one run.
    if (!ok.ok()) {
      log_runs_warning("Lease renewal failed for run " + r->run_id + ": " + ok.error());
    } else if (*ok) {
      r->lease_expires_at = lease;
    } else {
      log_runs_warning("Run " + r->run_id + " was likely taken over by another worker; stopping it");
      r->abort_event = true;
      if (r->task && !r->task->done()) r->task->cancel();
    }
  }
}

// Renews three times per lease, at least one second apart: a lease of 30 seconds gives a sleep of
// 10, so a single failed renewal does not let it expire. Every third cycle, about every 30 seconds
// here, also looks for orphans. Ownership settings must be present, which start_heartbeat checks.
asio::awaitable<void> RunManager::heartbeat_loop(std::shared_ptr<bool> stop) {
  const double interval = std::max(1, ownership_->lease_seconds / 3);
  for (int cycle = 1; !*stop; ++cycle) {
    co_await clock_.sleep(interval);
    // The flag may have been set during the sleep; without this second look a stopped loop would
    // still renew the leases once more.
    if (*stop) break;
    co_await renew_leases();
    if (cycle % 3 == 0)
      co_await reconcile_orphaned_inflight_runs("Run lease expired — owning worker is unreachable.");
  }
}

// Does nothing while a heartbeat is running. The loop shares ownership of its stop flag, so a
// later start with a new flag cannot revive an old loop. The completion handler holds the task,
// which keeps the cancellation signal alive for as long as the loop runs. The loop uses this
// manager, so stop_heartbeat must be awaited before the manager goes away.
void RunManager::start_heartbeat() {
  if (!heartbeat_enabled() || (heartbeat_task_ && !heartbeat_task_->done())) return;
  heartbeat_stop_ = std::make_shared<bool>(false);
  heartbeat_task_ = std::make_shared<RunTask>(ex_);
  auto task = heartbeat_task_;
  asio::co_spawn(ex_, heartbeat_loop(heartbeat_stop_),
                 asio::bind_cancellation_slot(task->signal().slot(), [task](std::exception_ptr) {
                   task->TEST_mark_done(false);
                 }));
}

// The flag lets a renewal in progress finish in order. A loop asleep for longer than 5 seconds
// would not see it in time, so it is then cancelled out of its sleep and waited for again.
asio::awaitable<void> RunManager::stop_heartbeat() {
  if (heartbeat_stop_) *heartbeat_stop_ = true;
  if (heartbeat_task_ && !heartbeat_task_->done()) {
    const bool finished = co_await heartbeat_task_->wait(clock_, 5.0);
    if (!finished) {
      heartbeat_task_->cancel();
      co_await heartbeat_task_->wait(clock_);
    }
  }
  heartbeat_task_.reset();
  heartbeat_stop_.reset();
}

// The heartbeat stops first, so that it neither renews nor reconciles rows during the drain. The
// timeout is counted from after that stop and covers both the status writes and the waits for the
// tasks.
asio::awaitable<void> RunManager::shutdown(double timeout) {
  co_await stop_heartbeat();
  const double deadline = clock_.monotonic() + timeout;
  std::vector<RunRecordPtr> inflight;
  // Runs whose status is settled but whose task still does its last bookkeeping (a read on the
  // file pool, the thread's rows): the stores and the loop they come back to must outlive it.
  std::vector<RunRecordPtr> settling;
  {
    auto guard = co_await lock_async(lock_);
    for (auto& [id, r] : runs_) {
      // Runs that an earlier shutdown call already waited for in vain are skipped, so calling it
      // again does not spend the timeout on them a second time.
      if (!r->task || r->task->done() || given_up_.count(id)) continue;
      if (!active(*r)) {
        settling.push_back(r);
        continue;
      }
      r->abort_action = "interrupt";
      r->abort_event = true;
      r->status = RunStatus::interrupted;
      r->updated_at = now_iso();
      r->task->cancel();
      inflight.push_back(r);
    }
  }
  if (inflight.empty() && settling.empty()) co_return;
  // The parent stops this process a short time after the lifeline closes, so the durable state
  // comes first: every in-flight run is stored as interrupted before the runs get their chance
  // to settle. A worker that settles in time overwrites it with its own final status.
  for (auto& r : inflight) co_await persist_status(r, RunStatus::interrupted, std::nullopt, std::nullopt);
  // Both groups share the one deadline, interrupted runs first: if they use 7 of 10 seconds, the
  // settling ones get the remaining 3. Once the time is up, both loops end without waiting.
  for (const auto* group : {&inflight, &settling})
    for (auto& r : *group) {
      const double left = deadline - clock_.monotonic();
      if (left <= 0) break;
      co_await r->task->wait(clock_, left);
    }
  std::size_t still = 0, still_settling = 0;
  for (auto& r : inflight) still += !r->task->done();
  for (auto& r : settling) still_settling += !r->task->done();
  for (const auto* group : {&inflight, &settling})
    for (auto& r : *group)
      if (!r->task->done()) given_up_.insert(r->run_id);
  if (still + still_settling)
    log_runs_warning(std::to_string(still + still_settling) + " run task(s) still running after the drain");
  if (inflight.empty()) co_return;
  linvo::base::diagnostic_line("Drained " + std::to_string(inflight.size() - still) + " of " + std::to_string(inflight.size()) +
                              " in-flight run(s)");
}

// Clears the flag if the run's own code has not done so, for instance because it ended with an
// exception. Without this, later runs of the thread would keep waiting and reject admissions would
// keep failing.
void RunManager::on_task_finished(const RunRecordPtr& record) {
  if (record->finalizing) {
    record->finalizing = false;
    finalizing_cleared_.notify_all();
  }
}

// Starts the run's coroutine and ties it to a task that can cancel it. The task is put on the
// record before the spawn, so a cancel arriving at any later point finds it. The completion
// handler holds the manager by reference, so the manager must outlive the task.
std::shared_ptr<RunTask> launch_run_task(asio::any_io_executor ex, RunManager& manager,
                                         const RunRecordPtr& record, asio::awaitable<void> body,
                                         std::function<void(const std::string&)> publish_end) {
  auto task = std::make_shared<RunTask>(ex);
  record->task = task;
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(task->signal().slot(),
                 [task, record, &manager, publish_end](std::exception_ptr e) {
                   bool cancelled = false;
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const boost::system::system_error& se) {
                       // An aborted operation is how a cancelled coroutine normally ends, so it is
                       // noted as a cancellation and not logged as a failure. This handler must
                       // come before the one for std::exception, from which system_error derives.
                       cancelled = se.code() == asio::error::operation_aborted;
                       if (!cancelled) log_runs_warning("Run task " + record->run_id + " failed: " + se.what());
                     } catch (const std::exception& ex) {
                       log_runs_warning("Run task " + record->run_id + " failed: " + ex.what());
                     }
                   }
                   // Whatever ended the task, the thread must not stay blocked on this run and
                   // its consumers must learn that it is over.
                   manager.on_task_finished(record);
                   // The run's own code may already have published the end; the flag keeps
                   // consumers from getting it twice.
                   if (!record->end_published && publish_end) {
                     record->end_published = true;
                     publish_end(record->run_id);
                   }
                   // Marking the task done comes last, so anyone resumed from wait() finds the
                   // finalizing flag cleared and the end published.
                   task->TEST_mark_done(cancelled);
                 }));
  return task;
}

// Returns the one mutex of a thread, creating it on first use with the executor of that first
// call. Entries are never removed, so the reference stays valid for the life of the program. The
// map has no lock of its own, so calls must not overlap on different threads.
AsyncMutex& goal_thread_lock(const asio::any_io_executor& ex, const std::string& thread_id) {
  static std::map<std::string, std::unique_ptr<AsyncMutex>> locks;
  auto& m = locks[thread_id];
  if (!m) m = std::make_unique<AsyncMutex>(ex);
  return *m;
}

// Takes the first agent_name that is not blank, looking in context before configurable, then a
// non-empty assistant id, then the default. A blank name such as two spaces is passed over, but an
// accepted one is returned untrimmed: " bot " keeps its spaces.
std::string resolve_root_run_name(const Json& config, const std::optional<std::string>& assistant_id) {
  for (const char* section : {"context", "configurable"}) {
    if (!config.is_object() || !config.contains(section) || !config[section].is_object()) continue;
    const Json& s = config[section];
    auto it = s.find("agent_name");
    if (it != s.end() && it->is_string()) {
      const std::string name = it->get<std::string>();
      if (name.find_first_not_of(" \t\r\n") != std::string::npos) return name;
    }
  }
  if (assistant_id && !assistant_id->empty()) return *assistant_id;
  return "lead_agent";
}

}  // namespace kestrum::runtime
