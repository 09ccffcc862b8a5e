#pragma once
// The `token_budget` and `subagents` sections: the per-run token budget of the lead agent, the
// subagent limits with their clamps, per-agent overrides, custom subagent types, and the
// process-wide subagent settings.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrum::config {

struct TokenBudgetConfig {
  bool enabled = false;
  std::int64_t max_tokens = 200000;  // >= 1000
  std::optional<std::int64_t> max_input_tokens;
  std::optional<std::int64_t> max_output_tokens;
  double warn_threshold = 0.8;       // 0..1
  double hard_stop_threshold = 1.0;  // 0..1, >= warn_threshold
  friend bool operator==(const TokenBudgetConfig&, const TokenBudgetConfig&) = default;
};

inline constexpr std::int64_t DEFAULT_MAX_TOTAL_SUBAGENTS_PER_RUN = 6;
inline constexpr std::int64_t MIN_TOTAL_SUBAGENTS_PER_RUN = 1;
inline constexpr std::int64_t MAX_TOTAL_SUBAGENTS_PER_RUN = 50;
inline constexpr std::int64_t MIN_CONCURRENT_SUBAGENT_CALLS = 2;
inline constexpr std::int64_t MAX_CONCURRENT_SUBAGENT_CALLS = 4;

std::int64_t clamp_subagent_concurrency(std::int64_t value);
std::int64_t clamp_total_subagents_per_run(std::int64_t value);
// Enabled; 1,000,000 tokens with summarisation on, 2,000,000 off; warning at 0.7.
TokenBudgetConfig default_subagent_token_budget(bool summarization_enabled = false);

struct SubagentOverrideConfig {
  std::optional<std::int64_t> timeout_seconds;
  std::optional<std::int64_t> max_turns;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> skills;
  std::optional<TokenBudgetConfig> token_budget;
};

struct CustomSubagentConfig {
  std::string description;
  std::string system_prompt;
  std::optional<std::vector<std::string>> tools;
  std::optional<std::vector<std::string>> disallowed_tools =
      std::vector<std::string>{"task", "ask_clarification", "present_files"};
  std::optional<std::vector<std::string>> skills;
  std::string model = "inherit";
  std::int64_t max_turns = 50;
  std::int64_t timeout_seconds = 900;
};

struct SubagentsAppConfig {
  std::int64_t timeout_seconds = 1800;
  std::optional<std::int64_t> max_turns;
  std::int64_t max_total_per_run = DEFAULT_MAX_TOTAL_SUBAGENTS_PER_RUN;
  TokenBudgetConfig token_budget = default_subagent_token_budget(false);
  std::map<std::string, SubagentOverrideConfig> agents;
  std::map<std::string, CustomSubagentConfig> custom_agents;
  std::vector<std::string> custom_agent_order;  // `custom_agents` names in document order
  bool token_budget_explicit = false;  // the input gave `token_budget`

  std::int64_t get_timeout_for(const std::string& name) const;
  std::optional<std::string> get_model_for(const std::string& name) const;
  std::int64_t get_max_turns_for(const std::string& name, std::int64_t builtin_default) const;
  std::optional<std::vector<std::string>> get_skills_for(const std::string& name) const;
  TokenBudgetConfig get_token_budget_for(const std::string& name, bool summarization_enabled = false) const;
};

// The process-wide subagent settings (defaults until the first load).
std::shared_ptr<const SubagentsAppConfig> get_subagents_app_config();
void set_subagents_app_config(SubagentsAppConfig config);

}  // namespace kestrum::config
