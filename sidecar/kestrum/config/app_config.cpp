/*
 * Turns the YAML configuration document into an AppConfig, keeps the loaded result in a
 * process-wide cache and reloads it when the file changes. from_file resolves the path, parses,
 * substitutes environment variables, fills defaults, merges the extensions file, validates through
 * from_value and finally publishes the section settings. get_app_config looks first at the calling
 * thread's override stack, then at an injected configuration, then at the cached file, whose
 * signature it compares on each such call. The cache is one immutable snapshot behind an atomic
 * pointer, so path, signature and configuration are replaced together. The last part lists the
 * fields that take effect only at start-up and maps level names to numbers.
 */
#include "sidecar/kestrum/config/app_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/ascii.hpp"
#include "base/validation.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/runtime_paths.hpp"
#include "sidecar/kestrum/config/section_readers.hpp"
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

// Counts load attempts once the path is resolved, so a document that then fails to parse or
// validate is counted too. Relaxed order is enough because no other data is published through it.
std::atomic<std::uint64_t> g_loads{0};

// ---- the document's version check (warning only) ----
std::int64_t version_of(const VJson& doc) {
  // A missing or unreadable version counts as 0, so an unversioned document is older than any
  // example with a positive version. Floats lose their fraction (2.7 gives 2), and a string is
  // read up to its first non-digit, so "2" and "2.9" both give 2 while "abc" throws and gives 0.
  if (!doc.is_object()) return 0;
  auto it = doc.find("config_version");
  if (it == doc.end()) return 0;
  if (it->is_number_integer() || it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Looks for the example in the document's directory and then in up to four parents. The first
// example found ends the search even when it cannot be read or parsed, and none of these failures
// reaches the caller, so this check cannot stop a load.
void check_version(const fs::path& doc_path, const VJson& doc) {
  fs::path dir = doc_path.parent_path();
  for (int i = 0; i < 5; ++i) {
    fs::path example = dir / "config.example.yaml";
    std::error_code ec;
    if (fs::exists(example, ec)) {
      auto text = linvo::base::read_file(example);
      if (!text) return;
      auto parsed = parse_yaml(*text);
      if (!parsed) return;
      std::int64_t mine = version_of(doc), latest = version_of(*parsed);
      if (mine < latest) {
        // Level 30 is the number logging_level_from_config gives for WARNING; the 20 used further
        // down is INFO.
        config_log(30, "Your config.yaml (version " + std::to_string(mine) + ") is outdated; the example is version " +
                           std::to_string(latest) + ". Please upgrade your config.yaml.");
      }
      return;
    }
    // The root directory is its own parent, so this stops the climb there; so does the empty
    // parent of a bare relative file name.
    if (dir == dir.parent_path()) return;
    dir = dir.parent_path();
  }
}

// Replaces strings in place, walking mappings and lists depth first; mapping keys are left alone.
// Only a leading $ counts, and the whole rest of the string is the variable name: "$TOKEN" looks
// up TOKEN, "$HOME/x" looks up "HOME/x", and "a$B" stays as it is. The inserted text is not
// scanned again. The first missing variable ends the walk with the tree partly replaced, so
// callers work on a tree they can discard.
Result<void> substitute(VJson& v) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '$') {
      std::string name = s.substr(1);
      auto value = current_environment().get(name);
      // The message must be built before the assignment below, because `s` refers to the string
      // inside `v` that the assignment replaces.
      if (!value) return Error{"Environment variable " + name + " not found for config value " + s};
      v = *value;
    }
    return {};
  }
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) LINVO_TRY(substitute(it.value()));
  } else if (v.is_array()) {
    for (auto& e : v) LINVO_TRY(substitute(e));
  }
  return {};
}

// The reader fills the existing record, so keys the document leaves out keep the defaults already
// in `out`.
template <class T>
void section(ObjectReader& r, const char* key, T& out, void (*read)(ObjectReader&, T&)) {
  r.object(key, [&](ObjectReader& o) { read(o, out); });
}

