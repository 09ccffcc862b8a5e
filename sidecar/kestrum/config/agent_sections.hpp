#pragma once
// The sections that tune the lead agent's middlewares: titles, summarisation, memory, token
// usage, loop detection, tool-output budget, tool progress, tool search, read-before-write,
// safety finish reasons, guardrails and the model-call circuit breaker; and the process-wide
// settings five of them keep. Every process-wide setting is replaced as a whole record behind an
// atomic pointer: a reader sees the old or the new record, never a mix.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sidecar/kestrum/config/json_box.hpp"

namespace kestrum::config {

struct TitleConfig {
  bool enabled = true;
  std::int64_t max_words = 6;  // 1..20
  std::int64_t max_chars = 60;  // 10..200
  std::optional<std::string> model_name;
  std::string prompt_template =
      "Generate a concise title (max {max_words} words) for this conversation.\n"
      "User: {user_msg}\n"
      "Assistant: {assistant_msg}\n"
      "\n"
      "Return ONLY the title, no quotes, no explanation.";
  friend bool operator==(const TitleConfig&, const TitleConfig&) = default;
};

struct ContextSize {
  std::string type;  // "fraction", "tokens" or "messages"
  double value = 0;
  bool integral = true;  // the value was written as an integer
  std::pair<std::string, double> to_tuple() const { return {type, value}; }
  friend bool operator==(const ContextSize&, const ContextSize&) = default;
};

struct SummarizationConfig {
  bool enabled = false;
  std::optional<std::string> model_name;
  std::optional<std::vector<ContextSize>> trigger;  // one value reads as a list of one
  ContextSize keep{"messages", 20, true};
  std::optional<std::int64_t> trim_tokens_to_summarize = 4000;  // null: no trimming
  std::optional<std::string> summary_prompt;
  std::vector<std::string> skill_file_read_tool_names{"read_file", "read", "view", "cat"};
  friend bool operator==(const SummarizationConfig&, const SummarizationConfig&) = default;
};

struct MemoryConfig {
  bool enabled = true;
  std::string mode = "middleware";  // or "tool"
  bool injection_enabled = true;
  double shutdown_flush_timeout_seconds = 30.0;  // 1.0..300.0
  std::string manager_class = "kestrummem";
  JsonBox backend_config;
  bool should_use_memory_tools() const { return enabled && mode == "tool"; }
};

struct TokenUsageConfig {
  bool enabled = true;
};

struct ToolFreqOverride {
  std::int64_t warn = 0;
  std::int64_t hard_limit = 0;
};

struct LoopDetectionConfig {
  bool enabled = true;
  std::int64_t warn_threshold = 3;
  std::int64_t hard_limit = 5;
  std::int64_t window_size = 20;
  std::int64_t max_tracked_threads = 100;
  std::int64_t tool_freq_warn = 30;
  std::int64_t tool_freq_hard_limit = 50;
  std::map<std::string, ToolFreqOverride> tool_freq_overrides;
};

struct ToolOutputConfig {
  bool enabled = true;
  std::int64_t externalize_min_chars = 12000;
  std::int64_t preview_head_chars = 2000;
  std::int64_t preview_tail_chars = 1000;
  std::int64_t fallback_max_chars = 30000;
  std::int64_t fallback_head_chars = 8000;
  std::int64_t fallback_tail_chars = 3000;
  std::string storage_subdir = ".tool-results";
  std::vector<std::string> exempt_tools{"read_file", "read_file_tool"};
  std::map<std::string, std::int64_t> tool_overrides;
};

struct ToolProgressConfig {
  bool enabled = false;
  std::int64_t stagnation_threshold = 3;
  std::int64_t warn_escalation_count = 2;
  bool inject_assessment = true;
  double jaccard_similarity_threshold = 0.8;
  std::int64_t min_word_count_for_similarity = 10;
  std::set<std::string> exempt_tools{"task", "write_todos", "present_files", "ask_clarification"};
  std::int64_t max_tracked_threads = 100;
};

// The value raised to 1 or lowered to 5.
std::int64_t clamp_auto_promote_top_k(std::int64_t value);

struct ToolSearchConfig {
  bool enabled = false;
  std::int64_t auto_promote_top_k = 3;  // clamped into 1..5 when read
};

struct ReadBeforeWriteConfig {
  bool enabled = true;
};

struct SafetyDetectorConfig {
  std::string use;
  JsonBox config;
};

struct SafetyFinishReasonConfig {
  bool enabled = true;
  std::optional<std::vector<SafetyDetectorConfig>> detectors;
};

struct GuardrailProviderConfig {
  std::string use;
  JsonBox config;
};

struct GuardrailsConfig {
  bool enabled = false;
  bool fail_closed = true;
  std::optional<std::string> passport;
  std::optional<GuardrailProviderConfig> provider;
};

struct CircuitBreakerConfig {
  std::int64_t failure_threshold = 5;
  std::int64_t recovery_timeout_sec = 60;
};

// ---- process-wide section settings (follow every configuration load) ----
std::shared_ptr<const TitleConfig> get_title_config();
void set_title_config(TitleConfig config);
void reset_title_config();  // back to the defaults
std::shared_ptr<const SummarizationConfig> get_summarization_config();
void set_summarization_config(SummarizationConfig config);
std::shared_ptr<const MemoryConfig> get_memory_config();
void set_memory_config(MemoryConfig config);
std::shared_ptr<const ToolSearchConfig> get_tool_search_config();  // defaults when empty
std::shared_ptr<const ToolSearchConfig> set_tool_search_config(ToolSearchConfig config);
std::shared_ptr<const GuardrailsConfig> get_guardrails_config();  // defaults when empty
std::shared_ptr<const GuardrailsConfig> set_guardrails_config(GuardrailsConfig config);
void reset_guardrails_config();  // empties it

}  // namespace kestrum::config
