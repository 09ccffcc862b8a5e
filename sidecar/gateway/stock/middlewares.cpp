/*
 * Wraps each request in coroutine layers that either answer it themselves or wait for the next
 * handler and then adjust its response. The authentication layer records the caller in the request
 * state, which later handlers read; the CSRF layer compares a cookie with a header, or checks only
 * the Origin header on the sign-in endpoints. The same scheme and origin helpers, which prefer the
 * proxy's forwarded headers, decide both the origin check and the Secure attribute of cookies. The
 * allowed origins are expected in the form normalize_origin produces, because the lookups compare
 * whole strings.
 */
#include "sidecar/gateway/stock/middlewares.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "base/unicode.hpp"
#include "sidecar/gateway/auth/auth_config.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/stock/web.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace kestrum::gateway::stock {

namespace {

using linvo::base::ascii_lower;
using linvo::base::ascii_trim;

// "/api/v1/auth/me/" becomes "/api/v1/auth/me", and a path of slashes alone becomes empty. The
// view parameter leaves the caller's path as it was.
std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The first comma-separated value of a header, trimmed; none when absent or blank.
std::optional<std::string> first_value(const http::Request& request, std::string_view header) {
  const auto v = request.headers.get(header);
  if (!v) return std::nullopt;
  // Without a comma find returns npos, and substr then takes the whole value. "https, http" gives
  // "https".
  const std::string first(ascii_trim(std::string_view(*v).substr(0, v->find(','))));
  if (first.empty()) return std::nullopt;
  return first;
}

// A parameter of the Forwarded header's first entry.
std::optional<std::string> forwarded_param(const http::Request& request, std::string_view key) {
  const auto v = request.headers.get("forwarded");
  if (!v) return std::nullopt;
  // Only the text before the first comma counts, so parameters of later entries are not looked at.
  std::string_view entry = std::string_view(*v).substr(0, v->find(','));
  while (!entry.empty()) {
    const auto semi = entry.find(';');
    const std::string_view part = entry.substr(0, semi);
    // The last part has no semicolon; emptying the view there is what ends the loop.
    entry = semi == std::string_view::npos ? std::string_view() : entry.substr(semi + 1);
    const auto eq = part.find('=');
    // The name is lower-cased but `key` is not, so callers must pass it in lower case.
    if (eq == std::string_view::npos || ascii_lower(ascii_trim(part.substr(0, eq))) != key) continue;
    std::string value(ascii_trim(part.substr(eq + 1)));
    // The value may be a quoted string, needed when a host carries a port: host="shop:8443" yields
    // shop:8443.
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    // An empty value ends the search with none, which lets the callers fall back to the
    // X-Forwarded headers.
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Compared as whole paths after trailing slashes are cut, so an entry written here with a closing
// slash would not match.
const std::vector<std::string_view> kPublicExact = {
    "/api/v1/auth/logout",     "/api/v1/auth/register",   "/api/v1/auth/providers",
    "/api/v1/auth/initialize", "/api/v1/auth/login/local", "/api/v1/auth/setup-status"};
// Compared with the start of the path as received. An entry with a closing slash covers only what
// lies below it: "/api/webhooks/" does not match "/api/webhooks".
const std::vector<std::string_view> kPublicPrefixes = {"/health",           "/docs", "/redoc", "/openapi.json",
                                                       "/api/v1/auth/oauth/", "/api/v1/auth/callback/",
                                                       "/api/webhooks/"};
// Each entry must also be in kPublicExact, otherwise authentication would ask for the very session
// that these endpoints set up or end.
const std::vector<std::string_view> kAuthEndpoints = {"/api/v1/auth/logout", "/api/v1/auth/register",
                                                      "/api/v1/auth/initialize", "/api/v1/auth/login/local"};

// The three entries are written together so that handlers reading the user, the source or the
// permission context see the same caller. The permission list is the same for all sources; what
// differs is the role carried in the user.
void bind_caller(http::Request& request, const auth::User& user, std::string_view source) {
  request.state[auth::kStateUser] = user;
  request.state[auth::kStateAuthSource] = std::string(source);
  request.state[auth::kStateAuth] = auth::AuthContext{user, auth::all_permissions()};
}

auth::User caller_of(const auth::accounts::User& account) { return auth::User{account.id, account.system_role}; }

}  // namespace

std::optional<std::string> normalize_origin(std::string_view origin) {
  const std::string_view text = ascii_trim(origin);
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = ascii_lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view authority = text.substr(sep + 3);
  // A path (even "/"), a query, a fragment or user info make it no origin.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  // An IPv6 host holds colons of its own, so the port is looked for only behind the closing
  // bracket; the brackets stay part of the host.
  if (starts_with(authority, "[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  std::string out = scheme + "://" + ascii_lower(host);
  if (!port.empty()) {
    // The limit of five digits keeps std::stoi within range: at most 99999 reaches the comparison
    // with 65535, and a non-digit cannot make it throw.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int n = std::stoi(std::string(port));
    if (n > 65535) return std::nullopt;
    if (!((scheme == "http" && n == 80) || (scheme == "https" && n == 443))) out += ":" + std::to_string(n);
  }
  return out;
}

// The first source that yields a value wins, even when a later header disagrees. The result is
// lower-cased because is_secure_request compares it with "https" exactly.
std::string request_scheme(const http::Request& request) {
  if (auto proto = forwarded_param(request, "proto")) return ascii_lower(*proto);
  if (auto proto = first_value(request, "x-forwarded-proto")) return ascii_lower(*proto);
  return "http";  // the server itself speaks plain HTTP
}

bool is_secure_request(const http::Request& request) { return request_scheme(request) == "https"; }

std::optional<std::string> request_origin(const http::Request& request) {
  std::optional<std::string> host = forwarded_param(request, "host");
  if (!host) host = first_value(request, "x-forwarded-host");
  if (!host) {
    auto h = request.headers.get("host");
    if (h && !ascii_trim(*h).empty()) host = std::string(ascii_trim(*h));
  }
  if (!host) return std::nullopt;
  if (auto port = first_value(request, "x-forwarded-port")) {
    const auto bracket = host->rfind(']');
    // For a bracketed IPv6 host only the text from the last bracket on is searched, since the
    // colons inside the address are no sign of a port. A port already in the host is kept, and
    // X-Forwarded-Port is then ignored.
    const std::string_view tail = bracket == std::string::npos ? std::string_view(*host) : std::string_view(*host).substr(bracket);
    if (tail.find(':') == std::string_view::npos) *host += ":" + *port;
  }
  return normalize_origin(request_scheme(request) + "://" + *host);
}

std::vector<std::string> get_configured_cors_origins() {
  std::vector<std::string> out;
  const auto v = config::current_environment().get("GATEWAY_CORS_ORIGINS");
  if (!v) return out;
  std::string_view rest = *v;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = ascii_trim(rest.substr(0, comma));
    // The wildcard is left out because the layers look for the caller's origin by equality and
    // answer with credentials, which browsers do not accept together with "*".
    if (!entry.empty() && entry != "*")
      if (auto o = normalize_origin(entry)) out.push_back(*o);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

bool is_allowed_auth_origin(const http::Request& request, const std::vector<std::string>& configured) {
  const auto origin = request.headers.get("origin");
  // Browsers send Origin with cross-site POST requests; clients that are not browsers often leave
  // it out and are let through here.
  if (!origin) return true;
  const auto normalized = normalize_origin(*origin);
  // An opaque origin, sent as the text "null", has no "://" and is refused here.
  if (!normalized) return false;
  if (std::find(configured.begin(), configured.end(), *normalized) != configured.end()) return true;
  // Both sides are optionals: when the request's own origin cannot be worked out, none is unequal
  // to the value and the request is refused.
  return request_origin(request) == normalized;
}

// When the configuration cannot be read, seven days apply: 7 * 86400 = 604800 seconds. The LL
// suffix makes the product a long long.
long long token_lifetime_seconds() {
  auto config = auth::get_auth_config();
  return (config ? config->token_expiry_days : 7) * 86400LL;
}

std::string generate_csrf_token() { return random_urlsafe(64); }

// Reading methods pass because the check guards only requests that change something. With
// authentication disabled there is no session to protect, so nothing is compared. The
// "/api/v1/auth/me" test ignores trailing slashes; the webhook test needs the slash after
// "webhooks".
bool should_check_csrf(const http::Request& request) {
  const std::string& m = request.method;
  if (m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") return false;
  if (is_auth_disabled()) return false;
  if (without_trailing_slashes(request.path) == "/api/v1/auth/me") return false;
  return !starts_with(request.path, "/api/webhooks/");
}

bool is_auth_endpoint(const http::Request& request) {
  const std::string path = without_trailing_slashes(request.path);
  return std::find(kAuthEndpoints.begin(), kAuthEndpoints.end(), path) != kAuthEndpoints.end();
}

std::optional<std::string> get_csrf_token(const http::Request& request) { return get_cookie(request, kCsrfCookie); }

void set_csrf_cookie(http::Response& response, const http::Request& request, std::string token) {
  const bool secure = is_secure_request(request);
  // Scripts must be able to read this cookie, as the page has to copy its value into the
  // X-CSRF-Token header; with http_only set, no page could pass check_csrf.
  set_cookie(response, Cookie{kCsrfCookie, std::move(token), "/", /*http_only=*/false, secure, "strict",
                              secure ? std::optional<long long>(token_lifetime_seconds()) : std::nullopt});
}

// Two rules with different input: whole paths are compared after trimming, so
// "/api/v1/auth/providers/" is public, while prefixes are compared with the path as it came.
bool is_public_path(std::string_view path) {
  const std::string trimmed = without_trailing_slashes(path);
  if (std::find(kPublicExact.begin(), kPublicExact.end(), trimmed) != kPublicExact.end()) return true;
  return std::any_of(kPublicPrefixes.begin(), kPublicPrefixes.end(),
                     [&](std::string_view p) { return starts_with(path, p); });
}

namespace {

http::Response not_authenticated() {
  return http::json_response(
      401, auth::auth_error_body({auth::AuthErrorCode::not_authenticated, "Authentication required"}).dump());
}

// Tries the sources in a fixed order: public path, internal token, session cookie, disabled
// authentication, and finally a 401. An internal token that is not valid does not end the request;
// it goes on to the cookie. Every branch that reaches the last line has bound a caller first.
boost::asio::awaitable<http::Response> authenticate(http::Request& request, const http::Handler& next,
                                                    AuthServices& services) {
  if (is_public_path(request.path)) co_return co_await next(request);
  const auto token = request.headers.get(auth::kInternalTokenHeader);
  if (token && auth::is_valid_internal_auth_token(*token)) {
    const auto owner = request.headers.get(auth::kOwnerHeader);
    // A blank owner header counts as none. The string is kept in a local because the optional
    // passed below is only a view of it.
    const std::string trimmed = owner ? std::string(ascii_trim(*owner)) : std::string();
    auto user = auth::get_internal_user(trimmed.empty() ? std::nullopt : std::optional<std::string_view>(trimmed));
    if (!user) co_return http::detail_response(400, user.error());
    // Set only when an owner was named, so handlers can tell a call for a particular user from one
    // of the internal user itself.
    if (!trimmed.empty()) request.state[auth::kStateOwnerUserId] = user->id;
    bind_caller(request, *user, kSourceInternal);
  } else if (get_cookie(request, kSessionCookie)) {
    // The users table is read on the blocking pool: the chain may run on an event loop.
    auto lookup = [&] { return get_current_user_from_request(request, services); };
    // The lambda holds references to the request and the services; they stay valid because this
    // coroutine waits for the result before going on.
    auto resolved = co_await http::run_blocking(request, std::move(lookup));
    if (auto* failure = std::get_if<AuthFailure>(&resolved)) {
      if (!is_auth_disabled()) co_return failure->response();
      // Replacing the failure with the fixed user keeps std::get below valid. `failure` points
      // into `resolved`, so it must not be used after this assignment.
      resolved = get_auth_disabled_user();
      bind_caller(request, caller_of(get_auth_disabled_user()), kSourceAuthDisabled);
    } else {
      bind_caller(request, caller_of(std::get<auth::accounts::User>(resolved)), kSourceSession);
    }
    // Set for session and disabled-authentication callers but not for internal ones, so a handler
    // that reads the account must allow for its absence.
    request.state[kStateAccountUser] = std::get<auth::accounts::User>(resolved);
  } else if (is_auth_disabled()) {
    bind_caller(request, caller_of(get_auth_disabled_user()), kSourceAuthDisabled);
    request.state[kStateAccountUser] = get_auth_disabled_user();
  } else {
    co_return not_authenticated();
  }
  // The caller travels in the request state, which follows the request into what it starts.
  co_return co_await next(request);
}

}  // namespace

// The layer keeps a reference to the services, which must therefore outlive the application that
// holds it.
http::Middleware auth_middleware(AuthServices& services) {
  return [&services](http::Request& request, const http::Handler& next) {
    return authenticate(request, next, services);
  };
}

namespace {

// The refusal of a request that fails the CSRF check, or none.
std::optional<http::Response> csrf_refusal(const http::Request& request, const std::vector<std::string>& allowed,
                                           bool sign_in) {
  if (!should_check_csrf(request)) return std::nullopt;
  // Someone signing in may not have a CSRF cookie yet, so these endpoints are judged by their
  // origin instead of a token.
  if (sign_in) {
    if (!is_allowed_auth_origin(request, allowed)) return http::detail_response(403, "Cross-site auth request denied.");
    return std::nullopt;
  }
  const auto cookie = get_csrf_token(request);
  const auto header = request.headers.get(kCsrfHeader);
  if (!cookie || !header) return http::detail_response(403, "CSRF token missing. Include X-CSRF-Token header.");
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths are compared
  // first. Its running time does not depend on where the values differ.
  if (cookie->size() != header->size() || CRYPTO_memcmp(cookie->data(), header->data(), cookie->size()) != 0)
    return http::detail_response(403, "CSRF token mismatch.");
  return std::nullopt;
}

boost::asio::awaitable<http::Response> check_csrf(http::Request& request, const http::Handler& next,
                                                  const std::vector<std::string>& allowed) {
  const bool sign_in = is_auth_endpoint(request);
  // The refusal comes before next, so a refused request has no effect in any handler.
  if (auto refused = csrf_refusal(request, allowed, sign_in)) co_return std::move(*refused);
  http::Response response = co_await next(request);
  // A new token is issued after each POST to these endpoints, whatever status the handler
  // answered, so the page holds a usable token from the first sign-in on.
  if (sign_in && request.method == "POST") set_csrf_cookie(response, request, generate_csrf_token());
  co_return response;
}

boost::asio::awaitable<http::Response> traced(http::Request& request, const http::Handler& next) {
  const auto header = request.headers.get("x-trace-id");
  std::string id;
  {
    // The id is settled here; the thread's binding is not held across the wait, since the chain
    // may resume on another thread.
    http::TraceScope scope =
        http::request_trace_context(header ? std::optional<std::string_view>(*header) : std::nullopt);
    id = scope.id();
  }
  http::Response response = co_await next(request);
  // The response carries the id settled by the trace context, not the raw request header, and
  // replaces one a handler may have set.
  response.headers.set("X-Trace-Id", id);
  co_return response;
}

}  // namespace

// The coroutine takes the list by reference to the lambda's capture, so the middleware object must
// live until the response is finished.
http::Middleware csrf_middleware(std::vector<std::string> allowed_origins) {
  return [allowed = std::move(allowed_origins)](http::Request& request, const http::Handler& next) {
    return check_csrf(request, next, allowed);
  };
}

// When disabled, the next handler's awaitable is returned directly and no header is added.
http::Middleware trace_middleware(bool enabled) {
  return [enabled](http::Request& request, const http::Handler& next) {
    return enabled ? traced(request, next) : next(request);
  };
}

namespace {

boost::asio::awaitable<http::Response> cors(http::Request& request, const http::Handler& next,
                                          const std::vector<std::string>& allowed) {
  const auto origin = request.headers.get("origin");
  // Compared without normalising: browsers send origins in lower case and without a default port,
  // which is the form of the configured list.
  const bool known = origin && std::find(allowed.begin(), allowed.end(), *origin) != allowed.end();
  // Only OPTIONS with both an Origin and a requested method is a preflight; another OPTIONS
  // request goes on to the routes. Preflights carry no cookies, so they must be answered here and
  // not by a layer that asks for a session.
  if (request.method == "OPTIONS" && origin && request.headers.get("access-control-request-method")) {
    if (!known) {
      http::Response refused;
      refused.status = 400;
      refused.body = "Disallowed CORS origin";
      refused.headers.set("content-type", "text/plain; charset=utf-8");
      co_return refused;
    }
    http::Response ok;
    // The origin is echoed because browsers refuse "*" on responses with credentials. Vary tells
    // caches that the answer depends on it.
    ok.headers.set("access-control-allow-origin", *origin);
    ok.headers.set("access-control-allow-credentials", "true");
    ok.headers.set("access-control-allow-methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    if (auto h = request.headers.get("access-control-request-headers"))
      ok.headers.set("access-control-allow-headers", *h);
    // Browsers may reuse this answer for 600 seconds, ten minutes, before asking again.
    ok.headers.set("access-control-max-age", "600");
    ok.headers.set("vary", "Origin");
    ok.headers.set("content-type", "text/plain; charset=utf-8");
    ok.body = "OK";
    co_return ok;
  }
  http::Response response = co_await next(request);
  // A request from an unknown origin is still served, but without these headers the browser keeps
  // the response from the calling script.
  if (known) {
    response.headers.set("access-control-allow-origin", *origin);
    response.headers.set("access-control-allow-credentials", "true");
    // Added, not set, so that a Vary value from the handler stays.
    response.headers.add("vary", "Origin");
  }
  co_return response;
}

}  // namespace

http::Middleware cors_middleware(std::vector<std::string> allowed_origins) {
  std::sort(allowed_origins.begin(), allowed_origins.end());
  return [allowed = std::move(allowed_origins)](http::Request& request, const http::Handler& next) {
    return cors(request, next, allowed);
  };
}

std::variant<std::string, http::Response> resolve_thread_virtual_path(const std::string& thread_id,
                                                                       const std::string& virtual_path,
                                                                       std::optional<std::string> user_id) {
  auto resolved = config::get_paths()->resolve_virtual_path(thread_id, virtual_path, user_id);
  // On success the host path is moved out of the result. Callers must check which alternative the
  // variant holds before using it as a path.
  if (resolved) return std::move(resolved).value();
  return http::detail_response(resolved.is("PATH_TRAVERSAL_ERROR") ? 403 : 400, resolved.error());
}

}  // namespace kestrum::gateway::stock
