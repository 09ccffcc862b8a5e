/*
 * Turns a run configuration into a lead agent, and wraps the process-wide agent slots so that
 * forbidden tools stay out of lead and subagent builds. Installation wraps the slots once; from
 * then on each lead build stores its tool names in a shared surface, and subagent look-ups, builds
 * and model calls are judged against that surface. A run build first checks policy and identity,
 * then copies the slots and swaps in its own chain builder and tool list. The surface and the
 * installed flag are process-wide and are touched under one recursive mutex, while the rest of a
 * build runs outside it.
 */
#include "sidecar/linvo_kestrum/agent_factory.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "sidecar/gateway/http/tracing.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/agents/graph_agent.hpp"
#include "sidecar/kestrum/agents/middlewares/titles.hpp"
#include "sidecar/kestrum/agents/middlewares/tool_guards.hpp"
#include "sidecar/linvo_kestrum/execution_authority.hpp"
#include "sidecar/linvo_kestrum/policy.hpp"
#include "sidecar/linvo_kestrum/rule_fast_path.hpp"

namespace linvo_kestrum {

using kestrum::agents::MiddlewareList;
using linvo::base::Error;
using linvo::base::Result;
namespace agents = kestrum::agents;
namespace graph = kestrum::graph;

namespace {

// An absent value means that no lead build has recorded its tools yet; an empty set means that the
// latest lead had none. Go through the two locking accessors below, not through this reference.
std::optional<std::set<std::string>>& surface_store() {
  static std::optional<std::set<std::string>> s;
  return s;
}

// Read and written under factory_patch_lock(). It keeps a second installation from wrapping the
// slots that the first one already wrapped.
bool& fence_installed() {
  static bool b = false;
  return b;
}

void log_info(const std::string& m) { kestrum::config::config_log(20, m); }
void log_warning(const std::string& m) { kestrum::config::config_log(30, m); }

// Takes its own copy, so sorting leaves the caller's order alone. The names b and a give ['a',
// 'b']; an empty list gives [].
std::string join_sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", '" : "'") + v[i] + "'";
  return out + "]";
}

// The lead tool recorder: drops forbidden tools and records the surface, for every lead build.
agents::CreateAgentFn lead_tool_recorder(agents::CreateAgentFn inner) {
  return [inner = std::move(inner)](graph::AgentBlueprint blueprint) -> Result<std::shared_ptr<graph::CompiledAgent>> {
    std::vector<std::shared_ptr<graph::Tool>> kept;
    std::size_t dropped = 0;
    // A null entry is kept and handed on to the inner factory, but it adds no name to the surface.
    for (auto& t : blueprint.tools) {
      if (t && is_externally_forbidden(t->name())) {
        ++dropped;
        continue;
      }
      kept.push_back(t);
    }
    if (dropped) log_info("linvo: dropped " + std::to_string(dropped) + " externally-forbidden tool(s) from the lead surface");
    std::set<std::string> names;
    for (auto& t : kept)
      if (t) names.insert(t->name());
    // Recorded after the filter, so a dropped tool cannot count as part of the parent's surface,
    // and before the inner build, whose result does not change what is recorded.
    record_parent_tool_surface(names);
    blueprint.tools = std::move(kept);
    return inner(std::move(blueprint));
  };
}

