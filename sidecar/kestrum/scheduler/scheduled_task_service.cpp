/*
 * Runs stored tasks when they fall due and keeps their rows in step with the runs they start. The
 * poll thread calls run_once, which claims tasks within the free run budget and hands them to
 * dispatch_task; that writes a queued run row, launches, and then updates the run row and the task
 * row, with finish_skip and finish_failure as the other endings. Completion arrives separately
 * through handle_run_completion, which finds both rows by the ids placed in the launch metadata.
 * The mutex guards the thread handle and the stop flag and is not held while a poll runs.
 */
#include "sidecar/kestrum/scheduler/scheduled_task_service.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "base/diagnostic.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/scheduler/schedule.hpp"

namespace kestrum::scheduler {
namespace {

using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;
using runtime::TimePoint;

constexpr const char* kRestartError = "interrupted: gateway restarted before the run reached a terminal state";

std::string uuid_hex() {
  std::string id = linvo::base::uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// A missing key, a JSON null or a non-text value gives the fallback, but a stored empty text is
// returned as it is.
std::string text_of(const json& object, const char* key, std::string fallback = {}) {
  if (!object.is_object()) return fallback;
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Unlike text_of, keeps an absent value apart from an empty text, so absence can be passed on to
// the rows.
std::optional<std::string> optional_text(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string host_name() {
  char buf[256] = {};
  // The zeroed buffer and the size less one leave a terminating null even if the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// Computes the run after `now` from the task row. A one-time task whose time has come gives no
// value, which is not an error; a missing schedule_spec becomes an empty object, which next_run_at
// refuses.
Result<std::optional<std::string>> next_time(const json& task, TimePoint now) {
  const auto timing = task.is_object() && task.contains("schedule_spec") ? task["schedule_spec"] : json::object();
  return next_run_at(text_of(task, "schedule_type"), timing, text_of(task, "timezone"), runtime::format_iso(now));
}

bool is_overlap_conflict(const Error& e) { return e.is("CONFLICT") || e.is("HTTP_409"); }

}  // namespace

// Absent values are written as null, so the five keys are present whatever the outcome.
json DispatchOutcome::to_json() const {
  const auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return json{{"outcome", outcome}, {"task_run_id", opt(task_run_id)}, {"run_id", opt(run_id)},
              {"thread_id", thread_id}, {"error", opt(error)}};
}

// The lease owner joins the host name with a fresh random id, so two services on one host claim
// tasks under different names.
ScheduledTaskService::ScheduledTaskService(std::shared_ptr<runtime::ScheduledTaskRepository> tasks,
                                           std::shared_ptr<runtime::ScheduledTaskRunRepository> runs,
                                           LaunchRun launch, SchedulerSettings settings, Clock clock, Log log)
    : tasks_(std::move(tasks)),
      runs_(std::move(runs)),
      launch_(std::move(launch)),
      settings_(settings),
      clock_(std::move(clock)),
      log_(std::move(log)),
      lease_owner_(host_name() + ":" + uuid_hex()) {}

// The thread uses this object, and destroying a joinable std::thread ends the process, so it is
// joined first.
ScheduledTaskService::~ScheduledTaskService() { stop(); }

void ScheduledTaskService::log(int level, std::string_view message) const {
  if (log_) {
    log_(level, message);
    return;
  }
  linvo::base::diagnostic_line("[scheduler] " + std::string(message));
}

// Turns false as soon as stop has taken the thread, even while its last poll is still finishing.
bool ScheduledTaskService::started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return thread_.joinable();
}

void ScheduledTaskService::start() {
  std::lock_guard<std::mutex> lock(mu_);
  // Must come before the cleanup: a second call on a running service would otherwise mark its own
  // live runs as interrupted.
  if (thread_.joinable()) return;
  // Runs never outlive the process that launched them: what a previous process left active
  // can no longer finish.
  if (auto n = runs_->mark_stale_active_runs(kRestartError); !n) {
    log(40, "Failed to mark stale scheduled task runs: " + n.error());
  } else if (*n > 0) {
    log(30, "Marked " + std::to_string(*n) + " stale scheduled task run(s) interrupted");
  }
  // A failure in either cleanup step is logged and does not keep the service from starting.
  if (auto n = tasks_->cancel_stuck_once_tasks(kRestartError); !n) {
    log(40, "Failed to cancel stuck one-time scheduled tasks: " + n.error());
  } else if (*n > 0) {
    log(30, "Cancelled " + std::to_string(*n) + " stuck one-time scheduled task(s)");
  }
  // Cleared so that the service can be started again after a stop.
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

// Waits for a poll in progress to end. It must not be called from the poll thread, for instance
// inside the launch operation, since a thread cannot join itself.
void ScheduledTaskService::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    // The handle is moved out so that the join happens without the mutex; the loop needs that
    // mutex to see the flag, and joining while holding it would deadlock.
    t = std::move(thread_);
  }
  wake_.notify_all();
  t.join();
}

void ScheduledTaskService::loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // Released during the poll so that stop and started need not wait for the launches.
    lock.unlock();
    if (auto r = run_once(clock_()); !r) log(30, "Scheduled task poll failed; retrying next interval: " + r.error());
    lock.lock();
    // The predicate is tested before sleeping, so a stop made during the poll is not missed. The
    // interval counts from the end of one poll to the start of the next.
    wake_.wait_for(lock, std::chrono::duration<double>(settings_.poll_interval_seconds), [&] { return stopping_; });
  }
}

Result<void> ScheduledTaskService::run_once(TimePoint now) {
  LINVO_ASSIGN_OR_RETURN(const std::int64_t active, runs_->count_active_runs());
  // With a limit of 3 and 2 active runs, one task is requested; at or over the limit, nothing is
  // claimed and the poll still succeeds.
  const std::int64_t budget = settings_.max_concurrent_runs - active;
  if (budget <= 0) return {};
  LINVO_ASSIGN_OR_RETURN(auto claimed, tasks_->claim_due_tasks(runtime::format_iso(now), lease_owner_,
                                                               settings_.lease_seconds, static_cast<int>(budget)));
  // A launch that fails normally comes back as an outcome, not as an error, so the remaining
  // claimed tasks still get their turn.
  for (const auto& task : claimed) LINVO_TRY(dispatch_task(task, now, "scheduled"));
  return {};
}

// Both triggers share this path. They differ in how an overlap is reported and in which status the
// task keeps afterwards.
Result<DispatchOutcome> ScheduledTaskService::dispatch_task(const json& task, TimePoint now, std::string_view trigger) {
  const std::string task_id = text_of(task, "id");
  const std::string stored_thread = text_of(task, "thread_id");
  const bool fresh = text_of(task, "context_mode", "fresh_thread_per_run") == "fresh_thread_per_run";
  // A task that reuses its thread but has none stored gets a new one too.
  const std::string thread_id = fresh || stored_thread.empty() ? linvo::base::uuid_v4() : stored_thread;

  std::optional<std::string> skip_reason;
  if (text_of(task, "overlap_policy", "skip") == "skip") {
    LINVO_ASSIGN_OR_RETURN(const bool busy, runs_->has_active_runs(task_id));
    // A manual overlap returns before a run row is created, while a scheduled one goes on so that
    // the skip is recorded in a row.
    if (busy && trigger == "manual")
      return DispatchOutcome{"conflict", std::nullopt, std::nullopt, thread_id, "task already has an active run"};
    if (busy) skip_reason = "skipped: a previous run of this task is still active";
  }

  const std::string task_run_id = "task-run-" + uuid_hex();
  // The row has to exist before the launch, because the run may complete before the launch call
  // returns and its completion updates this row by id.
  LINVO_TRY(runs_->create(task_run_id, task_id, thread_id, runtime::format_iso(now), std::string(trigger), "queued"));
  if (skip_reason) return finish_skip(task, task_run_id, thread_id, *skip_reason, now);

  // handle_run_completion reads the two ids back from this metadata; without them it ignores the
  // finished run.
  ScheduledLaunch launch{thread_id, optional_text(task, "assistant_id"), text_of(task, "prompt"),
                         text_of(task, "user_id"),
                         json{{"scheduled_task_id", task_id},
                              {"scheduled_task_run_id", task_run_id},
                              {"scheduled_trigger", std::string(trigger)}}};
  // Steps after the launch that fail are recorded as a failed launch, like the launch itself.
  auto launched = [&]() -> Result<LaunchedRun> {
    LINVO_ASSIGN_OR_RETURN(LaunchedRun run, launch_(launch));
    LINVO_ASSIGN_OR_RETURN(auto next, next_time(task, now));
    const bool once = text_of(task, "schedule_type") == "once";
    // A one-time task stays "running" until its completion settles it. A recurring task goes back
    // to "enabled", except that a manual run of a paused task leaves it paused.
    const std::string status = once ? "running"
                               : (trigger == "manual" && text_of(task, "status") == "paused") ? "paused"
                                                                                               : "enabled";
    const std::string at = runtime::format_iso(now);
    runtime::RunStatusUpdate running;
    running.status = "running";
    running.run_id = run.run_id;
    running.started_at = at;
    // A quick completion may have settled the row already; it keeps its outcome.
    running.protect_terminal = true;
    LINVO_TRY(runs_->update_status(task_run_id, running));
    runtime::LaunchOutcome after;
    after.status = status;
    after.next_run_at = next;
    after.last_run_at = at;
    after.last_run_id = run.run_id;
    after.last_thread_id = run.thread_id;
    after.increment_run_count = true;
    // The same race exists for the task row: a one-time task that has already completed must not
    // return to "running".
    after.protect_terminal = true;
    LINVO_TRY(tasks_->update_after_launch(task_id, after));
    return run;
  }();
  if (!launched) return finish_failure(task, task_run_id, thread_id, std::move(launched).take_error(), now, trigger);
  return DispatchOutcome{"launched", task_run_id, launched->run_id, launched->thread_id, std::nullopt};
}

// Closes the run row with equal start and finish times and moves the task on to its next time
// without a launch.
Result<DispatchOutcome> ScheduledTaskService::finish_skip(const json& task, const std::string& task_run_id,
                                                          const std::string& thread_id, const std::string& reason,
                                                          TimePoint now) {
  LINVO_ASSIGN_OR_RETURN(auto next, next_time(task, now));
  const std::string at = runtime::format_iso(now);
  runtime::RunStatusUpdate skipped;
  skipped.status = "skipped";
  skipped.error = reason;
  skipped.started_at = at;
  skipped.finished_at = at;
  LINVO_TRY(runs_->update_status(task_run_id, skipped));
  const bool once = text_of(task, "schedule_type") == "once";
  runtime::LaunchOutcome after;
  // A skipped one-time task has no later firing to wait for, so it ends as failed and gets the
  // reason as its last error.
  after.status = once ? "failed" : "enabled";
  after.next_run_at = next;
  // The previous run's values are carried over, since a skip is not a run and should not replace
  // them.
  after.last_run_at = optional_text(task, "last_run_at");
  after.last_run_id = optional_text(task, "last_run_id");
  after.last_thread_id = optional_text(task, "last_thread_id");
  if (once) after.last_error = reason;
  LINVO_TRY(tasks_->update_after_launch(text_of(task, "id"), after));
  return DispatchOutcome{"skipped", task_run_id, std::nullopt, thread_id, reason};
}

Result<DispatchOutcome> ScheduledTaskService::finish_failure(const json& task, const std::string& task_run_id,
                                                             const std::string& thread_id, const Error& error,
                                                             TimePoint now, std::string_view trigger) {
  LINVO_ASSIGN_OR_RETURN(auto next, next_time(task, now));
  const bool conflict = is_overlap_conflict(error);
  // An overlap can also surface in the launch itself, after the earlier check found nothing
  // active. For a scheduled task with the skip policy it is then recorded as a skip, not a
  // failure.
  if (conflict && trigger == "scheduled" && text_of(task, "overlap_policy", "skip") == "skip")
    return finish_skip(task, task_run_id, thread_id, error.text(), now);
  const std::string at = runtime::format_iso(now);
  runtime::RunStatusUpdate failed;
  failed.status = "failed";
  failed.error = error.text();
  failed.started_at = at;
  failed.finished_at = at;
  LINVO_TRY(runs_->update_status(task_run_id, failed));
  runtime::LaunchOutcome after;
  // A failed manual attempt leaves the task's status as it was, so a one-time task can still fire
  // at its own time.
  if (trigger == "manual") after.status = text_of(task, "status", "enabled");
  else after.status = text_of(task, "schedule_type") == "once" ? "failed" : "enabled";
  after.next_run_at = next;
  after.last_run_at = at;
  // The launch result is not available here, so the thread that was requested is recorded.
  after.last_thread_id = thread_id;
  after.last_error = error.text();
  LINVO_TRY(tasks_->update_after_launch(text_of(task, "id"), after));
  // The caller can tell an overlap from other failures, although the run row says "failed" for
  // both.
  return DispatchOutcome{conflict ? "conflict" : "failed", task_run_id, std::nullopt, thread_id, error.text()};
}

// Maps the final run status to one for the run row and one for a one-time task: "timeout", for
// example, becomes "failed" in both. Runs without both task ids and a user are not the scheduler's
// and are ignored with success, as are other statuses.
Result<void> ScheduledTaskService::handle_run_completion(const json& run) {
  const json metadata = run.is_object() && run.contains("metadata") ? run["metadata"] : json::object();
  const auto task_id = optional_text(metadata, "scheduled_task_id");
  const auto task_run_id = optional_text(metadata, "scheduled_task_run_id");
  const std::string user_id = text_of(run, "user_id");
  if (!task_id || !task_run_id || user_id.empty()) return {};
  const std::string status = text_of(run, "status");
  std::string run_status;
  std::optional<std::string> error;
  std::string once_status;
  if (status == "success") {
    run_status = "success";
    once_status = "completed";
  } else if (status == "interrupted") {
    run_status = "interrupted";
    error = optional_text(run, "error").value_or("run was interrupted before completion");
    once_status = "cancelled";
  } else if (status == "error" || status == "timeout") {
    run_status = "failed";
    error = optional_text(run, "error");
    once_status = "failed";
  } else {
    return {};
  }
  runtime::RunStatusUpdate done;
  done.status = run_status;
  done.run_id = optional_text(run, "run_id");
  done.error = error;
  done.finished_at = runtime::format_iso(clock_());
  // The run row is settled before the task is looked up, so its outcome is kept even if the task
  // no longer exists.
  LINVO_TRY(runs_->update_status(*task_run_id, done));
  LINVO_ASSIGN_OR_RETURN(auto task, tasks_->get(*task_id, user_id));
  if (!task) return {};
  // A success writes null here, which clears the error of an earlier run.
  json updates{{"last_error", error ? json(*error) : json(nullptr)}};
  // Recurring tasks keep their status, since one finished run does not end their schedule.
  if (text_of(*task, "schedule_type") == "once") updates["status"] = once_status;
  LINVO_TRY(tasks_->update(*task_id, user_id, updates));
  return {};
}

}  // namespace kestrum::scheduler
