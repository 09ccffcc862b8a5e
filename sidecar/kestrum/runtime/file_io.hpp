#pragma once
// One process-wide pool of threads for blocking disk work of asynchronous callers, so that the
// event loop never waits on the disk. The caller's bound user travels with the work. Its size is
// KESTRUM_FILE_IO_WORKERS when that is a positive whole number, else min(32, processors + 4).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "platform/off_loop.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

// The worker count for a value of KESTRUM_FILE_IO_WORKERS (nullopt: unset). A value that is set
// but no positive whole number logs a warning and gives the default.
std::size_t file_io_worker_count(const std::optional<std::string>& configured, unsigned processors);

// A pool of its own, apart from the tools' and the MCP client's: a run's snapshot and its
// recorded changes must not queue behind long tool bodies or network waits.
linvo::platform::OffLoopPool& file_io_pool();

// Runs `f` on the pool with the caller's user bound and awaits its result; what `f` throws
// reaches the caller unchanged.
// Callers pass a named callable: g++ 12 destroys temporaries of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_file_io(F f) {
  return linvo::platform::run_off_loop(file_io_pool(), with_current_user(std::move(f)));
}

// Runs `f` on the pool when `off_loop`, else here on the caller's thread: for a caller whose
// store takes calls from any thread in some assemblies only.
template <class R>
boost::asio::awaitable<R> run_file_io_when(bool off_loop, std::function<R()> f) {
  if (!off_loop) co_return f();
  auto call = run_file_io(std::move(f));
  co_return co_await std::move(call);
}

}  // namespace kestrum::runtime
