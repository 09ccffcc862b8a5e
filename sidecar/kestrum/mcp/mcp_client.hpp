#pragma once
// Our client of MCP servers over the streamable HTTP transport: one session is "initialize",
// "notifications/initialized", the requests, and a DELETE that ends it. Replies come as one JSON
// message or as an event stream that carries it; the protocol version the server answers is
// accepted when this client speaks it.
//
// Every request of a session carries the caller scope when there is one: the header
// "x-linvo-execution-token" with the run's intake token, so that the server binds the session to
// that run and refuses a handle of another conversation.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::mcp {

using Json = nlohmann::json;

inline constexpr const char* CALLER_SCOPE_HEADER = "x-linvo-execution-token";
// The run-context key whose value is the caller scope of the run's MCP sessions.
inline constexpr const char* CALLER_SCOPE_CONTEXT_KEY = "linvo_intake_token";
inline constexpr const char* MCP_PROTOCOL_VERSION = "2025-06-18";
// The versions this client speaks, newest first.
const std::vector<std::string>& supported_protocol_versions();

struct HttpServerParams {
  std::string url;
  std::map<std::string, std::string> headers;
};

struct McpLimits {
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for one reply (a tools/call gets the call's own time-out).
  std::chrono::milliseconds reply_timeout{120000};
  std::size_t max_reply_bytes = 16 * 1024 * 1024;
  std::size_t max_pages = 100;  // tools/list pages followed
};

class McpHttpSession {
 public:
  McpHttpSession(HttpServerParams params, std::optional<std::string> caller_scope, McpLimits limits = {});

  // "initialize" then "notifications/initialized". Errors: "MCP_HTTP_ERROR:...", "MCP_RPC_ERROR:...",
  // "MCP_PROTOCOL:...", or the HTTP layer's texts.
  boost::asio::awaitable<linvo::base::Result<void>> open();
  // One request; the result member of its reply.
  boost::asio::awaitable<linvo::base::Result<Json>> request(const std::string& method, Json params,
                                                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // Every tool of every page of "tools/list".
  boost::asio::awaitable<linvo::base::Result<std::vector<Json>>> list_tools();
  // Ends the session (DELETE); a server that does not support it is no failure.
  boost::asio::awaitable<void> close();

  const std::string& protocol_version() const { return version_; }
  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  boost::asio::awaitable<linvo::base::Result<Json>> post(const Json& message, bool expect_reply,
                                                         std::chrono::milliseconds timeout);
  std::vector<std::pair<std::string, std::string>> headers(bool post) const;

  HttpServerParams params_;
  std::optional<std::string> scope_;
  McpLimits limits_;
  std::optional<std::string> session_id_;
  std::string version_;
  long long next_id_ = 1;
};

}  // namespace kestrum::mcp
