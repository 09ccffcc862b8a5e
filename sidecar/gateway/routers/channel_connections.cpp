// Module "channel_connections": which messenger providers a user can connect, the user's own
// connections and one-time connect codes, and an administrator's entry and removal of a
// provider's bot credentials. Credential values never leave in the clear: password-type fields
// are answered masked and nothing here logs a value.
#include <mutex>
#include <variant>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/channels/channel_connection_repository.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/channels/channel_settings.hpp"
#include "sidecar/kestrum/channels/runtime_config_store.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::gateway::routers {

namespace channel_connection_routes {

namespace asio = boost::asio;

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;
using linvo::base::Result;
constexpr const char* kLogger = "kestrum.gateway.routers.channel_connections";
// Sets both the stored expiry and the expires_in of the connect answer, so the two cannot drift
// apart.
constexpr int kConnectCodeSeconds = 600;
constexpr int kMaxPendingCodes = 5;
// Also an input value: when a password field comes back holding exactly this text,
// configure_runtime keeps the stored credential. provider_view and that check must use the same
// string.
constexpr const char* kMasked = "********";
// Compared as well as shown: error_answer turns exactly this text into a 503, and some routes use
// it to tell missing persistence from a real failure.
constexpr const char* kNoPersistence = "Channel connection persistence is not available";
constexpr const char* kDisabled = "Channel connections are disabled";
constexpr const char* kUnknown = "Unknown channel provider";
constexpr const char* kAdminOnly = "Admin privileges required to manage channel runtime credentials.";

// `name` is the key in the runtime entry, in the submitted values and in the answer. The type
// "password" is what makes provider_view mask a value; with any other type the value is sent in
// the clear.
struct Field {
  const char* name;
  const char* label;
  const char* type;
};
// `required` lists the keys without which runtime_configured says no. It may be shorter than
// `fields`: Telegram's bot_username is a form field but not needed for the provider to count as
// configured.
struct Provider {
  const char* name;
  const char* display_name;
  const char* mode;
  std::vector<Field> fields;
  std::vector<const char*> required;
};

// In the order of every provider list.
const std::vector<Provider>& providers() {
  // The table is never changed after it is built, so pointers to its elements stay valid and the
  // routes may hold them across suspensions.
  static const std::vector<Provider> table = {
      {"telegram", "Telegram", "deep_link",
       {{"bot_token", "Bot token", "password"}, {"bot_username", "Bot username", "text"}}, {"bot_token"}},
      {"slack", "Slack", "binding_code",
       {{"bot_token", "Bot token", "password"}, {"app_token", "App token", "password"}}, {"bot_token", "app_token"}},
      {"discord", "Discord", "binding_code", {{"bot_token", "Bot token", "password"}}, {"bot_token"}},
      {"feishu", "Feishu", "binding_code",
       {{"app_id", "App ID", "text"}, {"app_secret", "App secret", "password"}}, {"app_id", "app_secret"}},
      {"dingtalk", "DingTalk", "binding_code",
       {{"client_id", "Client ID", "text"}, {"client_secret", "Client secret", "password"}},
       {"client_id", "client_secret"}},
      {"wechat", "WeChat", "binding_code", {{"bot_token", "Bot token", "password"}}, {"bot_token"}},
      {"wecom", "WeCom", "binding_code",
       {{"bot_id", "Bot ID", "text"}, {"bot_secret", "Bot secret", "password"}}, {"bot_id", "bot_secret"}},
  };
  return table;
}

const Provider* find_provider(const std::string& name) {
  for (const auto& p : providers())
    if (name == p.name) return &p;
  return nullptr;
}

// Anything but a string gives an empty text, so a credential that is missing, null or a number is
// treated as not entered.
std::string trimmed_text(const Json& v) { return v.is_string() ? std::string(linvo::base::unicode_trim(v.get<std::string>())) : std::string(); }

const config::ChannelProviderConfig& provider_settings(const config::ChannelConnectionsConfig& s, const std::string& name) {
  if (name == "telegram") return s.telegram;
  if (name == "slack") return s.slack;
  if (name == "discord") return s.discord;
  if (name == "feishu") return s.feishu;
  if (name == "dingtalk") return s.dingtalk;
  if (name == "wechat") return s.wechat;
  return s.wecom;
}

// What the routes share for the life of the application: the merged runtime mapping is built
// once and afterwards changed in place by the credential routes.
class State {
 public:
  explicit State(ChannelConnectionsAccess access) : access_(std::move(access)) {}

