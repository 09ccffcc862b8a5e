#pragma once
// Scheduled tasks and their launches, in the scheduled_tasks and scheduled_task_runs tables.
// The sidecar builds both repositories whenever it has a database but starts no scheduler, so
// nothing calls them there; the gateway's scheduler is their user. Rows come back as objects
// holding every column by name, date-times as ISO-8601 UTC text (null when unset) and
// schedule_spec parsed.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/database.hpp"

namespace kestrum::runtime {

struct NewScheduledTask {
  std::string task_id;
  std::string user_id;
  std::optional<std::string> thread_id;
  std::string context_mode = "fresh_thread_per_run";
  std::optional<std::string> assistant_id;
  std::string title;
  std::string prompt;
  std::string schedule_type;  // "once" or "cron"
  nlohmann::json schedule_spec = nlohmann::json::object();
  std::string timezone;
  std::optional<std::string> next_run_at;  // ISO-8601
};

struct LaunchOutcome {
  std::string status;
  std::optional<std::string> next_run_at, last_run_at, last_run_id, last_thread_id, last_error;
  bool increment_run_count = false;
  bool protect_terminal = false;  // a task already failed/cancelled/completed keeps its status
};

class ScheduledTaskRepository {
 public:
  using Json = nlohmann::json;
  template <class T>
  using Result = linvo::base::Result<T>;

  explicit ScheduledTaskRepository(std::shared_ptr<const Database> db) : db_(std::move(db)) {}

  Result<Json> create(const NewScheduledTask& task);
  // Absent when missing or owned by another user.
  Result<std::optional<Json>> get(const std::string& task_id, const std::string& user_id);
  // Newest first (created_at, then id, descending).
  Result<std::vector<Json>> list_by_user(const std::string& user_id);
  Result<std::vector<Json>> list_by_user_and_thread(const std::string& user_id, const std::string& thread_id);
  // Sets the entries whose key names a column (other keys are ignored) on the user's own task.
  Result<std::optional<Json>> update(const std::string& task_id, const std::string& user_id, const Json& updates);
  Result<bool> remove(const std::string& task_id, const std::string& user_id);
  // Due tasks: next_run_at not after `now`, and either enabled with no live lease or running
  // with an expired lease (a scheduler that died between claim and launch). At most `limit`, by
  // next_run_at then id; each is leased to `lease_owner` and set running.
  Result<std::vector<Json>> claim_due_tasks(const std::string& now, const std::string& lease_owner,
                                            int lease_seconds, int limit);
  Result<void> update_after_launch(const std::string& task_id, const LaunchOutcome& outcome);
  // One-off tasks left running without a lease by a crash become cancelled with `error`.
  Result<std::int64_t> cancel_stuck_once_tasks(const std::string& error);

 private:
  Result<std::vector<Json>> select(const std::string& where, const std::vector<Json>& args);
  std::shared_ptr<const Database> db_;
};

struct RunStatusUpdate {
  std::string status;
  std::optional<std::string> run_id, error, started_at, finished_at;
  bool protect_terminal = false;  // a terminal row only gains a missing run_id / started_at
};

class ScheduledTaskRunRepository {
 public:
  using Json = nlohmann::json;
  template <class T>
  using Result = linvo::base::Result<T>;

  explicit ScheduledTaskRunRepository(std::shared_ptr<const Database> db) : db_(std::move(db)) {}

  Result<Json> create(const std::string& run_record_id, const std::string& task_id, const std::string& thread_id,
                      const std::string& scheduled_for, const std::string& trigger, const std::string& status);
  Result<std::vector<Json>> list_by_task(const std::string& task_id, int limit = 50, int offset = 0);
  Result<std::int64_t> count_active_runs();
  Result<bool> has_active_runs(const std::string& task_id);
  // A missing row is ignored.
  Result<void> update_status(const std::string& run_record_id, const RunStatusUpdate& update);
  // Every queued or running row becomes interrupted with `error`; valid while one scheduler runs.
  Result<std::int64_t> mark_stale_active_runs(const std::string& error);

 private:
  Result<std::vector<Json>> select(const std::string& where, const std::vector<Json>& args);
  std::shared_ptr<const Database> db_;
};

}  // namespace kestrum::runtime
