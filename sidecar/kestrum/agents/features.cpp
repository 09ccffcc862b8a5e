#include "sidecar/kestrum/agents/features.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "kestrum/sandbox/middleware.hpp"

namespace kestrum::agents {

using linvo::base::Error;
using linvo::base::Result;
using graph::AgentBlueprint;
using graph::AgentMiddleware;
using graph::CompiledAgent;
// The hook bits, by name (a using-directive here would reach into every later file of a unity batch).
using graph::kAfterAgent;
using graph::kAfterModel;
using graph::kBeforeAgent;
using graph::kBeforeModel;
using graph::kWrapModelCall;
using graph::kWrapToolCall;

namespace {

// Appends the instance, or the built-ins when the flag is true.
void add(MiddlewareList& c, const Feature& f, std::initializer_list<std::shared_ptr<AgentMiddleware>> builtins) {
  if (auto m = std::get_if<std::shared_ptr<AgentMiddleware>>(&f)) {
    if (*m) c.push_back(*m);
    return;
  }
  if (std::get<bool>(f))
    for (auto& b : builtins) c.push_back(b);
}

bool is_true_flag(const Feature& f) { return std::holds_alternative<bool>(f) && std::get<bool>(f); }

std::optional<std::size_t> find_type(const MiddlewareList& c, const std::string& type) {
  for (std::size_t i = 0; i < c.size(); ++i)
    if (c[i]->name() == type) return i;
  return std::nullopt;
}

Result<void> insert_extras(MiddlewareList& chain, const std::vector<ExtraMiddleware>& extras) {
  std::map<std::string, std::pair<std::string, bool>> by_anchor;  // anchor -> (type, is_next)
  std::vector<const ExtraMiddleware*> anchored;
  std::vector<std::shared_ptr<AgentMiddleware>> free;
  for (const auto& e : extras) {
    const std::string type = e.middleware->name();
    if (e.next && e.prev) return Error("ValueError:" + type + " cannot have both @Next and @Prev");
    if (!e.next && !e.prev) {
      free.push_back(e.middleware);
      continue;
    }
    const std::string anchor = e.next ? *e.next : *e.prev;
    const bool is_next = e.next.has_value();
    if (auto it = by_anchor.find(anchor); it != by_anchor.end()) {
      const auto& [other, other_next] = it->second;
      if (other_next == is_next)
        return Error("ValueError:Conflict: " + type + " and " + other + " both @" + (is_next ? "Next(" : "Prev(") + anchor + ")");
      return Error("ValueError:Conflict: " + type + (is_next ? " @Next(" : " @Prev(") + anchor + ") and " + other +
                   (is_next ? " @Prev(" : " @Next(") + anchor + ") — use cross-anchoring between extras instead");
    }
    by_anchor[anchor] = {type, is_next};
    anchored.push_back(&e);
  }
  // Unanchored extras go right before the closing clarification entry.
  auto clar = find_type(chain, "ClarificationMiddleware");
  chain.insert(clar ? chain.begin() + static_cast<long>(*clar) : chain.end(), free.begin(), free.end());
  for (std::size_t round = 0; round <= anchored.size() && !anchored.empty(); ++round) {
    std::vector<const ExtraMiddleware*> waiting;
    for (const auto* e : anchored) {
      const std::string anchor = e->next ? *e->next : *e->prev;
      auto at = find_type(chain, anchor);
      if (!at) {
        waiting.push_back(e);
        continue;
      }
      chain.insert(chain.begin() + static_cast<long>(*at + (e->next ? 1 : 0)), e->middleware);
    }
    if (waiting.size() == anchored.size()) {
      std::vector<std::string> circular, types, anchors;
      for (const auto* e : waiting) {
        types.push_back(e->middleware->name());
        anchors.push_back(e->next ? *e->next : *e->prev);
      }
      for (const auto& t : types)
        if (std::find(anchors.begin(), anchors.end(), t) != anchors.end()) circular.push_back(t);
      auto join = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v) s += (s.empty() ? "" : ", ") + x;
        return s;
      };
      if (!circular.empty()) return Error("ValueError:Circular dependency among extra middlewares: " + join(circular));
      return Error("ValueError:Cannot resolve positions for " + join(types) + " — anchors " + join(anchors) +
                   " not found in chain");
    }
    anchored = std::move(waiting);
  }
  return linvo::base::ok_result();
}

}  // namespace