  // Computed anew on each call, from the injected source or else the application's config, with
  // the stored runtime values laid over it. The credential routes rely on this when they call it
  // again after saving.
  Result<config::ChannelConnectionsConfig> settings() {
    config::ChannelConnectionsConfig s;
    if (access_.settings) {
      LINVO_ASSIGN_OR_RETURN(s, access_.settings());
    } else {
      LINVO_ASSIGN_OR_RETURN(auto cfg, config::get_app_config());
      s = cfg->channel_connections;
    }
    if (auto* store = runtime_store()) s = channels::apply_runtime_connection_config(s, *store);
    return s;
  }

  // Returns a copy, or null when the provider has no entry, so that callers can keep it across a
  // co_await without holding the lock.
  Json runtime_entry(const std::string& provider, const config::ChannelConnectionsConfig& s) {
    std::lock_guard lock(mu_);
    ensure_mapping(s);
    return mapping_->contains(provider) ? (*mapping_)[provider] : Json();
  }
  // Called after the store has accepted the entry, so a failed save leaves the mapping as it was.
  void put_entry(const std::string& provider, const Json& entry, const config::ChannelConnectionsConfig& s) {
    std::lock_guard lock(mu_);
    ensure_mapping(s);
    (*mapping_)[provider] = entry;
  }
  void drop_entry(const std::string& provider, const config::ChannelConnectionsConfig& s) {
    std::lock_guard lock(mu_);
    // Needed before the erase, since mapping_ is an empty optional until the first use. Erasing a
    // provider that has no entry does nothing.
    ensure_mapping(s);
    mapping_->erase(provider);
  }

  // A store that cannot be reached is logged and then treated like one that was never set up:
  // null. Callers go on without it, so every use must check the pointer.
  channels::ChannelRuntimeConfigStore* runtime_store() {
    if (!access_.runtime_store) return nullptr;
    auto store = access_.runtime_store();
    if (!store) {
      http::log_line(kLogger, http::LogLevel::warning, "Channel runtime config store unavailable: " + store.error());
      return nullptr;
    }
    return *store;
  }
  // A missing accessor, an error from it and a null repository all become the one kNoPersistence
  // error, whose text the callers test for.
  Result<channels::ChannelConnectionRepository*> repository() {
    if (!access_.repository) return linvo::base::Error(kNoPersistence);
    auto repo = access_.repository();
    if (!repo || !*repo) return linvo::base::Error(kNoPersistence);
    return *repo;
  }
  channels::ChannelService* service() { return access_.channels.service ? access_.channels.service() : nullptr; }
  // Callers need both the service and this executor before they touch the service; with either
  // missing they skip the channel step.
  std::optional<boost::asio::any_io_executor> executor() {
    return access_.channels.executor ? access_.channels.executor() : std::nullopt;
  }
  bool auth_disabled() const { return access_.auth_disabled && access_.auth_disabled(); }

 private:
  // The caller must hold mu_. The mutex is not recursive, so locking it here as well would
  // deadlock. `s` counts only in the call that builds the mapping; later calls return at once,
  // whatever settings they bring.
  void ensure_mapping(const config::ChannelConnectionsConfig& s) {
    if (mapping_) return;
    Json channels = Json::object();
    if (access_.configured_channels) {
      channels = access_.configured_channels();
    } else if (auto cfg = config::get_app_config()) {
      const auto& extra = (*cfg)->extra.get();
      // Dumping and parsing gives the mapping its own copy, so the later changes in place never
      // reach the application's config.
      if (extra.contains("channels") && extra["channels"].is_object()) channels = Json::parse(extra["channels"].dump());
    }
    if (!channels.is_object()) channels = Json::object();
    // Merged after the configured channels are in place, because the store's values are applied on
    // top of them.
    if (auto* store = runtime_store()) channels::merge_runtime_channel_configs(channels, s, *store);
    mapping_ = std::move(channels);
  }

