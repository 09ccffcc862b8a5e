/*
 * Runs the bodies of setup_agent and update_agent on the tool pool and turns their answers into a
 * tool message plus a state update. setup_agent writes straight into the agent's directory and
 * removes that directory again if it was new and a step failed. update_agent checks the request,
 * merges it with the loaded config, stages the changed files and then renames them one by one. The
 * agent name and channel come from the runtime context, not from the model's arguments. Tool
 * objects hold no per-call state; the one shared variable is the replaceable rename function.
 */
#include "sidecar/kestrum/tools/custom_agent_tools.hpp"

#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/agent_config.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"
#include "sidecar/kestrum/tools/builtins/tool_support.hpp"
#include "sidecar/kestrum/tools/path_rules.hpp"
#include "sidecar/kestrum/tools/tool_runtime.hpp"

namespace kestrum::tools {

namespace fs = std::filesystem;
using linvo::base::Result;
using OJson = nlohmann::ordered_json;

// Named, so that the helpers never meet same-named ones of a neighbour in a unity build.
namespace custom_agent {
namespace {

constexpr const char* kConfigFile = "config.yaml";
// The fields update_agent builds itself. hand_written_fields leaves them out when it reads the old
// file, so an old value cannot come back through the carried-over part.
const char* const kManagedFields[] = {"name", "description", "model", "tool_groups", "skills"};

// Atomic because a test may set it from one thread while a pool thread reads it in install. Null
// means the system's rename.
std::atomic<AgentFileRename> g_rename{nullptr};

void agent_log(int level, const std::string& m) { config::config_log(level, m); }

// What one call answers: the message text, its status and the state values beside it.
struct AgentAnswer {
  std::string text;
  bool error = false;
  Json update = Json::object();
};

// Sets both the "Error: " prefix and the error flag, which ainvoke turns into the message status
// "error". The state update stays empty.
AgentAnswer refused(std::string text) { return AgentAnswer{"Error: " + std::move(text), true, Json::object()}; }

// A context that is not an object, a missing key and a value that is not a string all count as
// absent, so callers have one case to handle.
std::optional<std::string> context_text(const ToolRuntime& rt, const char* key) {
  if (!rt.context.is_object()) return std::nullopt;
  auto it = rt.context.find(key);
  if (it == rt.context.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool blank(const std::string& s) { return linvo::base::unicode_trim(s).empty(); }

// "none", "null" and "undefined" (any case, blanks around) stand for a field left out.
bool null_like(const Json& v) {
  // An empty string is not null-like. A description of "" therefore counts as given and clears the
  // old one, while " None " counts as left out.
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  const std::string t = linvo::base::ascii_lower(linvo::base::unicode_trim(v.get<std::string>()));
  return t == "none" || t == "null" || t == "undefined";
}

// Returns nullopt for a field that is missing or null-like, which callers read as "keep what is
// there". Other JSON values become their text, so the number 5 gives "5".
std::optional<std::string> text_field(const Json& args, const char* key) {
  if (!args.contains(key) || null_like(args[key])) return std::nullopt;
  const Json& v = args[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A list of names; a lone text counts as a list of one.
std::optional<std::vector<std::string>> list_field(const Json& args, const char* key) {
  if (!args.contains(key) || null_like(args[key])) return std::nullopt;
  const Json& v = args[key];
  std::vector<std::string> out;
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  // A value that is neither text nor array gives an empty list, which still counts as given.
  // Callers tell nullopt (left out) from an empty list (explicitly none).
  if (!v.is_array()) return out;
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : e.dump());
  return out;
}

std::string system_text(int err) { return linvo::base::errno_text(err); }

// Writes `text` as the whole file `target`, through a flushed temporary file beside it.
Result<void> write_whole(const fs::path& target, const std::string& text) {
  linvo::base::DurableWrite how;
  // Each call of the lambda makes a fresh random name, so two writers of the same target do not
  // share a temporary file. Being in the target's directory keeps both on one file system, which a
  // rename needs.
  how.temp_path = [target](int) { return fs::path(target.string() + "." + linvo::base::random_hex(8) + ".tmp"); };
  return linvo::base::durable_write(target, text, how);
}

// A flushed temporary file beside `target`, renamed into place by the commit.
Result<fs::path> stage(const fs::path& target, const std::string& text) {
  // The name is fixed before the write because the caller needs it for the later rename or
  // clean-up, so the lambda returns this same path on each call.
  const fs::path temp = target.string() + "." + linvo::base::random_hex(8) + ".tmp";
  linvo::base::DurableWrite how;
  how.temp_path = [temp](int) { return temp; };
  // With no install step the text stays under its temporary name and the real target is untouched
  // until install renames it.
  how.install = linvo::base::DurableWrite::Install::none;
  how.flush_parent = false;
  LINVO_TRY(linvo::base::durable_write(temp, text, how));
  return temp;
}

// Follows the convention of rename: 0 on success, otherwise nonzero with the reason in errno,
// which the caller must read before any other call can overwrite it. On POSIX an existing target
// is replaced in one step.
int install(const fs::path& from, const fs::path& to) {
  if (auto f = g_rename.load()) return f(from.c_str(), to.c_str());
  return ::rename(from.c_str(), to.c_str());
}

// Used for clean-up after a failure that is already being reported, so an error from the removal
// itself is dropped instead of hiding the first one.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Formats names as a bracketed list in single quotes: one item gives ['config.yaml']. Items are
// not escaped; the caller passes only the fixed file names of the staged targets.
std::string python_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", '" : "'") + items[i] + "'";
  return out + "]";
}

// With an agent_name in the context it writes config.yaml and SOUL.md into the user's directory
// for that agent. Without one it writes only SOUL.md, into the base directory, and calls the agent
// "default" in its messages.
AgentAnswer setup_agent(ToolRuntime& rt, const Json& args) {
  const std::string soul = support::arg_text(args, "soul");
  if (blank(soul)) return AgentAnswer{"Error: soul content is empty; refusing to create agent with an empty SOUL.md"};
  const std::string description = support::arg_text(args, "description");
  const auto skills = list_field(args, "skills");
  const auto agent_name = context_text(rt, "agent_name");

  fs::path dir;
  bool is_new = false;
  // Gathers the steps that can fail in one lambda, so that an early return from any of them lands
  // in the single clean-up below. dir and is_new live outside it because that clean-up needs them.
  auto attempt = [&]() -> Result<void> {
    auto paths = config::get_paths();
    if (agent_name) {
      // The name becomes part of a path, so it is validated before the directory is worked out. On
      // failure dir is still empty and the clean-up has nothing to remove.
      LINVO_TRY(config::validate_agent_name(*agent_name));
      LINVO_ASSIGN_OR_RETURN(std::string d, paths->user_agent_dir(runtime_user_id(&rt), *agent_name));
      dir = d;
    } else {
      dir = paths->base_dir();
    }
    std::error_code ec;
    // Must be asked before create_directories, after which the directory exists in either case and
    // a new agent could no longer be told from an old one.
    is_new = !fs::exists(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return linvo::base::Error("[Errno " + std::to_string(ec.value()) + "] " + ec.message() + ": '" + dir.string() + "'");
    if (agent_name) {
      OJson cfg = OJson::object();
      cfg["name"] = *agent_name;
      if (!description.empty()) cfg["description"] = description;
      // Left out of the file when no list was given, whereas an empty list is written as such. The
      // tool's description gives the two different meanings: all enabled skills against none.
      if (skills) cfg["skills"] = *skills;
      LINVO_TRY(write_whole(dir / kConfigFile, config::write_yaml_sorted(cfg)));
    }
    LINVO_TRY(write_whole(dir / config::SOUL_FILENAME, soul));
    return {};
  };
  if (auto r = attempt(); !r.ok()) {
    // Only a directory that this call created is removed. One that was there before, and the
    // shared base directory used when there is no agent name, are kept with whatever they hold.
    if (agent_name && is_new && !dir.empty()) {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
    agent_log(40, "[agent_creator] Failed to create agent '" + agent_name.value_or("default") + "': " + r.error());
    return AgentAnswer{"Error: " + r.error()};
  }
  agent_log(20, "[agent_creator] Created agent '" + agent_name.value_or("default") + "' at " + dir.string());
  AgentAnswer a;
  a.text = "Agent '" + agent_name.value_or("default") + "' created successfully!";
  // Null when the default agent was set up, so the key is present in the state update after each
  // success.
  a.update["created_agent_name"] = agent_name ? Json(*agent_name) : Json();
  return a;
}

// The top-level fields of the file outside the managed ones, in the file's order.
OJson hand_written_fields(const fs::path& file) {
  OJson out = OJson::object();
  // Unreadable text, invalid YAML or a document that is not a mapping yields no fields instead of
  // an error.
  auto text = linvo::base::read_file(file);
  if (!text.ok()) return out;
  auto doc = config::parse_yaml(*text);
  if (!doc.ok() || !doc->is_object()) return out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    bool managed = false;
    for (const char* m : kManagedFields) managed = managed || it.key() == m;
    if (!managed) out[it.key()] = it.value();
  }
  return out;
}

// The checks run from cheap to costly: channel, arguments, agent name, model, then the files.
// Nothing is written until all of them have passed, so each refusal up to that point leaves the
// disk as it was.
AgentAnswer update_agent(ToolRuntime& rt, const Json& args) {
  if (auto channel = context_text(rt, "channel_name"); channel && *channel == "github")
    return refused("update_agent is disabled on the '" + *channel +
                   "' channel. Self-mutation requests must come from an operator-trusted surface (chat UI or the HTTP "
                   "API), not a webhook fan-out.");
  const auto soul = text_field(args, "soul");
  const auto description = text_field(args, "description");
  const auto model = text_field(args, "model");
  const auto skills = list_field(args, "skills");
  const auto tool_groups = list_field(args, "tool_groups");
  // Null-like values were already turned into nullopt, so a call with only {"model": "null"} ends
  // here too.
  if (!soul && !description && !model && !skills && !tool_groups)
    return refused("No fields provided. Pass at least one of: soul, description, skills, tool_groups, model. Omit the "
                   "fields you do not want to change instead of passing null-like strings such as \"null\" or \"none\".");
  if (soul && blank(*soul))
    return refused("soul content is empty; refusing to update agent with an empty SOUL.md. Omit the soul field if you "
                   "do not want to change it.");
  const auto agent_name = context_text(rt, "agent_name");
  if (!agent_name)
    return refused("update_agent is only available inside a custom agent's chat. There is no agent_name in the current "
                   "runtime context, so there is nothing to update. If you are inside the bootstrap flow, use "
                   "setup_agent instead.");
  // Validated before the name is used in any path below.
  if (auto v = config::validate_agent_name(*agent_name); !v.ok()) return refused(v.error());
  const std::string& name = *agent_name;
  if (model) {
    // An app config that fails to load is answered like an unknown model, so a model name that
    // cannot be confirmed is not written.
    auto cfg = config::get_app_config();
    if (!cfg.ok() || !(*cfg)->get_model_config(*model))
      return refused("Unknown model '" + *model + "'. Pass a model name that exists in config.yaml's models section.");
  }
  const std::string user = runtime_user_id(&rt);
  auto paths = config::get_paths();
  auto dir_r = paths->user_agent_dir(user, name);
  if (!dir_r.ok()) return refused(dir_r.error());
  const fs::path dir = *dir_r;
  std::error_code ec;
  // Looks for a config in the shared layout only when the user's own directory has none. The
  // answer then points to the migration instead of saying that the agent does not exist.
  if (!fs::exists(dir / kConfigFile, ec) && fs::exists(fs::path(paths->agent_dir(name)) / kConfigFile, ec))
    return refused("Agent '" + name + "' only exists in the legacy shared layout and is not scoped to a user. Run the "
                   "migration that moves legacy agents into the per-user layout before updating this agent.");
  auto loaded = config::load_agent_config(name, user);
  if (!loaded.ok()) {
    const std::string& e = loaded.error();
    if (loaded.is("AGENT_NOT_FOUND"))
      return refused("Agent '" + name + "' does not exist for the current user. Use setup_agent to create a new agent first.");
    return refused("Agent '" + name + "' has an unreadable config: " + e);
  }
  if (!*loaded) return refused("Agent '" + name + "' could not be loaded.");
  // Refers into loaded, which must therefore stay alive and unchanged for the rest of the
  // function.
  const config::AgentConfig& current = **loaded;

  OJson next = OJson::object();
  next["name"] = current.name;
  next["description"] = description.value_or(current.description);
  // A given value wins, otherwise the current one is kept. An empty list counts as given, so
  // skills=[] replaces ["a"] while leaving skills out keeps ["a"].
  const auto new_model = model ? model : current.model;
  const auto new_groups = tool_groups ? tool_groups : current.tool_groups;
  const auto new_skills = skills ? skills : current.skills;
  if (new_model) next["model"] = *new_model;
  if (new_groups) next["tool_groups"] = *new_groups;
  if (new_skills) next["skills"] = *new_skills;
  // The typed config holds only what it knows, so the file is read once more to pick up other
  // top-level keys. Without this step rewriting config.yaml would drop them.
  const OJson carried = hand_written_fields(dir / kConfigFile);
  for (const auto& [k, v] : carried.items())
    if (!next.contains(k)) next[k] = v;

  std::vector<std::string> changed;
  // Compares with the loaded values, so passing the current description again does not count as a
  // change. This list also decides whether config.yaml is rewritten at all.
  if (description && *description != current.description) changed.push_back("description");
  if (model && model != current.model) changed.push_back("model");
  if (tool_groups && tool_groups != current.tool_groups) changed.push_back("tool_groups");
  if (skills && skills != current.skills) changed.push_back("skills");

  // Staged first, each beside its target, so that the renames below are all that can half-happen.
  std::vector<std::pair<fs::path, fs::path>> staged;  // temporary, target
  // Takes a start index because entries before it have already been renamed and no longer exist
  // under their temporary names.
  auto drop_staged = [&](std::size_t from) {
    for (std::size_t i = from; i < staged.size(); ++i) remove_quietly(staged[i].first);
  };
  auto stage_all = [&]() -> Result<void> {
    std::error_code mk;
    fs::create_directories(dir, mk);
    if (mk) return linvo::base::Error("[Errno " + std::to_string(mk.value()) + "] " + mk.message() + ": '" + dir.string() + "'");
    // Must come before the soul block, which adds "soul" to the same list. A call with only a new
    // soul thus leaves config.yaml alone.
    if (!changed.empty()) {
      LINVO_ASSIGN_OR_RETURN(fs::path t, stage(dir / kConfigFile, config::write_yaml_sorted(next)));
      staged.emplace_back(t, dir / kConfigFile);
    }
    // A given soul is not compared with the existing file: it is staged and reported as changed
    // even when the text is the same.
    if (soul) {
      LINVO_ASSIGN_OR_RETURN(fs::path t, stage(dir / config::SOUL_FILENAME, *soul));
      staged.emplace_back(t, dir / config::SOUL_FILENAME);
      changed.push_back("soul");
    }
    return {};
  };
  if (auto r = stage_all(); !r.ok()) {
    drop_staged(0);
    return refused("Failed to update agent '" + name + "': " + r.error());
  }
  std::vector<std::string> replaced;
  for (std::size_t i = 0; i < staged.size(); ++i) {
    // Goes in staging order, config.yaml before SOUL.md. If the second rename fails, replaced
    // holds "config.yaml" and the answer becomes a partial update.
    if (install(staged[i].first, staged[i].second) == 0) {
      replaced.push_back(staged[i].second.filename().string());
      continue;
    }
    // Saved at once, since the string building and file removal that follow may change errno.
    const int err = errno;
    const std::string failure = "[Errno " + std::to_string(err) + "] " + system_text(err);
    drop_staged(i);
    // Nothing was renamed yet, so both files still have their old content and this is a plain
    // failure.
    if (replaced.empty()) return refused("Failed to update agent '" + name + "': " + failure);
    agent_log(40, "[update_agent] Partial update of agent '" + name + "': " + failure);
    return refused("Partial update for agent '" + name + "': " + python_list(replaced) +
                   " were updated, but the rest failed (" + failure +
                   "). Re-run update_agent to retry the remaining fields.");
  }
  // Nothing was staged in this case and the rename loop had no work. It is a normal answer, not an
  // error.
  if (changed.empty())
    return AgentAnswer{"No changes applied to agent '" + name + "'. The provided values matched the existing config."};
  std::string list;
  for (std::size_t i = 0; i < changed.size(); ++i) list += (i ? ", " : "") + changed[i];
  agent_log(20, "[update_agent] Updated agent '" + name + "' (user=" + user + "): " + list);
  return AgentAnswer{"Agent '" + name + "' updated successfully. Changed: " + list +
                     ". The new configuration takes effect on the next user turn."};
}

using AgentBody = AgentAnswer (*)(ToolRuntime&, const Json&);

// A tool whose body writes files: it runs on the tool pool and answers with a state update.
class AgentFileTool final : public graph::Tool {
 public:
  AgentFileTool(std::string name, std::string description, Json schema, AgentBody body)
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)), body_(body) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json args_schema() const override { return schema_; }

  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope& scope) override {
    auto rt = std::make_shared<ToolRuntime>(runtime_from_scope(call, scope));
    // The bodies look fields up by key, so arguments that are not an object are treated as an
    // empty one.
    const Json args = call.args.is_object() ? call.args : Json::object();
    auto answer = std::make_shared<AgentAnswer>();
    AgentBody body = body_;
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    std::function<ToolAnswer()> work = [body, rt, args, answer] {
      *answer = body(*rt, args);
      return ToolAnswer{};
    };
    // The worker fills the shared answer and the coroutine reads it only after this wait. Runtime
    // and answer are held by shared pointers, so copies of the work function still refer to the
    // same objects.
    co_await run_on_tool_pool(std::move(work));
    graph::ToolOutput out;
    out.message = graph::tool_message(answer->text, call.id, call.name, answer->error ? "error" : "success");
    graph::Command c;
    c.update = answer->update;
    // Added after the body's own values, so created_agent_name and the message reach the state in
    // one command.
    c.update["messages"] = Json::array({out.message});
    out.command = std::move(c);
    co_return out;
  }

