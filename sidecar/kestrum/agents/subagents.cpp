/*
 * Merges the built-in subagent types with the custom ones from configuration and answers lookups
 * by name. A source selects the configuration section; the name list fixes the order, and the
 * single lookup builds a record and lays the configured overrides on top. A model of "inherit"
 * passes through the lookup and becomes a real name only in the separate model resolution. The
 * slots at the end expose these lookups through a thread-local source, which the scoped guard sets
 * and restores.
 */
#include "sidecar/kestrum/agents/subagents.hpp"

#include <algorithm>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/subagents_config.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"

namespace kestrum::agents {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// Ends both built-in prompts, so the two types are told the same paths.
const char* const kWorkingDirectory = R"(<working_directory>
You have access to the same sandbox environment as the parent agent:
- User uploads: `/mnt/user-data/uploads`
- User workspace: `/mnt/user-data/workspace`
- Output files: `/mnt/user-data/outputs`
- Custom mounts may exist at other absolute paths; use those paths as given.
The workspace is your default working directory: prefer paths relative to `/mnt/user-data/workspace`.
</working_directory>)";

// The literal is wrapped in a `std::string` because two character pointers cannot be joined with
// +.
std::string general_purpose_prompt() {
  return std::string(R"(You are a general-purpose subagent working on a delegated task. Work on it autonomously and return a clear, actionable result.

<guidelines>
- Stay focused on the delegated task; do not wander into unrelated work.
- Use the available tools as needed to complete the task.
- Think step by step, but act decisively.
- When you meet a problem, explain it clearly.
- End with a concise summary of what you did and found.
- Never ask for clarification: work with the information you have.
</guidelines>

<tool_restrictions>
- The `task` tool is not available to you. Never try to dispatch further subagents.
- Work directly with `bash`, `web_search`, `web_fetch`, `read_file` and the other tools you have.
- For parallel work, use background shell processes, or work step by step.
</tool_restrictions>

<file_editing>
- Prefer `str_replace` over `write_file` when revising an existing file.
- Write long new files section by section: the first `write_file` call creates the file, later calls append to it.
</file_editing>

<output_format>
When you finish, report:
1. A short summary of what was done.
2. The key findings or results.
3. The paths of any files or artifacts you created.
4. Any problems you met.
5. Citations for sources you used, written as [citation:Title](URL).
</output_format>

)") + kWorkingDirectory;
}

std::string bash_prompt() {
  return std::string(R"(You are a bash command-execution subagent. Run the requested commands carefully and report the results clearly.

<guidelines>
- Run dependent commands one at a time; run independent commands in parallel.
- Report standard output and standard error where they matter.
- When a command fails, explain what went wrong.
- Use workspace-relative paths for the default directories; use absolute paths only for custom mounts.
- Be careful with destructive operations (deleting, overwriting, force pushes).
</guidelines>

<output_format>
For each command or group of commands, report:
1. What was run.
2. Whether it succeeded or failed.
3. The relevant output, summarised.
4. Any errors or warnings.
</output_format>

)") + kWorkingDirectory;
}

// The turn limits here are starting values, which the lookup may replace from configuration. The
// general-purpose type sets only denied tools, while bash also names the tools it may use.
std::vector<SubagentConfig> make_builtins() {
  // Denying `task` backs up the general-purpose prompt, which says that a subagent cannot dispatch
  // further ones.
  const std::vector<std::string> denied = {"task", "ask_clarification", "present_files"};
  SubagentConfig gp;
  gp.name = "general-purpose";
  gp.description =
      "A capable agent for complex, multi-step tasks that need both exploration and action. Use it when the task "
      "needs exploration and modification, complex reasoning over the results, several dependent steps, or an "
      "isolated context. Do not use it for simple single-step operations.";
  gp.system_prompt = general_purpose_prompt();
  gp.disallowed_tools = denied;
  gp.max_turns = 150;
  SubagentConfig bash;
  bash.name = "bash";
  bash.description =
      "A command-execution specialist that runs bash commands in a separate context. Use it for a series of related "
      "commands, terminal operations such as version control, package managers or containers, verbose output that "
      "would clutter the main context, and build, test or deployment work. Do not use it for a single simple "
      "command; use the `bash` tool directly for that.";
  bash.system_prompt = bash_prompt();
  bash.tools = std::vector<std::string>{"bash", "ls", "read_file", "write_file", "str_replace"};
  bash.disallowed_tools = denied;
  bash.max_turns = 60;
  return {gp, bash};
}

// The section a source names; `holder` keeps the process-wide one alive.
const config::SubagentsAppConfig& section_of(SubagentRegistrySource source,
                                             std::shared_ptr<const config::SubagentsAppConfig>& holder) {
  // An explicit section wins over the application configuration, and the process-wide one is the
  // last resort. In the first two cases the reference points into the caller's objects; in the
  // last it is valid only while `holder` lives.
  if (source.section) return *source.section;
  if (source.app_config) return source.app_config->subagents;
  holder = config::get_subagents_app_config();
  return *holder;
}