  ChannelConnectionsAccess access_;
  std::mutex mu_;
  // Guarded by mu_. Empty means not built yet, which differs from an object without entries.
  std::optional<Json> mapping_;
};

// "enabled" must be the boolean true; the text "true" or the number 1 does not count. Each
// required value must be non-blank, so a token of spaces only leaves the provider unconfigured.
bool runtime_configured(const Provider& p, const Json& entry) {
  if (!entry.is_object() || entry.value("enabled", Json(false)) != Json(true)) return false;
  for (const char* key : p.required)
    if (trimmed_text(entry.value(key, Json())).empty()) return false;
  return true;
}

// Whether the provider runs, by the service's status; none: undetermined.
std::optional<bool> running_of(const Json& status, const std::string& provider) {
  // A stopped service settles the question for every provider: none of them runs.
  if (status.value("service_running", Json(false)) != Json(true)) return false;
  const Json channels = status.value("channels", Json::object());
  // A running service that says nothing about the provider leaves the state open. This must not be
  // false, because provider_status turns false into an error shown to the user.
  if (!channels.is_object() || !channels.contains(provider) || !channels[provider].is_object()) return std::nullopt;
  return channels[provider].value("running", Json(false)) == Json(true);
}

// Looks at the switch alone, not at the credentials; it only filters what ready_all starts.
bool entry_enabled(const Json& entry) { return entry.is_object() && entry.value("enabled", Json(false)) == Json(true); }

// None: undetermined. The service's state belongs to its loop.
asio::awaitable<std::optional<bool>> running_state(State& st, std::string provider) {
  auto* service = st.service();
  auto ex = st.executor();
  if (!service || !ex) co_return std::nullopt;
  Json status;
  bool failed = false;
  try {
    // The status is read on the service's own executor, not on the thread that runs the route, as
    // that state is not guarded for other threads.
    auto task = on_loop(*ex, [service] { return service->get_status(); });
    status = co_await std::move(task);
  } catch (const std::exception&) {
    // A failed query ends as undetermined, so a provider list or a connect request does not fail
    // because of it.
    failed = true;
  }
  if (failed) co_return std::nullopt;
  co_return running_of(status, provider);
}

// One provider made ready, on the service's loop. The steps of ensure_ready are coroutines of their
// own, not lambdas: g++ gives a coroutine's frame linkage, and a lambda kept in it has none
// (-Wsubobject-linkage).
asio::awaitable<void> ready_one(channels::ChannelService* service, std::string name, Json entry) {
  // Name and entry are by-value parameters, so they live in this coroutine's frame until the check
  // ends. A false result is logged here; an exception travels on to the error list in ready_all.
  auto ready = service->ensure_channel_ready(name, std::move(entry));
  const bool ok = co_await std::move(ready);
  if (!ok) http::log_line(kLogger, http::LogLevel::warning, "Channel " + name + " is not ready");
}

asio::awaitable<void> ready_all(channels::ChannelService* service, std::vector<std::pair<std::string, Json>> entries,
                                asio::any_io_executor loop) {
  using Op = decltype(asio::co_spawn(loop, ready_one(service, std::string(), Json()), asio::deferred));
  // With the deferred token co_spawn only describes the work, and nothing starts before the group
  // is waited on. All operations share one type, which lets a vector hold them.
  std::vector<Op> ops;
  for (const auto& [name, entry] : entries)
    if (entry_enabled(entry)) ops.push_back(asio::co_spawn(loop, ready_one(service, name, entry), asio::deferred));
  if (ops.empty()) co_return;
  auto group = asio::experimental::make_parallel_group(std::move(ops));
  // wait_for_all lets every check finish even when one fails, so a single bad provider does not
  // cancel the others. `errors` has one slot per operation, in the order of `ops`.
  auto [order, errors] = co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  for (auto& e : errors) {
    // A null pointer means that the check ended without an exception.
    if (!e) continue;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      http::log_line(kLogger, http::LogLevel::warning, std::string("Channel readiness check failed: ") + x.what());
    } catch (...) {
      http::log_line(kLogger, http::LogLevel::warning, "Channel readiness check failed");
    }
  }
}

// The providers are made ready side by side. Failures are logged and count as not ready; they
// never fail the request.
asio::awaitable<void> ensure_ready(State& st, std::vector<std::pair<std::string, Json>> entries) {
  auto* service = st.service();
  auto ex = st.executor();
  if (!service || !ex || entries.empty()) co_return;
  const asio::any_io_executor loop = *ex;
  auto task = ready_all(service, std::move(entries), loop);
  // The whole group runs on the service's loop while the request waits here. The entries were
  // moved into ready_all, so its coroutine owns them.
  co_await services::on_runtime(loop, std::move(task));
}

// A reason is set when an enabled provider lacks credentials or is known not to run. A disabled
// provider has none, so callers have to test `enabled` on its own.
struct ProviderStatus {
  bool enabled = false;
  bool configured = false;
  std::optional<std::string> reason;
};

