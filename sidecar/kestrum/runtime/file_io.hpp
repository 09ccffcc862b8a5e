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

// Runs `f` on the pool with the caller's user bound and awaits its result; what `f` throws
// reaches the caller unchanged.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_file_io(F f) {
  using R = std::invoke_result_t<F&>;
  auto user = get_current_user();
  auto out = co_await boost::asio::co_spawn(
      file_io_pool().get_executor(),
      [f = std::move(f), user]() mutable -> boost::asio::awaitable<std::optional<R>> {
        CurrentUserScope bound(user);
        co_return f();
      },
      boost::asio::use_awaitable);
  co_return std::move(*out);
}

}  // namespace kestrum::runtime
