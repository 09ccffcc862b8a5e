/*
 * Turns one run configuration into a compiled agent graph. The request's values are read from a
 * merged view, settled against the application and agent configuration, and written back as
 * metadata; skills, tools, model, middleware chain and prompt then follow in that order, each
 * using what earlier steps settled. The replaceable steps are called through a struct of function
 * slots, either the process-wide one or the caller's copy. An error from a slot, the configuration
 * or the skill loading ends the build, while an absent built-in tool or persona does not.
 */
#include "sidecar/kestrum/agents/lead_agent.hpp"

#include <algorithm>

#include "base/regex.hpp"
#include "sidecar/kestrum/config/agent_config.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/agents/prompt.hpp"
#include "sidecar/kestrum/graph/thread_state.hpp"

namespace kestrum::agents {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// Only `tools` is filled in. The fields left at their defaults tell the rest of the build that
// nothing is deferred: no names for the hints and the chain, no routing step, an empty prompt
// section.
Result<DeferredTools> keep_tools_bound(const DeferredToolsRequest& q) {
  if (q.enabled)
    return Error("NO_DEFERRED_ASSEMBLY", "tool_search is enabled but no deferred-tool assembly is installed - refusing "
                                         "to bind MCP schemas (fail-closed).");
  DeferredTools out;
  out.tools = q.tools;
  return out;
}

}  // namespace

LeadAgentSlots& lead_agent_slots() {
  // The initialisers go by position, so they must follow the member order of `LeadAgentSlots`; a
  // field added in the middle of the struct needs its entry at the same place here.
  // make_lead_agent tests the hints and built-in slots before calling them, but calls the other
  // five it uses outright, so those must hold a function.
  static LeadAgentSlots slots{
      [](const ChainRequest& q) { return build_middlewares(q); },
      [](const ToolsRequest&) -> Result<std::vector<std::shared_ptr<graph::Tool>>> {
        return std::vector<std::shared_ptr<graph::Tool>>{};
      },
      [](graph::AgentBlueprint blueprint) { return graph::CompiledAgent::create(std::move(blueprint)); },
      [](const ChatModelRequest&) -> Result<std::shared_ptr<graph::ChatModel>> {
        return Error("NO_MODEL_CLIENT", "no chat-model client is installed");
      },
      nullptr,
      nullptr,
      keep_tools_bound,
      nullptr,
      nullptr};
  return slots;
}