// The status of a provider; `running` is asked only of an enabled and configured one.
asio::awaitable<ProviderStatus> provider_status(State& st, const Provider& p, const config::ChannelConnectionsConfig& s,
                                                const Json& entry) {
  const auto base = s.provider_status(p.name);
  // Configured needs both sides to agree: the settings, and a runtime entry with all required
  // values.
  ProviderStatus out{base.enabled, base.configured && runtime_configured(p, entry), std::nullopt};
  if (!out.enabled) co_return out;
  if (!out.configured) {
    out.reason = std::string("Enter the required ") + p.display_name + " credentials to connect this channel.";
    co_return out;
  }
  auto ask = running_state(st, p.name);
  const std::optional<bool> running = co_await std::move(ask);
  // Compares with an optional that holds false, so an undetermined state passes without a reason.
  // Testing `!running` would report an unknown state as a failure.
  if (running == std::optional<bool>(false))
    out.reason = std::string(p.display_name) + " channel is configured but is not running. Check the credentials and service logs.";
  co_return out;
}

// Builds the JSON the front end sees for one provider. `connection` and `entry` may be null: the
// first then counts as no connection, the second leaves the credential values empty.
Ordered provider_view(State& st, const Provider& p, const config::ChannelConnectionsConfig& s, const Json& entry,
                      const Json& connection, const ProviderStatus& status) {
  const bool has_connection = connection.is_object();
  const std::string conn_status = has_connection ? trimmed_text(connection.value("status", Json())) : std::string();
  std::string connection_status = "not_connected";
  // With a reason present, a stored "connected" is shown as "not_connected", since the channel
  // cannot be used now; other stored statuses are passed on. Without a reason the stored status is
  // shown unchanged.
  if (status.reason) {
    if (has_connection && conn_status != "connected") connection_status = conn_status;
  } else if (has_connection) {
    connection_status = conn_status;
  } else if (st.auth_disabled() && status.configured) {
    // With authentication disabled, a configured provider counts as connected even though no
    // connection is stored.
    connection_status = "connected";
  }
  Ordered fields = Ordered::array();
  Ordered values = Ordered::object();
  for (const auto& f : p.fields) {
    // Every field is marked required, in line with configure_runtime, which refuses a blank value
    // in any of them, including those outside `required`.
    fields.push_back(Ordered{{"name", f.name}, {"label", f.label}, {"type", f.type}, {"required", true}});
    const std::string value = entry.is_object() ? trimmed_text(entry.value(f.name, Json())) : std::string();
    // Blank values are left out, so the presence of a key tells that a value is stored. The mask
    // has a fixed length and does not give away the length of the secret.
    if (!value.empty()) values[f.name] = std::string(f.type) == "password" ? std::string(kMasked) : value;
  }
  // A bot name known only from the settings still fills the form when the runtime entry has none.
  if (std::string(p.name) == "telegram" && !values.contains("bot_username") && !s.telegram.bot_username.empty())
    values["bot_username"] = s.telegram.bot_username;
  return Ordered{{"provider", p.name},
                 {"display_name", p.display_name},
                 {"enabled", status.enabled},
                 {"configured", status.configured},
                 {"connectable", status.enabled && status.configured && !status.reason},
                 {"unavailable_reason", status.reason ? Ordered(*status.reason) : Ordered()},
                 {"auth_mode", p.mode},
                 {"connection_status", connection_status},
                 {"credential_fields", fields},
                 {"credential_values", values}};
}

// The answers of the routes, built outside the coroutines (g++ 12 miscompiles braced JSON
// literals inside one).
http::Response providers_answer(bool enabled, const Ordered& list) {
  return ordered_answer(200, Ordered{{"enabled", enabled}, {"providers", list}});
}
http::Response connections_answer(const Ordered& list) { return ordered_answer(200, Ordered{{"connections", list}}); }
http::Response connect_answer(const std::string& name, const Provider& p, const Ordered& url, const std::string& code,
                              const std::string& instruction) {
  return ordered_answer(200, Ordered{{"provider", name},
                                     {"mode", p.mode},
                                     {"url", url},
                                     {"code", code},
                                     {"instruction", instruction},
                                     {"expires_in", kConnectCodeSeconds}});
}

