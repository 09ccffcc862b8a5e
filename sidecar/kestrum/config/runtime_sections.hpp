#pragma once
// The sections that configure the run runtime's storage and the gateway's optional services:
// `database`, `checkpointer`, `stream_bridge`, `run_events`, `run_ownership`, `scheduler`,
// `channel_connections`, `auth`, `authorization`, `agents_api`, `input_polish`, `suggestions`;
// the database file and URL derived from `database`; and the process-wide settings of the
// checkpointer, the stream bridge, authorization and the agents API (each replaced as a whole
// record behind an atomic pointer).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/json_box.hpp"

namespace kestrum::config {

struct DatabaseConfig {
  std::string backend = "memory";  // "memory", "sqlite" or "postgres"
  std::string sqlite_dir = ".kestrum/data";
  std::string postgres_url;
  bool echo_sql = false;
  std::int64_t pool_size = 5;

  // sqlite_dir made absolute against the working directory (links resolved) + "kestrum.db".
  std::string sqlite_path() const;
  std::string checkpointer_sqlite_path() const { return sqlite_path(); }
  std::string app_sqlite_path() const { return sqlite_path(); }
  // The connection URL of the application's asynchronous engine: "sqlite+aiosqlite:///<path>" for
  // sqlite; postgres_url with a leading "postgresql://" turned into "postgresql+asyncpg://"
  // (other URLs as written); an error for memory.
  linvo::base::Result<std::string> app_sqlalchemy_url() const;
  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

struct CheckpointerConfig {
  std::string type;  // "memory", "sqlite" or "postgres"
  std::optional<std::string> connection_string;
  friend bool operator==(const CheckpointerConfig&, const CheckpointerConfig&) = default;
};

struct StreamBridgeConfig {
  std::string type = "memory";  // or "redis"
  std::optional<std::string> redis_url;
  std::int64_t queue_maxsize = 256;
  std::optional<std::int64_t> max_connections;
  std::int64_t stream_ttl_seconds = 86400;
  double recovered_stream_cleanup_delay_seconds = 60.0;
  friend bool operator==(const StreamBridgeConfig&, const StreamBridgeConfig&) = default;
};

struct RunEventsConfig {
  std::string backend = "memory";  // "memory", "db" or "jsonl"
  std::int64_t max_trace_content = 10240;
  bool track_token_usage = true;
};

struct RunOwnershipConfig {
  std::int64_t lease_seconds = 30;  // >= 5
  std::int64_t grace_seconds = 10;  // >= 0
  bool heartbeat_enabled = false;
};

struct SchedulerConfig {
  bool enabled = false;
  std::int64_t poll_interval_seconds = 5;     // 1..300
  std::int64_t lease_seconds = 120;           // 5..3600
  std::int64_t max_concurrent_runs = 3;       // 1..32
  std::int64_t min_once_delay_seconds = 60;   // 1..86400
};

struct ChannelProviderConfig {
  bool enabled = false;
  std::string bot_username;  // Telegram only
};

struct ChannelProviderStatus {
  bool enabled = false;
  bool configured = false;
};

struct ChannelConnectionsConfig {
  bool enabled = false;
  bool require_bound_identity = true;
  ChannelProviderConfig slack, telegram, discord, feishu, dingtalk, wechat, wecom;
  // Both false for a name that is none of the seven providers.
  ChannelProviderStatus provider_status(const std::string& provider) const;
};

struct OIDCProviderConfig {
  std::string display_name;
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> redirect_uri;
  std::vector<std::string> scopes{"openid", "email", "profile"};
  std::string token_endpoint_auth_method = "client_secret_post";
  bool auto_create_users = true;
  bool require_verified_email = true;
  std::vector<std::string> allowed_email_domains;
  std::vector<std::string> admin_emails;
  bool pkce_enabled = true;
  bool nonce_enabled = true;
  std::optional<std::string> authorization_endpoint, token_endpoint, userinfo_endpoint, jwks_uri;
};

struct OIDCAuthConfig {
  bool enabled = false;
  std::optional<std::string> frontend_base_url;
  // In the order the configuration lists them: the login page shows them so.
  std::vector<std::pair<std::string, OIDCProviderConfig>> providers;
  // The provider of `id`; null when none is configured.
  const OIDCProviderConfig* find_provider(std::string_view id) const;
  OIDCProviderConfig* find_provider(std::string_view id);
  // The provider of `id`, added at the end when not configured yet.
  OIDCProviderConfig& provider(std::string_view id);
};

struct AuthAppConfig {
  OIDCAuthConfig oidc;
};

struct AuthorizationProviderConfig {
  std::string use;
  JsonBox config;
};

struct AuthorizationConfig {
  bool enabled = false;
  bool fail_closed = true;
  std::string default_role = "user";
  std::optional<AuthorizationProviderConfig> provider;
};

struct AgentsApiConfig {
  bool enabled = false;
};

struct InputPolishConfig {
  bool enabled = true;
  std::int64_t max_chars = 4000;  // >= 1
  std::optional<std::string> model_name;
};

struct SuggestionsConfig {
  bool enabled = true;
};

// ---- process-wide settings ----
std::shared_ptr<const CheckpointerConfig> get_checkpointer_config();  // nullptr: not configured
void set_checkpointer_config(std::optional<CheckpointerConfig> config);  // nullopt clears
std::shared_ptr<const StreamBridgeConfig> get_stream_bridge_config();   // nullptr: not configured
void set_stream_bridge_config(std::optional<StreamBridgeConfig> config);
std::shared_ptr<const AuthorizationConfig> get_authorization_config();  // defaults when empty
std::shared_ptr<const AuthorizationConfig> set_authorization_config(AuthorizationConfig config);
void reset_authorization_config();
std::shared_ptr<const AgentsApiConfig> get_agents_api_config();
void set_agents_api_config(AgentsApiConfig config);

// Called when a configuration load changes the checkpointer settings, so that the runtime's
// cached checkpointer and store are built again at their next use. The runtime registers it.
using CheckpointerResetHook = void (*)();
void set_checkpointer_reset_hook(CheckpointerResetHook hook);

}  // namespace kestrum::config