// An item that is not a mapping is still appended with its defaults, so positions in `out` follow
// those in the document.
template <class T>
void list_section(ObjectReader& r, const char* key, std::vector<T>& out, void (*read)(ObjectReader&, T&)) {
  r.list(key, [&](const VJson& v, const FieldPath& loc) {
    ObjectReader o(r.issues(), v, loc);
    T item;
    if (o.is_mapping()) read(o, item);
    out.push_back(std::move(item));
  });
}

// Reads the agents straight from the tree with an issue list of its own. Absent and null both give
// an empty map. The loop goes through all agents before failing, so one error covers the problems
// of several.
Result<AcpAgentMap> read_acp_agents(const VJson& tree) {
  AcpAgentMap out;
  if (!tree.is_object()) return out;
  auto it = tree.find("acp_agents");
  if (it == tree.end() || it->is_null()) return out;
  ValidationIssues issues;
  if (!it->is_object()) {
    issues.add({std::string("acp_agents")}, "Input should be a valid dictionary", "dict_type");
    return issues.to_error();
  }
  for (auto e = it->begin(); e != it->end(); ++e) {
    ObjectReader o(issues, e.value(), {std::string("acp_agents"), e.key()});
    ACPAgentConfig cfg;
    if (o.is_mapping()) detail::read_acp_agent(o, cfg);
    out[e.key()] = std::move(cfg);
  }
  if (!issues.empty()) return issues.to_error();
  return out;
}

// Publishes one loaded configuration to the process-wide settings. The old checkpointer is fetched
// first, because after the setter runs there would be nothing left to compare against.
void fan_out(const AppConfig& cfg) {
  auto before = get_checkpointer_config();
  set_title_config(cfg.title);
  set_summarization_config(cfg.summarization);
  set_memory_config(cfg.memory);
  set_agents_api_config(cfg.agents_api);
  set_subagents_app_config(cfg.subagents);
  set_tool_search_config(cfg.tool_search);
  set_guardrails_config(cfg.guardrails);
  set_authorization_config(cfg.authorization);
  set_checkpointer_config(cfg.checkpointer);
  set_stream_bridge_config(cfg.stream_bridge);
  load_acp_config(std::make_shared<const AcpAgentMap>(cfg.acp_agents));
  // Changed means that one side is present and the other is not, or that both are present and
  // differ. Going from none to a configured checkpointer counts; loading the same settings again
  // does not. The hook runs after every setter above, so it finds the new settings in place.
  bool changed = (before != nullptr) != cfg.checkpointer.has_value() ||
                 (before && cfg.checkpointer && !(*before == *cfg.checkpointer));
  if (changed) detail::run_checkpointer_reset_hook();
}

// ---- file signature ----
struct Signature {
  std::int64_t mtime_ns = 0;
  std::uint64_t size = 0;
  // Absent when the file could be examined but not opened or read; the modification time and size
  // then decide alone.
  std::optional<std::string> sha256;
  friend bool operator==(const Signature&, const Signature&) = default;
};

// Nothing is returned when stat fails. The content hash is there to catch an edit that leaves both
// size and modification time as they were.
std::optional<Signature> signature_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Signature sig;
  sig.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  sig.size = static_cast<std::uint64_t>(st.st_size);
  // O_NONBLOCK keeps the open from waiting for a writer if the path names a FIFO, and O_CLOEXEC
  // keeps the descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sig;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // Read in chunks of at most 1 MiB; a small document needs a small, uninitialised buffer (this
  // runs on every get_app_config call).
  const std::size_t chunk =
      std::min<std::size_t>(1 << 20, std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, 4096));
  // A file of 10000 bytes gets a buffer of 10001, so one read can take it all and the next returns
  // 0; a file of 100 bytes gets the 4096 minimum.
  auto buf = std::make_unique_for_overwrite<char[]>(chunk);
  while (ok) {
    ssize_t n = ::read(fd, buf.get(), chunk);
    // An interrupted read is retried. Any other error clears `ok`, which ends the loop and leaves
    // the hash absent, so a partial hash is never stored.
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    ok = EVP_DigestUpdate(ctx, buf.get(), static_cast<std::size_t>(n)) == 1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (ok && EVP_DigestFinal_ex(ctx, md, &len) == 1) {
    sig.sha256 = linvo::base::to_hex(std::string_view(reinterpret_cast<const char*>(md), len));
  }
  // Reached on every path after the open succeeds. The context may be null here if its allocation
  // failed, which EVP_MD_CTX_free accepts.
  EVP_MD_CTX_free(ctx);
  ::close(fd);
  return sig;
}

