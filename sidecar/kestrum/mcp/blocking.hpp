#pragma once
// Blocking work of the MCP client (token requests, walks of a workspace) runs on a small pool of
// its own threads, never on an event loop; the awaiting coroutine resumes on its own executor.
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "platform/off_loop.hpp"

namespace kestrum::mcp {

// Apart from the tools' pool: an MCP tool called synchronously holds a tool thread while its
// token request runs here, so sharing that pool could leave the request waiting for itself.
linvo::platform::OffLoopPool& mcp_blocking_pool();

template <class T>
boost::asio::awaitable<T> run_blocking(std::function<T()> fn) {
  return linvo::platform::run_off_loop(mcp_blocking_pool(), std::move(fn));
}

}  // namespace kestrum::mcp
