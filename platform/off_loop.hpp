#pragma once
// Blocking work of coroutines, taken off their event loops: a pool of named threads marked as
// blocking jobs (`thread_role.hpp`), and the one way to await a call run there.
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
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
// The call runs on the pool and its outcome is posted to the awaiting coroutine's executor
// together with the guard that keeps that executor's loop counting it as work: the pool's
// thread lets go of the caller's loop as it posts, and never touches it after. (A co_spawn onto
// the pool released its hold of the caller's executor after resuming the caller, whose loop
// could be gone by then.)
template <class R>
struct Outcome {
  std::exception_ptr error;
  std::optional<R> value;
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
};

template <class R, class Handler>
struct Finish {
  Handler handler;
  Outcome<R> outcome;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  void operator()() {
    if constexpr (std::is_void_v<R>) {
      std::move(handler)(outcome.error);
    } else {
      std::move(handler)(outcome.error, std::move(outcome.value));
    }
  }
};

template <class R, class Handler>
struct Call {
  Handler handler;
  std::function<R()> f;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work;
  void operator()() {
    Outcome<R> outcome;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
      } else {
        outcome.value.emplace(f());
      }
    } catch (...) {
      outcome.error = std::current_exception();
    }
    f = nullptr;  // what the call holds goes here, on the pool
    const auto ex = work.get_executor();
    boost::asio::post(ex, Finish<R, Handler>{std::move(handler), std::move(outcome), std::move(work)});
  }
};

template <class R>
struct Initiate {
  OffLoopPool* pool;
  template <class Handler>
  void operator()(Handler handler, std::function<R()> f) const {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(pool->get_executor(), Call<R, Handler>{std::move(handler), std::move(f), std::move(work)});
  }
};

template <class R>
using Signature = std::conditional_t<std::is_void_v<R>, void(std::exception_ptr), void(std::exception_ptr, std::optional<R>)>;

template <class R>
boost::asio::awaitable<R> run(OffLoopPool& pool, std::function<R()> f) {
  if constexpr (std::is_void_v<R>) {
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature<R>>(
        Initiate<R>{&pool}, boost::asio::use_awaitable, std::move(f));
  } else {
    auto out = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, Signature<R>>(
        Initiate<R>{&pool}, boost::asio::use_awaitable, std::move(f));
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