// A snapshot that is not changed once it is in g_cache. A null config means nothing is cached. An
// injected configuration carries no path or signature, because it is served without looking at the
// file.
struct CacheState {
  std::shared_ptr<const AppConfig> config;
  std::string path;
  // Used only to word the reload message; the signature decides whether to reload.
  std::optional<std::int64_t> mtime_ns;
  std::optional<Signature> signature;
  bool injected = false;
};

// Starts with an empty snapshot instead of a null pointer, so readers can dereference what they
// load without a check.
std::atomic<std::shared_ptr<const CacheState>> g_cache{std::make_shared<const CacheState>()};

// `current` is the active override, or null for none; `earlier` holds what each push displaced,
// the newest last.
struct OverrideStack {
  std::shared_ptr<const AppConfig> current;
  std::vector<std::shared_ptr<const AppConfig>> earlier;
};
// One stack per thread: an override is invisible to other threads, and its pop must run on the
// thread that pushed it.
thread_local OverrideStack t_override;

std::string show_mtime(std::int64_t ns) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(ns) / 1e9);
  return buf;
}

// The cache is replaced only after the whole load succeeded. A failed load returns its error and
// leaves the old snapshot, whose signature still differs from the file's, so the next
// get_app_config call tries again.
Result<std::shared_ptr<const AppConfig>> load_into_cache(const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(AppConfig loaded, AppConfig::from_file(path));
  auto cfg = std::make_shared<const AppConfig>(std::move(loaded));
  auto state = std::make_shared<CacheState>();
  state->config = cfg;
  state->path = path;
  state->signature = signature_of(path);
  if (state->signature) state->mtime_ns = state->signature->mtime_ns;
  g_cache.store(std::move(state));
  return cfg;
}

}  // namespace

// ---- AppConfig ----

const ModelConfig* AppConfig::get_model_config(const std::string& name) const {
  // The result points into `models`, so it lives no longer than this AppConfig and is void once
  // that vector changes. The tool and tool group lookups follow the same rule.
  auto it = model_index_.find(name);
  return it == model_index_.end() ? nullptr : &models[it->second];
}

const ToolConfig* AppConfig::get_tool_config(const std::string& name) const {
  auto it = tool_index_.find(name);
  return it == tool_index_.end() ? nullptr : &tools[it->second];
}

const ToolGroupConfig* AppConfig::get_tool_group_config(const std::string& name) const {
  auto it = tool_group_index_.find(name);
  return it == tool_group_index_.end() ? nullptr : &tool_groups[it->second];
}

// The maps hold positions, not pointers, so they stay valid in a copied or moved AppConfig. Call
// this again after changing any of the three vectors or a name in them, or lookups will miss
// entries or return wrong ones.
void AppConfig::rebuild_indexes() {
  model_index_.clear();
  tool_index_.clear();
  tool_group_index_.clear();
  // emplace keeps the first entry of a repeated name.
  for (std::size_t i = 0; i < models.size(); ++i) model_index_.emplace(models[i].name, i);
  for (std::size_t i = 0; i < tools.size(); ++i) tool_index_.emplace(tools[i].name, i);
  for (std::size_t i = 0; i < tool_groups.size(); ++i) tool_group_index_.emplace(tool_groups[i].name, i);
}

