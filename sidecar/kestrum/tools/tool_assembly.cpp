/*
 * Collects the tools an agent may use and plugs that collection into the lead agent. Tools are
 * found by text path in the reflection registry, where register_tool puts them.
 * get_available_tools gathers four partial lists from configuration, built-ins, MCP and ACP, then
 * merges them by tool name. A configured entry that cannot be resolved fails the whole call, while
 * trouble with the other sources is logged and costs only the tools concerned.
 * install_tool_assembly has to run before the first agent is built, because it registers the
 * built-ins and fills the agent's slots.
 */
#include "sidecar/kestrum/tools/tool_assembly.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"
#include "sidecar/kestrum/mcp/routing_hints.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"
#include "sidecar/kestrum/tools/builtins/builtin_tools.hpp"
#include "sidecar/kestrum/tools/deferred_tools.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

using linvo::base::Error;
using linvo::base::Result;
using ToolList = std::vector<std::shared_ptr<graph::Tool>>;

namespace {

void log(int level, const std::string& m) { config::config_log(level, m); }

// The sandbox's own rule: host bash only where the provider is not the host one, or the host one
// allows it.
bool default_host_bash_allowed(const config::AppConfig& cfg) { return sandbox::is_host_bash_allowed(&cfg); }

Result<std::shared_ptr<graph::Tool>> resolve_tool(const std::string& use) {
  LINVO_ASSIGN_OR_RETURN(reflection::Attribute attr, reflection::resolve_variable(use, {TOOL_TYPE_NAME}));
  // The pointer form of any_cast gives null for another type instead of throwing. The second test
  // below catches an attribute of the right type that holds an empty pointer.
  const auto* tool = std::any_cast<std::shared_ptr<graph::Tool>>(&attr.value);
  if (!tool || !*tool) return Error(use + " is not an instance of " + TOOL_TYPE_NAME + ", got " + attr.type_name);
  return *tool;
}

// A built-in that a later part of the agent provides: absent until its module registers.
std::shared_ptr<graph::Tool> optional_builtin(const std::string& path) {
  // The same lookup as for configured tools, but a failure turns into a log line and a null
  // pointer, which callers have to test for.
  auto tool = resolve_tool(path);
  if (tool.ok()) return *tool;
  log(10, "Built-in tool " + path + " is not available: " + tool.error());
  return nullptr;
}

// The registry's and the MCP cache's tools are shared by every assembly, and the agents of runs
// that start together are assembled on several threads at once: the body is given under a lock,
// so it is written once and every assembly that hands the tool out has seen it written.
void give_sync_body_once(FunctionTool& tool) {
  // One mutex for all tools, created on first use.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  // The test is made under the lock too, so a second thread finds the body already there. A tool
  // that brought its own synchronous body keeps it, and one without an asynchronous body is left
  // alone.
  if (tool.definition().async_body && !tool.definition().sync_body)
    tool.set_sync_body(make_sync_tool_wrapper(tool.definition().async_body, tool.name()));
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + v[i];
  return out;
}

}  // namespace

const std::vector<std::string>& builtin_tool_paths() {
  // The order counts: it is the order in the final list, and it decides which tool survives when
  // names clash.
  static const std::vector<std::string> paths = {"kestrum.tools.builtins:present_file_tool",
                                                 "kestrum.tools.builtins:ask_clarification_tool",
                                                 "kestrum.tools.builtins:review_skill_package"};
  return paths;
}

void register_tool(const std::string& use, std::shared_ptr<graph::Tool> tool) {
  // Splits at the last colon: `kestrum.tools.builtins:task_tool` gives the module
  // `kestrum.tools.builtins` and the attribute `task_tool`.
  const auto colon = use.rfind(':');
  // The parameter's type has already turned a derived tool's pointer into one to graph::Tool.
  // resolve_tool casts to exactly that type, and a pointer to a derived class would not match.
  reflection::register_attribute(use.substr(0, colon), use.substr(colon + 1),
                                 reflection::value_attribute("StructuredTool", std::move(tool), {TOOL_TYPE_NAME}));
}

