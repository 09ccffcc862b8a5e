#pragma once
// The process's registry of agent runs: admission under the multitask strategies, cancellation,
// status and completion writes mirrored into the run store, leases, orphan reconciliation and the
// shutdown drain. One instance per gateway process; everything runs on the gateway's event loop.
//
// Store calls are made through a bounded retry (five attempts, waits 0.05 to 0.4 s) that only
// retries SQLite's transient lock errors. Status, completion and progress writes are best effort:
// the record in memory changes first, and a failed write is logged. With lanes on
// (`make_store_calls_in_lanes`), a run's calls are made in its conversation's lane on the file
// pool (`run_in_thread_lane_when`) and awaited there, so that the loop goes on with other runs
// while the database is written, and the writes of one conversation keep their order.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/clock.hpp"
#include "sidecar/kestrum/runtime/run_store.hpp"

namespace kestrum::runtime {

// The background task of one run. Cancelling it is the stop signal; `done` is set when its body
// has returned, whatever the outcome.
class RunTask {
 public:
  explicit RunTask(boost::asio::any_io_executor ex) : finished_(std::move(ex)) {}
  bool done() const { return done_; }
  // True when the task ended by an unhandled cancellation.
  bool ended_cancelled() const { return ended_cancelled_; }
  void cancel();
  // Waits until the task is done or `timeout` seconds passed (negative: no limit).
  boost::asio::awaitable<bool> wait(Clock& clock, double timeout = -1);

  boost::asio::cancellation_signal& signal() { return signal_; }
  void TEST_mark_done(bool cancelled);

 private:
  friend class RunTaskLauncher;
  boost::asio::cancellation_signal signal_;
  Notifier finished_;
  bool done_ = false;
  bool ended_cancelled_ = false;
  bool cancel_requested_ = false;
};

struct RunRecord {
  std::string run_id;
  std::string thread_id;
  std::optional<std::string> assistant_id;
  RunStatus status = RunStatus::pending;
  std::string on_disconnect = "cancel";
  std::string multitask_strategy = "reject";
  Json metadata = Json::object();
  Json kwargs = Json::object();
  std::optional<std::string> user_id;
  std::string created_at, updated_at;
  std::shared_ptr<RunTask> task;
  bool abort_event = false;
  std::string abort_action = "interrupt";
  std::optional<std::string> error;
  std::optional<std::string> model_name;
  bool store_only = false;
  std::int64_t total_input_tokens = 0, total_output_tokens = 0, total_tokens = 0,
               llm_call_count = 0, lead_agent_tokens = 0, subagent_tokens = 0,
               middleware_tokens = 0;
  Json token_usage_by_model = Json::object();
  std::int64_t message_count = 0;
  std::optional<std::string> last_ai_message, first_human_message;
  bool finalizing = false;
  std::optional<std::string> owner_worker_id;
  std::optional<std::string> lease_expires_at;
  std::optional<std::string> stop_reason;
  // Set once the run's end marker was published; the task's completion publishes it otherwise.
  bool end_published = false;
};
using RunRecordPtr = std::shared_ptr<RunRecord>;

enum class CancelOutcome { cancelled, taken_over, lease_valid_elsewhere, not_cancellable,
                           not_active_locally, unknown };
const char* to_string(CancelOutcome o);

struct PersistenceRetryPolicy {
  int max_attempts = 5;
  double initial_delay = 0.05;
  double max_delay = 1.0;
  double backoff_factor = 2.0;
};

struct RunOwnershipSettings {
  int lease_seconds = 30;
  int grace_seconds = 10;
  bool heartbeat_enabled = false;
};

struct AdmissionRequest {
  std::string thread_id;
  std::optional<std::string> assistant_id;
  std::string on_disconnect = "cancel";
  Json metadata = Json::object();
  Json kwargs = Json::object();
  std::string multitask_strategy = "reject";
  std::optional<std::string> model_name;
  std::optional<std::string> user_id;
};

class RunManager {
 public:
  RunManager(boost::asio::any_io_executor ex, Clock& clock, std::shared_ptr<RunStore> store,
             std::optional<RunOwnershipSettings> ownership = std::nullopt,
             PersistenceRetryPolicy retry = {}, std::optional<std::string> worker_id = std::nullopt);
  ~RunManager();

