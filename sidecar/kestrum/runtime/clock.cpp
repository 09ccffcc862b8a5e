/*
 * Turns steady_timer waits into coroutine operations: sleeps, waits that a notification can end,
 * and a mutex with a queue. Each suspended wait is one Waiter whose timer wait_on awaits. A clock
 * sets the timer's expiry, and code that wakes a waiter early sets one of its flags and cancels
 * the timer. The flag has to be set by the time the coroutine resumes, because an aborted timer
 * with neither flag can be taken for cancellation of the task.
 */
#include "sidecar/kestrum/runtime/clock.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::runtime {

namespace asio = boost::asio;

namespace {

// Waits on the waiter's timer; a cancellation of the awaiting task is raised as an error, any
// other wake-up returns.
asio::awaitable<void> wait_on(Waiter& w) {
  boost::system::error_code ec;
  co_await w.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto state = co_await asio::this_coro::cancellation_state;
  // Wake-ups and task cancellation both abort the timer, so the flags decide. A waiter already
  // notified returns normally even if its task was cancelled too, so a mutex handed to it is not
  // lost.
  if (state.cancelled() != asio::cancellation_type::none && !w.notified && !w.timed_out &&
      ec == asio::error::operation_aborted)
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<void> Clock::sleep(double seconds) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<Waiter>(ex);
  // Handled before arm, where a negative value means never. The zero expiry uses the real timer,
  // so a ManualClock needs no advance for it.
  if (seconds <= 0) {
    w->timer.expires_after(std::chrono::seconds(0));
    co_await wait_on(*w);
    co_return;
  }
  arm(w, seconds);
  co_await wait_on(*w);
}

double RealClock::monotonic() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::int64_t RealClock::wall_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void RealClock::arm(const std::shared_ptr<Waiter>& w, double seconds) {
  if (seconds < 0) {
    w->timer.expires_at(asio::steady_timer::time_point::max());
    return;
  }
  w->timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds)));
  // A timer that fires on its own is a timeout; `notified` tells the other wake-up apart.
  w->timed_out = false;
}

void ManualClock::arm(const std::shared_ptr<Waiter>& w, double seconds) {
  // Real time does not end this wait, a cancel does. Setting an expiry also cancels waits in
  // progress, so arm has to come before wait_on.
  w->timer.expires_at(asio::steady_timer::time_point::max());
  if (seconds >= 0) armed_.push_back({now_ + seconds, w});
}

void ManualClock::advance(double seconds) {
  now_ += seconds;
  // With waits due at 2 and 15, advance(2) from 0 wakes the first (2 <= 2) and keeps the second.
  // Equal deadlines wake in the order they were armed.
  std::stable_sort(armed_.begin(), armed_.end(),
                   [](const Armed& a, const Armed& b) { return a.deadline < b.deadline; });
  std::vector<Armed> keep;
  for (auto& a : armed_) {
    auto w = a.waiter.lock();
    if (!w || w->notified || w->timed_out) continue;
    if (a.deadline <= now_) {
      w->timed_out = true;
      w->timer.cancel();
    } else {
      keep.push_back(a);
    }
  }
  armed_ = std::move(keep);
}

std::size_t ManualClock::pending() const {
  std::size_t n = 0;
  for (const auto& a : armed_) {
    auto w = a.waiter.lock();
    if (w && !w->notified && !w->timed_out) ++n;
  }
  return n;
}

void Notifier::notify_all() {
  // Takes the whole list first, so a wait that starts later needs the next notify_all.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& weak : waiters)
    if (auto w = weak.lock(); w && !w->timed_out) {
      w->notified = true;
      w->timer.cancel();
    }
}

asio::awaitable<bool> Notifier::wait_for(Clock& clock, double seconds) {
  auto w = std::make_shared<Waiter>(ex_);
  clock.arm(w, seconds);
  waiters_.push_back(w);
  co_await wait_on(*w);
  co_return w->notified;
}

asio::awaitable<void> AsyncMutex::lock() {
  if (!locked_) {
    locked_ = true;
    co_return;
  }
  auto w = std::make_shared<Waiter>(ex_);
  w->timer.expires_at(asio::steady_timer::time_point::max());
  queue_.push_back(w);
  try {
    co_await wait_on(*w);
  } catch (...) {
    // A cancelled waiter gives up its place; if ownership was already handed to it, pass it on.
    std::erase(queue_, w);
    if (w->notified) unlock();
    throw;
  }
  // Ownership was handed over by unlock(): `locked_` stayed true.
}

void AsyncMutex::unlock() {
  if (queue_.empty()) {
    locked_ = false;
    return;
  }
  // locked_ stays true during the handover, so a lock() call made before the woken waiter resumes
  // joins the queue instead of overtaking it.
  auto next = queue_.front();
  queue_.erase(queue_.begin());
  next->notified = true;
  next->timer.cancel();
}

// The guard keeps a pointer to m, so m must outlive it.
asio::awaitable<AsyncLockGuard> lock_async(AsyncMutex& m) {
  co_await m.lock();
  co_return AsyncLockGuard(m);
}

}  // namespace kestrum::runtime
