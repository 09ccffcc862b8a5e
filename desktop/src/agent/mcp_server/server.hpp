#pragma once
// The loopback MCP endpoint: HTTP/1.1 on 127.0.0.1 (a free port), served by the tree's HTTP
// server on a thread of its own; the single path "/mcp" (POST and DELETE, jsonrpc.hpp), at most
// `max_connections` connections (one that stays silent for `idle_timeout` is closed), each
// request handled on a worker of the server, tool calls on a blocking pool of its own. A stop
// stops accepting, lets each connection finish the request it is serving (a tool call in flight
// included) and closes idle ones, then waits for every command still running.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "desktop/src/agent/domain_commands/state.hpp"
#include "desktop/src/agent/mcp_server/jsonrpc.hpp"
#include "desktop/src/agent/runtime_service/seams.hpp"

namespace linvo::app::agent::mcp_server {

// A request body past this is answered 413 before any of it is parsed.
inline constexpr std::size_t kMcpBodyLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kMcpCallTimeout{120000};
inline constexpr std::size_t kMcpMaxConnections = 64;
inline constexpr std::chrono::milliseconds kMcpIdleTimeout{60000};

struct McpServerOptions {
  std::string bearer_token;  // empty: drawn at the start
  domain_commands::McpServerState state;
  std::function<std::int64_t()> now_ms;  // empty: the system clock
  std::chrono::milliseconds call_timeout = kMcpCallTimeout;
  std::size_t body_limit = kMcpBodyLimit;
  DomainDispatch dispatch;  // empty: the domain dispatcher
  std::size_t blocking_threads = 4;
  // Connections served at once (each may hold a worker); one accepted beyond is closed at once.
  std::size_t max_connections = kMcpMaxConnections;
  // A connection that sends nothing for this long is closed.
  std::chrono::milliseconds idle_timeout = kMcpIdleTimeout;
};

class McpServer : public runtime_service::McpEndpoint {
 public:
  ~McpServer() override;  // stops without waiting for the commands still running
  static base::Result<std::unique_ptr<McpServer>> start(McpServerOptions options);

  std::string url() const override;  // "http://127.0.0.1:<port>/mcp"
  bool running() const override;
  base::Result<void> stop() override;
  const std::string& token() const;
  unsigned short port() const;
  // True once a stop has begun (tests order themselves on it).
  bool stopping() const;
  // Connections being served now (tests wait on it).
  std::size_t TEST_open_connections() const;

  struct Impl;

 private:
  explicit McpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The runtime's starter: the state from the request's folders, the request's bearer token.
runtime_service::McpStarter mcp_starter();

}  // namespace linvo::app::agent::mcp_server
