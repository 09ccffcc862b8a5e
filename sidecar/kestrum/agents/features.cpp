/*
 * Turns feature settings into an ordered middleware chain plus the tools those features need, and
 * builds an agent from the result. create_kestrum_agent checks the arguments, then either takes a
 * complete middleware list as it is or calls assemble_from_features. That function appends entries
 * in a fixed order, ends with clarification, and only then places the extras relative to what is
 * already there. Failures travel back as Result errors, so no agent is created from a partly
 * assembled chain.
 */
#include "sidecar/kestrum/agents/features.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

#include "sidecar/kestrum/config/subagents_config.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/sandbox/middleware.hpp"
#include "sidecar/kestrum/agents/memory.hpp"
#include "sidecar/kestrum/agents/middlewares/clarification.hpp"
#include "sidecar/kestrum/agents/middlewares/dangling_tool_calls.hpp"
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/thread_data.hpp"
#include "sidecar/kestrum/agents/middlewares/titles.hpp"
#include "sidecar/kestrum/agents/middlewares/todo.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_meta.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_results.hpp"
#include "sidecar/kestrum/agents/middlewares/view_image.hpp"

namespace kestrum::agents {

using graph::AgentBlueprint;
using graph::AgentMiddleware;
using graph::CompiledAgent;
using graph::Tool;
using linvo::base::Error;
using linvo::base::Result;
using ToolList = std::vector<std::shared_ptr<Tool>>;

namespace {

// The short plan-mode texts of an agent assembled from features (the lead agent has its own).
const char* const kTodoSystemPrompt =
    "<todo_list_system>\n"
    "You have access to the `write_todos` tool to plan and track multi-step work.\n"
    "- Mark each step completed as soon as it is done\n"
    "- Keep exactly one task in_progress at a time (unless tasks run in parallel)\n"
    "- Update the list in real time as you work\n"
    "- Do not use it for tasks of fewer than 3 steps\n"
    "</todo_list_system>";
const char* const kTodoToolDescription =
    "Create and manage a structured task list. Use it only for complex tasks of 3 or more steps.";

// Where the tool layer registers the tools that features bring.
const char* const kClarificationToolUse = "kestrum.tools.builtins:ask_clarification_tool";
const char* const kViewImageToolUse = "kestrum.tools.builtins:view_image_tool";
const char* const kTaskToolUse = "kestrum.tools.builtins:task_tool";
// Serves both as the type expected by the registry lookup and as the type named in the error text.
const char* const kToolTypeName = "BaseTool";

Result<std::shared_ptr<Tool>> registered_tool(const char* use) {
  LINVO_ASSIGN_OR_RETURN(reflection::Attribute attribute, reflection::resolve_variable(use, {kToolTypeName}));
  // The pointer form of any_cast yields null on a mismatch instead of throwing. It matches only a
  // stored std::shared_ptr<Tool> exactly; a shared_ptr to a derived tool class would be refused.
  const auto* tool = std::any_cast<std::shared_ptr<Tool>>(&attribute.value);
  if (!tool || !*tool) return Error(std::string(use) + " is not an instance of " + kToolTypeName + ", got " + attribute.type_name);
  return *tool;
}

// A feature that holds an instance is neither off nor true, so is_off and is_true are not
// opposites. Code that must run for the built-in and for a replacement alike tests !is_off.
bool is_off(const Feature& f) { return std::holds_alternative<bool>(f) && !std::get<bool>(f); }
bool is_true(const Feature& f) { return std::holds_alternative<bool>(f) && std::get<bool>(f); }
std::shared_ptr<AgentMiddleware> instance_of(const Feature& f) {
  const auto* m = std::get_if<std::shared_ptr<AgentMiddleware>>(&f);
  return m ? *m : nullptr;
}

bool has_tool(const ToolList& tools, const std::string& name) {
  return std::any_of(tools.begin(), tools.end(), [&](const auto& t) { return t && t->name() == name; });
}

std::string join(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// typeid on the reference gives the dynamic type, so messages name the concrete middleware class.
std::string type_name_of_instance(const AgentMiddleware& m) { return type_name_of(typeid(m)); }

// An extra waiting for its place, with the type it must stand next to.
struct Anchored {
  std::shared_ptr<AgentMiddleware> middleware;
  MiddlewareType anchor;
  bool next;  // after the anchor; else before it
};

// Returns the index of the first entry that is of the type or derived from it; null entries are
// passed over.
std::optional<std::size_t> first_of(const MiddlewareList& chain, const MiddlewareType& type) {
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (chain[i] && type.matches(*chain[i])) return i;
  return std::nullopt;
}

// Explains why the remaining extras could not be placed. If A anchors on B and B on A, each one's
// type is the other's anchor, so both are listed as circular. If no waiting extra is itself an
// anchor, the message lists the types and the anchors that were not found.
Error placement_failure(const std::vector<Anchored>& waiting) {
  std::vector<std::string> circular, types, anchors;
  for (const auto& w : waiting) {
    types.push_back(type_name_of_instance(*w.middleware));
    anchors.push_back(w.anchor.name);
  }
  for (const auto& w : waiting) {
    const std::type_index own(typeid(*w.middleware));
    if (std::any_of(waiting.begin(), waiting.end(), [&](const Anchored& o) { return o.anchor.id == own; }))
      circular.push_back(type_name_of_instance(*w.middleware));
  }
  if (!circular.empty()) return Error("ValueError:Circular dependency among extra middlewares: " + join(circular));
  return Error("ValueError:Cannot resolve positions for " + join(types) + " — anchors " + join(anchors) +
               " not found in chain");
}

// Places the extras into the chain, which ends with the clarification entry.
Result<void> insert_extras(MiddlewareList& chain, const MiddlewareList& extras) {
  std::vector<Anchored> anchored;
  std::map<std::type_index, const Anchored*> by_anchor;
  MiddlewareList unanchored;
  // by_anchor keeps pointers into this vector, so it must not reallocate while the loop appends.
  anchored.reserve(extras.size());
  for (const auto& e : extras) {
    // The anchor bases are separate from AgentMiddleware, so a dynamic_cast across the object
    // finds out whether the concrete class also derives from one.
    const auto* next = dynamic_cast<const NextAnchor*>(e.get());
    const auto* prev = dynamic_cast<const PrevAnchor*>(e.get());
    const std::string type = type_name_of_instance(*e);
    if (next && prev) return Error("ValueError:" + type + " cannot have both @Next and @Prev");
    if (!next && !prev) {
      unanchored.push_back(e);
      continue;
    }
    Anchored a{e, next ? next->next_anchor() : prev->prev_anchor(), next != nullptr};
    // Each anchor type may be named by one extra only, on whichever side. Types are compared by
    // exact identity here, whereas the later search in the chain also accepts derived types.
    if (auto it = by_anchor.find(a.anchor.id); it != by_anchor.end()) {
      const Anchored& earlier = *it->second;
      const std::string other = type_name_of_instance(*earlier.middleware);
      const std::string& c = a.anchor.name;
      if (earlier.next == a.next)
        return Error("ValueError:Conflict: " + type + " and " + other + " both @" + (a.next ? "Next(" : "Prev(") + c + ")");
      return Error("ValueError:Conflict: " + type + (a.next ? " @Next(" : " @Prev(") + c + ") and " + other +
                   (a.next ? " @Prev(" : " @Next(") + c + ") — use cross-anchoring between extras instead");
    }
    anchored.push_back(std::move(a));
    by_anchor[anchored.back().anchor.id] = &anchored.back();
  }
  // The unanchored extras go in first, in their given order, so that anchored extras can find them
  // as anchors.
  const auto clarification = first_of(chain, middleware_type<middlewares::ClarificationMiddleware>());
  chain.insert(clarification ? chain.begin() + static_cast<long>(*clarification) : chain.end(), unanchored.begin(),
               unanchored.end());
  // An extra may anchor on another extra, so each round places what it can find; a round that
  // places nothing ends the search.
  std::vector<Anchored> pending = std::move(anchored);
  // Each round places at least one extra or fails, so this bound is never what stops the search.
  const std::size_t rounds = pending.size() + 1;
  for (std::size_t round = 0; round < rounds && !pending.empty(); ++round) {
    std::vector<Anchored> waiting;
    // Take A after B and B after C, with only C in the chain. In the first round A waits and B is
    // placed; in the second A finds B. Had B been listed first, one round would do, because an
    // insertion is visible at once.
    for (auto& a : pending) {
      auto at = first_of(chain, a.anchor);
      if (!at) {
        waiting.push_back(std::move(a));
        continue;
      }
      // With the anchor at index 3, a Next extra goes in at 4, while a Prev extra takes 3 and
      // pushes the anchor to 4. The index is looked up afresh for each extra, so earlier
      // insertions cannot make it stale.
      chain.insert(chain.begin() + static_cast<long>(*at + (a.next ? 1 : 0)), a.middleware);
    }
    // Nothing was placed, so another round would see the same chain and fail the same way. The
    // entries have been moved out of pending by now, hence the report reads waiting.
    if (waiting.size() == pending.size()) return placement_failure(waiting);
    pending = std::move(waiting);
  }
  return linvo::base::ok_result();
}

// An extra anchored after clarification lands behind it, as in [..., clarification, X]. This turns
// that into [..., X, clarification], and so has to run after insert_extras.
void move_clarification_last(MiddlewareList& chain) {
  auto at = first_of(chain, middleware_type<middlewares::ClarificationMiddleware>());
  if (!at || *at + 1 == chain.size()) return;
  auto m = chain[*at];
  chain.erase(chain.begin() + static_cast<long>(*at));
  chain.push_back(std::move(m));
}

// Has three outcomes: a given instance joins the chain, tool mode adds only tools, and otherwise
// the built-in memory middleware joins the chain. The caller has already ruled out a feature that
// is off.
Result<void> add_memory(FeatureAssembly& out, const RuntimeFeatures& f, const std::string& agent_name,
                        const ToolList& given_tools) {
  if (auto m = instance_of(f.memory)) {
    out.chain.push_back(std::move(m));
    return linvo::base::ok_result();
  }
  // The agent's own settings win over the process-wide ones. The copy keeps one consistent set for
  // the rest of the function.
  const config::MemoryConfig settings = f.memory_config ? *f.memory_config : *config::get_memory_config();
  if (settings.should_use_memory_tools()) {
    LINVO_ASSIGN_OR_RETURN(auto manager, memory::get_memory_manager(settings));
    for (auto& tool : memory::get_memory_tools(std::move(manager))) {
      // When this runs, out.tools holds only what this loop has added, so the second test catches
      // memory tools that share a name with each other.
      if (has_tool(given_tools, tool->name()) || has_tool(out.tools, tool->name())) {
        middlewares::mw_log(middlewares::LogLevel::warning,
                            "Memory tool name '" + tool->name() + "' already exists and was skipped.");
        continue;
      }
      out.tools.push_back(std::move(tool));
    }
    return linvo::base::ok_result();
  }
  if (settings.mode == "tool")
    middlewares::mw_log(middlewares::LogLevel::warning,
                        "Memory mode is 'tool' but memory is disabled; the memory middleware is used instead");
  out.chain.push_back(std::make_shared<memory::MemoryMiddleware>(agent_name, settings));
  return linvo::base::ok_result();
}

}  // namespace

std::string type_name_of(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, which has to be released with free, not delete. If
  // it fails, the raw name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // Template arguments are cut before the last "::" is searched for, since they may contain one:
  // "ns::Box<ns::T>" becomes "ns::Box" and then "Box".
  name = name.substr(0, name.find('<'));
  if (auto colon = name.rfind("::"); colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

// The order of the statements is the order of the chain, so moving one changes where its
// middleware stands. Any error returns at once and drops what was assembled so far.
Result<FeatureAssembly> assemble_from_features(const RuntimeFeatures& f, bool plan_mode, const MiddlewareList& extras,
                                               const std::string& agent_name, const ToolList& given_tools) {
  namespace mw = middlewares;
  FeatureAssembly out;
  // Refers to the same vector that add_memory appends to through out, so both keep one order.
  MiddlewareList& c = out.chain;
  // Appends the instance, or the built-in when the flag is true.
  auto add = [&c](const Feature& feature, auto make_builtin) {
    if (auto m = instance_of(feature)) c.push_back(std::move(m));
    else if (is_true(feature)) c.push_back(make_builtin());
  };

  // An instance replaces all three built-in entries, not only the sandbox one.
  if (auto m = instance_of(f.sandbox)) {
    c.push_back(std::move(m));
  } else if (is_true(f.sandbox)) {
    c.push_back(std::make_shared<mw::ThreadDataMiddleware>(std::nullopt, true));
    LINVO_ASSIGN_OR_RETURN(auto uploads, mw::UploadsMiddleware::create());
    c.push_back(std::move(uploads));
    c.push_back(std::make_shared<sandbox::SandboxMiddleware>(true));
  }
  c.push_back(std::make_shared<mw::DanglingToolCallMiddleware>());
  // True is refused with an error, so a caller cannot believe a guardrail is active when none was
  // added.
  if (is_true(f.guardrail))
    return Error("ValueError:guardrail=True requires a custom AgentMiddleware instance: there is no built-in "
                 "guardrail middleware, so pass the middleware itself");
  if (auto m = instance_of(f.guardrail)) c.push_back(std::move(m));
  c.push_back(std::make_shared<mw::ToolErrorHandlingMiddleware>());
  if (is_true(f.summarization))
    return Error("ValueError:summarization=True requires a custom AgentMiddleware instance: the summarization "
                 "middleware needs a model argument, so pass the middleware itself");
  if (auto m = instance_of(f.summarization)) c.push_back(std::move(m));
  if (plan_mode) c.push_back(std::make_shared<mw::TodoMiddleware>(kTodoSystemPrompt, kTodoToolDescription));
  add(f.auto_title, [] { return std::make_shared<mw::TitleMiddleware>(config::TitleConfig{}); });
  if (!is_off(f.memory)) LINVO_TRY(add_memory(out, f, agent_name, given_tools));
  if (!is_off(f.vision)) {
    add(f.vision, [] { return std::make_shared<mw::ViewImageMiddleware>(); });
    // Tests for off, not for true, so a custom sandbox instance brings the tool as well.
    if (!is_off(f.sandbox)) {
      LINVO_ASSIGN_OR_RETURN(auto tool, registered_tool(kViewImageToolUse));
      out.tools.push_back(std::move(tool));
    }
  }
  // The task tool comes with a custom instance too; the instance replaces only the limit
  // middleware.
  if (!is_off(f.subagent)) {
    add(f.subagent, [] { return std::make_shared<mw::SubagentLimitMiddleware>(); });
    LINVO_ASSIGN_OR_RETURN(auto tool, registered_tool(kTaskToolUse));
    out.tools.push_back(std::move(tool));
  }
  // These built-ins take default-constructed settings, not the process configuration.
  add(f.loop_detection, [] { return mw::LoopDetectionMiddleware::from_config(config::LoopDetectionConfig{}); });
  add(f.token_budget, [] { return mw::TokenBudgetMiddleware::from_config(config::TokenBudgetConfig{}); });
  // Added whatever the features say, along with its tool, so even an agent with all features off
  // can ask for clarification.
  c.push_back(std::make_shared<mw::ClarificationMiddleware>());
  {
    LINVO_ASSIGN_OR_RETURN(auto tool, registered_tool(kClarificationToolUse));
    out.tools.push_back(std::move(tool));
  }
  if (!extras.empty()) {
    LINVO_TRY(insert_extras(c, extras));
    move_clarification_last(c);
  }
  return out;
}

Result<std::shared_ptr<CompiledAgent>> create_kestrum_agent(KestrumAgentArgs a) {
  if (a.middleware && a.features)
    return Error("ValueError:Cannot specify both 'middleware' and 'features'.  Use one or the other.");
  if (a.middleware && !a.extra_middleware.empty())
    return Error("ValueError:Cannot use 'extra_middleware' with 'middleware' (full takeover).");
  // insert_extras dereferences each extra, so null entries have to be refused before it runs.
  for (const auto& e : a.extra_middleware)
    if (!e) return Error("TypeError:extra_middleware items must be AgentMiddleware instances, got NoneType");
  AgentBlueprint blueprint;
  blueprint.model = a.model;
  // Copied, not moved, because a.tools is needed again below to detect memory tools with a name
  // already taken.
  blueprint.tools = a.tools;
  blueprint.system_prompt = a.system_prompt;
  blueprint.state_schema = a.state_schema;
  blueprint.checkpointer = a.checkpointer;
  blueprint.name = a.name;
  if (a.middleware) {
    // With a complete list no feature is assembled, so the agent gets only the tools it was given.
    blueprint.middleware = *a.middleware;
  } else {
    // Without features the defaults apply: the sandbox entries and loop detection are on, the
    // other features off.
    LINVO_ASSIGN_OR_RETURN(FeatureAssembly assembly, assemble_from_features(a.features.value_or(RuntimeFeatures{}),
                                                                            a.plan_mode, a.extra_middleware, a.name, a.tools));
    blueprint.middleware = std::move(assembly.chain);
    // The first tool of a name wins: a given tool keeps its place over a feature's.
    for (auto& tool : assembly.tools)
      if (!has_tool(blueprint.tools, tool->name())) blueprint.tools.push_back(std::move(tool));
  }
  return CompiledAgent::create(std::move(blueprint));
}

}  // namespace kestrum::agents
