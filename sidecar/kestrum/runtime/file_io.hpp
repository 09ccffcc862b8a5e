#pragma once
// One process-wide pool of threads for blocking disk work of asynchronous callers, so that the
// event loop never waits on the disk. The caller's bound user travels with the work. Its size is
// KESTRUM_FILE_IO_WORKERS when that is a positive whole number, else min(32, processors + 4).
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

// The worker count for a value of KESTRUM_FILE_IO_WORKERS (nullopt: unset). A value that is set
// but no positive whole number logs a warning and gives the default.
std::size_t file_io_worker_count(const std::optional<std::string>& configured, unsigned processors);

boost::asio::thread_pool& file_io_pool();

namespace file_io_detail {
// A coroutine of its own (not a capturing lambda), so that `f` and the user live in its frame.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> bound_call(F f, std::optional<std::string> user) {
  CurrentUserScope bound(std::move(user));
  co_return f();
}
}  // namespace file_io_detail

// Runs `f` on the pool with the caller's user bound and awaits its result; what `f` throws
// reaches the caller unchanged.
// Callers pass a named callable: g++ 12 destroys temporaries of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_file_io(F f) {
  std::optional<std::string> user = get_current_user();
  auto call = file_io_detail::bound_call(std::move(f), std::move(user));
  auto out = co_await boost::asio::co_spawn(file_io_pool().get_executor(), std::move(call), boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace kestrum::runtime