// The sources are tried in order: the argument, KESTRUM_CONFIG_PATH, the project, then the legacy
// locations. An argument or variable naming a missing file is an error and does not fall through,
// so a mistyped path cannot silently pick up another document. The error_code form of exists does
// not throw; a path that cannot be examined counts as missing.
Result<std::string> AppConfig::resolve_config_path(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) {
    if (!fs::exists(path, ec)) return Error{"Config file specified by param `config_path` not found at " + path};
    return path;
  }
  if (auto env = current_environment().get_non_empty("KESTRUM_CONFIG_PATH")) {
    if (!fs::exists(*env, ec)) {
      return Error{"Config file specified by environment variable `KESTRUM_CONFIG_PATH` not found at " + *env};
    }
    return *env;
  }
  if (auto p = runtime_paths::existing_project_file({"config.yaml"})) return *p;
  if (std::string backend = runtime_paths::legacy_backend_dir(); !backend.empty()) {
    // The backend directory is preferred to its parent when both hold a document.
    for (const fs::path& c : {fs::path(backend) / "config.yaml", fs::path(backend).parent_path() / "config.yaml"}) {
      if (fs::exists(c, ec)) return c.string();
    }
  }
  return Error{"`config.yaml` file not found in the project root or legacy backend/repository root locations"};
}

Result<VJson> AppConfig::resolve_env_variables(const VJson& value) {
  // Works on a copy, so the caller's tree stays intact even when a variable is missing.
  VJson out = value;
  LINVO_TRY(substitute(out));
  return out;
}

// Builds a configuration from a tree alone: it substitutes no variables and publishes no settings.
// Input that is not a mapping is read as an empty one. Issues from all sections collect in one
// list, and the error is made only after the last section has been read.
Result<AppConfig> AppConfig::from_value(const VJson& input) {
  VJson tree = input.is_object() ? input : VJson::object();
  // A section whose entries are all commented out is null: it takes its default.
  for (auto it = tree.begin(); it != tree.end();) {
    // erase returns the position after the removed entry, so each pass moves on exactly once. Only
    // top-level nulls go; a null inside a section reaches its reader, where it can carry a
    // meaning.
    it = it->is_null() ? tree.erase(it) : std::next(it);
  }
  ValidationIssues issues;
  AppConfig cfg;
  ObjectReader r(issues, tree, {});
  r.string("log_level", cfg.log_level);
  r.object("logging", [&](ObjectReader& o) {
    o.object("enhance", [&](ObjectReader& e) {
      e.boolean("enabled", cfg.logging.enhance.enabled);
      e.choice("format", cfg.logging.enhance.format, {"text", "json"});
    });
  });
  section(r, "token_usage", cfg.token_usage, detail::read_token_usage);
  section(r, "token_budget", cfg.token_budget, detail::read_token_budget);
  r.integer("max_recursion_limit", cfg.max_recursion_limit, {.min = 1});
  list_section(r, "models", cfg.models, detail::read_model);
  r.object("sandbox", [&](ObjectReader& o) { detail::read_sandbox(o, cfg.sandbox); }, true);
  list_section(r, "tools", cfg.tools, detail::read_tool);
  list_section(r, "tool_groups", cfg.tool_groups, detail::read_tool_group);
  section(r, "skills", cfg.skills, detail::read_skills);
  section(r, "skill_scan", cfg.skill_scan, detail::read_skill_scan);
  section(r, "skill_evolution", cfg.skill_evolution, detail::read_skill_evolution);
  if (const VJson* ext = r.get("extensions")) {
    // The extensions have their own parser, so its error is turned into an issue here instead of
    // ending the read; the sections below are still checked.
    auto e = ExtensionsConfig::from_value(*ext);
    if (e) {
      cfg.extensions = std::move(*e);
    } else {
      issues.add({std::string("extensions")}, e.error(), "value_error");
    }
  }
  section(r, "tool_output", cfg.tool_output, detail::read_tool_output);
  section(r, "tool_search", cfg.tool_search, detail::read_tool_search);
  section(r, "title", cfg.title, detail::read_title);
  section(r, "summarization", cfg.summarization, detail::read_summarization);
  section(r, "memory", cfg.memory, detail::read_memory);
  section(r, "agents_api", cfg.agents_api, detail::read_agents_api);
  r.entries("acp_agents", [&](const std::string& name, const VJson& v, const FieldPath& loc) {
    ObjectReader o(issues, v, loc);
    ACPAgentConfig a;
    if (o.is_mapping()) detail::read_acp_agent(o, a);
    cfg.acp_agents[name] = std::move(a);
  });
  section(r, "subagents", cfg.subagents, detail::read_subagents);
  section(r, "guardrails", cfg.guardrails, detail::read_guardrails);
  section(r, "authorization", cfg.authorization, detail::read_authorization);
  section(r, "input_polish", cfg.input_polish, detail::read_input_polish);
  section(r, "suggestions", cfg.suggestions, detail::read_suggestions);
  section(r, "circuit_breaker", cfg.circuit_breaker, detail::read_circuit_breaker);
  section(r, "channel_connections", cfg.channel_connections, detail::read_channel_connections);
  section(r, "loop_detection", cfg.loop_detection, detail::read_loop_detection);
  section(r, "tool_progress", cfg.tool_progress, detail::read_tool_progress);
  section(r, "read_before_write", cfg.read_before_write, detail::read_read_before_write);
  section(r, "safety_finish_reason", cfg.safety_finish_reason, detail::read_safety_finish_reason);
  section(r, "auth", cfg.auth, detail::read_auth);
  section(r, "database", cfg.database, detail::read_database);
  section(r, "run_events", cfg.run_events, detail::read_run_events);
  section(r, "scheduler", cfg.scheduler, detail::read_scheduler);
  // Presence matters for this section and for stream_bridge: an empty mapping sets the optional
  // with default values, while an absent or null key leaves it empty. fan_out depends on that
  // difference when it looks for a changed checkpointer.
  if (r.has("checkpointer")) {
    CheckpointerConfig c;
    r.object("checkpointer", [&](ObjectReader& o) { detail::read_checkpointer(o, c); });
    cfg.checkpointer = c;
  }
  if (r.has("stream_bridge")) {
    StreamBridgeConfig s;
    r.object("stream_bridge", [&](ObjectReader& o) { detail::read_stream_bridge(o, s); });
    cfg.stream_bridge = s;
  }
  section(r, "run_ownership", cfg.run_ownership, detail::read_run_ownership);
  // Must come after every read above, since it collects the keys none of them asked for. A key
  // such as channels, which has no reader here, ends up in `extra`.
  cfg.extra = JsonBox(r.unread());
  if (!issues.empty()) return issues.to_error();
  // Built only now, when the three vectors have their final contents.
  cfg.rebuild_indexes();
  return cfg;
}