// Checks the tools at three points: those the middlewares bring, those the blueprint lists, and
// those the finished agent really binds. Listed tools outside the fence are removed with a
// warning; a breach at either of the other two points fails the build.
agents::CreateAgentFn create_subagent_with_child_fence(agents::CreateAgentFn inner) {
  return [inner = std::move(inner)](graph::AgentBlueprint blueprint) -> Result<std::shared_ptr<graph::CompiledAgent>> {
    // One copy serves the whole build, so a lead build that replaces the surface meanwhile cannot
    // make the checks below disagree with each other.
    const auto surface = parent_tool_surface();
    // These tools come with their middleware and are not in blueprint.tools, so the filter below
    // could not take them out. A middleware m with a refused tool t is reported as 'm:t'.
    auto violations = child_middleware_tool_violations(blueprint.middleware, surface);
    if (!violations.empty()) {
      std::string list = "[";
      for (std::size_t i = 0; i < violations.size(); ++i) list += (i ? ", '" : "'") + violations[i] + "'";
      return Error("RuntimeError:linvo child tool fence: middleware would smuggle " + list +
                   "] into the subagent tool surface; refusing to assemble an unfenced subagent");
    }
    std::vector<std::string> names;
    for (auto& t : blueprint.tools)
      if (t) names.push_back(t->name());
    const auto allowed_v = fence_child_tool_names(names, surface);
    const std::set<std::string> allowed(allowed_v.begin(), allowed_v.end());
    std::vector<std::shared_ptr<graph::Tool>> kept;
    std::vector<std::string> removed;
    // Keeps the blueprint's order. Null entries are left out without being listed as removed,
    // since they have no name to report.
    for (auto& t : blueprint.tools) {
      if (t && allowed.count(t->name())) kept.push_back(t);
      else if (t) removed.push_back(t->name());
    }
    if (!removed.empty()) log_warning("linvo: child tool fence removed " + join_sorted(removed) + " from the subagent surface");
    blueprint.tools = std::move(kept);
    MiddlewareList chain;
    // Takes out any fence already in the chain and adds a new one at the end, so there is exactly
    // one and it sees the tool list after the wrappers before it have changed it.
    for (auto& m : blueprint.middleware)
      if (!std::dynamic_pointer_cast<LinvoChildRuntimeToolFence>(m)) chain.push_back(m);
    chain.push_back(std::make_shared<LinvoChildRuntimeToolFence>());
    blueprint.middleware = std::move(chain);
    LINVO_ASSIGN_OR_RETURN(auto built, inner(std::move(blueprint)));
    // Looks at the built agent instead of the blueprint, which catches tools that the inner
    // factory bound on its own account.
    std::vector<std::string> assembled;
    for (auto& t : built->bound_tools()) assembled.push_back(t->name());
    std::sort(assembled.begin(), assembled.end());
    const auto ok = fence_child_tool_names(assembled, surface);
    std::vector<std::string> leaked;
    for (auto& n : assembled)
      if (std::find(ok.begin(), ok.end(), n) == ok.end()) leaked.push_back(n);
    if (!leaked.empty())
      return Error("RuntimeError:linvo child tool fence: the assembled subagent binds " + join_sorted(assembled) +
                   ", leaking " + join_sorted(leaked) + "; refusing to assemble an unfenced subagent");
    return built;
  };
}

graph::ModelRequest with_tools(graph::ModelRequest r, std::vector<std::shared_ptr<graph::Tool>> tools) {
  r.tools = std::move(tools);
  return r;
}

}  // namespace

std::recursive_mutex& factory_patch_lock() {
  static std::recursive_mutex mu;
  return mu;
}

// Returns a copy made under the lock, so the result stays usable and unchanged after the lock is
// released.
std::optional<std::set<std::string>> parent_tool_surface() {
  std::lock_guard<std::recursive_mutex> lock(factory_patch_lock());
  return surface_store();
}

// Replaces the whole set instead of merging: after builds with {a, b} and then {a}, the surface is
// {a}.
void record_parent_tool_surface(const std::set<std::string>& names) {
  std::lock_guard<std::recursive_mutex> lock(factory_patch_lock());
  surface_store() = names;
}

// Judges each tool alone by passing a list of one name to the fence: an empty answer means
// refused. The surface is a parameter so that a build can use the same copy for its other checks.
std::vector<std::string> child_middleware_tool_violations(const MiddlewareList& middlewares,
                                                          const std::optional<std::set<std::string>>& surface) {
  std::vector<std::string> out;
  for (const auto& m : middlewares) {
    if (!m) continue;
    const std::string label = m->name();
    for (const auto& t : m->tools()) {
      // A tool without a name cannot be compared with the surface, so it counts as a violation
      // instead of being skipped.
      if (!t || t->name().empty()) {
        out.push_back(label + ":<无名工具>");
        continue;
      }
      if (fence_child_tool_names({t->name()}, surface).empty()) out.push_back(label + ":" + t->name());
    }
  }
  return out;
}

// Judges the request's tools again at call time, because a wrapper further out may have changed
// them since the build. One refused tool stops the call: next is not invoked and the model sees
// nothing.
graph::Task<graph::ModelResponse> LinvoChildRuntimeToolFence::wrap_model_call(graph::ModelRequest request,
                                                                              graph::ModelHandler next) {
  // One reading of the list: the model is bound to exactly what was judged.
  std::vector<std::shared_ptr<graph::Tool>> tools = request.tools;
  std::vector<std::string> leaks;
  // Read anew for each call, so the verdict follows the latest lead build and not the one in place
  // when this subagent was built.
  const auto surface = parent_tool_surface();
  for (auto& t : tools) {
    if (!t || t->name().empty()) leaks.push_back("<无名工具>");
    else if (fence_child_tool_names({t->name()}, surface).empty()) leaks.push_back(t->name());
  }
  if (!leaks.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < leaks.size(); ++i) list += (i ? ", '" : "'") + leaks[i] + "'";
    co_return Error("RuntimeError:linvo child tool fence: runtime request.tools leaked " + list +
                    "]; refusing to dispatch an unfenced subagent model call");
  }
  co_return co_await next(with_tools(std::move(request), std::move(tools)));
}

