#pragma once
// Guards that end a turn that would otherwise run on: repeated tool calls (loop detection),
// provider safety stops with truncated calls, the per-run token budget, excess delegation, and an
// empty answer after tool results (terminal response). A hard stop never raises: it replaces the
// newest assistant message by a copy without tool calls and with a stop text, and writes the run
// context's "stop_reason". Token usage stamps each assistant message with what its step did.
//
// Warnings and reminders that a guard queues for the model reach the next model request as one
// extra user message after every message of it; they are marked delivered only when that model
// call succeeds, so a call that the model-call error handling retries carries them again, and a
// later call does not.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::config {
struct LoopDetectionConfig;
struct SafetyFinishReasonConfig;
struct TokenBudgetConfig;
}  // namespace kestrum::config

namespace kestrum::agents::middlewares {

// ---- loop detection ----
std::string tool_calls_fingerprint(const Json& tool_calls);

struct LoopSettings {
  long long warn_threshold = 3, hard_limit = 5, window_size = 20, max_tracked_threads = 100;
  long long tool_freq_warn = 30, tool_freq_hard_limit = 50;
  std::map<std::string, std::pair<long long, long long>> tool_freq_overrides;
};

class LoopDetectionMiddleware final : public graph::AgentMiddleware {
 public:
  explicit LoopDetectionMiddleware(LoopSettings settings = {});
  static std::shared_ptr<LoopDetectionMiddleware> from_config(const config::LoopDetectionConfig& section);
  std::string name() const override { return "LoopDetectionMiddleware"; }
  unsigned hooks() const override {
    return graph::kBeforeAgent | graph::kAfterModel | graph::kAfterAgent | graph::kWrapModelCall;
  }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_agent(const Json& state, graph::RunScope& scope) override;
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  std::optional<std::string> consume_stop_reason(const std::string& run_id);
  void reset(const std::optional<std::string>& thread_id = std::nullopt);

 private:
  struct Thread {
    std::deque<std::string> history;
    std::set<std::string> warned;
    std::deque<std::string> names;
    std::map<std::string, long long> counts;
    std::set<std::string> freq_warned;
  };
  using Key = std::pair<std::string, std::string>;
  void drop_thread(const std::string& thread);
  LoopSettings s_;
  std::size_t freq_window_;
  std::mutex mu_;
  std::map<std::string, Thread> threads_;
  std::list<std::string> lru_;  // least recently used first
  std::map<Key, std::vector<std::string>> pending_;
  std::list<Key> pending_order_;
  BoundedDict<std::string, std::string> stop_reasons_{1000};
};

// ---- safety finish reason ----
struct SafetyTermination {
  std::string detector, reason_field, reason_value;
  Json extras = Json::object();
};

class SafetyTerminationDetector {
 public:
  virtual ~SafetyTerminationDetector() = default;
  virtual std::string name() const = 0;
  virtual std::optional<SafetyTermination> detect(const Json& message) const = 0;
};
std::vector<std::shared_ptr<SafetyTerminationDetector>> default_detectors();
// A built-in detector by its class path (the last component names the class), given its options.
linvo::base::Result<std::shared_ptr<SafetyTerminationDetector>> make_detector(const std::string& use, const Json& config);
// Python-style quoted form of a text.
std::string quoted_repr(const std::string& text);

class SafetyFinishReasonMiddleware final : public graph::AgentMiddleware {
 public:
  explicit SafetyFinishReasonMiddleware(std::vector<std::shared_ptr<SafetyTerminationDetector>> detectors = {});
  static linvo::base::Result<std::shared_ptr<SafetyFinishReasonMiddleware>> from_config(
      const config::SafetyFinishReasonConfig& section);
  std::string name() const override { return "SafetyFinishReasonMiddleware"; }
  unsigned hooks() const override { return graph::kAfterModel; }
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;