Ordered connection_view(const Json& c) {
  // A value that is missing or not a string becomes null, so each key is present in every answer.
  // Stored keys not named below are not sent.
  const auto text_or_null = [&](const char* key) {
    const Json v = c.value(key, Json());
    return v.is_string() ? Ordered(v.get<std::string>()) : Ordered();
  };
  // The text round trip below converts between the two JSON types. A value of the wrong kind is
  // replaced by an empty array or object, so the client can rely on the shape.
  const Json scopes = c.value("scopes", Json::array());
  const Json metadata = c.value("metadata", Json::object());
  return Ordered{{"id", text_or_null("id")},
                 {"provider", text_or_null("provider")},
                 {"status", text_or_null("status")},
                 {"external_account_id", text_or_null("external_account_id")},
                 {"external_account_name", text_or_null("external_account_name")},
                 {"workspace_id", text_or_null("workspace_id")},
                 {"workspace_name", text_or_null("workspace_name")},
                 {"scopes", Ordered::parse(scopes.is_array() ? scopes.dump() : "[]")},
                 {"metadata", Ordered::parse(metadata.is_object() ? metadata.dump() : "{}")}};
}

runtime::TimePoint updated_time(const Json& c) {
  const Json v = c.value("updated_at", Json());
  if (v.is_string())
    if (auto t = runtime::parse_iso(v.get<std::string>())) return *t;
  // A missing or unreadable time sorts before every real one, so such a connection wins only when
  // no dated one exists.
  return runtime::TimePoint::min();
}

// Among the caller's connections of the provider, the latest updated; the first listed on ties.
Json newest_connection(const std::vector<Json>& connections, const std::string& provider) {
  Json best;
  runtime::TimePoint best_time{};
  for (const auto& c : connections) {
    if (c.value("provider", Json()) != Json(provider)) continue;
    const auto t = updated_time(c);
    // The null test is needed for the first match: best_time starts at the epoch, and an undated
    // connection at the minimum would never exceed it. The strict ">" keeps the earlier entry on
    // ties: for times 10:00, 12:00 and 12:00 the second is returned.
    if (best.is_null() || t > best_time) {
      best = c;
      best_time = t;
    }
  }
  return best;
}

// Only the persistence message reaches the client. Other errors go to the log and are answered
// with a fixed text, so that internal details stay on the server.
http::Response error_answer(const std::string& error) {
  if (error == kNoPersistence) return http::detail_response(503, error);
  http::log_line(kLogger, http::LogLevel::error, "Channel connection request failed: " + error);
  return http::detail_response(500, "Internal Server Error");
}

asio::awaitable<http::Response> list_providers(http::Request& req, State& st) {
  auto settings = st.settings();
  if (!settings) co_return error_answer(settings.error());
  const auto& s = *settings;
  std::vector<Json> connections;
  // Connections are read only when the feature is on, but a caller without an identity gets the
  // 401 in both cases.
  if (s.enabled) {
    auto repo = st.repository();
    const auto owner = owner_user_id(req);
    if (!owner) co_return http::detail_response(401, "Authentication required");
    if (repo) {
      auto listed = (*repo)->list_connections(*owner);
      if (!listed) co_return error_answer(listed.error());
      // Missing persistence is tolerated here: the providers are still listed, only without
      // connections. list_connections answers 503 in the same situation.
      connections = std::move(*listed);
    } else if (repo.error() != kNoPersistence) {
      co_return error_answer(repo.error());
    }
  } else if (!owner_user_id(req)) {
    co_return http::detail_response(401, "Authentication required");
  }
  // The first pass collects the configured providers so that they are all made ready together
  // before any status is asked. Asking first could report a channel as stopped that this request
  // is about to start.
  std::vector<std::pair<std::string, Json>> ready;
  std::vector<const Provider*> enabled;
  for (const auto& p : providers()) {
    if (!s.provider_status(p.name).enabled) continue;
    enabled.push_back(&p);
    Json entry = st.runtime_entry(p.name, s);
    if (runtime_configured(p, entry)) ready.emplace_back(p.name, entry);
  }
  auto readying = ensure_ready(st, ready);
  co_await std::move(readying);
  Ordered list = Ordered::array();
  for (const Provider* p : enabled) {
    // Read again rather than kept from the first pass, because a credential route may have changed
    // the entry while this coroutine was waiting.
    const Json entry = st.runtime_entry(p->name, s);
    auto asked = provider_status(st, *p, s, entry);
    const ProviderStatus status = co_await std::move(asked);
    list.push_back(provider_view(st, *p, s, entry, newest_connection(connections, p->name), status));
  }
  co_return providers_answer(s.enabled, list);
}

