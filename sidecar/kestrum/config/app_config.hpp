#pragma once
// "config.yaml", the harness's one settings document, as AppConfig: how it is found, parsed
// (YAML 1.1), substituted (strict "$VAR"), validated and cached process-wide; the per-context
// override stack; the fan-out of sections into process-wide settings; the registry of keys that
// take effect only at the next start; and the logging levels.
//
// Every consumer asks get_app_config() on each use. The cache is a std::shared_ptr replaced
// atomically: an instance handed out stays valid and unchanged when the file changes.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/config/json_box.hpp"
#include "sidecar/kestrum/config/model_sections.hpp"
#include "sidecar/kestrum/config/runtime_sections.hpp"
#include "sidecar/kestrum/config/subagents_config.hpp"

namespace kestrum::config {

struct LoggingEnhanceConfig {
  bool enabled = false;
  std::string format = "text";  // or "json"
};

struct LoggingConfig {
  LoggingEnhanceConfig enhance;
};

struct AppConfig {
  std::string log_level = "info";
  LoggingConfig logging;
  TokenUsageConfig token_usage;
  TokenBudgetConfig token_budget;
  std::int64_t max_recursion_limit = 1000;  // >= 1
  std::vector<ModelConfig> models;
  SandboxConfig sandbox;  // required in a document
  std::vector<ToolConfig> tools;
  std::vector<ToolGroupConfig> tool_groups;
  SkillsConfig skills;
  SkillScanConfig skill_scan;
  SkillEvolutionConfig skill_evolution;
  ExtensionsConfig extensions;
  ToolOutputConfig tool_output;
  ToolSearchConfig tool_search;
  TitleConfig title;
  SummarizationConfig summarization;
  MemoryConfig memory;
  AgentsApiConfig agents_api;
  AcpAgentMap acp_agents;
  SubagentsAppConfig subagents;
  GuardrailsConfig guardrails;
  AuthorizationConfig authorization;
  InputPolishConfig input_polish;
  SuggestionsConfig suggestions;
  CircuitBreakerConfig circuit_breaker;
  ChannelConnectionsConfig channel_connections;
  LoopDetectionConfig loop_detection;
  ToolProgressConfig tool_progress;
  ReadBeforeWriteConfig read_before_write;
  SafetyFinishReasonConfig safety_finish_reason;
  AuthAppConfig auth;
  DatabaseConfig database;
  RunEventsConfig run_events;
  SchedulerConfig scheduler;
  std::optional<CheckpointerConfig> checkpointer;
  std::optional<StreamBridgeConfig> stream_bridge;
  RunOwnershipConfig run_ownership;
  JsonBox extra;  // top-level keys outside the schema (config_version, channels, ...)

  // Lookups through the name indexes (first entry wins on duplicate names).
  const ModelConfig* get_model_config(const std::string& name) const;
  const ToolConfig* get_tool_config(const std::string& name) const;
  const ToolGroupConfig* get_tool_group_config(const std::string& name) const;
  // Builds the three indexes again (after a copy's lists were changed). A copy answers from its
  // own entries: the indexes hold positions, not pointers.
  void rebuild_indexes();

  // Explicit path (must exist), else KESTRUM_CONFIG_PATH (must exist), else "config.yaml" in the
  // project root, else the legacy source-layout locations.
  static linvo::base::Result<std::string> resolve_config_path(const std::string& path = {});
  static linvo::base::Result<AppConfig> from_file(const std::string& path = {});
  // Validates a substituted document tree (steps after substitution; no fan-out).
  static linvo::base::Result<AppConfig> from_value(const nlohmann::ordered_json& tree);
  // Strict substitution: a text starting with "$" is the named variable's value; an unset one
  // fails with "Environment variable {name} not found for config value {text}".
  static linvo::base::Result<nlohmann::ordered_json> resolve_env_variables(const nlohmann::ordered_json& value);

 private:
  std::map<std::string, std::size_t> model_index_, tool_index_, tool_group_index_;
};

// ---- the process-wide cache ----
// The active configuration: the context's override, else a pinned instance, else the cached
// one, reloaded when the resolved path or the file's signature (mtime, size, SHA-256) changed.
linvo::base::Result<std::shared_ptr<const AppConfig>> get_app_config();
linvo::base::Result<std::shared_ptr<const AppConfig>> reload_app_config(const std::string& path = {});
void reset_app_config();
// Pins `config`: file changes do not replace it until reset or reload.
void set_app_config(std::shared_ptr<const AppConfig> config);
// Loads through get_app_config when neither checkpointer settings nor a cached configuration
// exist; a missing document is ignored, any other failure is returned.
linvo::base::Result<void> ensure_config_loaded();

// ---- per-context overrides (per thread) ----
std::shared_ptr<const AppConfig> peek_current_app_config();
void push_current_app_config(std::shared_ptr<const AppConfig> config);
void pop_current_app_config();

// ---- reload boundary ----
struct StartupOnlyField {
  std::string_view key;
  std::string_view reason;
};
// The 11 keys whose changes take effect at the next start, in registry order.
const std::vector<StartupOnlyField>& iter_startup_only_field_paths();
bool is_startup_only_field(std::string_view key);
// "startup-only: <reason>" then, with field_doc, a blank line and field_doc trimmed. Error for an
// unregistered key.
linvo::base::Result<std::string> format_field_description(std::string_view key,
                                                          std::optional<std::string_view> field_doc = {});

// ---- logging levels ----
int logging_level_from_config(std::optional<std::string_view> name);
bool is_trace_correlation_enabled(const AppConfig* config);

// ---- test seams ----
// The number of document loads performed by the cache (reload detection tests and benches).
std::uint64_t TEST_app_config_load_count();

}  // namespace kestrum::config
