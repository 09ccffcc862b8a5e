/*
 * Fills the storage and gateway records from a parsed mapping, derives database locations from
 * them, and holds four process-wide settings. The readers write into a record supplied by the
 * caller and report problems through the ObjectReader, so a record may be used only after its
 * issues have been checked. Settings are published as immutable records behind atomic shared
 * pointers: a setter swaps the whole record, while code holding an older pointer keeps a
 * consistent snapshot. Storing new checkpointer settings does not run the reset hook; that is a
 * separate call.
 */
#include "sidecar/kestrum/config/runtime_sections.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "sidecar/kestrum/config/section_readers.hpp"

namespace kestrum::config {

namespace fs = std::filesystem;
using linvo::base::Error;
using linvo::base::FieldPath;
using linvo::base::Result;
using linvo::base::VJson;

namespace detail {

// Fields are read independently of the backend: a postgres_url given beside "sqlite" is still
// stored, and app_sqlalchemy_url decides later which one matters.
void read_database(ObjectReader& r, DatabaseConfig& out) {
  r.choice("backend", out.backend, {"memory", "sqlite", "postgres"});
  r.string("sqlite_dir", out.sqlite_dir);
  r.string("postgres_url", out.postgres_url);
  r.boolean("echo_sql", out.echo_sql);
  r.integer("pool_size", out.pool_size);
}

// The record's type starts as an empty string, whereas the database backend starts as "memory", so
// there is no working default to fall back on here.
void read_checkpointer(ObjectReader& r, CheckpointerConfig& out) {
  r.choice("type", out.type, {"memory", "sqlite", "postgres"}, true);
  r.string("connection_string", out.connection_string);
}

void read_stream_bridge(ObjectReader& r, StreamBridgeConfig& out) {
  r.choice("type", out.type, {"memory", "redis"});
  r.string("redis_url", out.redis_url);
  r.integer("queue_maxsize", out.queue_maxsize);
  r.integer("max_connections", out.max_connections);
  // Zero is accepted for both time settings; only negative values fall below the minimum.
  r.integer("stream_ttl_seconds", out.stream_ttl_seconds, {.min = 0});
  r.number("recovered_stream_cleanup_delay_seconds", out.recovered_stream_cleanup_delay_seconds, {.min = 0.0});
}

void read_run_events(ObjectReader& r, RunEventsConfig& out) {
  r.choice("backend", out.backend, {"memory", "db", "jsonl"});
  r.integer("max_trace_content", out.max_trace_content);
  r.boolean("track_token_usage", out.track_token_usage);
}

void read_run_ownership(ObjectReader& r, RunOwnershipConfig& out) {
  r.integer("lease_seconds", out.lease_seconds, {.min = 5});
  r.integer("grace_seconds", out.grace_seconds, {.min = 0});
  r.boolean("heartbeat_enabled", out.heartbeat_enabled);
}

// Each bound is checked on its own and nothing compares the fields: a lease of 5 seconds with a
// poll interval of 300 is within bounds.
void read_scheduler(ObjectReader& r, SchedulerConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("poll_interval_seconds", out.poll_interval_seconds, {.min = 1, .max = 300});
  r.integer("lease_seconds", out.lease_seconds, {.min = 5, .max = 3600});
  r.integer("max_concurrent_runs", out.max_concurrent_runs, {.min = 1, .max = 32});
  r.integer("min_once_delay_seconds", out.min_once_delay_seconds, {.min = 1, .max = 86400});
}

void read_channel_connections(ObjectReader& r, ChannelConnectionsConfig& out) {
  r.boolean("enabled", out.enabled);
  r.boolean("require_bound_identity", out.require_bound_identity);
  // The table pairs each key with the member of out it fills, so the seven providers share one
  // loop. A new provider needs a row here and a branch in provider_status.
  struct Slot {
    const char* name;
    ChannelProviderConfig* cfg;
  } slots[] = {{"slack", &out.slack},       {"telegram", &out.telegram}, {"discord", &out.discord},
               {"feishu", &out.feishu},     {"dingtalk", &out.dingtalk}, {"wechat", &out.wechat},
               {"wecom", &out.wecom}};
  for (auto& s : slots) {
    r.object(s.name, [&](ObjectReader& o) {
      o.boolean("enabled", s.cfg->enabled);
      // Comparing addresses picks out the Telegram row, so bot_username is read for no other
      // provider.
      if (s.cfg == &out.telegram) o.string("bot_username", s.cfg->bot_username);
    });
  }
}

void read_auth(ObjectReader& r, AuthAppConfig& out) {
  r.object("oidc", [&](ObjectReader& o) {
    o.boolean("enabled", out.oidc.enabled);
    o.string("frontend_base_url", out.oidc.frontend_base_url);
    o.entries("providers", [&](const std::string& id, const VJson& v, const FieldPath& loc) {
      // This reader shares the outer issue list but carries the entry's own location, so problems
      // are reported against the provider concerned.
      ObjectReader p(o.issues(), v, loc);
      OIDCProviderConfig cfg;
      // Leaving here means an entry that is not a mapping never reaches out.oidc.provider and adds
      // no provider.
      if (!p.is_mapping()) return;
      p.string("display_name", cfg.display_name, true);
      p.string("issuer", cfg.issuer, true);
      p.string("client_id", cfg.client_id, true);
      p.string("client_secret", cfg.client_secret);
      p.string("redirect_uri", cfg.redirect_uri);
      p.string_list("scopes", cfg.scopes);
      // The test runs on the list as it stands after reading. Scopes of "email" and "profile"
      // alone add a value_error at the scopes field, and reading continues so later problems are
      // reported too.
      if (std::find(cfg.scopes.begin(), cfg.scopes.end(), "openid") == cfg.scopes.end()) {
        o.issues().add(p.at("scopes"), "Value error, scopes must include 'openid'", "value_error");
      }
      p.choice("token_endpoint_auth_method", cfg.token_endpoint_auth_method,
               {"client_secret_post", "client_secret_basic", "none"});
      p.boolean("auto_create_users", cfg.auto_create_users);
      p.boolean("require_verified_email", cfg.require_verified_email);
      p.string_list("allowed_email_domains", cfg.allowed_email_domains);
      p.string_list("admin_emails", cfg.admin_emails);
      p.boolean("pkce_enabled", cfg.pkce_enabled);
      p.boolean("nonce_enabled", cfg.nonce_enabled);
      p.string("authorization_endpoint", cfg.authorization_endpoint);
      p.string("token_endpoint", cfg.token_endpoint);
      p.string("userinfo_endpoint", cfg.userinfo_endpoint);
      p.string("jwks_uri", cfg.jwks_uri);
      // provider(id) finds or appends, so first appearance fixes the position and a repeated id
      // overwrites its earlier record. The record is stored even if some of its fields were
      // reported.
      out.oidc.provider(id) = std::move(cfg);
    });
  });
}

void read_authorization(ObjectReader& r, AuthorizationConfig& out) {
  r.boolean("enabled", out.enabled);
  r.boolean("fail_closed", out.fail_closed);
  r.string("default_role", out.default_role);
  // A missing or null provider leaves out.provider unset, which differs from a provider with empty
  // fields. The has test must come first because the result of get is dereferenced.
  if (r.has("provider") && !r.get("provider")->is_null()) {
    r.object("provider", [&](ObjectReader& o) {
      AuthorizationProviderConfig p;
      o.string("use", p.use, true);
      // Starting from an empty object matters because a default-constructed JSON value is null,
      // not a mapping.
      VJson c = VJson::object();
      o.mapping("config", c);
      p.config = JsonBox(std::move(c));
      out.provider = std::move(p);
    });
  }
}

void read_agents_api(ObjectReader& r, AgentsApiConfig& out) { r.boolean("enabled", out.enabled); }

void read_input_polish(ObjectReader& r, InputPolishConfig& out) {
  r.boolean("enabled", out.enabled);
  r.integer("max_chars", out.max_chars, {.min = 1});
  r.string("model_name", out.model_name);
}

void read_suggestions(ObjectReader& r, SuggestionsConfig& out) { r.boolean("enabled", out.enabled); }

}  // namespace detail

// A relative directory resolves against the working directory, not the project root: from /srv/app
// the default gives /srv/app/.kestrum/data/kestrum.db, links aside. Nothing is created on disk.
// The checkpointer and application paths both come from here, so they name the same file.
std::string DatabaseConfig::sqlite_path() const {
  std::error_code ec;
  fs::path dir = fs::absolute(sqlite_dir, ec);
  fs::path resolved = fs::weakly_canonical(dir, ec);
  return ((ec ? dir.lexically_normal() : resolved) / "kestrum.db").string();
}

Result<std::string> DatabaseConfig::app_sqlalchemy_url() const {
  if (backend == "sqlite") return "sqlite+aiosqlite:///" + sqlite_path();
  if (backend == "postgres") {
    constexpr std::string_view plain = "postgresql://";
    if (postgres_url.rfind(plain, 0) == 0) return "postgresql+asyncpg://" + postgres_url.substr(plain.size());
    return postgres_url;
  }
  return Error{"No SQLAlchemy URL for database backend '" + backend + "'"};
}

const OIDCProviderConfig* OIDCAuthConfig::find_provider(std::string_view id) const {
  for (const auto& [name, provider] : providers)
    if (name == id) return &provider;
  return nullptr;
}

OIDCProviderConfig* OIDCAuthConfig::find_provider(std::string_view id) {
  // as_const selects the const overload, without which this would call itself forever. Casting
  // const away is valid because this object is not const here.
  return const_cast<OIDCProviderConfig*>(std::as_const(*this).find_provider(id));
}

// The reference points into a vector, so adding another provider may reallocate and leave it
// dangling. Use it before the next insertion.
OIDCProviderConfig& OIDCAuthConfig::provider(std::string_view id) {
  if (OIDCProviderConfig* known = find_provider(id)) return *known;
  return providers.emplace_back(std::string(id), OIDCProviderConfig{}).second;
}

ChannelProviderStatus ChannelConnectionsConfig::provider_status(const std::string& provider) const {
  const ChannelProviderConfig* p = provider == "slack"      ? &slack
                                   : provider == "telegram" ? &telegram
                                   : provider == "discord"  ? &discord
                                   : provider == "feishu"   ? &feishu
                                   : provider == "dingtalk" ? &dingtalk
                                   : provider == "wechat"   ? &wechat
                                   : provider == "wecom"    ? &wecom
                                                            : nullptr;
  if (!p) return {};
  bool configured = provider == "telegram" ? !p->bot_username.empty() : true;
  // The second flag needs the provider to be enabled as well: an enabled Telegram without a bot
  // name gives true and false, a disabled Slack gives false twice. The section's own enabled flag
  // plays no part.
  return {p->enabled, p->enabled && configured};
}

namespace {
std::atomic<std::shared_ptr<const CheckpointerConfig>> g_checkpointer;
std::atomic<std::shared_ptr<const StreamBridgeConfig>> g_stream_bridge;
std::atomic<std::shared_ptr<const AuthorizationConfig>> g_authorization;
// This one starts with a default record, so its getter needs no fallback; for the checkpointer and
// stream bridge a null pointer means not configured.
std::atomic<std::shared_ptr<const AgentsApiConfig>> g_agents_api{std::make_shared<const AgentsApiConfig>()};
std::atomic<CheckpointerResetHook> g_reset_hook{nullptr};
}  // namespace

std::shared_ptr<const CheckpointerConfig> get_checkpointer_config() { return g_checkpointer.load(); }
void set_checkpointer_config(std::optional<CheckpointerConfig> config) {
  g_checkpointer.store(config ? std::make_shared<const CheckpointerConfig>(std::move(*config)) : nullptr);
}
std::shared_ptr<const StreamBridgeConfig> get_stream_bridge_config() { return g_stream_bridge.load(); }
void set_stream_bridge_config(std::optional<StreamBridgeConfig> config) {
  g_stream_bridge.store(config ? std::make_shared<const StreamBridgeConfig>(std::move(*config)) : nullptr);
}
std::shared_ptr<const AuthorizationConfig> get_authorization_config() {
  auto v = g_authorization.load();
  if (v) return v;
  auto fresh = std::make_shared<const AuthorizationConfig>();
  std::shared_ptr<const AuthorizationConfig> expected;
  // Defaults are installed only if the slot is still null. If another thread stored a record
  // first, the exchange fails and loads that record into expected, so callers get the stored
  // record instead of a private copy of the defaults.
  return g_authorization.compare_exchange_strong(expected, fresh) ? fresh : expected;
}
std::shared_ptr<const AuthorizationConfig> set_authorization_config(AuthorizationConfig config) {
  auto v = std::make_shared<const AuthorizationConfig>(std::move(config));
  g_authorization.store(v);
  return v;
}
// The next get_authorization_config call then installs a fresh default record.
void reset_authorization_config() { g_authorization.store(nullptr); }
std::shared_ptr<const AgentsApiConfig> get_agents_api_config() { return g_agents_api.load(); }
void set_agents_api_config(AgentsApiConfig config) {
  g_agents_api.store(std::make_shared<const AgentsApiConfig>(std::move(config)));
}

void set_checkpointer_reset_hook(CheckpointerResetHook hook) { g_reset_hook.store(hook); }

namespace detail {
void run_checkpointer_reset_hook() {
  // The hook is loaded once into a local, so the pointer tested is the one called even if it is
  // replaced meanwhile. With no hook registered this does nothing.
  if (auto hook = g_reset_hook.load()) hook();
}
}  // namespace detail

}  // namespace kestrum::config