 private:
  std::string name_, description_;
  Json schema_;
  AgentBody body_;
};

// Accepts an array of strings or null, so a model that sends an explicit null still fits the
// schema. Serves tool_groups as well as skills.
Json skills_param(const char* description) {
  return Json{{"anyOf", {{{"type", "array"}, {"items", {{"type", "string"}}}}, {{"type", "null"}}}},
              {"description", description}};
}

}  // namespace
}  // namespace custom_agent

namespace ca = custom_agent;

void TEST_set_agent_file_rename(AgentFileRename rename) { ca::g_rename.store(rename); }

std::shared_ptr<graph::Tool> make_setup_agent_tool() {
  Json schema = support::schema({
      support::Param{"soul", "string", "Full SOUL.md content defining the agent's personality and behavior."},
      support::Param{"description", "string", "One-line description of what the agent does."},
  });
  schema["properties"]["skills"] = ca::skills_param(
      "Optional list of skill names this custom agent should use. Omit (null) to enable all skills; pass an empty list "
      "to disable all skills.");
  return std::make_shared<ca::AgentFileTool>(
      "setup_agent",
      "Setup the custom Kestrum agent.\n\nArgs:\n    soul: Full SOUL.md content defining the agent's personality and "
      "behavior.\n    description: One-line description of what the agent does.\n    skills: Optional list of skill "
      "names. None (the default) enables all enabled skills; an empty list disables all skills.",
      std::move(schema), &ca::setup_agent);
}

