#pragma once
// `invoke_acp_agent`: hands a self-contained task to an external agent program that speaks the
// Agent Client Protocol (JSON-RPC 2.0, one JSON object per line, over the child's standard
// streams). Each call starts the configured program in the thread's ACP workspace, initialises
// it, opens one session there, sends one prompt and gathers the text the agent streams back; the
// agent's files stay in that workspace, which the sandbox shows read-only at /mnt/acp-workspace.
//
// The child sees only a small inherited environment plus its configured variables. It is offered
// no file or terminal access; its permission requests are refused unless the agent's
// `auto_approve_permissions` allows an allow option. The tool never raises: every failure is an
// answer that begins with "Error". The exchange runs on the tool pool and has no time limit.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/config/model_sections.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::tools {

// The tool over a copy of `agents` (name -> settings).
std::shared_ptr<graph::Tool> build_invoke_acp_agent_tool(const config::AcpAgentMap& agents);

// Registers the builder under the `use` path the tool assembly resolves.
void register_acp_agent_tool_builder();

// ---- the pieces of one invocation, for the tests ----

// The child's environment as "NAME=value" entries: the inherited allow-list (values starting
// with "()" skipped), then `env` laid over it with "$NAME" values read from this process ("" when
// unset).
std::vector<std::string> acp_child_environment(const std::map<std::string, std::string>& env);

// The session's MCP server entries, one per enabled server in document order; nothing at all when
// one of them cannot be described (the reason is logged).
graph::Json acp_mcp_servers(const config::ExtensionsConfig& extensions);

// The answer to one "session/request_permission" request under the policy.
graph::Json acp_permission_answer(const graph::Json& request_params, bool auto_approve);

}  // namespace kestrum::tools