asio::awaitable<http::Response> list_connections(http::Request& req, State& st) {
  auto settings = st.settings();
  if (!settings) co_return error_answer(settings.error());
  const auto owner = owner_user_id(req);
  if (!owner) co_return http::detail_response(401, "Authentication required");
  Ordered list = Ordered::array();
  // With the feature off the answer is an empty list, not an error; disconnect and connect answer
  // 400 instead.
  if (settings->enabled) {
    auto repo = st.repository();
    if (!repo) co_return error_answer(repo.error());
    auto listed = (*repo)->list_connections(*owner);
    if (!listed) co_return error_answer(listed.error());
    for (const auto& c : *listed) list.push_back(connection_view(c));
  }
  co_return connections_answer(list);
}

asio::awaitable<http::Response> disconnect(http::Request& req, State& st) {
  const auto owner = owner_user_id(req);
  if (!owner) co_return http::detail_response(401, "Authentication required");
  auto settings = st.settings();
  if (!settings) co_return error_answer(settings.error());
  if (!settings->enabled) co_return http::detail_response(400, kDisabled);
  auto repo = st.repository();
  if (!repo) co_return error_answer(repo.error());
  // The caller's id goes along with the connection's id, and a false result becomes the 404, with
  // no word on why nothing was disconnected.
  auto done = (*repo)->disconnect_connection(req.path_params["connection_id"], *owner);
  if (!done) co_return error_answer(done.error());
  if (!*done) co_return http::detail_response(404, "Channel connection not found");
  http::Response res;
  res.status = 204;
  co_return res;
}

// 16 random bytes (128 bits) encode to 24 characters ending in "==", which leaves 22 once the
// padding is gone. '+' and '/' are replaced because the code is also placed in a link's query,
// where they would need escaping.
std::string connect_code() {
  std::string code = linvo::base::base64_encode(linvo::base::random_bytes(16));
  for (char& c : code) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!code.empty() && code.back() == '=') code.pop_back();
  return code;
}

asio::awaitable<http::Response> connect(http::Request& req, State& st) {
  const auto owner = owner_user_id(req);
  if (!owner) co_return http::detail_response(401, "Authentication required");
  auto settings = st.settings();
  if (!settings) co_return error_answer(settings.error());
  const auto& s = *settings;
  if (!s.enabled) co_return http::detail_response(400, kDisabled);
  const std::string name = req.path_params["provider"];
  const Provider* p = find_provider(name);
  if (!p) co_return http::detail_response(404, kUnknown);
  Json entry = st.runtime_entry(name, s);
  const auto base = s.provider_status(name);
  // Readiness is attempted only for an enabled provider with full credentials. It comes before the
  // status check, so a channel that can be started now is not refused as not running.
  if (base.enabled && runtime_configured(*p, entry)) {
    std::vector<std::pair<std::string, Json>> one;
    one.emplace_back(name, entry);
    auto readying = ensure_ready(st, std::move(one));
    co_await std::move(readying);
  }
  auto asked = provider_status(st, *p, s, entry);
  const ProviderStatus status = co_await std::move(asked);
  // Tested first, because provider_status gives no reason for a disabled provider. The reason,
  // when there is one, is the more helpful text and so comes before the plain configured test.
  if (!status.enabled) co_return http::detail_response(400, "Channel provider is not enabled");
  if (status.reason) co_return http::detail_response(400, *status.reason);
  if (!status.configured) co_return http::detail_response(400, "Channel provider is not configured");
  auto repo = st.repository();
  if (!repo) co_return error_answer(repo.error());
  channels::OAuthState state;
  state.owner_user_id = *owner;
  state.provider = name;
  // The code is stored before it is answered, so a user never receives one that the channel side
  // could not look up.
  state.state = connect_code();
  state.expires_at = runtime::utc_now() + std::chrono::seconds(kConnectCodeSeconds);
  auto stored = (*repo)->create_oauth_state_within_cap(state, kMaxPendingCodes);
  if (!stored) co_return error_answer(stored.error());
  // An error and a refusal are different results: a stored value of false means that the cap on
  // pending codes was reached.
  if (!*stored)
    co_return http::detail_response(
        429, "Too many pending channel connection codes. Wait for existing codes to expire or use one of them.");
  const bool telegram = name == "telegram";
  // Stays null except for Telegram, whose link carries the code. Users of the other providers send
  // the code to the bot themselves, as the instruction tells them.
  Ordered url;
  if (telegram) url = "https://t.me/" + s.telegram.bot_username + "?start=" + state.state;
  const std::string instruction = telegram ? "Send /start " + state.state + " to the Kestrum Telegram bot."
                                           : "Send /connect " + state.state + " to the Kestrum " + p->display_name + " bot.";
  co_return connect_answer(name, *p, url, state.state, instruction);
}