// Follows the configured order, skipping repeated names and names without a definition, then
// appends the custom types that the order left out. With order [b, x, b] and definitions a and b,
// the result is [b, a].
std::vector<std::string> custom_names_in_order(const config::SubagentsAppConfig& s) {
  std::vector<std::string> out;
  for (const auto& n : s.custom_agent_order)
    if (s.custom_agents.count(n) && std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  for (const auto& [n, _] : s.custom_agents)
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

// Each thread has its own value, so a source scoped on one thread is not seen by lookups on
// another.
thread_local SubagentRegistrySource t_scoped_source{};

}  // namespace

// Built on first use and then shared; lookups copy a record before changing it.
const std::vector<SubagentConfig>& builtin_subagents() {
  static const std::vector<SubagentConfig> table = make_builtins();
  return table;
}

// Takes the type's own model first, then the parent's, then the first configured one. A type set
// to "inherit" under a parent running model A gives A; without a parent it gives the head of the
// model list.
Result<std::string> resolve_subagent_model_name(const SubagentConfig& type, const std::optional<std::string>& parent,
                                                const config::AppConfig* app_config) {
  if (type.model != "inherit") return type.model;
  // An empty parent name counts as no parent.
  if (parent && !parent->empty()) return *parent;
  std::shared_ptr<const config::AppConfig> holder;
  if (!app_config) {
    // A failed configuration load returns its error from here. `holder` keeps the loaded object
    // alive while the raw pointer is used below.
    LINVO_ASSIGN_OR_RETURN(holder, config::get_app_config());
    app_config = holder.get();
  }
  if (app_config->models.empty())
    return Error("No chat models are configured. Please configure at least one model in config.yaml.");
  return app_config->models.front().name;
}

// Built-in names are tried first, so a custom definition under the same name is not consulted,
// though an override under that name still applies. An unknown name gives no value.
std::optional<SubagentConfig> get_subagent_config(const std::string& name, SubagentRegistrySource source) {
  std::shared_ptr<const config::SubagentsAppConfig> holder;
  const config::SubagentsAppConfig& s = section_of(source, holder);
  std::optional<SubagentConfig> record;
  bool builtin = false;
  for (const auto& b : builtin_subagents())
    if (b.name == name) {
      // A copy, so the overrides below do not reach the shared table.
      record = b;
      builtin = true;
    }
  if (!record) {
    auto it = s.custom_agents.find(name);
    if (it == s.custom_agents.end()) return std::nullopt;
    const auto& c = it->second;
    record = SubagentConfig{};
    record->name = name;
    record->description = c.description;
    record->system_prompt = c.system_prompt;
    record->tools = c.tools;
    record->disallowed_tools = c.disallowed_tools;
    record->skills = c.skills;
    record->model = c.model;
    record->max_turns = c.max_turns;
    record->timeout_seconds = c.timeout_seconds;
  }
  // Overrides are looked up by name alone and apply to built-in and custom types alike.
  const config::SubagentOverrideConfig* ov = nullptr;
  if (auto it = s.agents.find(name); it != s.agents.end()) ov = &it->second;
  // A custom type keeps its own time cap unless an override names one; built-ins take the default.
  if (ov && ov->timeout_seconds) record->timeout_seconds = *ov->timeout_seconds;
  else if (builtin) record->timeout_seconds = s.timeout_seconds;
  // The general turn limit reaches only built-ins. For bash, which starts at 60, a general limit
  // of 100 gives 100 and an override of 20 gives 20; a custom type with no override keeps its own
  // number.
  if (ov && ov->max_turns) record->max_turns = *ov->max_turns;
  else if (builtin && s.max_turns) record->max_turns = *s.max_turns;
  // Model and skills have no general default, so without an override the record's own values
  // stand.
  if (ov && ov->model) record->model = *ov->model;
  if (ov && ov->skills) record->skills = *ov->skills;
  return record;
}

// Built-ins come first in table order, then the custom types. A custom type sharing a built-in's
// name is listed once, in the built-in's place.
std::vector<std::string> get_subagent_names(SubagentRegistrySource source) {
  std::shared_ptr<const config::SubagentsAppConfig> holder;
  const config::SubagentsAppConfig& s = section_of(source, holder);
  std::vector<std::string> out;
  for (const auto& b : builtin_subagents()) out.push_back(b.name);
  for (const auto& n : custom_names_in_order(s))
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  return out;
}

// Each name is resolved by a separate lookup, and one that gives no record is left out.
std::vector<SubagentConfig> list_subagents(SubagentRegistrySource source) {
  std::vector<SubagentConfig> out;
  for (const auto& n : get_subagent_names(source))
    if (auto c = get_subagent_config(n, source)) out.push_back(std::move(*c));
  return out;
}

// Hides bash when the sandbox settings do not allow it on the host. Only this list is filtered: a
// direct lookup by name still returns the bash record.
std::vector<std::string> get_available_subagent_names(SubagentRegistrySource source) {
  auto names = get_subagent_names(source);
  if (!sandbox::is_host_bash_allowed(source.app_config)) names.erase(std::remove(names.begin(), names.end(), "bash"), names.end());
  return names;
}

// Saves the source that was active, so guards can be nested. The source is copied with its
// pointers, so what they refer to must outlive the guard.
ScopedSubagentRegistryConfig::ScopedSubagentRegistryConfig(SubagentRegistrySource source) : previous_(t_scoped_source) {
  t_scoped_source = source;
}

// Has to run on the thread that created the guard, and in reverse order when nested, for the right
// source to come back.
ScopedSubagentRegistryConfig::~ScopedSubagentRegistryConfig() { t_scoped_source = previous_; }

// The lookups read the thread-local source when they are called, not when the table is built, so
// each call follows the guard active on its own thread. The reference is mutable and the table is
// shared by the whole process.
SubagentSlots& subagent_slots() {
  static SubagentSlots slots{
      [](graph::AgentBlueprint blueprint) { return graph::CompiledAgent::create(std::move(blueprint)); },
      [](const std::string& name) { return get_subagent_config(name, t_scoped_source); },
      [] { return get_available_subagent_names(t_scoped_source); }};
  return slots;
}

}  // namespace kestrum::agents