// Each wrapper captures the function that its slot holds at this moment. Assigning one of these
// slots afterwards would therefore discard the wrapper along with it.
void install_child_tool_fence() {
  std::lock_guard<std::recursive_mutex> lock(factory_patch_lock());
  if (fence_installed()) return;
  // Titles are made from the translator's words, not from the blocks the desktop adds to them.
  kestrum::agents::middlewares::title_user_text_slot() = &linvo_title_user_text;
  auto& lead = agents::lead_agent_slots();
  lead.create_agent = lead_tool_recorder(lead.create_agent);
  auto& sub = agents::subagent_slots();
  sub.create_agent = create_subagent_with_child_fence(sub.create_agent);
  // The old function is copied into the lambda before the slot is overwritten; calling through the
  // slot instead would recurse. A denied type gets the same empty answer as an unknown name, and
  // the inner look-up is not asked.
  sub.get_subagent_config = [inner = sub.get_subagent_config](const std::string& name) -> std::optional<agents::SubagentConfig> {
    if (P1_DENIED_SUBAGENT_TYPES.count(name)) return std::nullopt;
    auto c = inner(name);
    if (!c) return std::nullopt;
    // Read at look-up time, so the allow list follows the lead build that came last before this
    // call.
    const auto surface = parent_tool_surface();
    c->tools = child_tool_allowlist(c->tools, surface);
    c->disallowed_tools = child_disallowed_tools(c->disallowed_tools);
    return c;
  };
  sub.get_available_subagent_names = [inner = sub.get_available_subagent_names] {
    return delegatable_subagent_names(inner());
  };
  fence_installed() = true;
}

bool TEST_child_tool_fence_installed() {
  std::lock_guard<std::recursive_mutex> lock(factory_patch_lock());
  return fence_installed();
}

std::shared_ptr<graph::HumanInTheLoopMiddleware> build_hitl_middleware() {
  std::map<std::string, graph::InterruptOnConfig> on;
  // Each listed tool offers two decisions only, approve and reject, so the user has no choice here
  // that edits the call's arguments.
  for (const auto& t : P1_PERMISSION_TOOL_NAMES) on[t] = graph::InterruptOnConfig{{"approve", "reject"}};
  // A bash call the sandbox guard refuses anyway (too long, empty, a blocked command) is answered
  // at once: asking first would show the user a card whose approval cannot run the call.
  return std::make_shared<graph::HumanInTheLoopMiddleware>(
      std::move(on), APPROVAL_DESCRIPTION_PREFIX,
      &kestrum::agents::middlewares::SandboxAuditMiddleware::refusal_before_approval);
}

// Works on a copy because the loaded configuration is shared by concurrent runs, whose ids differ.
// Other default headers stay: {"A": "1"} keeps A and gains the two identity headers, while an old
// value under either identity name is overwritten.
std::shared_ptr<const kestrum::config::AppConfig> with_identity_headers(const kestrum::config::AppConfig& cfg,
                                                                        const std::string& execution_id,
                                                                        const std::string& attempt_id) {
  auto copy = std::make_shared<kestrum::config::AppConfig>(cfg);
  for (auto& m : copy->models) {
    nlohmann::ordered_json extra = m.extra.get();
    // Anything but an object, null included, is replaced by an empty object, since setting a key
    // on a string or an array would throw. The header map below gets the same treatment.
    if (!extra.is_object()) extra = nlohmann::ordered_json::object();
    nlohmann::ordered_json headers = extra.contains("default_headers") && extra["default_headers"].is_object()
                                         ? extra["default_headers"]
                                         : nlohmann::ordered_json::object();
    headers[EXECUTION_ID_HEADER] = execution_id;
    headers[RUN_ATTEMPT_ID_HEADER] = attempt_id;
    extra["default_headers"] = headers;
    m.extra = kestrum::config::JsonBox(std::move(extra));
  }
  // Comes after the last profile edit, as the copy is const once it is returned.
  copy->rebuild_indexes();
  return copy;
}

