/*
 * Turns a JSON document of MCP servers and skill states into an ExtensionsConfig and keeps one
 * instance for the whole process. A load finds the path, parses the text, substitutes variables
 * and then validates, with the read_ helpers collecting problems in one shared issue list so that
 * a single error can report them together. get_extensions_config loads on first use and afterwards
 * returns the cached instance without looking at the file, so changes on disk need a reload or a
 * reset. Readers hold shared pointers to const, so replacing the cache leaves their instance
 * intact.
 */
#include "sidecar/kestrum/config/extensions_config.hpp"

#include <atomic>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/validation.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/runtime_paths.hpp"

namespace kestrum::config {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::FieldPath;
using linvo::base::ObjectReader;
using linvo::base::Result;
using linvo::base::ValidationIssues;
using linvo::base::VJson;

namespace {

void read_routing(ValidationIssues& issues, const VJson& v, const FieldPath& loc, McpRoutingConfig& out) {
  ObjectReader r(issues, v, loc);
  if (!r.is_mapping()) return;
  // The has_ flags record which keys were written, because resolve_effective_mcp_routing must tell
  // a tool's explicit value from a default.
  out.has_mode = r.has("mode");
  out.has_priority = r.has("priority");
  out.has_keywords = r.has("keywords");
  r.choice("mode", out.mode, {"off", "prefer"});
  r.integer("priority", out.priority);
  // Out of range priorities are corrected with a warning rather than rejected: 150 becomes 100 and
  // -5 becomes 0.
  if (out.priority < 0) {
    config_log(30, "MCP routing priority " + std::to_string(out.priority) + " is below 0; clamping to 0.");
    out.priority = 0;
  } else if (out.priority > 100) {
    config_log(30, "MCP routing priority " + std::to_string(out.priority) + " is above 100; clamping to 100.");
    out.priority = 100;
  }
  r.string_list("keywords", out.keywords);
  r.forbid_unread();
}

void read_oauth(ObjectReader& r, McpOAuthConfig& out) {
  r.boolean("enabled", out.enabled);
  r.string("token_url", out.token_url, true);
  r.choice("grant_type", out.grant_type, {"client_credentials", "refresh_token"});
  r.string("client_id", out.client_id);
  r.string("client_secret", out.client_secret);
  r.string("refresh_token", out.refresh_token);
  r.string("scope", out.scope);
  r.string("audience", out.audience);
  r.string("token_field", out.token_field);
  r.string("token_type_field", out.token_type_field);
  r.string("expires_in_field", out.expires_in_field);
  r.string("default_token_type", out.default_token_type);
  r.integer("refresh_skew_seconds", out.refresh_skew_seconds);
  r.string_map("extra_token_params", out.extra_token_params);
  // Must follow the reads above, since whatever they did not ask for is kept here.
  out.extra = JsonBox(r.unread());
}

void read_server(ValidationIssues& issues, const VJson& raw, const FieldPath& loc, McpServerConfig& out) {
  VJson v = raw;
  // `transport` names the type when `type` is missing or empty; a given `type` wins.
  if (v.is_object()) {
    auto t = v.find("transport");
    if (t != v.end() && t->is_string() && !t->get<std::string>().empty()) {
      auto ty = v.find("type");
      if (ty == v.end() || ty->is_null() || (ty->is_string() && ty->get<std::string>().empty())) v["type"] = *t;
    }
  }
  ObjectReader r(issues, v, loc);
  if (!r.is_mapping()) return;
  r.boolean("enabled", out.enabled);
  r.string("type", out.type);
  r.string("command", out.command);
  r.string_list("args", out.args);
  r.string_map("env", out.env);
  r.string("url", out.url);
  r.string_map("headers", out.headers);
  if (r.has("oauth") && !r.get("oauth")->is_null()) {
    r.object("oauth", [&](ObjectReader& o) {
      McpOAuthConfig oauth;
      read_oauth(o, oauth);
      out.oauth = std::move(oauth);
    });
  }
  r.string("description", out.description);
  if (const VJson* routing = r.get("routing")) read_routing(issues, *routing, r.at("routing"), out.routing);
  r.entries("tools", [&](const std::string& name, const VJson& tv, const FieldPath& tloc) {
    ObjectReader t(issues, tv, tloc);
    McpToolOverride ov;
    if (!t.is_mapping()) return;
    if (const VJson* routing = t.get("routing")) {
      McpRoutingConfig rc;
      read_routing(issues, *routing, t.at("routing"), rc);
      // Stays unset when the tool has no routing key, so the server's routing applies unchanged.
      ov.routing = std::move(rc);
    }
    ov.extra = JsonBox(t.unread());
    out.tools[name] = std::move(ov);
  });
  r.number("tool_call_timeout", out.tool_call_timeout);
  out.extra = JsonBox(r.unread());
}

// The error_code overload does not throw, so a candidate that cannot be examined is passed over
// like a missing one.
std::optional<fs::path> first_regular(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

std::atomic<std::shared_ptr<const ExtensionsConfig>> g_extensions;

}  // namespace

// An explicit path or the environment variable must name something that exists, and a wrong one
// fails instead of falling through to the next place. Finding nothing in the project or legacy
// places is success with an empty optional.
Result<std::optional<std::string>> ExtensionsConfig::resolve_config_path(const std::string& path) {
  std::error_code ec;
  if (!path.empty()) {
    if (!fs::exists(path, ec)) {
      return Error{"Extensions config file specified by param `config_path` not found at " + path};
    }
    return std::optional<std::string>(path);
  }
  if (auto env = current_environment().get_non_empty("KESTRUM_EXTENSIONS_CONFIG_PATH")) {
    if (!fs::exists(*env, ec)) {
      return Error{"Extensions config file specified by environment variable `KESTRUM_EXTENSIONS_CONFIG_PATH` not found at " +
                   *env};
    }
    return std::optional<std::string>(*env);
  }
  if (auto p = runtime_paths::existing_project_file({"extensions_config.json", "mcp_config.json"})) {
    return std::optional<std::string>(*p);
  }
  if (std::string backend = runtime_paths::legacy_backend_dir(); !backend.empty()) {
    fs::path b(backend);
    // Both places are tried for extensions_config.json before either is tried for mcp_config.json,
    // so the first name wins even from the parent directory.
    if (auto p = first_regular({b / "extensions_config.json", b.parent_path() / "extensions_config.json",
                                b / "mcp_config.json", b.parent_path() / "mcp_config.json"})) {
      return std::optional<std::string>(p->string());
    }
  }
  return std::optional<std::string>();
}

// Recurses through objects and arrays, replacing string values but not keys. Everything after a
// leading dollar sign is the name, so $HOME/x looks up HOME/x, and Bearer $TOKEN stays as written.
// An unset variable becomes an empty string, where AppConfig's version fails.
VJson ExtensionsConfig::resolve_env_variables(const VJson& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '$') return VJson(current_environment().get(s.substr(1)).value_or(""));
    return value;
  }
  if (value.is_object()) {
    VJson out = VJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = resolve_env_variables(it.value());
    return out;
  }
  if (value.is_array()) {
    VJson out = VJson::array();
    for (const auto& e : value) out.push_back(resolve_env_variables(e));
    return out;
  }
  return value;
}

