#pragma once
// The one bridge from synchronous code to a coroutine: the caller blocks until the coroutine has
// run to its end, and gets its value or its exception.
#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/thread_role.hpp"

namespace linvo::platform {

namespace block_on_parts {

// The value goes through a promise, not the spawn's completion: a spawned coroutine's result
// must be default-constructible, and a Result is not.
template <class T>
boost::asio::awaitable<void> deliver(std::promise<T>& done, boost::asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(work);
    done.set_value();
  } else {
    done.set_value(co_await std::move(work));
  }
}

template <class T, class Executor>
std::future<T> spawn(const Executor& ex, std::promise<T>& done, boost::asio::awaitable<T> work) {
  auto future = done.get_future();
  boost::asio::co_spawn(ex, deliver(done, std::move(work)), [&done](std::exception_ptr e) {
    if (e) done.set_exception(e);
  });
  return future;
}

}  // namespace block_on_parts

// Runs `work` on the loop of `ex` and waits for it. The caller must not be on that loop: the
// loop would wait for itself.
template <class T>
T block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> work) {
  std::promise<T> done;
  return block_on_parts::spawn(ex, done, std::move(work)).get();
}

// Runs `work` to its end on a fresh loop of the calling thread.
template <class T>
T block_on(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::promise<T> done;
  auto future = block_on_parts::spawn(io.get_executor(), done, std::move(work));
  run_private_loop(io);
  // The loop ran out of work with the coroutine still suspended: it waits for nothing that
  // could ever resume it.
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw std::runtime_error("coroutine did not complete");
  return future.get();
}

}  // namespace linvo::platform
