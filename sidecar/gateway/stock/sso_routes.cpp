// The single-sign-on routes of the "auth" router: the provider list of the login page, the start
// of a provider's authorisation-code flow, and its callback.
#include <openssl/crypto.h>

#include <mutex>

#include "base/error_message.hpp"
#include "base/percent_encoding.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/services/log_params.hpp"
#include "sidecar/gateway/stock/auth_routes.hpp"
#include "sidecar/gateway/stock/middlewares.hpp"
#include "sidecar/gateway/stock/oidc.hpp"
#include "sidecar/gateway/stock/web.hpp"
#include "sidecar/kestrum/config/app_config.hpp"

namespace kestrum::gateway::stock {

namespace {

using nlohmann::json;

// Stands in for a target in two places: when accepted_next_path refuses one, and when the state
// cookie read at the callback holds an empty one.
constexpr const char* kDefaultNext = "/workspace";

// Guards the pointer below, not the service behind it: callers take a copy under the lock and use
// the service after releasing it.
std::mutex g_oidc_mu;
std::shared_ptr<OIDCService> g_oidc;

// Creates the service on first use and hands out a shared copy, so a request that is still using
// it keeps it alive when close_oidc_service drops the global one. A call after that closing builds
// a new service.
std::shared_ptr<OIDCService> oidc_service() {
  std::lock_guard lock(g_oidc_mu);
  if (!g_oidc) g_oidc = std::make_shared<OIDCService>();
  return g_oidc;
}

void sso_log(http::LogLevel level, const std::string& message) { http::log_line("app.gateway.routers.auth", level, message); }

// Accepts a non-empty id of ASCII letters, digits, "_" and "-"; "corp-1" passes, "bad.id" fails on
// the dot. The ranges are spelled out, so the locale has no say in what counts as a letter.
bool valid_provider_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

// Returns a copy, so the provider pointer that provider_of takes from it stays good for the whole
// request even if the configuration is replaced meanwhile. A configuration that cannot be loaded
// gives default settings instead of an error.
config::OIDCAuthConfig oidc_settings() {
  auto config = config::get_app_config();
  if (!config) return {};
  return (*config)->auth.oidc;
}

std::string redirect_uri(const http::Request& request, const std::string& provider_id,
                         const config::OIDCProviderConfig& provider) {
  if (provider.redirect_uri && !provider.redirect_uri->empty()) return *provider.redirect_uri;
  const std::string path = "/api/v1/auth/callback/" + provider_id;
  if (auto origin = request_origin(request)) return *origin + path;
  return request_scheme(request) + "://" + request.headers.get("host").value_or("localhost:8001") + path;
}

// Without a frontend base URL the result is a path on this site, such as
// "/login?error=sso_failed". The code is appended without encoding, so pass fixed words and no
// request text.
std::string login_error_page(const config::OIDCAuthConfig& settings, std::string_view code) {
  return settings.frontend_base_url.value_or("") + "/login?error=" + std::string(code);
}

// The configured provider for the path, or the 404/400 answer.
std::variant<const config::OIDCProviderConfig*, http::Response> provider_of(const config::OIDCAuthConfig& settings,
                                                                           const std::string& id) {
  if (!settings.enabled) return http::detail_response(404, "SSO authentication is not enabled");
  // Has to come before the lookup: the unknown-provider answer below repeats the id, which by then
  // is limited to the accepted characters.
  if (!valid_provider_id(id)) return http::detail_response(400, "Invalid provider ID");
  // The pointer leads into the caller's settings, which must outlive it.
  const config::OIDCProviderConfig* provider = settings.find_provider(id);
  if (!provider) return http::detail_response(400, "Unknown SSO provider: " + id);
  return provider;
}

// With single sign-on disabled this still answers 200, with an empty list, so the login page needs
// no error case. A provider without a display name is shown by its id.
http::Response list_providers() {
  const auto settings = oidc_settings();
  json providers = json::array();
  if (settings.enabled)
    for (const auto& [id, p] : settings.providers)
      providers.push_back({{"id", id}, {"display_name", p.display_name.empty() ? id : p.display_name}, {"type", "oidc"}});
  return http::json_response(200, json{{"providers", providers}}.dump());
}

// Collects in one payload what the callback will need again (state, nonce, PKCE verifier, target
// path) and leaves it with the browser in the state cookie, so the gateway stores nothing itself
// between the two requests.
http::Response oauth_login(http::Request& request) {
  const auto settings = oidc_settings();
  const std::string id = request.path_params["provider"];
  auto found = provider_of(settings, id);
  if (auto* refused = std::get_if<http::Response>(&found)) return std::move(*refused);
  const auto& provider = *std::get<const config::OIDCProviderConfig*>(found);
  const auto query = http::parse_query(request.query);
  OIDCStatePayload payload;
  payload.provider = id;
  // The target is checked before it goes into the cookie; the callback relies on that and does not
  // check it again.
  payload.next_path = accepted_next_path(query.count("next") ? std::optional<std::string>(query.at("next")) : std::nullopt);
  const std::string redirect = redirect_uri(request, id, provider);
  payload.state = generate_oidc_state();
  if (provider.nonce_enabled) payload.nonce = generate_nonce();
  std::optional<std::string> challenge;
  if (provider.pkce_enabled) {
    // The verifier travels in the cookie and just its challenge goes into the redirect. The
    // provider can then match the two when the callback presents the verifier at the token
    // endpoint.
    payload.code_verifier = generate_code_verifier();
    challenge = compute_code_challenge(*payload.code_verifier);
  }
  auto metadata = oidc_service()->discover(provider.issuer, overrides_of(provider));
  if (!metadata) {
    sso_log(http::LogLevel::error, "OIDC discovery failed for provider " + id + ": " + services::sanitize_log_param(linvo::base::error_message(metadata)));
    return http::detail_response(502, "Failed to connect to SSO provider");
  }
  http::Response response = redirect_to(OIDCService::build_authorization_url(
      *metadata, provider.client_id, redirect, provider.scopes, payload.state, payload.nonce, challenge));
  // Stamped after discovery, so the time a slow provider takes does not count towards the age of
  // the cookie.
  payload.issued_at = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A redirect without the cookie would be pointless: the callback answers 403 when it finds none.
  if (!set_state_cookie(response, request, payload)) return http::detail_response(500, "Internal Server Error");
  return response;
}

// Checks run from cheap to costly: the provider's error, the settings, the parameters, then the
// cookie and its state. The provider is contacted after these pass, and an account is looked up or
// created once the identity is proven.
http::Response oauth_callback(http::Request& request, AuthServices& services) {
  const auto settings = oidc_settings();
  const std::string id = request.path_params["provider"];
  const auto query = http::parse_query(request.query);
  // Keeps an absent parameter (nullopt) apart from one that is present but empty.
  auto param = [&](const char* name) -> std::optional<std::string> {
    auto it = query.find(name);
    if (it == query.end()) return std::nullopt;
    return it->second;
  };
  // Handled before provider_of, so the id is still raw path text here and is sanitized for the log
  // like the provider's own words.
  if (auto error = param("error")) {
    sso_log(http::LogLevel::warning, "OIDC provider " + services::sanitize_log_param(id) + " returned error: " +
                                     services::sanitize_log_param(*error) + " (" +
                                     services::sanitize_log_param(param("error_description").value_or("")) + ")");
    return redirect_to(login_error_page(settings, "sso_failed"));
  }
  auto found = provider_of(settings, id);
  if (auto* refused = std::get_if<http::Response>(&found)) return std::move(*refused);
  const auto& provider = *std::get<const config::OIDCProviderConfig*>(found);
  const auto code = param("code"), state = param("state");
  if (!code || !state || code->empty() || state->empty())
    return http::detail_response(400, "Missing code or state parameter");
  const auto cookie = get_state_cookie(request, id);
  if (!cookie) return http::detail_response(403, "Missing or expired OIDC state cookie");
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the sizes must be compared
  // first. Its running time does not depend on where the values differ.
  if (cookie->state.size() != state->size() || CRYPTO_memcmp(cookie->state.data(), state->data(), state->size()) != 0)
    return http::detail_response(403, "OIDC state mismatch");
  const std::string redirect = redirect_uri(request, id, provider);
  // One copy serves discovery and the code exchange, so both use the same service even if
  // close_oidc_service runs in between.
  auto service = oidc_service();
  auto metadata = service->discover(provider.issuer, overrides_of(provider));
  if (!metadata) {
    sso_log(http::LogLevel::error, "OIDC discovery failed for provider " + id + " during callback: " + linvo::base::error_message(metadata));
    return http::detail_response(502, "Failed to connect to SSO provider");
  }
  auto identity = service->authenticate_callback(id, *metadata, provider.client_id, provider.client_secret, *code, redirect,
                                                 cookie->code_verifier, cookie->nonce, provider.token_endpoint_auth_method);
  if (!identity) {
    sso_log(http::LogLevel::error, "OIDC callback authentication failed for " + id + ": " +
                                   services::sanitize_log_param(linvo::base::error_message(identity)));
    return redirect_to(login_error_page(settings, "sso_failed"));
  }
  auto local = services.local_provider();
  if (!local) return http::detail_response(500, "Internal Server Error");
  auto provisioned = get_or_provision_oidc_user(id, provider, *identity, **local);
  if (auto* refusal = std::get_if<ProvisionRefusal>(&provisioned)) {
    sso_log(http::LogLevel::warning, "OIDC provisioning refused for " + services::sanitize_log_param(identity->email) +
                                     " (provider=" + id + "): " + refusal->detail);
    // A refusal of 403 becomes "sso_not_allowed" and 409 becomes "sso_account_exists"; other
    // statuses end as "sso_failed". The detail stays in the log.
    const char* code_text = refusal->status == 403 ? "sso_not_allowed" : refusal->status == 409 ? "sso_account_exists" : "sso_failed";
    return redirect_to(login_error_page(settings, code_text));
  }
  const auto& user = std::get<ProvisionedUser>(provisioned).user;
  // Slashes are kept and the rest is encoded, so a query inside the target cannot mix with this
  // one: "/reports/a?b=c" is sent as "/reports/a%3Fb%3Dc".
  http::Response response = redirect_to(settings.frontend_base_url.value_or("") + "/auth/callback?next=" +
                                        linvo::base::percent_encode(cookie->next_path.empty() ? kDefaultNext : cookie->next_path, "/"));
  if (!set_session_cookie(response, request, user)) return http::detail_response(500, "Internal Server Error");
  set_csrf_cookie(response, request, generate_csrf_token());
  delete_state_cookie(response, request, id);
  return response;
}

}  // namespace

// Falls back to the default unless the target starts with a single slash and has no colon.
// "/reports?x=1" is kept; "//host", "reports" and even "/a:b" become "/workspace".
std::string accepted_next_path(const std::optional<std::string>& next) {
  if (!next || next->empty() || (*next)[0] != '/' || next->rfind("//", 0) == 0 || next->find(':') != std::string::npos)
    return kDefaultNext;
  // Browsers read a backslash as a slash ("/\host" names another site) and drop controls: the
  // target must stay a path of this site.
  for (unsigned char c : *next)
    if (c == '\\' || c < 0x20 || c == 0x7f) return kDefaultNext;
  return *next;
}

// Takes the pointer out under the lock and closes the service after releasing it, so a slow close
// does not block oidc_service(). The move leaves the global null, so a second call does nothing.
void close_oidc_service() {
  std::shared_ptr<OIDCService> service;
  {
    std::lock_guard lock(g_oidc_mu);
    service = std::move(g_oidc);
  }
  if (service) service->close();
}

// The callback route keeps a plain pointer to the services, so they must outlive the routes of the
// app.
void mount_sso_routes(http::App& app, AuthServices& services) {
  AuthServices* s = &services;
  app.add_route({"GET"}, "/api/v1/auth/providers", [](http::Request&) { return list_providers(); });
  app.add_route({"GET"}, "/api/v1/auth/oauth/{provider}", [](http::Request& r) { return oauth_login(r); });
  app.add_route({"GET"}, "/api/v1/auth/callback/{provider}", [s](http::Request& r) { return oauth_callback(r, *s); });
}

void mount_auth(http::App& app, AuthServices& services) {
  mount_account_routes(app, services);
  mount_sso_routes(app, services);
}

}  // namespace kestrum::gateway::stock
