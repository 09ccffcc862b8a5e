#pragma once
// `get_available_tools`: the one list of tools an agent build binds to its model, in this order:
// the configured tool entries (their `use` texts resolved in the `use` registry), the built-ins,
// the MCP tools of the extensions document, the ACP agent tool; the first tool of a name wins.
//
// A tool joins the registry as a value attribute of type `TOOL_TYPE_NAME` holding a
// std::shared_ptr<graph::Tool>. The built-ins that are not registered (review_skill_package comes
// with the skill tools) are left out of the list.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct AppConfig;
}

namespace kestrum::tools {

inline constexpr const char* TOOL_TYPE_NAME = "BaseTool";
inline constexpr const char* HOST_BASH_TOOL_USE = "kestrum.sandbox.tools:bash_tool";
inline constexpr const char* HOST_SANDBOX_PROVIDER_USE = "kestrum.sandbox.local:LocalSandboxProvider";

// The registry paths of the built-ins, in list order.
const std::vector<std::string>& builtin_tool_paths();  // present_files, ask_clarification, review_skill_package
inline constexpr const char* SUBAGENT_TOOL_PATH = "kestrum.tools.builtins:task_tool";
inline constexpr const char* VIEW_IMAGE_TOOL_PATH = "kestrum.tools.builtins:view_image_tool";
inline constexpr const char* SKILL_MANAGE_TOOL_PATH = "kestrum.tools.skill_manage_tool:skill_manage_tool";
inline constexpr const char* ACP_TOOL_BUILDER_PATH = "kestrum.tools.builtins.invoke_acp_agent_tool:build_invoke_acp_agent_tool";

// Registers a tool object under a `use` text ("module.path:attribute").
void register_tool(const std::string& use, std::shared_ptr<graph::Tool> tool);

struct AvailableToolsOptions {
  std::optional<std::vector<std::string>> groups;  // none: every configured entry
  bool include_mcp = true;
  std::optional<std::string> model_name;
  bool subagent_enabled = false;
  std::shared_ptr<const config::AppConfig> app_config;  // none: the process configuration
  // Whether host bash may be offered; none: the sandbox section's rule (a provider other than the
  // host provider allows it, the host provider only with `allow_host_bash`).
  std::function<bool(const config::AppConfig&)> host_bash_allowed;
};

// Fails with the resolver's text when a configured `use` cannot be resolved or names no tool; MCP
// and ACP failures are logged and leave those tools out.
linvo::base::Result<std::vector<std::shared_ptr<graph::Tool>>> get_available_tools(const AvailableToolsOptions& options);

// Where `setup_agent` and `update_agent` are registered; the lead agent binds them on its own
// conditions, so they are not in get_available_tools.
inline constexpr const char* CUSTOM_AGENT_TOOL_MODULE = "kestrum.tools.builtins";

// Registers the built-in tools and points the lead agent's slots at get_available_tools, the
// deferral of MCP tools (tool search) and the custom-agent tools.
void install_tool_assembly();

}  // namespace kestrum::tools