Result<ToolList> get_available_tools(const AvailableToolsOptions& options) {
  // Holding this pointer for the whole call keeps the configuration alive, and with it the entries
  // that are pointed to below.
  std::shared_ptr<const config::AppConfig> cfg = options.app_config;
  if (!cfg) {
    LINVO_ASSIGN_OR_RETURN(cfg, config::get_app_config());
  }

  // Configured entries, filtered by group, without the host-bash surfaces when those are not allowed.
  std::vector<const config::ToolConfig*> entries;
  for (const auto& t : cfg->tools) {
    // No group list keeps every entry, whereas an empty one keeps none.
    if (options.groups && std::find(options.groups->begin(), options.groups->end(), t.group) == options.groups->end())
      continue;
    entries.push_back(&t);
  }
  // A rule supplied by the caller replaces the sandbox's own rule; the two are not combined.
  const bool bash_ok = options.host_bash_allowed ? options.host_bash_allowed(*cfg) : default_host_bash_allowed(*cfg);
  // Both marks are checked, so the host bash tool is removed even when it is configured under
  // another group.
  if (!bash_ok)
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [](const config::ToolConfig* t) { return t->group == "bash" || t->use == HOST_BASH_TOOL_USE; }),
                  entries.end());
  ToolList configured;
  for (const auto* e : entries) {
    // One bad entry ends the assembly with its error, so a broken configuration is noticed instead
    // of yielding a shorter list.
    LINVO_ASSIGN_OR_RETURN(auto tool, resolve_tool(e->use));
    // Only a warning: the tool stays under its own name, and the merge below compares that name,
    // not the configured one.
    if (tool->name() != e->name)
      log(30, "Tool name mismatch: config name '" + e->name + "' != tool name '" + tool->name() + "' (use: " + e->use +
                  "); the tool's own name is bound.");
    configured.push_back(std::move(tool));
  }

  ToolList builtins;
  for (const auto& path : builtin_tool_paths())
    if (auto t = optional_builtin(path)) builtins.push_back(std::move(t));
  if (cfg->skill_evolution.enabled)
    if (auto t = optional_builtin(SKILL_MANAGE_TOOL_PATH)) builtins.push_back(std::move(t));
  if (options.subagent_enabled) {
    if (auto t = optional_builtin(SUBAGENT_TOOL_PATH)) builtins.push_back(std::move(t));
    log(20, "Including subagent tools (task)");
  }
  std::optional<std::string> model_name = options.model_name;
  // Without a requested model the first configured one stands in, so its vision support decides
  // about the image tool.
  if (!model_name && !cfg->models.empty()) model_name = cfg->models.front().name;
  if (model_name) {
    const config::ModelConfig* m = cfg->get_model_config(*model_name);
    // A name that matches no configured model gives null and simply leaves the image tool out.
    if (m && m->supports_vision) {
      if (auto t = optional_builtin(VIEW_IMAGE_TOOL_PATH)) builtins.push_back(std::move(t));
      log(20, "Including view_image_tool for model '" + *model_name + "' (supports_vision=True)");
    }
  }

  ToolList mcp_tools;
  if (options.include_mcp) {
    // Read anew for each assembly, so a server enabled or disabled in the file counts from the
    // next build. The tool cache is asked only when at least one server is enabled.
    auto ext = config::ExtensionsConfig::from_file();
    if (!ext.ok()) {
      log(40, "Failed to get cached MCP tools: " + ext.error());
    } else if (!ext->get_enabled_mcp_servers().empty()) {
      for (auto& t : mcp::get_cached_mcp_tools()) mcp_tools.push_back(mcp::tag_mcp_tool(t));
      if (!mcp_tools.empty()) log(20, "Using " + std::to_string(mcp_tools.size()) + " cached MCP tool(s)");
    }
  }

  ToolList acp;
  // A configuration handed in by the caller brings its own agents; otherwise the process-wide ones
  // apply, so the two sources do not mix.
  const config::AcpAgentMap acp_agents = options.app_config ? cfg->acp_agents : *config::get_acp_agents();
  if (!acp_agents.empty()) {
    std::vector<std::string> names;
    for (const auto& [n, a] : acp_agents) names.push_back(n);
    auto attr = reflection::resolve_variable(ACP_TOOL_BUILDER_PATH);
    using Builder = std::function<Result<std::shared_ptr<graph::Tool>>(const config::AcpAgentMap&)>;
    // Points into `attr`, which therefore has to stay alive until the builder has been called. The
    // cast succeeds only for exactly this function type, and a builder of another form is logged
    // apart from one that was not found.
    const Builder* build = attr.ok() ? std::any_cast<Builder>(&attr->value) : nullptr;
    if (!build) {
      log(30, "Failed to load ACP tool: " + (attr.ok() ? std::string("the builder has another form") : attr.error()));
    } else if (auto tool = (*build)(acp_agents); !tool.ok()) {
      log(30, "Failed to load ACP tool: " + tool.error());
    } else {
      acp.push_back(*tool);
      log(20, "Including invoke_acp_agent tool (" + std::to_string(names.size()) + " agent(s): " + joined(names) + ")");
    }
  }

  // Counted before duplicates are dropped: four configured tools and two built-ins that share one
  // name are reported as 6, while the list returned has 5.
  log(20, "Total tools loaded: " + std::to_string(configured.size() + builtins.size() + mcp_tools.size() + acp.size()) +
              ", built-in tools: " + std::to_string(builtins.size()) + ", MCP tools: " + std::to_string(mcp_tools.size()) +
              ", ACP tools: " + std::to_string(acp.size()));

  ToolList out;
  std::set<std::string> seen;
  // This order is also the priority: a configured tool displaces a built-in of the same name, and
  // a built-in displaces an MCP or ACP tool.
  for (const ToolList* part : {&configured, &builtins, &mcp_tools, &acp})
    for (const auto& t : *part) {
      if (!t) continue;
      // Synchronous callers need a body of their own; the tool keeps it for later assemblies.
      if (auto f = std::dynamic_pointer_cast<FunctionTool>(t)) give_sync_body_once(*f);
      // insert reports false when the name was already there, so the earlier tool stays and this
      // one is skipped.
      if (!seen.insert(t->name()).second) {
        log(30, "Duplicate tool name '" + t->name() + "' dropped; the first one is kept. Check config.yaml and the MCP "
                "server registrations for tools of the same name.");
        continue;
      }
      out.push_back(t);
    }
  return out;
}

