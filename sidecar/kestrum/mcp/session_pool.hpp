#pragma once
// Persistent MCP sessions for stdio servers: one live session (one server process) per server
// and scope, the scope being the user and thread of the call, so that the calls of one thread
// share the server's state while other threads and users stay apart.
//
// Every session of the pool lives on the pool's own event loop, run by one thread of its own: an
// owner task there opens the session, waits for its close signal and closes it, so a session is
// entered and left in one task and never used from another loop. Calls from any loop hop onto
// it for the exchange and resume on their own executor; consecutive calls of a thread share the
// session whichever loop they came from. At most MAX_SESSIONS live sessions; the least recently
// used is closed to make room.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"
#include "sidecar/kestrum/mcp/mcp_session.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"

namespace kestrum::mcp {

inline constexpr std::size_t MAX_SESSIONS = 256;
inline constexpr std::chrono::milliseconds SESSION_CLOSE_TIMEOUT{5000};

class MCPSessionPool {
 public:
  explicit MCPSessionPool(std::size_t max_sessions = MAX_SESSIONS);
  // Closes every session (waiting up to SESSION_CLOSE_TIMEOUT each), then ends the loop; what
  // is still open then is killed with it. Never run it on the pool's own thread.
  ~MCPSessionPool();
  MCPSessionPool(const MCPSessionPool&) = delete;
  MCPSessionPool& operator=(const MCPSessionPool&) = delete;

  // One request in the live session of (server, scope key), created from `params` when there is
  // none. Two calls of one key while it is being created share that creation. Errors: the
  // session's opening or the request's; "MCP_POOL_CLOSED:MCP session pool was closed while the
  // session was being created".
  boost::asio::awaitable<linvo::base::Result<Json>> request(std::string server, std::string scope_key, ServerParams params,
                                                            std::string method, Json call_params,
                                                            std::optional<std::chrono::milliseconds> timeout);

  boost::asio::awaitable<void> close_scope(std::string scope_key);
  boost::asio::awaitable<void> close_server(std::string server);
  boost::asio::awaitable<void> close_all();
  // From synchronous code on any thread but the pool's: closes everything, waiting up to
  // SESSION_CLOSE_TIMEOUT for each session.
  void close_all_sync();

  // Live sessions (creations not counted).
  std::size_t size() const;
  // The server process of a key's live session, 0 when there is none; for tests.
  int TEST_pid(const std::string& server, const std::string& scope_key) const;

  struct Impl;  // the loop, its thread and the maps (session_pool.cpp)

 private:
  std::shared_ptr<Impl> impl_;
};

std::shared_ptr<MCPSessionPool> get_session_pool();
void reset_session_pool();
// What the cache reset does: close_all_sync (a failure logged and ignored), then reset.
void close_pool_and_reset();

// The thread of a call: the context's thread_id, else the configuration's configurable.thread_id,
// else "default".
std::string pooled_thread_id(const graph::RunScope* scope);

// A tool of a stdio server that calls through the pool, in the thread's own workspace; the
// paths of its results are given as virtual paths.
std::shared_ptr<graph::Tool> make_pooled_tool(std::string name, std::string server, std::string server_tool,
                                              std::string description, Json schema, ServerParams params,
                                              std::vector<McpInterceptor> interceptors,
                                              std::optional<double> tool_call_timeout);

}  // namespace kestrum::mcp
