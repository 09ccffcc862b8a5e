#pragma once
// The running translation and review jobs by job id, each with its shared cancel flag, and the
// command body that sets such a flag. One registry per process (a managed state).
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/http_client.hpp"

namespace linvo::app::llm {

// A job's cancel flag: false at first, only ever set. A job reads it at the start of each batch;
// setting it also aborts the job's model request in flight, which watches the same signal, so a
// cancelled job does not wait for the provider to answer.
using CancelFlag = platform::AbortSignal;

class JobRegistry {
 public:
  // Registers the job under `job_id` (compared byte for byte) and returns its new flag. An entry
  // already under that id is replaced: its flag stays with its job but is no longer reachable.
  std::shared_ptr<CancelFlag> register_job(const std::string& job_id);
  // Removes the entry under `job_id` only while it still holds `own`, so that a job that ends
  // leaves a later job registered under the same id cancellable.
  void unregister_job(const std::string& job_id, const std::shared_ptr<CancelFlag>& own);
  // Sets the flag of the job under `job_id`; an unknown id changes nothing.
  void cancel(const std::string& job_id);

  // Sets the flag of every job still running, also of one whose id a later job took over; the
  // program's exit does so, so that each job ends, and records the batch it was in, as a
  // cancelled job does.
  void cancel_all();
  // Waits until every job registered so far has ended, or until `deadline`; true when none is
  // left running.
  bool wait_all_ended(std::chrono::steady_clock::time_point deadline);

  bool contains(const std::string& job_id) const;
  std::size_t size() const;

 private:
  // Held for one map operation only, never across a wait (wait_all_ended waits with it released).
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<CancelFlag>> jobs_;
  // The flags of all running jobs, reachable by id or not; a job leaves it when it ends.
  std::vector<std::shared_ptr<CancelFlag>> running_;
  std::condition_variable ended_;  // a job left `running_`
};

// The body of the command `cancel_job`: runs at once and never fails.
void cancel_job(JobRegistry& registry, const std::string& job_id);

// A job's registration for its whole life: made at the job's start, removed when the job ends on
// any path (the guard is destroyed with the job's task).
class JobRegistration {
 public:
  JobRegistration(std::shared_ptr<JobRegistry> registry, std::string job_id);
  ~JobRegistration();
  JobRegistration(const JobRegistration&) = delete;
  JobRegistration& operator=(const JobRegistration&) = delete;

  const std::shared_ptr<CancelFlag>& flag() const { return flag_; }
  bool cancelled() const { return flag_->aborted(); }

 private:
  std::shared_ptr<JobRegistry> registry_;
  std::string job_id_;
  std::shared_ptr<CancelFlag> flag_;
};

}  // namespace linvo::app::llm
