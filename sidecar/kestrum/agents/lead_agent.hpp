#pragma once
// The lead agent: one run configuration in, one compiled agent graph out. The entry points a
// build calls (chain builder, tool list, agent constructor, chat-model factory) are function
// slots read at the moment of every build, so that later layers install the real tool list and
// model client, and the overlay hands a build a copy with two of them replaced for that build.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_guards.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::agents {

struct ToolsRequest {
  std::string model_name;
  std::optional<std::vector<std::string>> groups;
  bool subagent_enabled = false;
  std::shared_ptr<const config::AppConfig> app_config;
};

struct ChatModelRequest {
  std::string name;
  bool thinking_enabled = false;
  std::optional<std::string> reasoning_effort;
  std::shared_ptr<const config::AppConfig> app_config;
};

using BuildMiddlewaresFn = std::function<linvo::base::Result<MiddlewareList>(const ChainRequest&)>;
using GetAvailableToolsFn =
    std::function<linvo::base::Result<std::vector<std::shared_ptr<graph::Tool>>>(const ToolsRequest&)>;
// The `<mcp_routing_hints>` block of the system prompt for the agent's configured tools; a hint for
// a deferred tool tells the model to fetch it with `tool_search` first.
using McpRoutingHintsFn = std::function<std::string(const std::vector<std::shared_ptr<graph::Tool>>& tools,
                                                    const std::set<std::string>& deferred_names)>;

// Deferral of MCP tools for one agent build (tool search on): their schemas stay out of the
// model's view until `tool_search` or the routing step promotes them.
struct DeferredToolsRequest {
  std::vector<std::shared_ptr<graph::Tool>> tools;  // the configured tools
  bool enabled = false;                             // `tool_search.enabled`
  long long top_k = 3;                              // `tool_search.auto_promote_top_k`
};
struct DeferredTools {
  std::vector<std::shared_ptr<graph::Tool>> tools;  // every configured tool, then `tool_search` when deferring
  std::set<std::string> deferred_names;             // empty: nothing is deferred
  std::string catalog_hash;
  std::shared_ptr<graph::AgentMiddleware> mcp_routing;  // the auto-promotion step, or null
  std::string prompt_section;                           // the deferred-tools block of the system prompt, or ""
};
using AssembleDeferredToolsFn = std::function<linvo::base::Result<DeferredTools>(const DeferredToolsRequest&)>;
using CreateAgentFn = std::function<linvo::base::Result<std::shared_ptr<graph::CompiledAgent>>(graph::AgentBlueprint)>;
using CreateChatModelFn = std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>(const ChatModelRequest&)>;

struct LeadAgentSlots {
  BuildMiddlewaresFn build_middlewares;      // default: agents::build_middlewares
  GetAvailableToolsFn get_available_tools;   // default: no tools
  CreateAgentFn create_agent;                // default: CompiledAgent::create
  CreateChatModelFn create_chat_model;       // default: fails, no model client installed
  McpRoutingHintsFn mcp_routing_hints;       // default: no hints
  // The usage a finished subagent task left for its tool call (popped once); default: none.
  std::function<std::optional<Json>(const std::string& tool_call_id)> subagent_usage;
  // default: with tool search off the tools pass unchanged; on, the build fails (nothing here
  // could keep the MCP schemas back).
  AssembleDeferredToolsFn assemble_deferred_tools;
  // A built-in the build binds on its own conditions ("setup_agent", "update_agent"), or null;
  // default: none.
  std::function<std::shared_ptr<graph::Tool>(const std::string& name)> builtin_tool;
  // The read-before-write gate's reader of a file's current text, by the tools' path rules;
  // default: none, and the gate lets every write through.
  middlewares::ContentReader read_current_file;
};
// The process-wide slots, set while the program starts (and by tests); a slot holds a plain
// function, so a replacement is one assignment. A caller that changes entry points for one build
// passes its own copy to make_lead_agent instead of changing these.
LeadAgentSlots& lead_agent_slots();

struct LeadAgent {
  std::shared_ptr<graph::CompiledAgent> graph;
  std::string model_name;
};

// `run_config` gets its "metadata" entries written in place. `app_config` null: the current one.
linvo::base::Result<LeadAgent> make_lead_agent(Json& run_config,
                                               std::shared_ptr<const config::AppConfig> app_config = nullptr);
// The same build through `slots` in place of the process-wide ones.
linvo::base::Result<LeadAgent> make_lead_agent(Json& run_config, std::shared_ptr<const config::AppConfig> app_config,
                                               const LeadAgentSlots& slots);

// The requested profile, else the first; fails without profiles.
linvo::base::Result<std::string> resolve_model_name(const config::AppConfig& app_config,
                                                    const std::optional<std::string>& requested);

}  // namespace kestrum::agents
