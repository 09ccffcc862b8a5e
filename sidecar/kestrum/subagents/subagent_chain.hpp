#pragma once
// The middleware chain of a subagent: the lead agent's shared runtime part without the uploads
// middleware, then view-image for vision profiles, the MCP routing middleware when given, loop
// detection and the subagent's token budget when enabled, the safety finish-reason check when
// enabled, durable context, summarisation without the memory flush when configured, and
// system-message coalescing. The overlay's fence appends its runtime tool fence after these.
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::subagents {

struct SubagentChainRequest {
  std::shared_ptr<const config::AppConfig> app_config;  // null: the current configuration
  std::optional<std::string> model_name;                // absent: the first profile
  bool lazy_init = true;
  std::shared_ptr<graph::AgentMiddleware> mcp_routing;  // optional
  std::optional<std::string> agent_name;                // selects the type's token budget
};

linvo::base::Result<agents::MiddlewareList> build_subagent_runtime_middlewares(const SubagentChainRequest& request);

}  // namespace kestrum::subagents
