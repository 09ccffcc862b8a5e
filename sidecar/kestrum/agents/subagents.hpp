#pragma once
// The subagent types and their registry: the two built-in types, the custom types of the
// `subagents` section, the per-type overrides applied on every lookup, and how a subagent's model
// is chosen. The executor and the task tool live in kestrum/subagents; reading the registry (as
// the prompt builder does) needs nothing of them.
//
// The registry is also reachable as function slots, which the overlay's fence replaces at
// start-up (it hides "bash" and cuts every tool list). The slots' default functions read the
// configuration a `ScopedSubagentRegistryConfig` names on the calling thread, else the
// process-wide section, so a caller with a run's own configuration still goes through the fence.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"

namespace kestrum::config {
struct AppConfig;
struct SubagentsAppConfig;
}  // namespace kestrum::config

namespace kestrum::agents {

// One subagent type; a value (an override makes a changed copy).
struct SubagentConfig {
  std::string name;
  std::string description;
  std::optional<std::string> system_prompt;
  std::optional<std::vector<std::string>> tools;  // allowlist; absent: every tool handed over
  std::optional<std::vector<std::string>> disallowed_tools = std::vector<std::string>{"task"};  // after the allowlist
  std::optional<std::vector<std::string>> skills;  // absent: all enabled; empty: none
  std::string model = "inherit";                   // a configured model name, or "inherit"
  long long max_turns = 50;
  long long timeout_seconds = 900;
  friend bool operator==(const SubagentConfig&, const SubagentConfig&) = default;
};

// Where the registry reads its `subagents` section: a whole configuration, the section itself,
// or (both null) the process-wide section.
struct SubagentRegistrySource {
  const config::AppConfig* app_config = nullptr;
  const config::SubagentsAppConfig* section = nullptr;
};

// The built-in records, in table order ("general-purpose", "bash"), before any override.
const std::vector<SubagentConfig>& builtin_subagents();

// The type's model unless "inherit"; else the parent's model; else the first configured model
// (the current configuration when none is given). Fails with "No chat models are configured. ..."
linvo::base::Result<std::string> resolve_subagent_model_name(const SubagentConfig& type,
                                                             const std::optional<std::string>& parent_model,
                                                             const config::AppConfig* app_config = nullptr);

std::optional<SubagentConfig> get_subagent_config(const std::string& name, SubagentRegistrySource source = {});
// Built-in names, then custom names in configuration order that are not built-in.
std::vector<std::string> get_subagent_names(SubagentRegistrySource source = {});
std::vector<SubagentConfig> list_subagents(SubagentRegistrySource source = {});
// get_subagent_names without "bash" when host bash is not allowed.
std::vector<std::string> get_available_subagent_names(SubagentRegistrySource source = {});

using GetSubagentConfigFn = std::function<std::optional<SubagentConfig>(const std::string& name)>;
using GetSubagentNamesFn = std::function<std::vector<std::string>()>;

struct SubagentSlots {
  CreateAgentFn create_agent;                // the child agent's constructor
  GetSubagentConfigFn get_subagent_config;   // default: get_subagent_config with the scoped source
  GetSubagentNamesFn get_available_subagent_names;
};
SubagentSlots& subagent_slots();

// Names the source the slots' default functions read on this thread while the guard lives.
class ScopedSubagentRegistryConfig {
 public:
  explicit ScopedSubagentRegistryConfig(SubagentRegistrySource source);
  ~ScopedSubagentRegistryConfig();
  ScopedSubagentRegistryConfig(const ScopedSubagentRegistryConfig&) = delete;
  ScopedSubagentRegistryConfig& operator=(const ScopedSubagentRegistryConfig&) = delete;

 private:
  SubagentRegistrySource previous_;
};

}  // namespace kestrum::agents