void install_tool_assembly() {
  register_builtin_tools();
  agents::lead_agent_slots().get_available_tools = [](const agents::ToolsRequest& q) -> Result<ToolList> {
    AvailableToolsOptions o;
    o.groups = q.groups;
    // An empty name means that no model was chosen. Passed on as a value, it would be looked up as
    // a model name and keep the first configured model from standing in.
    o.model_name = q.model_name.empty() ? std::nullopt : std::optional<std::string>(q.model_name);
    o.subagent_enabled = q.subagent_enabled;
    o.app_config = q.app_config;
    // The MCP switch and the host bash rule are not part of the request, so they keep their
    // defaults: MCP tools included and the sandbox's rule in force.
    return get_available_tools(o);
  };
  agents::lead_agent_slots().mcp_routing_hints = [](const ToolList& tools, const std::set<std::string>& deferred) {
    return mcp::get_mcp_routing_hints_prompt_section(tools, deferred);
  };
  agents::lead_agent_slots().assemble_deferred_tools =
      [](const agents::DeferredToolsRequest& q) -> Result<agents::DeferredTools> {
    LINVO_ASSIGN_OR_RETURN(DeferredAssembly assembled, assemble_deferred_tools(q.tools, q.enabled));
    agents::DeferredTools out;
    // The order matters from here on: the middleware and the prompt section read the tools and
    // deferred names, which the lines below move out of `assembled`.
    out.mcp_routing = build_mcp_routing_middleware(assembled.tools, assembled.setup, q.top_k);
    out.prompt_section = get_deferred_tools_prompt_section(assembled.setup.deferred_names);
    out.deferred_names = std::move(assembled.setup.deferred_names);
    // A missing hash reaches the agent as an empty string.
    out.catalog_hash = assembled.setup.catalog_hash.value_or("");
    out.tools = std::move(assembled.tools);
    return out;
  };
  agents::lead_agent_slots().read_current_file = [](const graph::ToolRequest& q, const std::string& path) {
    return read_current_file_content(q, path);
  };
  agents::lead_agent_slots().builtin_tool = [](const std::string& name) {
    // `setup_agent` becomes `kestrum.tools.builtins:setup_agent`. The agent gets a null pointer
    // when nothing is registered there.
    return optional_builtin(std::string(CUSTOM_AGENT_TOOL_MODULE) + ":" + name);
  };
}

}  // namespace kestrum::tools
