#pragma once
// The programmatic agent factory: an agent from explicit arguments, with either a complete
// middleware list or feature flags from which a standard chain is assembled. Extra middlewares may
// be anchored right after (`next`) or right before (`prev`) a middleware type, named by the type's
// name (`AgentMiddleware::name`). The sidecar's runs never use it.
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"

namespace kestrum::agents {

// Off, the built-in middleware, or a middleware used instead.
using Feature = std::variant<bool, std::shared_ptr<graph::AgentMiddleware>>;

struct RuntimeFeatures {
  Feature sandbox = true;
  Feature memory = false;
  Feature summarization = false;  // only false or an instance
  Feature subagent = false;
  Feature vision = false;
  Feature auto_title = false;
  Feature guardrail = false;  // only false or an instance
  Feature loop_detection = true;
  Feature token_budget = false;
};

struct ExtraMiddleware {
  std::shared_ptr<graph::AgentMiddleware> middleware;
  std::optional<std::string> next;  // placed right after the first middleware of this type
  std::optional<std::string> prev;  // placed right before it
};

struct KestrumAgentArgs {
  std::shared_ptr<graph::ChatModel> model;
  std::vector<std::shared_ptr<graph::Tool>> tools;
  std::optional<std::string> system_prompt;
  std::optional<MiddlewareList> middleware;  // a complete list
  std::optional<RuntimeFeatures> features;
  std::vector<ExtraMiddleware> extra_middleware;
  bool plan_mode = false;
  std::shared_ptr<graph::Checkpointer> checkpointer;
  std::string name = "default";
};

// Errors are "ValueError:..." with the fixed texts.
linvo::base::Result<std::shared_ptr<graph::CompiledAgent>> create_kestrum_agent(KestrumAgentArgs args);
// The chain the features give (extras placed).
linvo::base::Result<MiddlewareList> assemble_from_features(const RuntimeFeatures& features, bool plan_mode,
                                                           const std::vector<ExtraMiddleware>& extras);

}  // namespace kestrum::agents
