#pragma once
// Our client of MCP servers that run as a child process of the sidecar, spoken to in JSON-RPC
// lines over the child's standard streams. The child gets the sandbox's environment policy (the
// sidecar's environment without its credentials, the entry's own `env` on top), its working
// directory when one is given, a session of its own, and no standard error of ours. Closing the
// session closes the child's input, gives it a moment to end, then kills its whole group; a
// session dropped without close kills it at once. Either way the child is reaped.
#include <memory>
#include <optional>
#include <string>

#include "sidecar/kestrum/mcp/mcp_session.hpp"

namespace kestrum::mcp {

struct StdioChannel;

class McpStdioSession final : public McpSession {
 public:
  McpStdioSession(ServerParams params, McpLimits limits = {});
  ~McpStdioSession() override;

  // Starts the child, then "initialize". Errors also: "MCP_STDIO:<what could not be started>".
  boost::asio::awaitable<linvo::base::Result<void>> open() override;
  boost::asio::awaitable<linvo::base::Result<Json>> request(
      const std::string& method, Json params, std::optional<std::chrono::milliseconds> timeout = std::nullopt) override;
  boost::asio::awaitable<void> close() override;

  // Kills the child at once (a session given up while it still initialises). Safe from any thread.
  void abort();
  // The child's process id, 0 before open or after close.
  int pid() const;

 private:
  linvo::base::Result<void> send(const Json& message);

  ServerParams params_;
  std::shared_ptr<StdioChannel> channel_;
};

}  // namespace kestrum::mcp