Result<ExtensionsConfig> ExtensionsConfig::from_value(const VJson& value) {
  ValidationIssues issues;
  ExtensionsConfig out;
  ObjectReader r(issues, value, {});
  if (r.is_mapping()) {
    // With both spellings present only mcpServers is read; both are erased from extra below so the
    // ignored one does not reappear there.
    const char* servers_key = r.has("mcpServers") ? "mcpServers" : "mcp_servers";
    r.entries(servers_key, [&](const std::string& name, const VJson& v, const FieldPath& loc) {
      McpServerConfig s;
      read_server(issues, v, loc, s);
      out.mcp_servers.emplace_back(name, std::move(s));
    });
    r.entries("skills", [&](const std::string& name, const VJson& v, const FieldPath& loc) {
      ObjectReader s(issues, v, loc);
      SkillStateConfig st;
      if (s.is_mapping()) s.boolean("enabled", st.enabled);
      out.skills[name] = st;
    });
    VJson extra = r.unread();
    extra.erase(std::string("mcp_servers"));
    extra.erase(std::string("mcpServers"));
    out.extra = JsonBox(std::move(extra));
  }
  if (!issues.empty()) return issues.to_error();
  // When called by from_file this is the tree after substitution, so it holds the variables'
  // values and not their $ names.
  out.source = JsonBox(value);
  return out;
}