// The shared checks of both credential routes; on success the provider and the settings.
struct AdminTarget {
  // Points into the static provider table, so it stays valid for the whole request; the settings
  // beside it are a copy.
  const Provider* provider;
  config::ChannelConnectionsConfig settings;
};
// The order of the checks fixes what a caller learns: one without an identity gets 401, and one
// who is not an administrator gets 403 before hearing whether the feature is on or the provider
// exists.
std::variant<AdminTarget, http::Response> admin_target(http::Request& req, State& st) {
  if (!owner_user_id(req)) return http::detail_response(401, "Authentication required");
  auto settings = st.settings();
  if (!settings) return error_answer(settings.error());
  if (!is_admin(req)) return http::detail_response(403, kAdminOnly);
  if (!settings->enabled) return http::detail_response(400, kDisabled);
  const Provider* p = find_provider(req.path_params["provider"]);
  if (!p) return http::detail_response(404, kUnknown);
  if (!settings->provider_status(p->name).enabled) return http::detail_response(400, "Channel provider is not enabled");
  return AdminTarget{p, *settings};
}

asio::awaitable<http::Response> configure_runtime(http::Request& req, State& st) {
  auto checked = admin_target(req, st);
  if (auto* refusal = std::get_if<http::Response>(&checked)) co_return std::move(*refusal);
  // This and the settings below refer into `checked` or the static table. `checked` lives in the
  // coroutine frame, so both survive the waits that follow.
  const Provider& p = *std::get<AdminTarget>(checked).provider;
  const auto& s = std::get<AdminTarget>(checked).settings;
  // Parsing without exceptions turns malformed JSON into a discarded value, which is not an object
  // and so gets the 422. An empty body passes as {} and is then refused below for its missing
  // fields.
  Json body = req.body.empty() ? Json::object() : Json::parse(req.body, nullptr, false);
  if (!body.is_object()) co_return http::detail_response(422, "Request body must be a JSON object");
  const Json values = body.value("values", Json::object());
  if (!values.is_object()) co_return http::detail_response(422, "values must be a mapping of text to text");
  // Every value must be text, even under keys the provider does not know. This is what lets the
  // loop below call get<std::string>() without a check; unknown keys are otherwise ignored.
  for (const auto& [k, v] : values.items())
    if (!v.is_string()) co_return http::detail_response(422, "values must be a mapping of text to text");

  const Json current = st.runtime_entry(p.name, s);
  // Starts from the current entry, so keys that are not part of the form survive a change of
  // credentials.
  Json entry = current.is_object() ? current : Json::object();
  std::map<std::string, std::string> cleaned;
  std::vector<std::string> missing;
  for (const auto& f : p.fields) {
    const std::string submitted = values.contains(f.name) ? values[f.name].get<std::string>() : std::string();
    std::string value = std::string(linvo::base::unicode_trim(submitted));
    // The mask means "unchanged": with "abc" stored, a submitted "********" yields "abc", and with
    // nothing stored it yields an empty value that counts as missing. Only password fields are
    // read this way; in a text field the same characters are an ordinary value.
    if (std::string(f.type) == "password" && submitted == kMasked)
      value = current.is_object() ? trimmed_text(current.value(f.name, Json())) : std::string();
    if (value.empty()) missing.emplace_back(f.label);
    cleaned[f.name] = value;
  }
  // All gaps are reported in one answer by their labels, for example "Bot token, Bot username".
  if (!missing.empty()) {
    std::string joined;
    for (const auto& l : missing) joined += (joined.empty() ? "" : ", ") + l;
    co_return http::detail_response(400, "Missing required channel configuration: " + joined);
  }
  entry["enabled"] = true;
  for (const char* key : p.required) entry[key] = cleaned[key];
  // Telegram's bot_username is not among the required keys, so the loop above does not copy it.
  if (std::string(p.name) == "telegram") entry["bot_username"] = cleaned["bot_username"];

  auto* service = st.service();
  auto ex = st.executor();
  // The channel is started with the new values before anything is saved, so values it rejects
  // never reach the store or the mapping. Without a service or its loop they are saved untried.
  if (service && ex) {
    const std::string name = p.name;
    auto task = service->configure_channel(name, entry);
    const bool ok = co_await services::on_runtime(*ex, std::move(task));
    if (!ok) co_return http::detail_response(400, std::string("Failed to start ") + p.display_name + " channel. Check the values and try again.");
  }
  // Without a store the entry lives only in the mapping and is lost when the application ends.
  if (auto* store = st.runtime_store()) {
    if (auto saved = store->set_provider_config(p.name, entry); !saved) co_return error_answer(saved.error());
  }
  st.put_entry(p.name, entry, s);
  http::log_line(kLogger, http::LogLevel::info, std::string("Channel runtime credentials saved for ") + p.name);
  // The stored bot name now counts for Telegram's settings.
  auto after = st.settings();
  // The credentials are already saved at this point, so a failed re-read falls back to the earlier
  // settings instead of turning a success into an error.
  const config::ChannelConnectionsConfig now = after ? *after : s;
  auto asked = provider_status(st, p, now, entry);
  const ProviderStatus status = co_await std::move(asked);
  // No connection is looked up here, so the view says "not_connected" unless authentication is
  // disabled and the provider is configured.
  co_return ordered_answer(200, provider_view(st, p, now, entry, Json(), status));
}

