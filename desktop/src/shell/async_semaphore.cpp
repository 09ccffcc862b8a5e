/*
 * Hands out permits under one mutex and runs callbacks after unlocking it, so a callback may call
 * back into the semaphore. A freed permit goes to the oldest waiter without raising the count, so
 * try_acquire cannot overtake the queue.
 */
#include "desktop/src/shell/async_semaphore.hpp"

namespace linvo::app::shell {

std::size_t AsyncSemaphore::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

bool AsyncSemaphore::try_acquire() {
  std::lock_guard lk(mu_);
  if (available_ == 0) return false;
  --available_;
  return true;
}

void AsyncSemaphore::acquire(std::function<void()> granted) {
  {
    std::lock_guard lk(mu_);
    if (available_ == 0 || !waiters_.empty()) {
      waiters_.push_back(std::move(granted));
      return;
    }
    --available_;
  }
  granted();
}

void AsyncSemaphore::release() {
  std::function<void()> next;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      // An extra release cannot raise the count above total_.
      if (available_ < total_) ++available_;
      return;
    }
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();  // the permit passes straight to the waiter
}

void acquire_owned(const std::shared_ptr<AsyncSemaphore>& sem, std::function<void(OwnedPermit)> granted) {
  sem->acquire([sem, granted = std::move(granted)]() mutable { granted(OwnedPermit(sem)); });
}

}  // namespace linvo::app::shell