  const std::string& worker_id() const { return worker_id_; }
  bool heartbeat_enabled() const { return ownership_ && ownership_->heartbeat_enabled; }
  int grace_seconds() const { return ownership_ ? ownership_->grace_seconds : 10; }
  Clock& clock() { return clock_; }
  // Where the host runs graphs on loops of their own: a run's store calls are then made in its
  // conversation's lane on the file pool when the store takes calls from any thread. Off by
  // default: every call completes on this loop without suspending.
  void make_store_calls_in_lanes(bool on) { store_lanes_ = on; }
  boost::asio::any_io_executor executor() const { return ex_; }

  // Errors: "CONFLICT:Thread {id} already has an active run[...]", "UNSUPPORTED_STRATEGY:...",
  // or the store's failure.
  boost::asio::awaitable<Result<RunRecordPtr>> create_or_reject(AdmissionRequest request);
  boost::asio::awaitable<CancelOutcome> cancel(std::string run_id, std::string action = "interrupt");

  RunRecordPtr get_live(const std::string& run_id) const;
  boost::asio::awaitable<RunRecordPtr> get(std::string run_id, UserArg user = NO_USER_FILTER);
  boost::asio::awaitable<std::vector<RunRecordPtr>> list_by_thread(std::string thread_id,
                                                                   UserArg user = NO_USER_FILTER,
                                                                   int limit = 100);
  // The requested runs of the thread, records held here first; a failing store read gives the
  // held records only.
  boost::asio::awaitable<std::map<std::string, RunRecordPtr>> get_many_by_thread(std::string thread_id,
                                                                              std::set<std::string> run_ids,
                                                                              UserArg user = AUTO);
  boost::asio::awaitable<Result<std::set<std::string>>> list_successful_regenerate_sources(
      std::string thread_id, UserArg user = AUTO);

  boost::asio::awaitable<void> set_status(std::string run_id, RunStatus status,
                                          std::optional<std::string> error = std::nullopt,
                                          std::optional<std::string> stop_reason = std::nullopt);
  boost::asio::awaitable<void> set_finalizing(std::string run_id, bool flag);
  boost::asio::awaitable<void> wait_for_prior_finalizing(std::string thread_id, std::string run_id,
                                                         double poll_interval = 0.01);
  bool has_later_run(const std::string& thread_id, const std::string& run_id) const;
  bool has_later_started_run(const std::string& thread_id, const std::string& run_id) const;
  bool has_inflight(const std::string& thread_id) const;
  boost::asio::awaitable<void> update_model_name(std::string run_id,
                                                 std::optional<std::string> model_name);
  boost::asio::awaitable<void> update_run_completion(std::string run_id, RunCompletion completion);
  // The completion write, and `then` right after it in the same job of the conversation's lane,
  // once the completion is stored (after a retried attempt too). True when `then` ran; false when
  // the write failed, matched no row (its row is then re-created as above, and the caller makes
  // its writes after) or no store is set. Only where `makes_store_calls_in_lane(thread)`: else
  // `then` would run on this loop.
  boost::asio::awaitable<bool> update_run_completion_then(std::string run_id, RunCompletion completion,
                                                          std::function<void()> then);
  // Whether the store calls of a run of `thread_id` are made in its conversation's lane.
  bool makes_store_calls_in_lane(const std::string& thread_id) const { return in_lane(thread_id); }
  boost::asio::awaitable<void> update_run_progress(std::string run_id, RunUsage progress);

  // Closes stored runs a dead process left pending or running; returns the records closed.
  boost::asio::awaitable<std::vector<RunRecordPtr>> reconcile_orphaned_inflight_runs(
      std::string error, std::optional<std::string> before = std::nullopt);
  void start_heartbeat();
  boost::asio::awaitable<void> stop_heartbeat();
  // Stops in-flight runs, stores them as interrupted at once, then waits for them at most
  // `timeout` seconds; a run that settles in time keeps the status its worker writes.
  boost::asio::awaitable<void> shutdown(double timeout = 5.0);

  // Called by the task launcher when a run's task has ended, whatever the outcome.
  void on_task_finished(const RunRecordPtr& record);

