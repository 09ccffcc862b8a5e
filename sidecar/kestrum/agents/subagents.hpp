#pragma once
// The subagent registry and the child agent's constructor, as function slots: the overlay's fence
// replaces them at start-up. Subagents are off in this sidecar, so nothing reaches them at run
// time; the registry holds only the two built-in types.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/kestrum/agents/lead_agent.hpp"

namespace kestrum::agents {

struct SubagentConfig {
  std::string name;
  std::string description;
  std::string system_prompt;
  std::optional<std::vector<std::string>> tools;  // absent: all of the parent's
  std::vector<std::string> disallowed_tools{"task"};
  std::optional<std::vector<std::string>> skills;
  std::optional<std::string> model;
  long long max_turns = 150;
  long long timeout_seconds = 1800;
};

using GetSubagentConfigFn = std::function<std::optional<SubagentConfig>(const std::string& name)>;
using GetSubagentNamesFn = std::function<std::vector<std::string>()>;

struct SubagentSlots {
  CreateAgentFn create_agent;                // the child agent's constructor
  GetSubagentConfigFn get_subagent_config;   // "general-purpose", "bash"
  GetSubagentNamesFn get_available_subagent_names;
};
SubagentSlots& subagent_slots();

}  // namespace kestrum::agents