// The order matters: variables are substituted before validation, so sections see the final text,
// and the settings are published last, so any failure leaves the process-wide ones as they were.
// Publishing happens here and not in the cache, so a direct call changes those settings as well.
Result<AppConfig> AppConfig::from_file(const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(std::string resolved, resolve_config_path(path));
  g_loads.fetch_add(1, std::memory_order_relaxed);
  LINVO_ASSIGN_OR_RETURN(std::string text, linvo::base::read_file(resolved));
  LINVO_ASSIGN_OR_RETURN(VJson doc, parse_yaml(text));
  // An empty document, false, 0, an empty string and an empty list all count as an empty mapping.
  // Any other value that is not a mapping, such as 5 or a list with entries, is an error.
  bool empty_top = doc.is_null() || (doc.is_boolean() && !doc.get<bool>()) ||
                   (doc.is_number() && doc.get<double>() == 0) || ((doc.is_string() || doc.is_array()) && doc.empty());
  if (empty_top) doc = VJson::object();
  if (!doc.is_object()) return Error{"Config file " + resolved + " must hold a mapping at its top level"};
  // Runs before substitution, so the warning is logged even if a missing variable then fails the
  // load.
  check_version(resolved, doc);
  LINVO_TRY(substitute(doc));
  auto db = doc.find("database");
  if (db == doc.end() || db->is_null()) {
    doc["database"] = VJson::object();
    // Looked up again because `db` was the end position or a null entry, and adding a key can
    // invalidate iterators.
    db = doc.find("database");
  }
  if (db->is_object()) {
    // These defaults apply only to configurations read from a file. A key that is present keeps
    // its value, even null, and a database entry that is not a mapping is left for from_value to
    // judge.
    if (!db->contains("backend")) (*db)["backend"] = "sqlite";
    if (!db->contains("sqlite_dir")) (*db)["sqlite_dir"] = ".kestrum/data";
  }
  LINVO_ASSIGN_OR_RETURN(ExtensionsConfig ext, ExtensionsConfig::from_file());
  // The extensions file replaces any extensions section in the document. It is put into the tree
  // after substitution, so the walk above does not touch its strings.
  doc["extensions"] = ext.source.empty() && ext.mcp_servers.empty() ? VJson::object() : ext.source.get();
  LINVO_ASSIGN_OR_RETURN(AppConfig cfg, from_value(doc));
  cfg.extensions = std::move(ext);
  if (cfg.models.empty()) config_log(30, "No models are configured in " + resolved + ".");
  LINVO_ASSIGN_OR_RETURN(cfg.acp_agents, read_acp_agents(doc));
  fan_out(cfg);
  return cfg;
}