 private:
  std::vector<std::shared_ptr<SafetyTerminationDetector>> detectors_;
};

// ---- token budget and usage ----
struct TokenBudgetSettings {
  bool enabled = false;
  long long max_tokens = 200000;
  std::optional<long long> max_input_tokens, max_output_tokens;
  double warn_threshold = 0.8, hard_stop_threshold = 1.0;
};

class TokenBudgetMiddleware final : public graph::AgentMiddleware {
 public:
  explicit TokenBudgetMiddleware(TokenBudgetSettings settings);
  static std::shared_ptr<TokenBudgetMiddleware> from_config(const config::TokenBudgetConfig& section);
  std::string name() const override { return "TokenBudgetMiddleware"; }
  unsigned hooks() const override {
    return graph::kBeforeAgent | graph::kAfterModel | graph::kAfterAgent | graph::kWrapModelCall;
  }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_agent(const Json& state, graph::RunScope& scope) override;
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;
  std::optional<std::string> consume_stop_reason(const std::string& run_id);
  void reset();

 private:
  struct Usage {
    long long input = 0, output = 0, total = 0;
  };
  TokenBudgetSettings s_;
  std::mutex mu_;
  BoundedDict<std::string, bool> warned_{1000};
  BoundedDict<std::string, std::vector<std::string>> pending_{1000};
  BoundedDict<std::string, std::map<std::string, std::pair<long long, long long>>> seen_{1000};
  BoundedDict<std::string, Usage> usage_{1000};
  BoundedDict<std::string, std::string> stop_reasons_{1000};
};

// Formats 1234567 as "1,234,567".
std::string with_thousands(long long n);

inline constexpr const char* TOKEN_USAGE_ATTRIBUTION_KEY = "token_usage_attribution";
// The step attribution record of an assistant message, given the plan before it.
Json step_attribution(const Json& message, const Json& todos);

class TokenUsageMiddleware final : public graph::AgentMiddleware {
 public:
  // Cached usage of a finished subagent call by tool call id, handed out once (null: none).
  using SubagentUsageFn = std::function<std::optional<Json>(const std::string& tool_call_id)>;
  explicit TokenUsageMiddleware(SubagentUsageFn subagent_usage = nullptr) : subagent_usage_(std::move(subagent_usage)) {}
  std::string name() const override { return "TokenUsageMiddleware"; }
  unsigned hooks() const override { return graph::kAfterModel; }
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;

 private:
  SubagentUsageFn subagent_usage_;
};

// ---- subagent limit ----
class SubagentLimitMiddleware final : public graph::AgentMiddleware {
 public:
  SubagentLimitMiddleware(long long max_concurrent = 3, long long max_total = 6);
  std::string name() const override { return "SubagentLimitMiddleware"; }
  unsigned hooks() const override { return graph::kAfterModel; }
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;
  long long max_concurrent() const { return max_concurrent_; }
  long long max_total() const { return max_total_; }

 private:
  long long max_concurrent_, max_total_;
};

// ---- terminal response ----
class TerminalResponseMiddleware final : public graph::AgentMiddleware {
 public:
  std::string name() const override { return "TerminalResponseMiddleware"; }
  unsigned hooks() const override {
    return graph::kBeforeAgent | graph::kAfterModel | graph::kWrapModelCall | graph::kAfterAgent;
  }
  std::set<std::string> jump_targets(graph::Hook hook) const override {
    if (hook == graph::kAfterModel) return {"model"};
    return {};
  }
  linvo::base::Result<Json> before_agent(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_model(const Json& state, graph::RunScope& scope) override;
  linvo::base::Result<Json> after_agent(const Json& state, graph::RunScope& scope) override;
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest request, graph::ModelHandler next) override;

 private:
  using Key = std::pair<std::string, std::string>;
  Key key_of(const graph::RunScope& scope) const;
  std::mutex mu_;
  BoundedDict<Key, int> retries_{1000};
  BoundedDict<Key, bool> pending_{1000};
};

}  // namespace kestrum::agents::middlewares
