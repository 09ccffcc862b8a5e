/*
 * Tracks running jobs in two containers under one mutex: a map by id for cancelling a single job,
 * and a list of flags for ending them all. A JobRegistration enters its flag in both when it is
 * made and takes it out when destroyed, which wakes wait_all_ended. Flags are shared, so one
 * copied under the lock can still be set after its job has ended.
 */
#include "desktop/src/llm/job_registry.hpp"

namespace linvo::app::llm {

std::shared_ptr<CancelFlag> JobRegistry::register_job(const std::string& job_id) {
  auto flag = std::make_shared<CancelFlag>();
  std::lock_guard lk(mu_);
  jobs_[job_id] = flag;
  running_.push_back(flag);
  return flag;
}

void JobRegistry::unregister_job(const std::string& job_id, const std::shared_ptr<CancelFlag>& own) {
  {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(job_id); it != jobs_.end() && it->second == own) jobs_.erase(it);
    // Done even when the id now belongs to a later job; otherwise wait_all_ended would sit out its
    // deadline.
    std::erase(running_, own);
  }
  ended_.notify_all();
}

void JobRegistry::cancel(const std::string& job_id) {
  std::shared_ptr<CancelFlag> flag;
  {
    std::lock_guard lk(mu_);
    if (auto it = jobs_.find(job_id); it != jobs_.end()) flag = it->second;
  }
  // Set outside the registry lock: setting also wakes the job's request in flight.
  if (flag) flag->abort();
}

void JobRegistry::cancel_all() {
  std::vector<std::shared_ptr<CancelFlag>> flags;
  {
    std::lock_guard lk(mu_);
    flags = running_;
  }
  for (const auto& flag : flags) flag->abort();  // outside the lock, as in cancel()
}

bool JobRegistry::wait_all_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return ended_.wait_until(lk, deadline, [this] { return running_.empty(); });
}

bool JobRegistry::contains(const std::string& job_id) const {
  std::lock_guard lk(mu_);
  return jobs_.count(job_id) != 0;
}

std::size_t JobRegistry::size() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

void cancel_job(JobRegistry& registry, const std::string& job_id) { registry.cancel(job_id); }

// flag_ is initialised from the other two members, so it must stay declared after them.
JobRegistration::JobRegistration(std::shared_ptr<JobRegistry> registry, std::string job_id)
    : registry_(std::move(registry)), job_id_(std::move(job_id)), flag_(registry_->register_job(job_id_)) {}

JobRegistration::~JobRegistration() { registry_->unregister_job(job_id_, flag_); }

}  // namespace linvo::app::llm
