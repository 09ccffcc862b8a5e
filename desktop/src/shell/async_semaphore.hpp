#pragma once
// A counting semaphore for tasks on the async runtime: a waiter is a callback, called once a
// permit is held, so that waiting never blocks a thread. Waiters get permits in the order in
// which they began to wait.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace linvo::app::shell {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : available_(permits), total_(permits) {}
  std::size_t available() const;
  std::size_t total() const { return total_; }
  bool try_acquire();
  // Calls `granted` once a permit is held: at once, or from the release() that frees one (on
  // that thread: a waiter with real work to do posts it to its executor).
  void acquire(std::function<void()> granted);
  void release();

 private:
  mutable std::mutex mu_;
  std::size_t available_;
  std::size_t total_;
  std::deque<std::function<void()>> waiters_;
};

// One permit of a shared semaphore, released when its owner drops it. Move-only.
class OwnedPermit {
 public:
  OwnedPermit() = default;
  explicit OwnedPermit(std::shared_ptr<AsyncSemaphore> sem) : sem_(std::move(sem)) {}
  OwnedPermit(OwnedPermit&& o) noexcept : sem_(std::move(o.sem_)) {}
  OwnedPermit& operator=(OwnedPermit&& o) noexcept {
    if (this != &o) {
      reset();
      sem_ = std::move(o.sem_);
    }
    return *this;
  }
  OwnedPermit(const OwnedPermit&) = delete;
  OwnedPermit& operator=(const OwnedPermit&) = delete;
  ~OwnedPermit() { reset(); }

  bool held() const { return sem_ != nullptr; }
  void reset() {
    if (auto s = std::move(sem_)) s->release();
  }

 private:
  std::shared_ptr<AsyncSemaphore> sem_;
};

// Waits for a permit of `sem` and hands it over as an OwnedPermit (see acquire for the thread).
void acquire_owned(const std::shared_ptr<AsyncSemaphore>& sem, std::function<void(OwnedPermit)> granted);

}  // namespace linvo::app::shell