 private:
  // Not a coroutine: `fn` (a caller's lambda, a type without linkage) is erased before it enters
  // a coroutine frame, which g++ gives linkage (-Wsubobject-linkage). Callers make the awaitable
  // in a statement without a wait and await it in the next, or the lambda, a temporary of the
  // co_await expression, would be kept in their own frames.
  template <class F>
  boost::asio::awaitable<decltype(std::declval<F>()())> call_store_with_retry(const char* op,
                                                                                std::string run_id,
                                                                                std::string thread_id,
                                                                                F fn);
  template <class R>
  boost::asio::awaitable<R> retry_store_call(const char* op, std::string run_id, std::string thread_id,
                                             std::function<R()> fn);
  boost::asio::awaitable<bool> persist_status(RunRecordPtr record, RunStatus status,
                                              std::optional<std::string> error,
                                              std::optional<std::string> stop_reason);
  std::vector<RunRecordPtr> thread_records(const std::string& thread_id) const;
  void register_record(const RunRecordPtr& r);
  RunPut store_payload(const RunRecord& r, const std::optional<std::string>& error) const;
  // A conversation's turn to be admitted: held from its inflight check until its record is
  // registered, let go when it goes.
  class AdmissionTurn {
   public:
    AdmissionTurn(RunManager* manager, std::string thread_id) : manager_(manager), thread_id_(std::move(thread_id)) {}
    AdmissionTurn(AdmissionTurn&& o) noexcept : manager_(std::exchange(o.manager_, nullptr)), thread_id_(std::move(o.thread_id_)) {}
    AdmissionTurn(const AdmissionTurn&) = delete;
    AdmissionTurn& operator=(const AdmissionTurn&) = delete;
    AdmissionTurn& operator=(AdmissionTurn&&) = delete;
    ~AdmissionTurn() {
      if (manager_) manager_->end_admission(thread_id_);
    }

   private:
    RunManager* manager_;
    std::string thread_id_;
  };
  boost::asio::awaitable<AdmissionTurn> admission_turn(std::string thread_id);
  void end_admission(const std::string& thread_id);
  boost::asio::awaitable<void> renew_leases();
  boost::asio::awaitable<void> heartbeat_loop(std::shared_ptr<bool> stop);

  boost::asio::any_io_executor ex_;
  Clock& clock_;
  std::shared_ptr<RunStore> store_;
  std::optional<RunOwnershipSettings> ownership_;
  PersistenceRetryPolicy retry_;
  std::string worker_id_;
  AsyncMutex lock_;
  Notifier finalizing_cleared_;
  std::map<std::string, RunRecordPtr> runs_;
  // Each thread's records in admission order: the records of `runs_` themselves (none is ever
  // replaced or removed there), so that a conversation's many checks need no lookup of each of
  // its runs, whose number grows with every turn.
  std::map<std::string, std::vector<RunRecordPtr>> by_thread_;
  // The conversations with an admission under way, each with the queue of those waiting after it.
  std::map<std::string, std::unique_ptr<AsyncMutex>> admitting_;
  // Runs a drain waited for in vain: a later drain does not wait for them again.
  std::set<std::string> given_up_;
  bool store_lanes_ = false;
  // Whether the store calls of a run of `thread_id` are made in its conversation's lane.
  bool in_lane(const std::string& thread_id) const {
    return store_lanes_ && !thread_id.empty() && store_ && store_->takes_calls_from_any_thread();
  }
  std::shared_ptr<RunTask> heartbeat_task_;
  std::shared_ptr<bool> heartbeat_stop_;
};

// Maps a stored row to a read-only record (`store_only`).
RunRecordPtr record_from_store(const Json& row);

// Starts `body` as the task of `record`; when it ends (returned, failed or cancelled before it
// ran), the manager's `on_task_finished` clears a stuck finalizing flag and publishes a missing
// end marker through `publish_end`.
std::shared_ptr<RunTask> launch_run_task(boost::asio::any_io_executor ex, RunManager& manager,
                                         const RunRecordPtr& record,
                                         boost::asio::awaitable<void> body,
                                         std::function<void(const std::string&)> publish_end);

// The per-thread goal lock: the run service holds it around admission, goal writes take it
// instead of the checkpoint lock. It nests outside the run manager's lock. One lock per thread
// id on the loop of `ex`.
AsyncMutex& goal_thread_lock(const boost::asio::any_io_executor& ex, const std::string& thread_id);

// The default trace name of a run configuration.
std::string resolve_root_run_name(const Json& config, const std::optional<std::string>& assistant_id);

inline constexpr const char* CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY = "__kestrum_pre_run_message_ids";

}  // namespace kestrum::runtime
