/*
 * Fills the typed section structs from parsed configuration, finds the skills directory on the
 * host and holds the process-wide ACP agent registry. The readers in `detail` take the keys they
 * know from an ObjectReader, and those whose struct has an `extra` then store what unread()
 * returns. The registry is an atomic pointer to a constant map: load_acp_config swaps in a whole
 * new map, while a caller of get_acp_agents keeps the map it received.
 */
#include "sidecar/kestrum/config/model_sections.hpp"

#include <atomic>
#include <filesystem>

#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/runtime_paths.hpp"
#include "sidecar/kestrum/config/section_readers.hpp"

namespace kestrum::config {

namespace fs = std::filesystem;
using linvo::base::VJson;

namespace detail {

void read_model(ObjectReader& r, ModelConfig& out) {
  r.string("name", out.name, true);
  r.string("display_name", out.display_name);
  r.string("description", out.description);
  r.string("use", out.use, true);
  r.string("model", out.model, true);
  r.boolean("use_responses_api", out.use_responses_api);
  r.string("output_version", out.output_version);
  r.boolean("supports_thinking", out.supports_thinking);
  r.boolean("supports_reasoning_effort", out.supports_reasoning_effort);
  std::optional<VJson> m;
  r.mapping("when_thinking_enabled", m);
  if (m) out.when_thinking_enabled = JsonBox(std::move(*m));
  // Moving out of *m leaves the optional engaged with a moved-from value, so it is reset before
  // each reuse; otherwise the next test of m could pass on leftovers.
  m.reset();
  r.mapping("when_thinking_disabled", m);
  if (m) out.when_thinking_disabled = JsonBox(std::move(*m));
  r.boolean("supports_vision", out.supports_vision);
  r.number("stream_chunk_timeout", out.stream_chunk_timeout);
  m.reset();
  r.mapping("thinking", m);
  if (m) out.thinking = JsonBox(std::move(*m));
  // Has to stay after the named reads, since a key not yet read would end up in `extra` as well.
  out.extra = JsonBox(r.unread());
}

void read_tool_group(ObjectReader& r, ToolGroupConfig& out) {
  r.string("name", out.name, true);
  out.extra = JsonBox(r.unread());
}

void read_tool(ObjectReader& r, ToolConfig& out) {
  r.string("name", out.name, true);
  r.string("group", out.group, true);
  r.string("use", out.use, true);
  out.extra = JsonBox(r.unread());
}

void read_sandbox(ObjectReader& r, SandboxConfig& out) {
  r.string("use", out.use, true);
  r.boolean("allow_host_bash", out.allow_host_bash);
  r.string("image", out.image);
  r.integer("port", out.port);
  r.integer("replicas", out.replicas);
  r.string("container_prefix", out.container_prefix);
  r.integer("idle_timeout", out.idle_timeout);
  r.number("health_check_skip_seconds", out.health_check_skip_seconds, {.min = 0.0});
  r.string("provisioner_api_key", out.provisioner_api_key);
  r.string_map("environment", out.environment);
  // Each entry gets its own reader, built on the section's issues and the entry's location. An
  // entry that is not a mapping still adds a default mount.
  r.list("mounts", [&](const VJson& v, const linvo::base::FieldPath& loc) {
    ObjectReader m(r.issues(), v, loc);
    VolumeMountConfig mount;
    if (m.is_mapping()) {
      m.string("host_path", mount.host_path, true);
      m.string("container_path", mount.container_path, true);
      m.boolean("read_only", mount.read_only);
    }
    out.mounts.push_back(std::move(mount));
  });
  r.integer("bash_output_max_chars", out.bash_output_max_chars, {.min = 0});
  r.integer("read_file_output_max_chars", out.read_file_output_max_chars, {.min = 0});
  r.integer("ls_output_max_chars", out.ls_output_max_chars, {.min = 0});
  r.integer("bash_command_timeout", out.bash_command_timeout, {.above = 0});
  out.extra = JsonBox(r.unread());
}

// SkillsConfig has no `extra`, so keys other than these four are not carried over.
void read_skills(ObjectReader& r, SkillsConfig& out) {
  r.string("use", out.use);
  r.string("path", out.path);
  r.string("container_path", out.container_path);
  r.boolean("deferred_discovery", out.deferred_discovery);
}

void read_skill_scan(ObjectReader& r, SkillScanConfig& out) { r.boolean("enabled", out.enabled); }

void read_skill_evolution(ObjectReader& r, SkillEvolutionConfig& out) {
  r.boolean("enabled", out.enabled);
  r.string("moderation_model_name", out.moderation_model_name);
}

// The agent's name is not read here; it is the key in AcpAgentMap.
void read_acp_agent(ObjectReader& r, ACPAgentConfig& out) {
  r.string("command", out.command, true);
  r.string_list("args", out.args);
  r.string_map("env", out.env);
  r.string("description", out.description, true);
  r.string("model", out.model);
  r.boolean("auto_approve_permissions", out.auto_approve_permissions);
}

}  // namespace detail

std::string SkillsConfig::get_skills_path() const {
  // Text that cannot be resolved is used as written, so the method has no failure to report.
  auto resolve = [](const std::string& p) {
    auto r = runtime_paths::resolve_path(p);
    return r ? *r : p;
  };
  // An empty `path` counts as unset. A configured path or variable is returned without a check
  // that the directory exists.
  if (path && !path->empty()) return resolve(*path);
  if (auto env = current_environment().get_non_empty("KESTRUM_SKILLS_PATH")) return resolve(*env);
  auto root = runtime_paths::project_root();
  fs::path in_root = fs::path(root ? *root : std::string(".")) / "skills";
  std::error_code ec;
  // The error_code form makes a missing or unreadable directory a plain false instead of an
  // exception.
  if (fs::is_directory(in_root, ec)) return in_root.string();
  if (std::string backend = runtime_paths::legacy_backend_dir(); !backend.empty()) {
    // The repository's "skills" lies beside the backend directory: "/src/app/backend" leads to
    // "/src/app/skills".
    fs::path legacy = fs::path(backend).parent_path() / "skills";
    if (fs::is_directory(legacy, ec)) return legacy.string();
  }
  // Neither directory exists, so callers can receive a path that is still to be created.
  return in_root.string();
}

// With the defaults, the name "pdf" gives "/mnt/skills/public/pdf".
std::string SkillsConfig::get_skill_container_path(const std::string& name, const std::string& category) const {
  return container_path + "/" + category + "/" + name;
}

namespace {
// Starts with an empty map, not a null pointer, and load_acp_config replaces null too, so callers
// can dereference the result unchecked.
std::atomic<std::shared_ptr<const AcpAgentMap>> g_acp_agents{std::make_shared<const AcpAgentMap>()};
}

std::shared_ptr<const AcpAgentMap> get_acp_agents() { return g_acp_agents.load(); }

void load_acp_config(std::shared_ptr<const AcpAgentMap> agents) {
  if (!agents) agents = std::make_shared<const AcpAgentMap>();
  std::string names;
  // Names appear in the map's sorted order, e.g. "a, b".
  for (const auto& [name, _] : *agents) names += (names.empty() ? "" : ", ") + name;
  config_log(20, "ACP config loaded: " + std::to_string(agents->size()) + " agent(s): [" + names + "]");
  g_acp_agents.store(std::move(agents));
}

}  // namespace kestrum::config
