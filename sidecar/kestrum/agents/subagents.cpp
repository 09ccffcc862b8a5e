#include "sidecar/kestrum/agents/subagents.hpp"

namespace kestrum::agents {

SubagentSlots& subagent_slots() {
  static SubagentSlots slots{
      [](graph::AgentBlueprint blueprint) { return graph::CompiledAgent::create(std::move(blueprint)); },
      [](const std::string& name) -> std::optional<SubagentConfig> {
        if (name == "general-purpose") {
          SubagentConfig c;
          c.name = name;
          c.description = "A general-purpose agent for multi-step tasks.";
          return c;
        }
        if (name == "bash") {
          SubagentConfig c;
          c.name = name;
          c.description = "A command-execution specialist.";
          c.max_turns = 60;
          return c;
        }
        return std::nullopt;
      },
      [] { return std::vector<std::string>{"general-purpose", "bash"}; }};
  return slots;
}

}  // namespace kestrum::agents
