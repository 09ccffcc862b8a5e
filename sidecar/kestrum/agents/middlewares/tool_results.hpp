#pragma once
// What happens to a tool result on its way back to the model: a failing tool becomes an error
// result with a recovery hint and every result carries its classification record (error
// handling); an oversized result is saved under the thread's outputs and replaced by a typed
// preview, or cut to a head and a tail when it cannot be saved (output budget); and a tool that
// keeps failing or repeating itself gets hints and, for causes the model cannot fix, is refused
// for the rest of the run (progress).
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct AppConfig;
struct ToolOutputConfig;
struct ToolProgressConfig;
}  // namespace kestrum::config

namespace kestrum::agents::middlewares {

using graph::Json;

inline constexpr const char* SKILL_CONTEXT_ENTRY_KEY = "skill_context_entry";
inline constexpr const char* TOOL_RECOVERY_HINT = "Continue with available context, or choose an alternative tool.";

// The skill entry of a successful read of a skill's SKILL.md under `skills_root`, if it is one.
std::optional<Json> build_skill_entry_metadata_from_read(const std::string& path, const std::string& content,
                                                         const std::string& skills_root);

class ToolErrorHandlingMiddleware final : public graph::AgentMiddleware {
 public:
  explicit ToolErrorHandlingMiddleware(const config::AppConfig* app_config = nullptr);
  std::string name() const override { return "ToolErrorHandlingMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall; }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;
  // The error result for a failure of the call, given the error's kind and text.
  static Json error_message(const graph::ToolCall& call, const std::string& kind, const std::string& text);

 private:
  std::set<std::string> skill_read_tools_;
  std::string skills_root_;
};

struct BudgetSettings {
  bool enabled = true;
  long long externalize_min_chars = 12000, preview_head_chars = 2000, preview_tail_chars = 1000;
  long long fallback_max_chars = 30000, fallback_head_chars = 8000, fallback_tail_chars = 3000;
  std::string storage_subdir = ".tool-results";
  std::set<std::string> exempt_tools{"read_file", "read_file_tool"};
  std::map<std::string, long long> tool_overrides;
};

// Head-and-tail truncation to `max_chars` around an omission marker naming the tool.
std::string truncate_head_tail(const std::string& text, const std::string& tool, long long max_chars, long long head,
                               long long tail);

class ToolOutputBudgetMiddleware final : public graph::AgentMiddleware {
 public:
  explicit ToolOutputBudgetMiddleware(BudgetSettings settings = {}) : s_(std::move(settings)) {}
  static std::shared_ptr<ToolOutputBudgetMiddleware> from_app_config(const config::AppConfig& app_config);
  std::string name() const override { return "ToolOutputBudgetMiddleware"; }
  unsigned hooks() const override { return graph::kWrapToolCall | graph::kWrapModelCall; }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;

  bool over_budget(const Json& message) const;
  // The budgeted copy of a tool-result message (the same message when nothing applies).
  Json budget_message(const Json& message, const std::optional<std::string>& outputs_path) const;

 private:
  long long threshold_for(const std::string& tool) const;
  std::optional<std::string> save_on_host(const std::string& text, const std::string& tool,
                                          const std::string& outputs_path) const;
  BudgetSettings s_;
};

struct ProgressSettings {
  long long stagnation_threshold = 3, warn_escalation_count = 2;
  bool inject_assessment = true;
  double jaccard_similarity_threshold = 0.8;
  long long min_word_count_for_similarity = 10;
  std::set<std::string> exempt_tools{"task", "write_todos", "present_files", "ask_clarification"};
  long long max_tracked_threads = 100;
};

std::set<std::string> word_set(const std::string& text);
bool is_near_duplicate(const std::set<std::string>& current, const std::vector<std::set<std::string>>& recent,
                       double threshold, long long min_words);

class ToolProgressMiddleware final : public graph::AgentMiddleware {
 public:
  explicit ToolProgressMiddleware(ProgressSettings settings = {}) : s_(std::move(settings)) {}
  static std::shared_ptr<ToolProgressMiddleware> from_config(const config::ToolProgressConfig& section);
  std::string name() const override { return "ToolProgressMiddleware"; }
  unsigned hooks() const override { return graph::kBeforeAgent | graph::kWrapToolCall | graph::kWrapModelCall; }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest request, graph::ToolHandler next) override;
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  std::string phase_of(const std::string& thread, const std::string& tool);

 private:
  struct PhaseState {
    std::string phase = "active";
    long long problems = 0;
    std::optional<std::string> block_reason;
    std::vector<std::set<std::string>> recent;
  };
  using Key = std::pair<std::string, std::string>;
  PhaseState& fetch(const std::string& thread, const std::string& tool);
  void update(const std::string& thread, const std::string& run, const std::string& tool, const Json& message);
  ProgressSettings s_;
  std::mutex mu_;
  std::map<std::string, std::map<std::string, PhaseState>> threads_;
  std::list<std::string> lru_;
  std::map<Key, std::vector<std::string>> hints_;
};

}  // namespace kestrum::agents::middlewares
