#pragma once
// The limit of translation and review jobs that run on local agents at once: a job on the `acp`
// engine holds one of 6 permits from before it checks out an agent until it ends; jobs on other
// engines take none. One per process (a managed state); nothing resizes or closes it.
#include <cstddef>
#include <functional>
#include <memory>

#include "desktop/src/shell/async_semaphore.hpp"

namespace linvo::app::llm {

class AcpLimit {
 public:
  static constexpr std::size_t kPermits = 6;

  // Waits, without a time-out, for a permit and hands it to `granted`; waiters are served in the
  // order in which they began to wait. `granted` runs on the thread that freed the permit (or at
  // once on this one): post the job's work from it rather than running it there.
  void acquire(std::function<void(shell::OwnedPermit)> granted) const { shell::acquire_owned(semaphore_, std::move(granted)); }
  std::size_t available() const { return semaphore_->available(); }

 private:
  std::shared_ptr<shell::AsyncSemaphore> semaphore_ = std::make_shared<shell::AsyncSemaphore>(kPermits);
};

}  // namespace linvo::app::llm