Result<MiddlewareList> assemble_from_features(const RuntimeFeatures& f, bool plan_mode,
                                              const std::vector<ExtraMiddleware>& extras) {
  MiddlewareList c;
  add(c, f.sandbox, {planned("ThreadDataMiddleware", kBeforeAgent), planned("UploadsMiddleware", kBeforeAgent),
                     std::make_shared<sandbox::SandboxMiddleware>()});
  c.push_back(planned("DanglingToolCallMiddleware", kWrapModelCall));
  if (is_true_flag(f.guardrail))
    return Error("ValueError:guardrail=True requires a custom AgentMiddleware instance: there is no built-in guardrail middleware");
  add(c, f.guardrail, {});
  c.push_back(planned("ToolErrorHandlingMiddleware", kWrapToolCall));
  if (is_true_flag(f.summarization))
    return Error("ValueError:summarization=True requires a custom AgentMiddleware instance: the summarization middleware needs a model argument");
  add(c, f.summarization, {});
  if (plan_mode) c.push_back(planned("TodoMiddleware", kBeforeAgent | kBeforeModel | kAfterModel | kWrapModelCall | kAfterAgent));
  add(c, f.auto_title, {planned("TitleMiddleware", kAfterModel)});
  add(c, f.memory, {planned("MemoryMiddleware", kAfterAgent)});
  add(c, f.vision, {planned("ViewImageMiddleware", kBeforeModel)});
  add(c, f.subagent, {planned("SubagentLimitMiddleware", kAfterModel)});
  add(c, f.loop_detection, {planned("LoopDetectionMiddleware", kBeforeAgent | kAfterModel | kAfterAgent | kWrapModelCall)});
  add(c, f.token_budget, {planned("TokenBudgetMiddleware", kBeforeAgent | kAfterModel | kAfterAgent | kWrapModelCall)});
  c.push_back(planned("ClarificationMiddleware", kWrapToolCall));
  if (!extras.empty()) {
    LINVO_TRY(insert_extras(c, extras));
    auto clar = find_type(c, "ClarificationMiddleware");
    if (clar && *clar + 1 != c.size()) {
      auto m = c[*clar];
      c.erase(c.begin() + static_cast<long>(*clar));
      c.push_back(m);
    }
  }
  return c;
}

Result<std::shared_ptr<CompiledAgent>> create_kestrum_agent(KestrumAgentArgs a) {
  if (a.middleware && a.features)
    return Error("ValueError:Cannot specify both 'middleware' and 'features'.  Use one or the other.");
  if (a.middleware && !a.extra_middleware.empty())
    return Error("ValueError:Cannot use 'extra_middleware' with 'middleware' (full takeover).");
  for (const auto& e : a.extra_middleware)
    if (!e.middleware) return Error("TypeError:extra_middleware items must be AgentMiddleware instances, got NoneType");
  AgentBlueprint blueprint;
  blueprint.model = a.model;
  blueprint.tools = a.tools;
  blueprint.system_prompt = a.system_prompt;
  blueprint.checkpointer = a.checkpointer;
  blueprint.name = a.name;
  if (a.middleware) {
    blueprint.middleware = *a.middleware;
  } else {
    LINVO_ASSIGN_OR_RETURN(blueprint.middleware,
                           assemble_from_features(a.features.value_or(RuntimeFeatures{}), a.plan_mode, a.extra_middleware));
  }
  return CompiledAgent::create(std::move(blueprint));
}

}  // namespace kestrum::agents
