#pragma once
// Our client of MCP servers over the HTTP-with-server-sent-events transport: a GET opens the
// event stream, whose first "endpoint" event names where the messages are posted (on the
// server's own origin); every reply comes back as a "message" event on that stream. Closing the
// session ends the stream.
#include <memory>
#include <optional>
#include <string>

#include "sidecar/kestrum/mcp/mcp_client.hpp"

namespace kestrum::mcp {

struct SseStream;

class McpSseSession final : public McpSession {
 public:
  McpSseSession(HttpServerParams params, std::optional<std::string> caller_scope, McpLimits limits = {});
  ~McpSseSession() override;

  boost::asio::awaitable<linvo::base::Result<void>> open() override;
  boost::asio::awaitable<linvo::base::Result<Json>> request(
      const std::string& method, Json params, std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  boost::asio::awaitable<void> close() override;

 private:
  boost::asio::awaitable<linvo::base::Result<void>> post(const Json& message, bool with_scope);

  HttpServerParams params_;
  std::optional<std::string> scope_;
  std::shared_ptr<SseStream> stream_;
};

}  // namespace kestrum::mcp
