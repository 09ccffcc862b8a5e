#pragma once
// The scheduled-task service: a poll loop claims the due tasks, starts each as an agent run with
// the task's prompt through the launch operation, records every launch as a task-run row,
// computes the next run time and, when a run ends, records its outcome. The sidecar never builds
// it; a host that does starts it only when its scheduler settings are enabled.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/scheduled_task_repository.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::scheduler {

struct ScheduledLaunch {
  std::string thread_id;
  std::optional<std::string> assistant_id;
  std::string prompt;
  std::string owner_user_id;
  nlohmann::json metadata;  // scheduled_task_id, scheduled_task_run_id, scheduled_trigger
};
struct LaunchedRun {
  std::string run_id;
  std::string thread_id;
};
// Starts a run; an overlapping run fails with "CONFLICT:..." (the run manager's) or "HTTP_409:...".
using LaunchRun = std::function<linvo::base::Result<LaunchedRun>(const ScheduledLaunch&)>;

struct SchedulerSettings {
  double poll_interval_seconds = 5;
  int lease_seconds = 120;
  int max_concurrent_runs = 3;
};

struct DispatchOutcome {
  std::string outcome;  // "launched", "skipped", "conflict" or "failed"
  std::optional<std::string> task_run_id, run_id;
  std::string thread_id;
  std::optional<std::string> error;
  nlohmann::json to_json() const;
};

class ScheduledTaskService {
 public:
  using Clock = std::function<runtime::TimePoint()>;
  using Log = std::function<void(int level, std::string_view message)>;  // 30 warning, 40 error

  ScheduledTaskService(std::shared_ptr<runtime::ScheduledTaskRepository> tasks,
                       std::shared_ptr<runtime::ScheduledTaskRunRepository> runs, LaunchRun launch,
                       SchedulerSettings settings, Clock clock = runtime::utc_now, Log log = {});
  ~ScheduledTaskService();
  ScheduledTaskService(const ScheduledTaskService&) = delete;
  ScheduledTaskService& operator=(const ScheduledTaskService&) = delete;

  // Settles what a previous process left active, then polls on a thread of its own until stop.
  void start();
  void stop();
  bool started() const;

  linvo::base::Result<void> run_once(runtime::TimePoint now);
  // `trigger` is "scheduled" or "manual".
  linvo::base::Result<DispatchOutcome> dispatch_task(const nlohmann::json& task, runtime::TimePoint now,
                                                     std::string_view trigger);
  // The completion hook of the run worker, for every finished run record.
  linvo::base::Result<void> handle_run_completion(const nlohmann::json& run);

  const std::string& lease_owner() const { return lease_owner_; }

 private:
  linvo::base::Result<DispatchOutcome> finish_skip(const nlohmann::json& task, const std::string& task_run_id,
                                                   const std::string& thread_id, const std::string& reason,
                                                   runtime::TimePoint now);
  linvo::base::Result<DispatchOutcome> finish_failure(const nlohmann::json& task, const std::string& task_run_id,
                                                      const std::string& thread_id, const linvo::base::Error& error,
                                                      runtime::TimePoint now, std::string_view trigger);
  void loop();
  void log(int level, std::string_view message) const;

  std::shared_ptr<runtime::ScheduledTaskRepository> tasks_;
  std::shared_ptr<runtime::ScheduledTaskRunRepository> runs_;
  LaunchRun launch_;
  SchedulerSettings settings_;
  Clock clock_;
  Log log_;
  std::string lease_owner_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrum::scheduler
