#pragma once
// One MCP session, whatever carries it: "initialize" and "notifications/initialized" on open,
// then requests, then the transport's own end. The transports are streamable HTTP
// (mcp_client.hpp), HTTP with server-sent events (mcp_sse.hpp) and a child process spoken to over
// its standard streams (mcp_stdio.hpp).
//
// A session is used from one coroutine chain at a time on one executor that runs on one thread
// at a time (a strand or a single-threaded loop): the transports that read a stream of their own
// run their reader on that executor too.
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::mcp {

using Json = nlohmann::json;

inline constexpr const char* MCP_PROTOCOL_VERSION = "2025-06-18";
// The versions this client speaks, newest first.
const std::vector<std::string>& supported_protocol_versions();

// The connection parameters of one server.
struct ServerParams {
  std::string transport;  // "stdio", "sse" or "http"
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> cwd;  // stdio: the server's working directory (none: the sidecar's)
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
};

struct McpLimits {
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for one reply (a tools/call gets the call's own time-out).
  std::chrono::milliseconds reply_timeout{120000};
  std::size_t max_reply_bytes = 16 * 1024 * 1024;
  std::size_t max_pages = 100;  // tools/list pages followed
};

class McpSession {
 public:
  virtual ~McpSession() = default;
  // "initialize" then "notifications/initialized". Errors: "MCP_HTTP_ERROR:...",
  // "MCP_RPC_ERROR:...", "MCP_PROTOCOL:...", "MCP_STDIO:...", or the transport's texts.
  virtual boost::asio::awaitable<linvo::base::Result<void>> open() = 0;
  // One request; the result member of its reply. A reply that does not come within the time-out
  // fails with "HTTP_TIMEOUT:...".
  virtual boost::asio::awaitable<linvo::base::Result<Json>> request(
      const std::string& method, Json params, std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
  // Ends the session; never fails (what cannot be ended cleanly is cut).
  virtual boost::asio::awaitable<void> close() = 0;

  // Every tool of every page of "tools/list".
  boost::asio::awaitable<linvo::base::Result<std::vector<Json>>> list_tools();
  const std::string& protocol_version() const { return version_; }

 protected:
  explicit McpSession(McpLimits limits) : limits_(limits) {}
  long long next_id() { return next_id_++; }
  // Checks the "initialize" result and keeps the version it agreed.
  linvo::base::Result<void> accept_initialize(const Json& result);

  McpLimits limits_;
  std::string version_;

 private:
  long long next_id_ = 1;
};

// The session of a server's parameters. `caller_scope` is presented once, at "initialize", by the
// HTTP transports (the server binds the session to it); stdio servers have no use for it.
std::unique_ptr<McpSession> make_session(const ServerParams& params, std::optional<std::string> caller_scope = std::nullopt,
                                         McpLimits limits = {});

namespace jsonrpc {
// The messages and reply rules the transports share.
Json initialize_message(long long id);
Json initialized_message();
Json request_message(long long id, const std::string& method, Json params);
bool is_reply_to(const Json& message, const Json& id);
// The result member of a reply, or "MCP_RPC_ERROR:<code> <message>".
linvo::base::Result<Json> result_of(const Json& reply);
}  // namespace jsonrpc

}  // namespace kestrum::mcp
