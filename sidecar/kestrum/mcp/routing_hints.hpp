#pragma once
// The `<mcp_routing_hints>` block of the system prompt: which MCP tool to prefer for which
// subjects, from the routing metadata of the MCP tools.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::mcp {

// "" when no tool has a "prefer" routing with keywords.
std::string get_mcp_routing_hints_prompt_section(const std::vector<std::shared_ptr<graph::Tool>>& tools,
                                                 const std::set<std::string>& deferred_names = {});

}  // namespace kestrum::mcp
