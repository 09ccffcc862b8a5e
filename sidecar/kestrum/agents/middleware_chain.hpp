#pragma once
// The lead agent's middleware chain: which middlewares stand in it, in which order, and the two
// order checks. A middleware whose own behaviour is not in this tree yet stands in the chain as a
// `PlannedMiddleware`: it keeps its place and declares its hooks, and passes everything through.
//
// Order (an entry is left out when its condition is off):
//   InputSanitization, ToolOutputBudget, ToolResultSanitization, ThreadData, Uploads, Sandbox,
//   DanglingToolCall, LLMErrorHandling, Guardrail (guardrails enabled with a provider),
//   SandboxAudit, ReadBeforeWrite (enabled), ToolProgress (enabled), ToolErrorHandling,
//   DynamicContext, SkillActivation, SkillToolPolicy, DurableContext,
//   KestrumSummarization (enabled), Todo (plan mode), TokenUsage (enabled), Title, Memory (memory
//   not in tool mode), ViewImage (the profile sees images), the MCP routing middleware (when
//   given), DeferredToolFilter (deferred names), SystemMessageCoalescing, SubagentLimit (subagents
//   on), LoopDetection (enabled), TokenBudget (enabled), the custom middlewares in their order,
//   TerminalResponse, SafetyFinishReason (enabled), Clarification.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/middlewares/summarization.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct AppConfig;
}
namespace kestrum::runtime {
class Clock;
}

namespace kestrum::agents {

using graph::Json;
using MiddlewareList = std::vector<std::shared_ptr<graph::AgentMiddleware>>;

// A chain entry that only holds its place: its hooks pass everything through unchanged.
class PlannedMiddleware : public graph::AgentMiddleware {
 public:
  PlannedMiddleware(std::string name, unsigned hooks) : name_(std::move(name)), hooks_(hooks) {}
  std::string name() const override { return name_; }
  unsigned hooks() const override { return hooks_; }

 private:
  std::string name_;
  unsigned hooks_;
};

inline std::shared_ptr<graph::AgentMiddleware> planned(const char* name, unsigned hooks) {
  return std::make_shared<PlannedMiddleware>(name, hooks);
}

// A "truthy" run-configuration value: anything but null, false, 0, empty text or an empty
// collection.
bool truthy(const Json& value);
// The configuration's `configurable` updated with its `context` (context wins).
Json merged_run_view(const Json& run_config);

// The summary model for a profile name (absent: the default profile), built with thinking off.
using SummaryModelFactory =
    std::function<linvo::base::Result<std::shared_ptr<graph::ChatModel>>(const std::optional<std::string>& profile)>;

// The default summary model factory: the chat-model factory installed now (not whatever the slot
// holds at the first compaction), with `app_config`.
SummaryModelFactory installed_summary_model_factory(std::shared_ptr<const config::AppConfig> app_config);

struct ChainRequest {
  Json config = Json::object();  // the run configuration
  std::string model_name;
  std::optional<std::string> agent_name;
  MiddlewareList custom;
  std::optional<std::set<std::string>> available_skills;
  std::shared_ptr<const config::AppConfig> app_config;
  std::set<std::string> deferred_names;
  std::string deferred_catalog_hash;
  std::shared_ptr<graph::AgentMiddleware> mcp_routing;
  std::string user_id;
  std::shared_ptr<runtime::Clock> clock;  // the model-call back-off's clock; null: the real one
  SummaryModelFactory summary_model;      // null: the installed chat-model factory
};

// The shared first part (entries 1 to 13 of the lead chain): fails when ToolProgress stands
// inside ToolErrorHandling.
linvo::base::Result<MiddlewareList> build_lead_runtime_middlewares(const config::AppConfig& app_config,
                                                                   bool lazy_init = true);
linvo::base::Result<MiddlewareList> build_lead_runtime_middlewares(const config::AppConfig& app_config, bool lazy_init,
                                                                   std::shared_ptr<runtime::Clock> clock);
// The lead chain, as a new list.
linvo::base::Result<MiddlewareList> build_middlewares(const ChainRequest& request);

// "ToolProgressMiddleware must be outer (index i) of ToolErrorHandlingMiddleware (index j) — ..."
linvo::base::Result<void> check_tool_progress_order(const MiddlewareList& chain);
// "McpRoutingMiddleware must be installed before DeferredToolFilterMiddleware (routing index i,
// deferred filter index j)"
linvo::base::Result<void> check_mcp_routing_order(const MiddlewareList& chain);

// The summarisation middleware of a configuration, or null when summarisation is off. `keep`
// replaces the configured keep policy; the memory flush hook is added when memory is on and
// `skip_memory_flush` is false. `model` null: the installed chat-model factory.
linvo::base::Result<std::shared_ptr<middlewares::KestrumSummarizationMiddleware>> create_summarization_middleware(
    const config::AppConfig& app_config, std::optional<middlewares::ContextSize> keep = std::nullopt,
    bool skip_memory_flush = false, SummaryModelFactory model = nullptr);
// The configured summarisation settings in the summariser's terms (tokens and messages triggers).
middlewares::SummarizationSettings summarization_settings(const config::AppConfig& app_config);

// The names of a chain, in order.
std::vector<std::string> chain_names(const MiddlewareList& chain);

}  // namespace kestrum::agents
