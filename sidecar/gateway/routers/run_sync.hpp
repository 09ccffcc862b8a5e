#pragma once
// Runs one coroutine to its end on a loop of its own, for a route handler that waits on a worker
// thread of the server (a model call, a screening) and has no runtime loop to hand it to.
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace kestrum::routers {

namespace run_sync_detail {
template <class T>
boost::asio::awaitable<void> store_into(std::optional<T>& out, boost::asio::awaitable<T> work) {
  T value = co_await std::move(work);
  out = std::move(value);
}
}  // namespace run_sync_detail

// An exception of the work is raised here.
template <class T>
T run_sync(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, run_sync_detail::store_into(out, std::move(work)),
                        [&failure](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace kestrum::routers
