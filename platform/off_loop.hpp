#pragma once
// Blocking work of coroutines, taken off their event loops: a pool of named threads marked as
// blocking jobs (`thread_role.hpp`), and the one way to await a call run there.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace linvo::platform {

// An `asio::thread_pool` whose `threads` threads are named "<name>-<i>" (the name is cut to fit
// the system's 15 characters) and run every job as a blocking job. Destroying the pool stops it:
// running jobs end, queued ones are dropped, as with a plain `asio::thread_pool`.
class OffLoopPool {
 public:
  OffLoopPool(std::string name, std::size_t threads);
  ~OffLoopPool();
  OffLoopPool(const OffLoopPool&) = delete;
  OffLoopPool& operator=(const OffLoopPool&) = delete;

  boost::asio::thread_pool& pool() { return pool_; }
  boost::asio::thread_pool::executor_type get_executor() { return pool_.get_executor(); }
  std::size_t size() const { return threads_.size(); }

  // Test hook: returns once every thread of the pool has taken a job after the calls queued
  // before, so none of them is still in the completion of an earlier job. A loop that a job's
  // completion was posted to is counted on by that job until its thread is done with it, so its
  // owner may destroy it only after run() returned (every hold let go) or after this.
  void TEST_wait_until_idle();

 private:
  boost::asio::thread_pool pool_{0};  // no threads of its own: ours attach to it
  std::vector<std::thread> threads_;
};

namespace off_loop_parts {
// Coroutines of their own (not capturing lambdas), so that `f` lives in the frame that runs on the
// pool; the value travels in an optional because what co_spawn hands back must be
// default-constructible.
template <class R>
boost::asio::awaitable<std::optional<R>> call_for_value(std::function<R()> f) {
  co_return f();
}
inline boost::asio::awaitable<void> call_for_effect(std::function<void()> f) {
  f();
  co_return;
}
template <class R>
boost::asio::awaitable<R> run(OffLoopPool& pool, std::function<R()> f) {
  if constexpr (std::is_void_v<R>) {
    auto call = call_for_effect(std::move(f));
    auto op = boost::asio::co_spawn(pool.get_executor(), std::move(call), boost::asio::use_awaitable);
    co_await std::move(op);
  } else {
    auto call = call_for_value<R>(std::move(f));
    auto op = boost::asio::co_spawn(pool.get_executor(), std::move(call), boost::asio::use_awaitable);
    auto out = co_await std::move(op);
    co_return std::move(*out);
  }
}
}  // namespace off_loop_parts

// Runs `f` on a thread of `pool` and awaits it; the awaiting coroutine resumes on its own
// executor, and what `f` throws reaches it unchanged.
// Callers pass a named callable: g++ 12 destroys temporaries of a co_await expression twice.
// Not a coroutine itself: `f` (a caller's lambda, a type without linkage) is erased before it
// enters a coroutine frame, which g++ gives linkage (-Wsubobject-linkage).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_off_loop(OffLoopPool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  return off_loop_parts::run<R>(pool, std::function<R()>(std::move(f)));
}

}  // namespace linvo::platform
