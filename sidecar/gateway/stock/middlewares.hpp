#pragma once
// The request layers of the stock gateway (authentication by session cookie or internal token,
// double-submit CSRF, optional CORS, request trace), the HTTPS and origin rules that decide cookie
// attributes, and the helpers that routers of both gateway applications share.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/stock/session.hpp"

namespace kestrum::gateway::stock {

// ---- HTTPS and origins ----
// "scheme://host[:port]" with the host lower-cased, IPv6 in brackets and a port only when it is
// not the scheme's default; none for anything but a bare http(s) origin.
std::optional<std::string> normalize_origin(std::string_view origin);
// The client's scheme: Forwarded proto, else X-Forwarded-Proto, else the request's own ("http").
std::string request_scheme(const http::Request& request);
bool is_secure_request(const http::Request& request);
// The origin the browser addressed, from the forwarded host and port headers first.
std::optional<std::string> request_origin(const http::Request& request);
// GATEWAY_CORS_ORIGINS split on ",", trimmed, without blanks and "*", normalised.
std::vector<std::string> get_configured_cors_origins();
// No Origin header, or one that normalises to a configured origin or to the request's own.
bool is_allowed_auth_origin(const http::Request& request, const std::vector<std::string>& configured);

// The lifetime of access tokens, and of the session and CSRF cookies on HTTPS.
long long token_lifetime_seconds();

// ---- CSRF ----
inline constexpr const char* kCsrfCookie = "csrf_token";
inline constexpr const char* kCsrfHeader = "X-CSRF-Token";
// 64 random bytes, URL-safe Base64 without padding (86 characters).
std::string generate_csrf_token();
// An unsafe method, auth not disabled, and neither /api/v1/auth/me nor a webhook path.
bool should_check_csrf(const http::Request& request);
// The sign-in endpoints that need no token but only an allowed origin.
bool is_auth_endpoint(const http::Request& request);
std::optional<std::string> get_csrf_token(const http::Request& request);
// The fresh `csrf_token` cookie of a sign-in response: readable by scripts, SameSite strict,
// Secure and lasting the token lifetime only on HTTPS.
void set_csrf_cookie(http::Response& response, const http::Request& request, std::string token);

// ---- layers ----
// True when the path is served without a session.
bool is_public_path(std::string_view path);
http::Middleware auth_middleware(AuthServices& services);
http::Middleware csrf_middleware(std::vector<std::string> allowed_origins);
http::Middleware trace_middleware(bool enabled);
// Answers preflights of the allowed origins and marks their responses; credentials allowed, any
// method and header.
http::Middleware cors_middleware(std::vector<std::string> allowed_origins);

// ---- shared helpers ----
// A page of `limit` rows from `limit` + 1 fetched: the first `limit` when paging forward (after
// a sequence number), else the last `limit` (the newest). Second: whether more rows exist.
template <class T>
std::pair<std::vector<T>, bool> trim_run_message_page(std::vector<T> rows, std::size_t limit, bool after_seq_given) {
  if (rows.size() <= limit) return {std::move(rows), false};
  if (after_seq_given) rows.resize(limit);
  else rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(limit));
  return {std::move(rows), true};
}

// The host path of a thread's virtual path, for `user_id` (else the resolver's default): an error
// response 403 for a traversal, 400 for any other bad path, each with the resolver's message.
std::variant<std::string, http::Response> resolve_thread_virtual_path(const std::string& thread_id,
                                                                       const std::string& virtual_path,
                                                                       std::optional<std::string> user_id = {});

}  // namespace kestrum::gateway::stock
