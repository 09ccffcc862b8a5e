#pragma once
// Our client of MCP servers over the streamable HTTP transport: one session is "initialize",
// "notifications/initialized", the requests, and a DELETE that ends it. Replies come as one JSON
// message or as an event stream that carries it; the protocol version the server answers is
// accepted when this client speaks it.
//
// The caller scope, when there is one, travels once: the "initialize" request carries the header
// "x-linvo-execution-token" with the run's intake token, and the server binds the session to it
// for the session's whole life. The requests after it carry no scope header of their own.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sidecar/kestrum/mcp/mcp_session.hpp"

namespace kestrum::mcp {

inline constexpr const char* CALLER_SCOPE_HEADER = "x-linvo-execution-token";
// The run-context key whose value is the caller scope of the run's MCP sessions.
inline constexpr const char* CALLER_SCOPE_CONTEXT_KEY = "linvo_intake_token";

struct HttpServerParams {
  std::string url;
  std::map<std::string, std::string> headers;
};

class McpHttpSession final : public McpSession {
 public:
  McpHttpSession(HttpServerParams params, std::optional<std::string> caller_scope, McpLimits limits = {});

  boost::asio::awaitable<linvo::base::Result<void>> open() override;
  boost::asio::awaitable<linvo::base::Result<Json>> request(
      const std::string& method, Json params, std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  // Ends the session (DELETE); a server that does not support it is no failure.
  boost::asio::awaitable<void> close() override;

  const std::optional<std::string>& session_id() const { return session_id_; }

 private:
  boost::asio::awaitable<linvo::base::Result<Json>> post(const Json& message, bool expect_reply,
                                                         std::chrono::milliseconds timeout, bool with_scope = false);
  std::vector<std::pair<std::string, std::string>> headers(bool post, bool with_scope) const;

  HttpServerParams params_;
  std::optional<std::string> scope_;
  std::optional<std::string> session_id_;
};

}  // namespace kestrum::mcp
