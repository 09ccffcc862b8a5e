#pragma once
// Blocking work of coroutines, taken off their event loops: a pool of named threads marked as
// blocking jobs (`thread_role.hpp`), and the one way to await a call run there.
#include <cstddef>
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

 private:
  boost::asio::thread_pool pool_{0};  // no threads of its own: ours attach to it
  std::vector<std::thread> threads_;
};

namespace off_loop_parts {
// A coroutine of its own (not a capturing lambda), so that `f` lives in its frame; the value
// travels in an optional because what co_spawn hands back must be default-constructible.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> call_for_value(F f) {
  co_return f();
}
template <class F>
boost::asio::awaitable<void> call_for_effect(F f) {
  f();
  co_return;
}
}  // namespace off_loop_parts

// Runs `f` on a thread of `pool` and awaits it; the awaiting coroutine resumes on its own
// executor, and what `f` throws reaches it unchanged.
// Callers pass a named callable: g++ 12 destroys temporaries of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_off_loop(OffLoopPool& pool, F f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    auto call = off_loop_parts::call_for_effect(std::move(f));
    auto op = boost::asio::co_spawn(pool.get_executor(), std::move(call), boost::asio::use_awaitable);
    co_await std::move(op);
  } else {
    auto call = off_loop_parts::call_for_value(std::move(f));
    auto op = boost::asio::co_spawn(pool.get_executor(), std::move(call), boost::asio::use_awaitable);
    auto out = co_await std::move(op);
    co_return std::move(*out);
  }
}

}  // namespace linvo::platform
