#pragma once
// Blocking work of the MCP client (token requests, walks of a workspace) runs on a small pool of
// its own threads, never on an event loop; the awaiting coroutine resumes on its own executor.
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrum::mcp {

boost::asio::thread_pool& mcp_blocking_pool();

template <class T>
boost::asio::awaitable<void> run_into(std::optional<T>* slot, std::function<T()> fn) {
  slot->emplace(fn());
  co_return;
}

template <class T>
boost::asio::awaitable<T> run_blocking(std::function<T()> fn) {
  // The slot: what co_spawn hands back must be default-constructible, and T need not be.
  std::optional<T> slot;
  // Named before they are awaited: GCC 12 mishandles temporaries in a co_await.
  auto task = run_into<T>(&slot, std::move(fn));
  auto op = boost::asio::co_spawn(mcp_blocking_pool().get_executor(), std::move(task), boost::asio::use_awaitable);
  co_await std::move(op);
  co_return std::move(*slot);
}

}  // namespace kestrum::mcp
