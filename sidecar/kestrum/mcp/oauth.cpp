/*
 * Turns the OAuth settings of enabled MCP servers into "Authorization" headers. A tool call enters
 * through authorize_call, which asks the manager its interceptor shares between calls; a cached
 * token outside its refresh margin answers at once, otherwise fetch_header builds the form, posts
 * it and stores the parsed token. Two locks are taken in this order: a server's `fetching` for the
 * whole exchange, then `state_` briefly, while tokens or settings are read or written. Initial
 * headers take the same path through a short-lived manager, whose tokens the interceptor does not
 * see.
 */
#include "sidecar/kestrum/mcp/oauth.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/percent_encoding.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "platform/http_client.hpp"
#include "sidecar/kestrum/mcp/blocking.hpp"

namespace kestrum::mcp {

namespace asio = boost::asio;
namespace platform = linvo::platform;
using linvo::base::Error;
using linvo::base::Result;

namespace {

constexpr std::chrono::seconds kTokenTimeout{15};
constexpr std::int64_t kDefaultLifetime = 3600;

void oauth_log(int level, const std::string& message) { config::config_log(level, message); }

std::string form_escape(const std::string& s) { return linvo::base::percent_encode(s); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + form_escape(k) + "=" + form_escape(v);
  return out;
}

// Replaces the value in place when the key exists, so a key is sent once and keeps its first
// position.
void set_field(std::vector<std::pair<std::string, std::string>>& fields, const std::string& key, const std::string& value) {
  for (auto& [k, v] : fields)
    if (k == key) {
      v = value;
      return;
    }
  fields.emplace_back(key, value);
}

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

// A value that is not a string gives its JSON text: 42 becomes "42", but null becomes "null", so
// callers test for null first.
std::string text_of(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

// Later writes win: extra parameters go in before scope, audience and credentials, so a configured
// `scope` of "read" replaces an extra "scope" of "all". Empty strings count as unset, for optional
// and required fields alike.
Result<std::vector<std::pair<std::string, std::string>>> token_form_fields(const config::McpOAuthConfig& oauth) {
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", oauth.grant_type}};
  for (const auto& [k, v] : oauth.extra_token_params) set_field(fields, k, v);
  if (present(oauth.scope)) set_field(fields, "scope", *oauth.scope);
  if (present(oauth.audience)) set_field(fields, "audience", *oauth.audience);
  if (oauth.grant_type == "client_credentials") {
    if (!present(oauth.client_id) || !present(oauth.client_secret))
      return Error("OAuth client_credentials requires client_id and client_secret");
    set_field(fields, "client_id", *oauth.client_id);
    set_field(fields, "client_secret", *oauth.client_secret);
  } else if (oauth.grant_type == "refresh_token") {
    if (!present(oauth.refresh_token)) return Error("OAuth refresh_token grant requires refresh_token");
    set_field(fields, "refresh_token", *oauth.refresh_token);
    if (present(oauth.client_id)) set_field(fields, "client_id", *oauth.client_id);
    if (present(oauth.client_secret)) set_field(fields, "client_secret", *oauth.client_secret);
  } else {
    return Error("Unsupported OAuth grant type: " + oauth.grant_type);
  }
  return fields;
}

TokenPoster default_token_poster() {
  return [](const TokenRequest& request) -> Result<TokenReply> {
    platform::HttpClientOptions options;
    // The form carries the client secret: it never follows a redirect to another origin.
    options.redirects = platform::RedirectPolicy::same_origin;
    options.connect_timeout = kTokenTimeout;
    options.total_timeout = kTokenTimeout;
    options.max_body_bytes = 1024 * 1024;
    // A token endpoint is a service outside this machine, named by the user's configuration.
    options.connect_past_socket_check = true;
    LINVO_ASSIGN_OR_RETURN(auto client, platform::HttpClient::create(options));
    platform::HttpRequest req;
    req.method = "POST";
    req.url = request.url;
    req.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
    req.body = request.form;
    auto sent = client->send(req);
    if (!sent.ok()) return Error("OAUTH_TOKEN_REQUEST_FAILED", sent.failure().description);
    return TokenReply{sent.value().head.status, std::move(sent.value().body)};
  };
}

OAuthTokenManager::OAuthTokenManager(const config::ExtensionsConfig& extensions, TokenPoster poster, Clock clock)
    : poster_(std::move(poster)), clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  for (const auto& [name, server] : extensions.get_enabled_mcp_servers()) {
    if (!server->oauth || !server->oauth->enabled) continue;
    // Held by pointer because Server contains a mutex and cannot be moved into the map.
    auto s = std::make_unique<Server>();
    s->settings = *server->oauth;
    settings_.emplace(name, std::move(s));
    order_.push_back(name);
  }
}

std::vector<std::string> OAuthTokenManager::oauth_server_names() const {
  return order_;
}

// Returns nothing without a token or when it expires within the skew. With a skew of 60 seconds, a
// token expiring at 12:10:00 is served up to 12:08:59 and refused from 12:09:00. Takes `state_`
// itself, so the caller must not hold that mutex.
std::optional<std::string> OAuthTokenManager::cached_header(Server& server) {
  std::lock_guard<std::mutex> lock(state_);
  if (!server.token) return std::nullopt;
  const std::int64_t skew = std::max<std::int64_t>(0, server.settings.refresh_skew_seconds);
  if (server.token->expires_at <= clock_() + std::chrono::seconds(skew)) return std::nullopt;
  return server.token->token_type + " " + server.token->access_token;
}

// Blocks on the server's lock and on the request, so it must stay off the event loop. A failure
// leaves the stored tokens as they were, and the next call tries again.
Result<std::string> OAuthTokenManager::fetch_header(const std::string& name, Server& server) {
  std::lock_guard<std::mutex> one_fetch(server.fetching);
  // Whoever waited for the lock finds the token the fetch before it brought.
  if (auto header = cached_header(server)) return *header;
  // Works on a copy, so that `state_` is free during the request and calls for other servers can
  // read their tokens meanwhile.
  config::McpOAuthConfig settings;
  {
    std::lock_guard<std::mutex> lock(state_);
    settings = server.settings;
  }
  LINVO_ASSIGN_OR_RETURN(auto fields, token_form_fields(settings));
  LINVO_ASSIGN_OR_RETURN(TokenReply reply, poster_(TokenRequest{settings.token_url, form_encode(fields)}));
  if (reply.status < 200 || reply.status >= 300)
    return Error("OAUTH_TOKEN_HTTP_ERROR", "the token endpoint answered " + std::to_string(reply.status));
  // Bad JSON comes back as discarded instead of throwing. The object test must come before the
  // value() calls below, which throw on other JSON types.
  const nlohmann::json doc = nlohmann::json::parse(reply.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error("OAUTH_TOKEN_INVALID", "the token reply is not a JSON object");
  const nlohmann::json access = doc.value(settings.token_field, nlohmann::json());
  if (access.is_null() || text_of(access).empty()) return Error("OAuth token response missing '" + settings.token_field + "'");
  const nlohmann::json type = doc.value(settings.token_type_field, nlohmann::json());
  const std::string token_type = type.is_null() || text_of(type).empty() ? settings.default_token_type : text_of(type);
  const nlohmann::json lifetime = doc.value(settings.expires_in_field, nlohmann::json());
  // An integer lifetime of 0 or less becomes 1 second; a missing one, or a string such as "600",
  // becomes the default of 3600.
  const std::int64_t seconds =
      std::max<std::int64_t>(1, lifetime.is_number_integer() ? lifetime.get<std::int64_t>() : kDefaultLifetime);
  Token token{text_of(access), token_type, clock_() + std::chrono::seconds(seconds)};
  {
    std::lock_guard<std::mutex> lock(state_);
    // The reply may bring a new refresh token, which the next refresh must send in place of the
    // old one. Without one the old token stays. Only this manager's copy of the settings changes.
    if (settings.grant_type == "refresh_token")
      if (auto fresh = doc.find("refresh_token"); fresh != doc.end() && fresh->is_string() && !fresh->get<std::string>().empty())
        server.settings.refresh_token = fresh->get<std::string>();
    server.token = token;
  }
  oauth_log(20, "Refreshed OAuth access token for MCP server: " + name);
  // Built from the new token directly: cached_header would return nothing for a lifetime within
  // the skew, such as 30 seconds against 60.
  return token.token_type + " " + token.access_token;
}

// The lookup needs no lock because `settings_` does not change after construction, which also
// keeps the raw pointer valid. The manager must outlive the coroutine, since the fetch captures
// `this`.
asio::awaitable<Result<std::optional<std::string>>> OAuthTokenManager::get_authorization_header(std::string server) {
  auto it = settings_.find(server);
  if (it == settings_.end()) co_return std::optional<std::string>();
  Server* s = it->second.get();
  if (auto header = cached_header(*s)) co_return std::optional<std::string>(*header);
  std::function<Result<std::string>()> fetch = [this, server, s] { return fetch_header(server, *s); };
  LINVO_CO_ASSIGN_OR_RETURN(auto fetched, co_await run_blocking(std::move(fetch)));
  co_return std::optional<std::string>(std::move(fetched));
}

namespace {

// The shared pointer parameter keeps the manager alive while the coroutine is suspended. A failed
// fetch ends the call before `next` runs; otherwise the new value replaces an existing
// "Authorization" entry.
asio::awaitable<Result<Json>> authorize_call(std::shared_ptr<OAuthTokenManager> manager, McpCallRequest request,
                                             McpCallHandler next) {
  auto header = co_await manager->get_authorization_header(request.server_name);
  if (!header.ok()) co_return Error(header.error());
  if (!*header) co_return co_await next(std::move(request));
  McpCallRequest changed = request;
  if (!changed.headers) changed.headers.emplace();
  (*changed.headers)["Authorization"] = **header;
  co_return co_await next(std::move(changed));
}

}  // namespace

std::optional<McpInterceptor> build_oauth_tool_interceptor(const config::ExtensionsConfig& extensions, TokenPoster poster) {
  auto manager = std::make_shared<OAuthTokenManager>(extensions, std::move(poster));
  if (!manager->has_oauth_servers()) return std::nullopt;
  return McpInterceptor([manager](McpCallRequest request, McpCallHandler next) {
    return authorize_call(manager, std::move(request), std::move(next));
  });
}

// `extensions` is a reference and the coroutine body starts only when awaited, so it must live
// until then. Servers are asked one after another: with the default poster, three that time out
// can take 45 seconds.
asio::awaitable<std::map<std::string, std::string>> get_initial_oauth_headers(const config::ExtensionsConfig& extensions,
                                                                             TokenPoster poster) {
  OAuthTokenManager manager(extensions, std::move(poster));
  std::map<std::string, std::string> headers;
  for (const auto& name : manager.oauth_server_names()) {
    auto header = co_await manager.get_authorization_header(name);
    if (!header.ok()) {
      oauth_log(30, "Skipping initial OAuth header for MCP server '" + name + "' after token fetch failed");
      continue;
    }
    if (*header && !(*header)->empty()) headers[name] = **header;
  }
  co_return headers;
}

}  // namespace kestrum::mcp
