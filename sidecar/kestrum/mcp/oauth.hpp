#pragma once
// OAuth access tokens for MCP servers reached over HTTP or SSE: a token manager that obtains,
// caches and refreshes one token per server (client-credentials or refresh-token grant, one
// form-encoded POST to the server's `token_url`), the initial "Authorization" headers for tool
// discovery, and a tool-call interceptor that sets a fresh header on every call. Tokens and
// secrets never reach a log line or an error text.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"

namespace kestrum::mcp {

// One token request as it goes out and its answer as it comes back.
struct TokenRequest {
  std::string url;
  std::string form;  // application/x-www-form-urlencoded
};
struct TokenReply {
  int status = 0;
  std::string body;
};
// Sends one token request (blocking; run off the event loop). Fails with the transport's text.
using TokenPoster = std::function<linvo::base::Result<TokenReply>(const TokenRequest&)>;
// Our HTTP client with a 15-second time-out and redirects kept on the token endpoint's origin.
TokenPoster default_token_poster();

class OAuthTokenManager {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit OAuthTokenManager(const config::ExtensionsConfig& extensions, TokenPoster poster = default_token_poster(),
                             Clock clock = nullptr);

  bool has_oauth_servers() const { return !settings_.empty(); }
  std::vector<std::string> oauth_server_names() const;
  // "<token type> <access token>", or nothing for a server without OAuth. Errors: the fetch's.
  boost::asio::awaitable<linvo::base::Result<std::optional<std::string>>> get_authorization_header(std::string server);

 private:
  struct Token {
    std::string access_token;
    std::string token_type;
    std::chrono::system_clock::time_point expires_at;
  };
  struct Server {
    config::McpOAuthConfig settings;  // its refresh token replaced by a newer one
    std::optional<Token> token;
    std::mutex fetching;  // one fetch at a time per server
  };
  std::optional<std::string> cached_header(Server& server);
  linvo::base::Result<std::string> fetch_header(const std::string& name, Server& server);

  std::map<std::string, std::unique_ptr<Server>> settings_;
  std::vector<std::string> order_;  // document order
  std::mutex state_;  // guards the cached tokens and refresh tokens
  TokenPoster poster_;
  Clock clock_;
};

// The form fields of a token request in order. Errors: the grant's required fields.
linvo::base::Result<std::vector<std::pair<std::string, std::string>>> token_form_fields(const config::McpOAuthConfig& oauth);

// Nothing when no enabled server uses OAuth.
std::optional<McpInterceptor> build_oauth_tool_interceptor(const config::ExtensionsConfig& extensions,
                                                           TokenPoster poster = default_token_poster());
// The header of every OAuth server, fetched by a manager of its own; a failed fetch leaves that
// server out with a warning.
boost::asio::awaitable<std::map<std::string, std::string>> get_initial_oauth_headers(
    const config::ExtensionsConfig& extensions, TokenPoster poster = default_token_poster());

}  // namespace kestrum::mcp
