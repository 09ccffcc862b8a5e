#pragma once
// The programmatic agent factory: an agent from explicit arguments, with either a complete
// middleware list or feature flags from which the standard chain of built-in middlewares is
// assembled. Extra middlewares join that chain where their type says: a type that also derives
// from `Next<T>` goes right after the first chain entry of type T (or of a type derived from it),
// one that derives from `Prev<T>` right before it, and one with neither right before the
// clarification entry, which always closes the chain. The sidecar's runs never use this factory.
//
// The tools some features bring (`ask_clarification`, `view_image`, `task`) are taken from the
// `use` registry, where the tool layer registers them at start-up; a feature whose tool is not
// registered fails the build with the registry's text.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"

namespace kestrum::agents {

// Off, the built-in middleware, or a middleware used instead.
using Feature = std::variant<bool, std::shared_ptr<graph::AgentMiddleware>>;

struct RuntimeFeatures {
  Feature sandbox = true;   // thread data, uploads and sandbox (all lazy)
  Feature memory = false;   // the memory tools, or the memory middleware
  std::optional<config::MemoryConfig> memory_config;  // none: the process memory settings
  Feature summarization = false;  // only false or an instance
  Feature subagent = false;       // the subagent limit, with the task tool
  Feature vision = false;         // view images, with the view_image tool when the sandbox is on
  Feature auto_title = false;
  Feature guardrail = false;  // only false or an instance
  Feature loop_detection = true;
  Feature token_budget = false;
};

// A middleware type as an anchor names it: its unqualified name, its identity, and whether a
// chain entry is of it or of a type derived from it.
struct MiddlewareType {
  std::string name;
  std::type_index id;
  std::function<bool(const graph::AgentMiddleware&)> matches;
};

// The unqualified class name of a type ("LoopDetectionMiddleware").
std::string type_name_of(const std::type_info& type);

template <class T>
MiddlewareType middleware_type() {
  static_assert(std::is_base_of_v<graph::AgentMiddleware, T>, "an anchor must be a middleware type");
  return {type_name_of(typeid(T)), std::type_index(typeid(T)),
          [](const graph::AgentMiddleware& m) { return dynamic_cast<const T*>(&m) != nullptr; }};
}

class NextAnchor {
 public:
  virtual ~NextAnchor() = default;
  virtual MiddlewareType next_anchor() const = 0;
};
class PrevAnchor {
 public:
  virtual ~PrevAnchor() = default;
  virtual MiddlewareType prev_anchor() const = 0;
};
// class Audit final : public graph::AgentMiddleware, public Next<LoopDetectionMiddleware> {...};
template <class T>
class Next : public NextAnchor {
 public:
  MiddlewareType next_anchor() const override { return middleware_type<T>(); }
};
template <class T>
class Prev : public PrevAnchor {
 public:
  MiddlewareType prev_anchor() const override { return middleware_type<T>(); }
};

struct KestrumAgentArgs {
  std::shared_ptr<graph::ChatModel> model;
  std::vector<std::shared_ptr<graph::Tool>> tools;
  std::optional<std::string> system_prompt;  // none: the agent loop's minimal default
  std::optional<MiddlewareList> middleware;   // a complete list, used as it is
  std::optional<RuntimeFeatures> features;    // none (and no list): the defaults
  MiddlewareList extra_middleware;
  bool plan_mode = false;
  const graph::StateSchema* state_schema = nullptr;  // null: ThreadState
  std::shared_ptr<graph::Checkpointer> checkpointer;
  std::string name = "default";
};

// Refusals are "ValueError:..." or "TypeError:..." with their fixed texts.
linvo::base::Result<std::shared_ptr<graph::CompiledAgent>> create_kestrum_agent(KestrumAgentArgs args);

struct FeatureAssembly {
  MiddlewareList chain;
  std::vector<std::shared_ptr<graph::Tool>> tools;  // what the features bring
};
// The chain the features give, with the extras placed. `agent_name` names the agent to the
// memory middleware; a memory tool whose name is among `given_tools` is skipped.
linvo::base::Result<FeatureAssembly> assemble_from_features(const RuntimeFeatures& features, bool plan_mode,
                                                            const MiddlewareList& extras,
                                                            const std::string& agent_name = "default",
                                                            const std::vector<std::shared_ptr<graph::Tool>>& given_tools = {});

}  // namespace kestrum::agents