Result<ExtensionsConfig> ExtensionsConfig::from_file(const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(std::optional<std::string> resolved, resolve_config_path(path));
  if (!resolved) return ExtensionsConfig{};
  auto text = linvo::base::read_file(*resolved);
  if (!text) return Error{"Failed to load extensions config from " + *resolved + ": " + text.error()};
  auto parsed = linvo::base::parse_json_ordered(*text);
  if (!parsed) return Error{"Extensions config file at " + *resolved + " is not valid JSON: " + parsed.error()};
  // Substitution runs on the parsed tree, so quotes or backslashes in a variable's value cannot
  // break the JSON syntax.
  auto loaded = from_value(resolve_env_variables(*parsed));
  if (!loaded) return Error{"Failed to load extensions config from " + *resolved + ": " + loaded.error()};
  return loaded;
}

// The pointers refer into mcp_servers, so they are valid only while this object lives and that
// list is unchanged.
std::vector<std::pair<std::string, const McpServerConfig*>> ExtensionsConfig::get_enabled_mcp_servers() const {
  std::vector<std::pair<std::string, const McpServerConfig*>> out;
  for (const auto& [name, s] : mcp_servers) {
    if (s.enabled) out.emplace_back(name, &s);
  }
  return out;
}

const McpServerConfig* ExtensionsConfig::find_server(const std::string& name) const {
  for (const auto& [n, s] : mcp_servers) {
    if (n == name) return &s;
  }
  return nullptr;
}

// A listed skill follows its own entry; an unlisted one is on just for the three categories named
// here.
bool ExtensionsConfig::is_skill_enabled(const std::string& skill, const std::string& category) const {
  if (auto it = skills.find(skill); it != skills.end()) return it->second.enabled;
  return category == "public" || category == "custom" || category == "legacy";
}

// Tool keys replace server keys one by one. With the server at prefer and 20 and a tool giving
// only priority 50, the result is prefer, 50 and the server's keywords; a tool's empty keyword
// list still replaces the server's.
EffectiveRouting resolve_effective_mcp_routing(const McpServerConfig* server, const std::string& tool_name) {
  EffectiveRouting out;
  if (!server) return out;
  out.mode = server->routing.mode;
  out.priority = server->routing.priority;
  out.keywords = server->routing.keywords;
  if (auto it = server->tools.find(tool_name); it != server->tools.end() && it->second.routing) {
    const auto& r = *it->second.routing;
    if (r.has_mode) out.mode = r.mode;
    if (r.has_priority) out.priority = r.priority;
    if (r.has_keywords) out.keywords = r.keywords;
  }
  return out;
}

std::shared_ptr<const ExtensionsConfig> get_extensions_config() {
  if (auto v = g_extensions.load()) return v;
  auto loaded = ExtensionsConfig::from_file();
  if (!loaded) {
    // A failed load leaves the cache empty, so the next use tries again.
    config_log(40, loaded.error());
    return std::make_shared<const ExtensionsConfig>();
  }
  auto v = std::make_shared<const ExtensionsConfig>(std::move(*loaded));
  // Stays null so the exchange succeeds only on an empty cache. If another thread stored first,
  // the exchange puts that instance into expected, and callers share it instead of the one loaded
  // here.
  std::shared_ptr<const ExtensionsConfig> expected;
  return g_extensions.compare_exchange_strong(expected, v) ? v : expected;
}

Result<std::shared_ptr<const ExtensionsConfig>> reload_extensions_config(const std::string& path) {
  // A failed load returns here, before the store, so the previous instance stays in use.
  LINVO_ASSIGN_OR_RETURN(ExtensionsConfig loaded, ExtensionsConfig::from_file(path));
  auto v = std::make_shared<const ExtensionsConfig>(std::move(loaded));
  g_extensions.store(v);
  return v;
}

void reset_extensions_config() { g_extensions.store(nullptr); }

void set_extensions_config(ExtensionsConfig config) {
  g_extensions.store(std::make_shared<const ExtensionsConfig>(std::move(config)));
}

}  // namespace kestrum::config
