#pragma once
// Custom agents: a directory with "config.yaml" (AgentConfig) and optionally "SOUL.md" (the
// persona), per user under users/<user>/agents/<name>/ with the shared agents/<name>/ as a
// read-side fallback.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/json_box.hpp"

namespace kestrum::config {

inline constexpr const char* SOUL_FILENAME = "SOUL.md";
inline constexpr const char* AGENT_NAME_PATTERN = "^[A-Za-z0-9-]+$";

struct GitHubTriggerConfig {
  std::optional<std::vector<std::string>> actions;
  bool require_mention = false;
  std::vector<std::string> allow_authors;
  std::optional<std::string> mention_login;  // trimmed; blank reads as absent
};

struct GitHubBinding {
  std::string repo;
  std::map<std::string, GitHubTriggerConfig> triggers;
};

struct GitHubAgentConfig {
  std::optional<std::int64_t> installation_id;
  std::optional<std::string> bot_login;  // trimmed; blank reads as absent
  std::optional<std::int64_t> recursion_limit;
  std::vector<GitHubBinding> bindings;
};

struct AgentConfig {
  std::string name;
  std::string description;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> tool_groups;
  std::optional<std::vector<std::string>> skills;
  std::optional<GitHubAgentConfig> github;
  JsonBox source;  // the six fields as the file held them (for preserve_non_managed_fields)
};

// The effective user of the current context (the runtime installs it); "default" without one.
using EffectiveUserFn = std::optional<std::string> (*)();
void set_effective_user_provider(EffectiveUserFn fn);
std::string effective_user_id();

// Error: "Invalid agent name '<name>'. Must match pattern: ^[A-Za-z0-9-]+$".
linvo::base::Result<std::string> validate_agent_name(const std::string& name);
// Per-user directory when it holds config.yaml, else the shared one when it does, else the
// per-user one. `user` absent: the effective user ("default").
linvo::base::Result<std::string> resolve_agent_dir(const std::string& name, const std::optional<std::string>& user = {});
// None when `name` is absent. An agent without its directory or its config.yaml fails with the code
// AGENT_NOT_FOUND, not written in the text ("Agent directory not found: <dir>", "Agent config not
// found: <file>").
linvo::base::Result<std::optional<AgentConfig>> load_agent_config(const std::optional<std::string>& name,
                                                                   const std::optional<std::string>& user = {});
linvo::base::Result<std::optional<std::string>> load_agent_soul(const std::optional<std::string>& name,
                                                                 const std::optional<std::string>& user = {});
std::vector<AgentConfig> list_custom_agents(const std::optional<std::string>& user = {});
// The top-level fields other than name, model, skills, description and tool_groups, as the file
// held them.
nlohmann::ordered_json preserve_non_managed_fields(const AgentConfig& config);

}  // namespace kestrum::config