// Changes the models in place and returns the same chain it was given. It is for models that
// middlewares hold themselves.
const MiddlewareList& bind_internal_model_identity(const MiddlewareList& chain, const std::string& execution_id,
                                                   const std::string& attempt_id) {
  std::set<const graph::ChatModel*> seen;
  for (const auto& m : chain) {
    if (!m) continue;
    for (graph::ChatModel* model : m->own_models()) {
      if (model && model->bound()) model = model->bound();
      // Compares the inner model after unwrapping, so two wrappers around one model lead to a
      // single update.
      if (!model || !seen.insert(model).second) continue;
      // A null pointer means that the model offers no header map to write to, so it is passed
      // over.
      Json* headers = model->default_headers();
      if (!headers) continue;
      if (!headers->is_object()) *headers = Json::object();
      (*headers)[EXECUTION_ID_HEADER] = execution_id;
      (*headers)[RUN_ATTEMPT_ID_HEADER] = attempt_id;
    }
  }
  return chain;
}

// Input checks come first, so a bad configuration returns its error before a middleware is made or
// a slot is copied.
Result<std::shared_ptr<kestrum::runtime::AgentGraph>> make_linvo_agent(const Json& run_config) {
  install_child_tool_fence();
  // Everything below reads the configuration that the policy returned, not the one passed in.
  LINVO_ASSIGN_OR_RETURN(Json config, enforce_p1_run_config(run_config));
  const Json& ctx = config["context"];
  // Tests for the key first because operator[] on a const JSON object must not be given a missing
  // key. An absent key yields null, which the checks below then judge.
  auto get = [&](const char* k) { return ctx.contains(k) ? ctx[k] : Json(); };
  LINVO_ASSIGN_OR_RETURN(std::string execution_id, required_run_identity(get("linvo_execution_id"), "linvo_execution_id"));
  LINVO_ASSIGN_OR_RETURN(std::string attempt_id, required_run_identity(get("linvo_run_attempt_id"), "linvo_run_attempt_id"));
  LINVO_ASSIGN_OR_RETURN(std::string intake_token, required_run_identity(get("linvo_intake_token"), "linvo_intake_token"));
  const Json objective = get("linvo_execution_objective");
  // Trimming serves the test only: an objective of blanks is refused, but an accepted one is
  // passed on with its outer spaces intact.
  if (!objective.is_string() || linvo::base::unicode_trim(objective.get<std::string>()).empty())
    return Error("ValueError:linvo_execution_objective must be non-empty text");
  const Json progress = get("linvo_execution_progress");
  if (!progress.is_object()) return Error("ValueError:linvo_execution_progress must be an object");
  const Json distill = get("linvo_rule_distill");
  // Absent and null both count as false. A string such as "true" or the number 1 is an error and
  // is not converted.
  if (!distill.is_null() && !distill.is_boolean()) return Error("ValueError:linvo_rule_distill must be a boolean");
  // Either sign is enough: a flag of false together with the marker anywhere in the objective
  // still gives true.
  const bool rule_distill = (distill.is_boolean() && distill.get<bool>()) ||
                            objective.get<std::string>().find("【蒸馏规则】") != std::string::npos;

  auto current = kestrum::config::get_app_config();
  if (!current.ok()) return Error(current.error());
  auto app_config = with_identity_headers(**current, execution_id, attempt_id);

  LINVO_ASSIGN_OR_RETURN(auto authority,
                         LinvoExecutionAuthorityMiddleware::create(execution_id, intake_token, objective, progress));
  auto bash_status = std::make_shared<LinvoBashExitStatusMiddleware>();
  auto fast_path = std::make_shared<LinvoRuleFastPathMiddleware>(objective.get<std::string>(), intake_token, progress,
                                                                 execution_id, rule_distill);
  auto approval = build_hitl_middleware();
  // With a tracing provider enabled, every model call of the run is recorded under the run's
  // metadata; without one (the sidecar's default) nothing is added.
  // The summary model is called by the summarisation step, outside the agent's own model calls,
  // so it reports to the same callbacks under the same metadata.
  LINVO_ASSIGN_OR_RETURN(auto tracing, kestrum::gateway::http::build_tracing_callbacks());
  const Json run_metadata =
      config.contains("metadata") && config["metadata"].is_object() ? config["metadata"] : Json::object();
  std::shared_ptr<graph::AgentMiddleware> tracer;
  if (!tracing.empty()) tracer = std::make_shared<kestrum::gateway::http::TracingMiddleware>(tracing, run_metadata);

  // This build's entry points: a copy of the process-wide ones whose chain builder and tool list
  // are this run's, so that builds of concurrent runs neither wait for nor see each other's.
  agents::LeadAgentSlots slots;
  {
    // Held just for the copy. The build itself runs on the local slots, so a slow build does not
    // hold up others.
    std::lock_guard<std::recursive_mutex> lock(factory_patch_lock());
    slots = agents::lead_agent_slots();
  }
  // Both originals are saved before their slots are replaced, because the new functions call them;
  // going through the slot would call the replacement again.
  const agents::BuildMiddlewaresFn saved_chain = slots.build_middlewares;
  const agents::GetAvailableToolsFn saved_tools = slots.get_available_tools;
  // Captures this function's locals by reference, so it must not be called after make_linvo_agent
  // returns. The summary-model lambda inside copies what it needs and may outlive the build.
  slots.build_middlewares = [&](const agents::ChainRequest& q) -> Result<MiddlewareList> {
    agents::ChainRequest with = q;
    // Added after any custom middlewares the request already has, in this order: fast path, bash
    // status, authority, approval. The tracer, if there is one, follows them.
    for (auto m : {std::static_pointer_cast<graph::AgentMiddleware>(fast_path), std::static_pointer_cast<graph::AgentMiddleware>(bash_status),
                   std::static_pointer_cast<graph::AgentMiddleware>(authority),
                   std::static_pointer_cast<graph::AgentMiddleware>(approval)})
      with.custom.push_back(m);
    if (tracer) {
      with.custom.push_back(tracer);
      // A factory given in the request wins over the installed one. Without a tracer the request's
      // own setting is left as it is.
      agents::SummaryModelFactory base =
          q.summary_model ? q.summary_model : agents::installed_summary_model_factory(q.app_config);
      with.summary_model = [base, tracing, run_metadata](const std::optional<std::string>& profile)
          -> Result<std::shared_ptr<graph::ChatModel>> {
        LINVO_ASSIGN_OR_RETURN(auto model, base(profile));
        return kestrum::gateway::http::attach_tracing(std::move(model), tracing, run_metadata);
      };
    }
    LINVO_ASSIGN_OR_RETURN(MiddlewareList chain, saved_chain(with));
    // The step is found by its name, so renaming that middleware would leave it in the chain of a
    // distilling run without an error.
    if (rule_distill)
      chain.erase(std::remove_if(chain.begin(), chain.end(),
                                 [](const auto& m) { return m->name() == "KestrumSummarizationMiddleware"; }),
                  chain.end());
    // Needs the finished chain, since the saved builder may add middlewares with models of their
    // own. It runs after the removal above, so a removed step's models are left alone.
    bind_internal_model_identity(chain, execution_id, attempt_id);
    return chain;
  };
  slots.get_available_tools = [&](const agents::ToolsRequest& q) -> Result<std::vector<std::shared_ptr<graph::Tool>>> {
    // The MCP tools carry the run's scope on their calls (from the run context); their discovery
    // runs before the desktop program has bound this run, so it carries none.
    LINVO_ASSIGN_OR_RETURN(auto tools, saved_tools(q));
    // Filters before the fast path receives the list, so it gets no tool that the lead is denied.
    // The recorder around create_agent filters again, for the tools in the final blueprint.
    tools.erase(std::remove_if(tools.begin(), tools.end(), [](const auto& t) { return t && is_externally_forbidden(t->name()); }),
                tools.end());
    fast_path->set_tools(tools);
    return tools;
  };
  // Receives the per-run configuration, so a model built from its profiles starts out with this
  // run's identity headers.
  LINVO_ASSIGN_OR_RETURN(auto built, agents::make_lead_agent(config, app_config, slots));
  return std::shared_ptr<kestrum::runtime::AgentGraph>(
      std::make_shared<agents::GraphAgent>(built.graph, Json{{"model_name", built.model_name}}));
}

// Installs the fence before the resolver is switched, so it is in place by the time the new
// resolver can be used. On a second call, the returned resolver is this overlay's own.
agents::AgentFactoryResolver install_linvo_agent_factory() {
  install_child_tool_fence();
  std::lock_guard<std::recursive_mutex> lock(factory_patch_lock());
  auto& resolver = agents::agent_factory_resolver();
  // A copy, not a reference; otherwise the next assignment would change the value to be returned.
  auto previous = resolver;
  resolver = resolve_linvo_agent_factory;
  return previous;
}

// Ignores the assistant id. The factory it returns holds no state, and each call builds a new
// agent from the configuration it is given.
kestrum::runtime::AgentFactory resolve_linvo_agent_factory(const std::optional<std::string>&) {
  return [](const Json& config) { return make_linvo_agent(config); };
}

}  // namespace linvo_kestrum
