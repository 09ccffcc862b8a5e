#pragma once
// The sections that say which chat models, tools, sandbox and skills the agent has: `models`,
// `tool_groups`, `tools`, `sandbox`, `skills`, `skill_scan`, `skill_evolution` and `acp_agents`.
// A `use` text names an implementation as "module.path:name"; it is resolved by its consumer
// when the object is built, never at configuration load.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/kestrum/config/json_box.hpp"

namespace kestrum::config {

inline constexpr const char* DEFAULT_SKILLS_CONTAINER_PATH = "/mnt/skills";

struct ModelConfig {
  std::string name;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::string use;
  std::string model;
  std::optional<bool> use_responses_api;
  std::optional<std::string> output_version;
  bool supports_thinking = false;
  bool supports_reasoning_effort = false;
  std::optional<JsonBox> when_thinking_enabled;
  std::optional<JsonBox> when_thinking_disabled;
  bool supports_vision = false;
  std::optional<double> stream_chunk_timeout;
  std::optional<JsonBox> thinking;
  JsonBox extra;  // other keys, handed to the model client's constructor (api_base, max_tokens, ...)
};

struct ToolGroupConfig {
  std::string name;
  JsonBox extra;
};

struct ToolConfig {
  std::string name;
  std::string group;
  std::string use;
  JsonBox extra;  // read by the tool itself, e.g. max_results
};

struct VolumeMountConfig {
  std::string host_path;
  std::string container_path;
  bool read_only = false;
};

struct SandboxConfig {
  std::string use;
  bool allow_host_bash = false;
  std::optional<std::string> image;
  std::optional<std::int64_t> port;
  std::optional<std::int64_t> replicas;
  std::optional<std::string> container_prefix;
  std::optional<std::int64_t> idle_timeout;
  std::optional<double> health_check_skip_seconds;
  std::optional<std::string> provisioner_api_key;
  std::map<std::string, std::string> environment;
  std::vector<VolumeMountConfig> mounts;
  std::int64_t bash_output_max_chars = 20000;
  std::int64_t read_file_output_max_chars = 50000;
  std::int64_t ls_output_max_chars = 20000;
  std::int64_t bash_command_timeout = 600;
  JsonBox extra;
};

struct SkillsConfig {
  std::string use = "kestrum.skills.storage.local_skill_storage:LocalSkillStorage";
  std::optional<std::string> path;
  std::string container_path = DEFAULT_SKILLS_CONTAINER_PATH;
  bool deferred_discovery = false;

  // The skills directory on the host: `path`, else KESTRUM_SKILLS_PATH (both resolved against the
  // project root), else "skills" under the project root when a directory, else the source
  // layout's repository "skills" when a directory, else "skills" under the project root.
  std::string get_skills_path() const;
  // container_path + "/" + category + "/" + name.
  std::string get_skill_container_path(const std::string& name, const std::string& category = "public") const;
};

struct SkillScanConfig {
  bool enabled = true;
};

struct SkillEvolutionConfig {
  bool enabled = false;
  std::optional<std::string> moderation_model_name;
};

struct ACPAgentConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string description;
  std::optional<std::string> model;
  bool auto_approve_permissions = false;
};

using AcpAgentMap = std::map<std::string, ACPAgentConfig>;

// The process-wide ACP agent registry (empty at start). Replaced as a whole, atomically.
std::shared_ptr<const AcpAgentMap> get_acp_agents();
// Replaces the registry with `agents` (nullptr counts as empty) and logs
// "ACP config loaded: %d agent(s): %s".
void load_acp_config(std::shared_ptr<const AcpAgentMap> agents);

}  // namespace kestrum::config