asio::awaitable<http::Response> remove_runtime(http::Request& req, State& st) {
  auto checked = admin_target(req, st);
  if (auto* refusal = std::get_if<http::Response>(&checked)) co_return std::move(*refusal);
  const Provider& p = *std::get<AdminTarget>(checked).provider;
  const auto& s = std::get<AdminTarget>(checked).settings;
  auto repo = st.repository();
  // Missing persistence is accepted, as there are then no connections to revoke. Any other failure
  // stops the request while the channel is still untouched.
  if (!repo && repo.error() != kNoPersistence) co_return error_answer(repo.error());

  auto* service = st.service();
  auto ex = st.executor();
  if (service && ex) {
    const std::string name = p.name;
    auto task = service->remove_channel(name);
    const bool ok = co_await services::on_runtime(*ex, std::move(task));
    // Stopping comes first: if it fails, the connections, the stored credentials and the mapping
    // are all still in place and the request can be repeated.
    if (!ok) co_return http::detail_response(400, std::string("Failed to stop ") + p.display_name + " channel. Try again.");
  }
  if (repo) {
    // Takes only the provider's name and no owner, unlike the disconnect route: the removed bot
    // served all users of this provider.
    auto revoked = (*repo)->disconnect_provider_connections(p.name);
    if (!revoked) co_return error_answer(revoked.error());
  }
  if (auto* store = st.runtime_store()) {
    if (auto saved = store->set_provider_disconnected(p.name); !saved) co_return error_answer(saved.error());
  }
  // Dropped last, after the store has recorded the removal, so that a failed write leaves the
  // mapping unchanged.
  st.drop_entry(p.name, s);
  http::log_line(kLogger, http::LogLevel::info, std::string("Channel runtime credentials removed for ") + p.name);
  auto after = st.settings();
  const config::ChannelConnectionsConfig now = after ? *after : s;
  // The null entry makes the provider unconfigured, so while it is still enabled the answer asks
  // for the credentials again.
  auto asked = provider_status(st, p, now, Json());
  const ProviderStatus status = co_await std::move(asked);
  co_return ordered_answer(200, provider_view(st, p, now, Json(), Json(), status));
}

}  // namespace channel_connection_routes

void mount_channel_connections(http::App& app, const services::RuntimeAccess&, const ChannelConnectionsAccess& access) {
  using namespace channel_connection_routes;
  // Each handler keeps a shared pointer to this one State, so it lives as long as the routes and
  // they all see the same mapping.
  auto st = std::make_shared<State>(access);
  // Whole on the blocking pool: between their waits on the channel loop they read and write the
  // connection store.
  auto route = [st](asio::awaitable<http::Response> (*fn)(http::Request&, State&)) {
    // Calling fn only creates the coroutine, which stays suspended until it is awaited; off_loop
    // decides where its body runs.
    return http::Handler([st, fn](http::Request& r) { return off_loop(r, fn(r, *st)); });
  };
  // The names in braces must match the keys that the routes read from path_params, "provider" and
  // "connection_id".
  app.add_route({"GET"}, "/api/channels/providers", route(list_providers));
  app.add_route({"GET"}, "/api/channels/connections", route(list_connections));
  app.add_route({"DELETE"}, "/api/channels/connections/{connection_id}", route(disconnect));
  app.add_route({"POST"}, "/api/channels/{provider}/connect", route(connect));
  app.add_route({"POST"}, "/api/channels/{provider}/runtime-config", route(configure_runtime));
  app.add_route({"DELETE"}, "/api/channels/{provider}/runtime-config", route(remove_runtime));
}

}  // namespace kestrum::gateway::routers