namespace {

// A missing key and a value of another type look the same to the caller, but an empty string
// counts as present: with "model_name" set to "" the build does not go on to look at "model".
std::optional<std::string> text_of(const Json& view, const char* key) {
  auto it = view.find(key);
  if (it == view.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// With profiles a and b configured, a request for b gives b, a request for c logs a warning and
// gives a, and no request gives a without a warning.
Result<std::string> resolve_model_name(const config::AppConfig& cfg, const std::optional<std::string>& requested) {
  if (cfg.models.empty()) return Error("No chat models are configured. Please configure at least one model in config.yaml.");
  const std::string fallback = cfg.models.front().name;
  std::string name = fallback;
  if (requested && cfg.get_model_config(*requested)) name = *requested;
  else if (requested && *requested != fallback)
    config::config_log(30, "Model '" + *requested + "' not found in config; fallback to default model '" + fallback + "'.");
  // The fallback came straight from the list, so it is looked up here too. make_lead_agent relies
  // on this: it dereferences the profile of the returned name without testing it.
  if (!cfg.get_model_config(name))
    return Error("No chat model could be resolved. Please configure at least one model in config.yaml or provide a "
                 "valid 'model_name'/'model' in the request.");
  return name;
}

Result<LeadAgent> make_lead_agent(Json& run_config, std::shared_ptr<const config::AppConfig> app_config) {
  return make_lead_agent(run_config, std::move(app_config), lead_agent_slots());
}

Result<LeadAgent> make_lead_agent(Json& run_config, std::shared_ptr<const config::AppConfig> app_config,
                                  const LeadAgentSlots& slots) {
  // One configuration object serves the whole build: `cfg` refers into it, and the same pointer
  // goes into the requests below, which keeps it alive for them.
  if (!app_config) {
    auto current = config::get_app_config();
    if (!current.ok()) return Error(current.error());
    app_config = *current;
  }
  const config::AppConfig& cfg = *app_config;
  // The metadata entries are written into this object further down, so anything but an object is
  // replaced first; the caller sees the replacement.
  if (!run_config.is_object()) run_config = Json::object();
  const Json view = merged_run_view(run_config);

  // Thinking is on when the key is absent, unlike the other switches, which start off. An explicit
  // null is not absent: `value` returns it, and `truthy` decides.
  const Json thinking_v = view.value("thinking_enabled", Json(true));
  bool thinking = truthy(thinking_v);
  const auto reasoning_effort = text_of(view, "reasoning_effort");
  auto requested = text_of(view, "model_name");
  if (!requested) requested = text_of(view, "model");
  const bool plan_mode = truthy(view.value("is_plan_mode", Json(false)));
  const bool subagents = truthy(view.value("subagent_enabled", Json(false)));
  const Json concurrent_v = view.value("max_concurrent_subagents", Json(3));
  // Only a JSON integer counts: 5 is taken, while 5.0 or "5" gives 3. The total below follows the
  // same rule but falls back to the configured limit.
  const long long max_concurrent = concurrent_v.is_number_integer() ? concurrent_v.get<long long>() : 3;
  const Json total_v = view.value("max_total_subagents", Json());
  const long long max_total = total_v.is_number_integer() ? total_v.get<long long>() : cfg.subagents.max_total_per_run;
  const bool non_interactive = truthy(view.value("non_interactive", Json(false)));
  // The conversation that creates a custom agent: no agent configuration yet, only the bootstrap skill.
  const bool bootstrap = truthy(view.value("is_bootstrap", Json(false)));
  std::optional<std::string> agent_name;
  // Null means no agent was named. A value of another type ends the build instead of being
  // ignored, so a malformed name does not quietly run the default agent.
  if (view.contains("agent_name") && !view["agent_name"].is_null()) {
    if (!view["agent_name"].is_string())
      return Error("Invalid agent name '" + view["agent_name"].dump() + "'. Must match pattern: ^[A-Za-z0-9-]+$");
    LINVO_ASSIGN_OR_RETURN(std::string checked, config::validate_agent_name(view["agent_name"].get<std::string>()));
    agent_name = checked;
  }
  // Empty stands for no user. The agent configuration and the persona are loaded with nullopt in
  // that case; the other steps get the empty string itself.
  const std::string user_id = text_of(view, "user_id").value_or("");
  std::optional<config::AgentConfig> agent_cfg;
  if (agent_name && !bootstrap) {
    LINVO_ASSIGN_OR_RETURN(agent_cfg, config::load_agent_config(agent_name, user_id.empty() ? std::nullopt
                                                                                             : std::optional<std::string>(user_id)));
  }
  // The request wins over the agent's own model, and that over the first configured profile. An
  // unknown name in the agent configuration takes the same fallback as one in the request.
  if (!requested && agent_cfg && agent_cfg->model) requested = agent_cfg->model;

  LINVO_ASSIGN_OR_RETURN(std::string model_name, resolve_model_name(cfg, requested));
  // Settled before the metadata and the model request are filled, so both carry the value in
  // force, not the one asked for.
  if (thinking && !cfg.get_model_config(model_name)->supports_thinking) {
    config::config_log(30, "Thinking mode is enabled but model '" + model_name +
                               "' does not support it; fallback to non-thinking mode.");
    thinking = false;
  }
  config::config_log(20, "Create Agent(" + agent_name.value_or("default") + ") -> thinking_enabled: " +
                             (thinking ? "True" : "False") + ", model_name: " + model_name +
                             ", is_plan_mode: " + (plan_mode ? "True" : "False") + ", subagent_enabled: " +
                             (subagents ? "True" : "False") + ", max_concurrent_subagents: " +
                             std::to_string(max_concurrent) + ", max_total_subagents: " + std::to_string(max_total));

  // Entries already in a metadata object stay unless one of the keys below overwrites them. This
  // has to come before the chain request, which takes `run_config` with these entries in it.
  if (!run_config.contains("metadata") || !run_config["metadata"].is_object()) run_config["metadata"] = Json::object();
  Json& md = run_config["metadata"];
  md["agent_name"] = agent_name.value_or("default");
  md["model_name"] = model_name;
  md["thinking_enabled"] = thinking;
  md["reasoning_effort"] = reasoning_effort ? Json(*reasoning_effort) : Json();
  md["is_plan_mode"] = plan_mode;
  md["subagent_enabled"] = subagents;
  std::optional<std::vector<std::string>> tool_groups;
  if (agent_cfg) tool_groups = agent_cfg->tool_groups;
  md["tool_groups"] = tool_groups ? Json(*tool_groups) : Json();
  // An agent configuration that lists skills narrows them; otherwise all enabled skills are there.
  std::optional<std::set<std::string>> available;
  // No set and an empty set differ: without one all enabled skills stay, while an agent
  // configuration with an empty skill list gives an empty set and removes them all.
  if (bootstrap) available = std::set<std::string>{"bootstrap"};
  else if (agent_cfg && agent_cfg->skills) available = std::set<std::string>(agent_cfg->skills->begin(), agent_cfg->skills->end());
  // The set has sorted the names and dropped repeats, so a configured b, a, b is recorded as a, b.
  md["available_skills"] = available ? Json(std::vector<std::string>(available->begin(), available->end())) : Json();

  auto enabled = get_enabled_skills_for_config(app_config, user_id);
  if (!enabled.ok()) {
    config::config_log(40, "Failed to load enabled skills: " + enabled.error());
    return Error(enabled.error());
  }
  if (available)
    enabled->erase(std::remove_if(enabled->begin(), enabled->end(), [&](const skills::Skill& s) { return !available->count(s.name); }),
                   enabled->end());
  // Built from the narrowed list, so the skill lookup covers only skills this agent may use.
  auto discovery = skills::build_skill_search_setup(*enabled, cfg.skills.deferred_discovery, cfg.skills.container_path);

  ToolsRequest tq{model_name, tool_groups, subagents, app_config};
  LINVO_ASSIGN_OR_RETURN(auto tools, slots.get_available_tools(tq));
  // The custom-agent tools: creation only in the bootstrap conversation, self-update only inside a
  // named agent's chat and never from a webhook channel.
  std::optional<std::string> extra;
  if (bootstrap) extra = "setup_agent";
  else if (agent_name && text_of(view, "channel_name").value_or("") != "github") extra = "update_agent";
  if (extra) {
    if (auto tool = slots.builtin_tool ? slots.builtin_tool(*extra) : nullptr) tools.push_back(std::move(tool));
    else config::config_log(30, "Built-in tool " + *extra + " is not installed; the agent is built without it.");
  }
  // Done before the deferral step receives the list, since what that step returns replaces `tools`
  // below.
  if (non_interactive)
    tools.erase(std::remove_if(tools.begin(), tools.end(),
                               [](const auto& t) { return t && t->name() == "ask_clarification"; }),
                tools.end());
  DeferredToolsRequest dq{tools, cfg.tool_search.enabled, static_cast<long long>(cfg.tool_search.auto_promote_top_k)};
  LINVO_ASSIGN_OR_RETURN(DeferredTools deferred, slots.assemble_deferred_tools(dq));
  // The hints look at the configured tools, before `tool_search` and the skill lookup join them.
  std::string routing_hints;
  if (!bootstrap && slots.mcp_routing_hints) routing_hints = slots.mcp_routing_hints(tools, deferred.deferred_names);
  // The request held its own copy, so the hints above could still read the configured list.
  // `describe_skill` joins after the deferral step and is therefore not subject to it.
  tools = std::move(deferred.tools);
  if (discovery.describe_skill) tools.push_back(discovery.describe_skill);

  // A bootstrap run leaves the reasoning effort out of the model request, though the metadata
  // still records what was asked for.
  ChatModelRequest mq{model_name, thinking, bootstrap ? std::nullopt : reasoning_effort, app_config};
  LINVO_ASSIGN_OR_RETURN(auto model, slots.create_chat_model(mq));

  ChainRequest cq;
  cq.config = run_config;
  cq.model_name = model_name;
  // In a bootstrap run the name belongs to an agent still being created, so the chain, the prompt
  // and the persona lookup are built without it.
  if (!bootstrap) cq.agent_name = agent_name;
  cq.available_skills = available;
  cq.app_config = app_config;
  cq.deferred_names = deferred.deferred_names;
  cq.deferred_catalog_hash = deferred.catalog_hash;
  cq.mcp_routing = deferred.mcp_routing;
  cq.user_id = user_id;
  LINVO_ASSIGN_OR_RETURN(auto chain, slots.build_middlewares(cq));

  PromptArgs pa;
  pa.subagent_enabled = subagents;
  pa.max_concurrent_subagents = max_concurrent;
  pa.max_total_subagents = max_total;
  if (!bootstrap) pa.agent_name = agent_name;
  pa.available_skills = available;
  pa.app_config = app_config;
  pa.user_id = user_id;
  if (!discovery.names.empty()) pa.skill_names = discovery.names;
  pa.deferred_tools_section = deferred.prompt_section;
  pa.mcp_routing_hints_section = routing_hints;
  // A persona that cannot be read leaves the prompt without one rather than failing the run.
  if (auto soul = config::load_agent_soul(pa.agent_name, user_id.empty() ? std::nullopt : std::optional<std::string>(user_id));
      soul.ok() && *soul)
    pa.soul = **soul;

  // The graph has the same name for every agent; a custom agent differs through its prompt, chain,
  // tools and metadata. `state_schema` is an address, so the schema must outlive the blueprint.
  graph::AgentBlueprint blueprint;
  blueprint.model = model;
  blueprint.tools = std::move(tools);
  blueprint.middleware = std::move(chain);
  blueprint.system_prompt = apply_prompt_template(pa);
  blueprint.state_schema = &graph::thread_state_schema();
  blueprint.name = "lead_agent";
  LINVO_ASSIGN_OR_RETURN(auto graph, slots.create_agent(std::move(blueprint)));
  return LeadAgent{graph, model_name};
}

}  // namespace kestrum::agents
