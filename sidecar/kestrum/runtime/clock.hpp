#pragma once
// Time as the runtime's asynchronous code sees it: a monotonic clock, the wall clock, sleeps and
// notifiable waits with a timeout. `ManualClock` moves only when a test advances it, so waits of
// 15 s or 2 s complete at once and in a known order.
//
// All of it runs on one event loop; nothing here is thread-safe.
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kestrum::runtime {

// One pending wait: its timer is cancelled to wake it, and the flags say why it woke.
struct Waiter {
  explicit Waiter(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  bool notified = false;
  bool timed_out = false;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual double monotonic() const = 0;       // seconds
  virtual std::int64_t wall_ms() const = 0;   // milliseconds since the Unix epoch
  // Makes `w` time out after `seconds` (a negative value: never).
  virtual void arm(const std::shared_ptr<Waiter>& w, double seconds) = 0;

  // Waits `seconds`. Cancelling the awaiting task ends the wait with operation_aborted.
  boost::asio::awaitable<void> sleep(double seconds);
};

class RealClock final : public Clock {
 public:
  double monotonic() const override;
  std::int64_t wall_ms() const override;
  void arm(const std::shared_ptr<Waiter>& w, double seconds) override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t wall_ms_at_zero = 1'700'000'000'000) : wall0_(wall_ms_at_zero) {}
  double monotonic() const override { return now_; }
  std::int64_t wall_ms() const override { return wall0_ + static_cast<std::int64_t>(now_ * 1000); }
  void arm(const std::shared_ptr<Waiter>& w, double seconds) override;
  // Moves time forward and times out every wait that is due, earliest first.
  void advance(double seconds);
  // The number of armed waits not yet due or woken.
  std::size_t pending() const;

 private:
  struct Armed {
    double deadline;
    std::weak_ptr<Waiter> waiter;
  };
  double now_ = 0;
  std::int64_t wall0_;
  std::vector<Armed> armed_;
};

// A condition for coroutines of one loop: waiters wake on `notify_all` or after a timeout.
class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void notify_all();
  // True when notified, false on timeout (a negative timeout waits without one).
  boost::asio::awaitable<bool> wait_for(Clock& clock, double seconds);

 private:
  boost::asio::any_io_executor ex_;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

// A mutex for coroutines of one loop; waiters acquire it in arrival order.
class AsyncMutex {
 public:
  explicit AsyncMutex(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  boost::asio::awaitable<void> lock();
  void unlock();
  bool locked() const { return locked_; }

 private:
  boost::asio::any_io_executor ex_;
  bool locked_ = false;
  std::vector<std::shared_ptr<Waiter>> queue_;
};

// Holds an AsyncMutex until destroyed.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() { release(); }
  void release() {
    if (m_) std::exchange(m_, nullptr)->unlock();
  }

 private:
  AsyncMutex* m_;
};
boost::asio::awaitable<AsyncLockGuard> lock_async(AsyncMutex& m);

}  // namespace kestrum::runtime