// ---- the cache ----

Result<std::shared_ptr<const AppConfig>> get_app_config() {
  // An override wins over everything, and no file is examined while one is active on this thread.
  if (t_override.current) return t_override.current;
  auto state = g_cache.load();
  // An injected state with a null configuration does not count, so set_app_config with null falls
  // back to the file.
  if (state->injected && state->config) return state->config;
  LINVO_ASSIGN_OR_RETURN(std::string path, AppConfig::resolve_config_path());
  auto sig = signature_of(path);
  // Any difference in path, modification time, size or hash forces a reload. If the reload fails,
  // the caller gets the error and not the earlier configuration.
  bool reload = !state->config || state->path != path || state->signature != sig;
  if (!reload) return state->config;
  // Only words the log message; a first load or a changed path is loaded without one. The second
  // message covers an edit that kept the modification time.
  if (state->config && state->path == path) {
    std::optional<std::int64_t> now_mtime;
    if (sig) now_mtime = sig->mtime_ns;
    if (state->mtime_ns && now_mtime && *state->mtime_ns != *now_mtime) {
      config_log(20, "Config file has been modified (mtime: " + show_mtime(*state->mtime_ns) + " -> " +
                         show_mtime(*now_mtime) + "), reloading AppConfig");
    } else {
      config_log(20, "Config file content signature changed, reloading AppConfig");
    }
  }
  return load_into_cache(path);
}

// Loads without comparing signatures and also replaces an injected configuration. An override on
// the calling thread still takes precedence in get_app_config.
Result<std::shared_ptr<const AppConfig>> reload_app_config(const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(std::string resolved, AppConfig::resolve_config_path(path));
  return load_into_cache(resolved);
}

// Drops a cached or injected configuration. Overrides and the section settings published by
// fan_out stay as they are.
void reset_app_config() { g_cache.store(std::make_shared<const CacheState>()); }

// The injected configuration is served until a reset, a reload or another call here. It is not
// passed to fan_out, so the section settings keep their earlier values.
void set_app_config(std::shared_ptr<const AppConfig> config) {
  auto state = std::make_shared<CacheState>();
  state->config = std::move(config);
  state->injected = true;
  g_cache.store(std::move(state));
}

Result<void> ensure_config_loaded() {
  // Either a checkpointer setting or a cached configuration is enough to skip the load. Below, a
  // document that cannot be found counts as success, while one that exists but does not load
  // returns its error.
  if (get_checkpointer_config() || g_cache.load()->config) return {};
  if (!AppConfig::resolve_config_path()) return {};  // no document: nothing to load
  auto r = get_app_config();
  if (!r) return std::move(r).take_error();
  return {};
}

std::shared_ptr<const AppConfig> peek_current_app_config() { return t_override.current; }

// Saves the previous override even when it is null, so pops restore each level. Pushing A then B
// leaves `earlier` as null, A with B current; one pop brings back A, the next brings back none.
// Pushing null hides an outer override, and get_app_config then uses the cache.
void push_current_app_config(std::shared_ptr<const AppConfig> config) {
  t_override.earlier.push_back(std::move(t_override.current));
  t_override.current = std::move(config);
}

