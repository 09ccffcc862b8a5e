#pragma once
// "extensions_config.json": the MCP servers the agent's MCP client connects to and the enable
// state of single skills. Loaded with a lenient "$VAR" substitution (an unset variable becomes
// empty text) and cached process-wide; the cache does not watch the file.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/json_box.hpp"

namespace kestrum::config {

struct McpRoutingConfig {
  std::string mode = "off";  // or "prefer"
  std::int64_t priority = 0;  // clamped into 0..100
  std::vector<std::string> keywords;
  // Which of the three the document set explicitly (for tool-override merging).
  bool has_mode = false, has_priority = false, has_keywords = false;
};

struct McpToolOverride {
  std::optional<McpRoutingConfig> routing;  // set only when the document gave `routing`
  JsonBox extra;
};

struct McpOAuthConfig {
  bool enabled = true;
  std::string token_url;
  std::string grant_type = "client_credentials";  // or "refresh_token"
  std::optional<std::string> client_id, client_secret, refresh_token, scope, audience;
  std::string token_field = "access_token";
  std::string token_type_field = "token_type";
  std::string expires_in_field = "expires_in";
  std::string default_token_type = "Bearer";
  std::int64_t refresh_skew_seconds = 60;
  std::map<std::string, std::string> extra_token_params;
  JsonBox extra;
};

struct McpServerConfig {
  bool enabled = true;
  std::string type = "stdio";  // "stdio", "sse" or "http"; `transport` fills it when missing
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  std::optional<McpOAuthConfig> oauth;
  std::string description;
  McpRoutingConfig routing;
  std::map<std::string, McpToolOverride> tools;
  std::optional<double> tool_call_timeout;
  JsonBox extra;
};

struct SkillStateConfig {
  bool enabled = true;
};

struct EffectiveRouting {
  std::string mode = "off";
  std::int64_t priority = 0;
  std::vector<std::string> keywords;
  friend bool operator==(const EffectiveRouting&, const EffectiveRouting&) = default;
};

struct ExtensionsConfig {
  std::vector<std::pair<std::string, McpServerConfig>> mcp_servers;  // document order
  std::map<std::string, SkillStateConfig> skills;
  JsonBox extra;  // other top-level keys

  // The document's path: explicit path, KESTRUM_EXTENSIONS_CONFIG_PATH, project root
  // ("extensions_config.json", "mcp_config.json"), the legacy locations; nullopt when none.
  static linvo::base::Result<std::optional<std::string>> resolve_config_path(const std::string& path = {});
  // The loaded document; an empty one when there is none.
  static linvo::base::Result<ExtensionsConfig> from_file(const std::string& path = {});
  // Validates a parsed (already substituted) document.
  static linvo::base::Result<ExtensionsConfig> from_value(const nlohmann::ordered_json& value);
  // Lenient substitution: "$NAME" -> the variable's value or "".
  static nlohmann::ordered_json resolve_env_variables(const nlohmann::ordered_json& value);

  std::vector<std::pair<std::string, const McpServerConfig*>> get_enabled_mcp_servers() const;
  const McpServerConfig* find_server(const std::string& name) const;
  bool is_skill_enabled(const std::string& skill, const std::string& category) const;
  // The document as the `extensions` section carries it.
  JsonBox source;
};

EffectiveRouting resolve_effective_mcp_routing(const McpServerConfig* server, const std::string& tool_name);

std::shared_ptr<const ExtensionsConfig> get_extensions_config();  // loaded on first use
linvo::base::Result<std::shared_ptr<const ExtensionsConfig>> reload_extensions_config(const std::string& path = {});
void reset_extensions_config();
void set_extensions_config(ExtensionsConfig config);

}  // namespace kestrum::config