std::shared_ptr<graph::Tool> make_update_agent_tool() {
  // No field is required here; the rule that at least one must be given is enforced in
  // update_agent itself.
  Json schema = Json{{"type", "object"}, {"properties", Json::object()}, {"required", Json::array()}};
  auto text = [](const char* d) { return Json{{"anyOf", {{{"type", "string"}}, {{"type", "null"}}}}, {"description", d}}; };
  schema["properties"]["soul"] =
      text("Replacement SOUL.md content: the whole file. There is no patching; start from the current text.");
  schema["properties"]["description"] = text("New one-line description of the agent.");
  schema["properties"]["skills"] = ca::skills_param("New list of skill names; an empty list disables all skills, omitting it keeps them.");
  schema["properties"]["tool_groups"] =
      ca::skills_param("New list of tool group names; an empty list means no tool groups, omitting it keeps them.");
  schema["properties"]["model"] = text("A model name configured in config.yaml.");
  return std::make_shared<ca::AgentFileTool>(
      "update_agent",
      "Update the current custom agent's SOUL.md and config.yaml. Only the fields you pass change; omitted fields keep "
      "their current values.\n\n`soul` replaces the whole SOUL.md: there is no patching, so start from the current "
      "text and pass the full result. `skills=[]` disables all skills while omitting `skills` keeps the current list; "
      "the same holds for `tool_groups`. Never pass \"null\", \"none\" or \"undefined\" for fields you do not want to "
      "change: omit them. The change takes effect on the next user turn.",
      std::move(schema), &ca::update_agent);
}

}  // namespace kestrum::tools