void pop_current_app_config() {
  // A pop with nothing saved just leaves the thread without an override.
  if (t_override.earlier.empty()) {
    t_override.current.reset();
    return;
  }
  t_override.current = std::move(t_override.earlier.back());
  t_override.earlier.pop_back();
}

// ---- reload boundary ----

const std::vector<StartupOnlyField>& iter_startup_only_field_paths() {
  // Built once on first use and returned by reference. The keys are top-level field names, and the
  // two functions below match them exactly: "logging" is found, "logging.enhance" is not.
  static const std::vector<StartupOnlyField> fields = {
      {"database", "the database engine and its connection pool are created once at start-up."},
      {"checkpointer", "the persistent checkpointer is bound once at start-up, with its SQLite settings."},
      {"run_events", "the memory or SQL run-event store is chosen at start-up and its settings stay paired with it."},
      {"stream_bridge", "the stream bridge is created once at start-up."},
      {"sandbox", "the sandbox provider is cached; another provider class takes effect at the next start."},
      {"log_level", "logger levels are applied only at start-up; a reloaded configuration does not apply them again."},
      {"logging",
       "the trace filter and enhanced formatter are installed at start-up, and the trace middleware reads "
       "logging.enhance.enabled once."},
      {"channels", "the messaging channel service and its clients start once."},
      {"channel_connections",
       "the channel connection repository and workers are wired once, and the channel-connections router caches "
       "the merged provider settings."},
      {"scheduler",
       "the scheduled-task service and its poller are built once with enabled, poll_interval_seconds, "
       "lease_seconds and max_concurrent_runs captured."},
      {"run_ownership", "the run manager captures the lease settings once at start-up and starts its heartbeat then."},
  };
  return fields;
}

bool is_startup_only_field(std::string_view key) {
  for (const auto& f : iter_startup_only_field_paths()) {
    if (f.key == key) return true;
  }
  return false;
}

Result<std::string> format_field_description(std::string_view key, std::optional<std::string_view> field_doc) {
  for (const auto& f : iter_startup_only_field_paths()) {
    if (f.key != key) continue;
    std::string out = "startup-only: " + std::string(f.reason);
    if (field_doc) {
      std::string_view d = *field_doc;
      const char* ws = " \t\r\n\f\v";
      auto b = d.find_first_not_of(ws);
      // The length comes from the first and last non-blank positions: for "  ab " these are 2 and
      // 3, giving 2 characters. An all-blank text becomes empty, which avoids doing arithmetic on
      // npos.
      d = b == std::string_view::npos ? std::string_view() : d.substr(b, d.find_last_not_of(ws) - b + 1);
      out += "\n\n" + std::string(d);
    }
    return out;
  }
  return Error{"not a startup-only field: '" + std::string(key) + "'"};
}

int logging_level_from_config(std::optional<std::string_view> name) {
  // An absent name reads as info. The name is trimmed and upper-cased before matching, so " warn "
  // gives 30; a blank or unknown name such as "verbose" falls through to 20 without an error.
  std::string n(name.value_or("info"));
  const char* ws = " \t\r\n\f\v";
  auto b = n.find_first_not_of(ws);
  n = b == std::string::npos ? std::string() : n.substr(b, n.find_last_not_of(ws) - b + 1);
  n = linvo::base::ascii_upper(n);
  if (n == "CRITICAL" || n == "FATAL") return 50;
  if (n == "ERROR") return 40;
  if (n == "WARNING" || n == "WARN") return 30;
  if (n == "INFO") return 20;
  if (n == "DEBUG") return 10;
  if (n == "NOTSET") return 0;
  return 20;
}

// A null configuration counts as disabled.
bool is_trace_correlation_enabled(const AppConfig* config) { return config && config->logging.enhance.enabled; }

std::uint64_t TEST_app_config_load_count() { return g_loads.load(); }

}  // namespace kestrum::config
