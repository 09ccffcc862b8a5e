/*
 * Finds agents on disk and turns their config.yaml and soul text into checked values. A load
 * validates the name, picks the folder (the user's own before the shared one), reads the file and
 * parses it, and an error at any step is handed back to the caller. list_custom_agents walks both
 * roots and sends each candidate through that same load, logging and skipping the ones that fail.
 * Two pieces of state are shared by the whole process: the provider of the current user, held in
 * an atomic, and the last successful parse, guarded by a mutex.
 */
#include "sidecar/kestrum/config/agent_config.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/validation.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/paths.hpp"
#include "sidecar/kestrum/config/yaml_document.hpp"

namespace kestrum::config {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::FieldPath;
using linvo::base::ObjectReader;
using linvo::base::Result;
using linvo::base::ValidationIssues;
using linvo::base::VJson;

namespace {

std::atomic<EffectiveUserFn> g_user_fn{nullptr};

// Only these top-level keys survive parsing. Others are dropped before validation, so an unknown
// key is neither reported nor kept in the config's source.
const char* const kFields[] = {"name", "description", "model", "tool_groups", "skills", "github"};
// The keys preserve_non_managed_fields leaves out. Compared with kFields, only "github" is missing
// here, so that is the one key it can carry over from a parsed file.
const char* const kManaged[] = {"name", "model", "skills", "description", "tool_groups"};

// With neither dots nor slashes allowed, a name stays a single path component when it is joined to
// an agents folder.
bool name_ok(const std::string& n) {
  return !n.empty() && std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// A blank login becomes unset instead of an empty string; " bot " becomes "bot".
std::optional<std::string> trimmed_login(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  auto b = v->find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::nullopt;
  return v->substr(b, v->find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// The error_code overloads do not throw for file system errors, so a folder that cannot be
// examined counts as having no config.
bool has_config(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && fs::exists(dir / "config.yaml", ec);
}

// Problems go into the reader's shared issue list and reading carries on, so one pass can report
// several of them.
void read_github(ObjectReader& r, GitHubAgentConfig& out) {
  r.integer("installation_id", out.installation_id);
  r.string("bot_login", out.bot_login);
  out.bot_login = trimmed_login(out.bot_login);
  r.integer("recursion_limit", out.recursion_limit);
  r.list("bindings", [&](const VJson& v, const FieldPath& loc) {
    ObjectReader b(r.issues(), v, loc);
    GitHubBinding binding;
    if (b.is_mapping()) {
      b.string("repo", binding.repo, true);
      b.entries("triggers", [&](const std::string& ev, const VJson& tv, const FieldPath& tloc) {
        ObjectReader t(r.issues(), tv, tloc);
        GitHubTriggerConfig trig;
        if (!t.is_mapping()) return;
        t.string_list("actions", trig.actions);
        t.boolean("require_mention", trig.require_mention);
        t.string_list("allow_authors", trig.allow_authors);
        t.string("mention_login", trig.mention_login);
        trig.mention_login = trimmed_login(trig.mention_login);
        binding.triggers[ev] = std::move(trig);
      });
    }
    out.bindings.push_back(std::move(binding));
  });
  // Counts bindings per repo and reports all the repeated ones in a single issue. The map is
  // sorted, so the message lists them in a stable order: for b, a, b, a it names 'a', 'b'.
  std::map<std::string, int> seen;
  for (const auto& b : out.bindings) ++seen[b.repo];
  std::string dups;
  for (const auto& [repo, n] : seen) {
    if (n > 1) dups += (dups.empty() ? "'" : ", '") + repo + "'";
  }
  if (!dups.empty()) {
    r.issues().add(r.loc(),
                   "Agent github.bindings has duplicate repos [" + dups +
                       "]. Each repo must appear at most once — merge their `triggers:` maps into a single binding.",
                   "value_error");
  }
}

// The last successful parse of an agent's config.yaml: its input (agent name, file, bytes) and
// its result.
struct LastAgentParse {
  std::string name;
  std::string file;
  std::string text;
  AgentConfig config;
};
std::mutex g_last_parse_mu;
// A single slot: loading another agent replaces it. The parse it points to is const, and a new
// result is put in as a new object.
std::shared_ptr<const LastAgentParse> g_last_parse;

Result<AgentConfig> parse_agent_config(const std::string& name, const fs::path& file, const std::string& text);

// A missing folder and a missing file both carry the AGENT_NOT_FOUND code, which lets a caller
// tell them from a file that is there but cannot be read or parsed.
Result<AgentConfig> load_from_dir(const std::string& name, const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Error::with_code("AGENT_NOT_FOUND", "Agent directory not found: " + dir.string());
  fs::path file = dir / "config.yaml";
  if (!fs::exists(file, ec)) return Error::with_code("AGENT_NOT_FOUND", "Agent config not found: " + file.string());
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::read_file(file));
  // The file is read at every load, so an edit is seen by the next one; only the parse of the
  // very bytes parsed last time for the same agent and file is taken from the last result.
  const std::string file_text = file.string();
  {
    // The lock is released before parsing, so a slow parse does not hold up other loads. Two
    // threads may then parse the same bytes, and the later store wins.
    std::lock_guard lock(g_last_parse_mu);
    // The name is part of the key because parse_agent_config uses it to fill in a missing "name",
    // so equal bytes can give different results.
    if (g_last_parse && g_last_parse->name == name && g_last_parse->file == file_text && g_last_parse->text == text)
      return g_last_parse->config;
  }
  LINVO_ASSIGN_OR_RETURN(AgentConfig cfg, parse_agent_config(name, file, text));
  // Reached only after a successful parse, so a broken file is parsed again, and its error
  // reported again, at every load.
  auto last = std::make_shared<LastAgentParse>(LastAgentParse{name, file_text, std::move(text), cfg});
  std::lock_guard lock(g_last_parse_mu);
  g_last_parse = std::move(last);
  return cfg;
}

Result<AgentConfig> parse_agent_config(const std::string& name, const fs::path& file, const std::string& text) {
  auto parsed = parse_yaml(text);
  if (!parsed) return Error{"Failed to parse agent config " + file.string() + ": " + parsed.error()};
  // A null document is treated as an empty mapping, which leaves an agent with just its name.
  VJson doc = parsed->is_null() ? VJson::object() : *parsed;
  if (!doc.is_object()) return Error{"Failed to parse agent config " + file.string() + ": not a mapping"};
  // The folder's name is only a fallback; a name written in the file wins, so the two can differ.
  if (!doc.contains("name")) doc["name"] = name;
  VJson kept = VJson::object();
  for (const char* f : kFields) {
    if (doc.contains(f)) kept[f] = doc[f];
  }
  ValidationIssues issues;
  AgentConfig cfg;
  ObjectReader r(issues, kept, {});
  r.string("name", cfg.name, true);
  r.string("description", cfg.description);
  r.string("model", cfg.model);
  r.string_list("tool_groups", cfg.tool_groups);
  r.string_list("skills", cfg.skills);
  // An explicit null means the same as leaving the key out: the config gets no GitHub part.
  if (kept.contains("github") && !kept["github"].is_null()) {
    GitHubAgentConfig gh;
    r.object("github", [&](ObjectReader& o) { read_github(o, gh); });
    cfg.github = std::move(gh);
  }
  // Checked after all fields have been read, so the error covers every issue found and no
  // half-valid config gets out.
  if (!issues.empty()) return issues.to_error();
  // Keeps the values as the file gave them, before login trimming, for preserve_non_managed_fields
  // to copy from.
  cfg.source = JsonBox(std::move(kept));
  return cfg;
}

}  // namespace

void set_effective_user_provider(EffectiveUserFn fn) { g_user_fn.store(fn); }

// Falls back to "default" both when no provider is set and when the provider has no user to offer.
std::string effective_user_id() {
  if (auto fn = g_user_fn.load()) {
    if (auto u = fn()) return *u;
  }
  return "default";
}

Result<std::string> validate_agent_name(const std::string& name) {
  if (!name_ok(name)) return Error{"Invalid agent name '" + name + "'. Must match pattern: ^[A-Za-z0-9-]+$"};
  return name;
}

// A folder counts only if it holds a config.yaml, so an empty folder of the user does not hide a
// shared agent. When neither has one, the user's path is returned although it may not exist, and a
// later "not found" error names that path.
Result<std::string> resolve_agent_dir(const std::string& name, const std::optional<std::string>& user) {
  auto paths = get_paths();
  LINVO_ASSIGN_OR_RETURN(std::string per_user, paths->user_agent_dir(user.value_or(effective_user_id()), name));
  if (has_config(per_user)) return per_user;
  std::string shared = paths->agent_dir(name);
  if (has_config(shared)) return shared;
  return per_user;
}

// No name is a success with an empty result, not an error; callers have to check both levels.
Result<std::optional<AgentConfig>> load_agent_config(const std::optional<std::string>& name,
                                                     const std::optional<std::string>& user) {
  if (!name) return std::optional<AgentConfig>();
  LINVO_TRY(validate_agent_name(*name));
  LINVO_ASSIGN_OR_RETURN(std::string dir, resolve_agent_dir(*name, user));
  LINVO_ASSIGN_OR_RETURN(AgentConfig cfg, load_from_dir(*name, dir));
  return std::optional<AgentConfig>(std::move(cfg));
}

Result<std::optional<std::string>> load_agent_soul(const std::optional<std::string>& name,
                                                   const std::optional<std::string>& user) {
  auto paths = get_paths();
  fs::path file;
  std::error_code ec;
  if (name) {
    LINVO_TRY(validate_agent_name(*name));
    LINVO_ASSIGN_OR_RETURN(std::string dir, resolve_agent_dir(*name, user));
    file = fs::path(dir) / SOUL_FILENAME;
    // resolve_agent_dir looks for config.yaml, so it misses a shared folder that holds only a soul
    // file. This step looks for the soul itself, the user's folder first. An agent that has a
    // config but no soul does not get here and so never borrows a soul from the other folder.
    if (!fs::exists(file, ec) && !fs::exists(fs::path(dir) / "config.yaml", ec)) {
      LINVO_ASSIGN_OR_RETURN(std::string per_user, paths->user_agent_dir(user.value_or(effective_user_id()), *name));
      fs::path a = fs::path(per_user) / SOUL_FILENAME, b = fs::path(paths->agent_dir(*name)) / SOUL_FILENAME;
      file = fs::exists(a, ec) ? a : b;
    }
  } else {
    // Without a name the soul comes from the base folder, which belongs to no agent.
    file = fs::path(paths->base_dir()) / SOUL_FILENAME;
  }
  // A missing file and a blank one give the same empty result; only a failed read is an error.
  if (!fs::exists(file, ec)) return std::optional<std::string>();
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::read_file(file));
  auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return std::optional<std::string>();
  return std::optional<std::string>(text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

std::vector<AgentConfig> list_custom_agents(const std::optional<std::string>& user) {
  auto paths = get_paths();
  std::string u = user.value_or(effective_user_id());
  std::vector<std::string> roots;
  // The user's root has to come first: names already listed are skipped, so the user's agent hides
  // a shared one of the same name. If the user's root cannot be determined, only the shared one is
  // walked.
  if (auto d = paths->user_agents_dir(u)) roots.push_back(*d);
  roots.push_back(paths->agents_dir());
  std::set<std::string> listed;
  std::vector<AgentConfig> out;
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(root, ec)) entries.push_back(e.path());
    // Directory iteration has no defined order; sorting makes the walk and its log lines
    // repeatable.
    std::sort(entries.begin(), entries.end());
    for (const auto& e : entries) {
      std::string n = e.filename().string();
      if (!fs::is_directory(e, ec) || listed.count(n)) continue;
      if (!fs::exists(e / "config.yaml", ec)) {
        config_log(10, "Skipping " + n + ": no config.yaml");
        continue;
      }
      // Loads by name, not by this path, so the folder is resolved again with the same preference
      // for the user's own. Names that fail validation are skipped here as well.
      auto loaded = load_agent_config(n, u);
      if (!loaded) {
        config_log(30, "Skipping agent '" + n + "': " + loaded.error());
        continue;
      }
      listed.insert(n);
      out.push_back(std::move(**loaded));
    }
  }
  // Sorts by the name in the config, which may differ from the folder name used to detect
  // duplicates, and blends the two roots into one list.
  std::sort(out.begin(), out.end(), [](const AgentConfig& a, const AgentConfig& b) { return a.name < b.name; });
  return out;
}

// Lets a caller that rewrites a config carry along the parts it does not set itself, taken from
// the kept source and not from the parsed fields.
VJson preserve_non_managed_fields(const AgentConfig& config) {
  VJson out = VJson::object();
  const VJson& src = config.source.get();
  for (auto it = src.begin(); it != src.end(); ++it) {
    bool managed = false;
    for (const char* m : kManaged) managed = managed || it.key() == m;
    if (!managed) out[it.key()] = it.value();
  }
  return out;
}

}  // namespace kestrum::config
