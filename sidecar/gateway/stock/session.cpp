/*
 * Resolves the account behind an HTTP request and decides whether authentication is switched off
 * by environment. Resolution tries identities already attached to the request first, then the
 * session cookie, whose decoded token is checked against the stored user. AuthServices owns the
 * user provider and the thread pool it runs on. Bad credentials give a 401 failure, while faults
 * in decoding or storage give a 500.
 */
#include "sidecar/gateway/stock/session.hpp"

#include "base/unicode.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/stock/web.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace kestrum::gateway::stock {

namespace {

using auth::AuthErrorCode;
using auth::accounts::User;

config::Environment& env() { return config::current_environment(); }

AuthFailure failure(AuthErrorCode code, std::string message) { return AuthFailure{401, {code, std::move(message)}}; }

}  // namespace

// Only the exact value "1" counts; "true" or "1 " leaves authentication on.
bool is_auth_disabled_requested() { return env().get("KESTRUM_AUTH_DISABLED") == std::optional<std::string>("1"); }

bool is_explicit_production_environment() {
  for (const char* name : {"KESTRUM_ENV", "ENVIRONMENT"}) {
    // Either variable alone is enough: KESTRUM_ENV=dev with ENVIRONMENT=" Production " still
    // returns true, since values are trimmed and lowercased first.
    const auto v = env().get(name);
    if (!v) continue;
    const std::string value = linvo::base::ascii_lower(linvo::base::ascii_trim(*v));
    if (value == "prod" || value == "production") return true;
  }
  return false;
}

bool is_auth_disabled() { return is_auth_disabled_requested() && !is_explicit_production_environment(); }

void warn_if_auth_disabled_enabled() {
  if (!is_auth_disabled()) return;
  http::log_line("app.gateway.auth", http::LogLevel::warning,
                 "KESTRUM_AUTH_DISABLED=1: authentication is bypassed and anonymous requests run as the synthetic "
                 "admin user \"default\". Never use this outside local development.");
}

const User& get_auth_disabled_user() {
  // Built once on first call, so the returned reference stays valid for later callers.
  static const User user = [] {
    User u;
    u.id = "default";
    u.email = "default@auth-disabled.invalid";
    u.system_role = "admin";
    return u;
  }();
  return user;
}

AuthServices::AuthServices(std::shared_ptr<const runtime::Database> database) {
  // With a null database provider_ stays empty, and local_provider() returns an error instead of a
  // pointer.
  if (database)
    provider_ = std::make_shared<auth::accounts::LocalAuthProvider>(
        std::make_shared<auth::accounts::SQLiteUserRepository>(std::move(database)), pool_.get_executor());
}

// Waits for work on the pool to finish before the members it may use are destroyed.
AuthServices::~AuthServices() { pool_.join(); }

linvo::base::Result<auth::accounts::LocalAuthProvider*> AuthServices::local_provider() {
  if (!provider_)
    return linvo::base::Error("RuntimeError", "SQL engine not initialized; the local auth provider needs the user database");
  return provider_.get();
}

http::Response AuthFailure::response() const { return http::json_response(status, auth::auth_error_body(error).dump()); }

std::variant<User, AuthFailure> get_current_user_from_request(const http::Request& request, AuthServices& services) {
  // The pointer form of any_cast yields null on a type mismatch, so a wrong entry falls through
  // instead of throwing.
  if (auto it = request.state.find(kStateAccountUser); it != request.state.end())
    if (const auto* u = std::any_cast<User>(&it->second)) return *u;
  // This path skips the database, so fields other than id and system_role keep their defaults.
  if (const auth::User* caller = auth::request_user(request)) {
    User u;
    u.id = caller->id;
    u.system_role = caller->system_role;
    return u;
  }
  const auto token = get_cookie(request, kSessionCookie);
  if (!token) return failure(AuthErrorCode::not_authenticated, "Not authenticated");
  auto decoded = auth::decode_token(*token);
  if (!decoded) return AuthFailure{500, {AuthErrorCode::token_invalid, "Internal Server Error"}};
  if (const auto* error = std::get_if<auth::TokenError>(&*decoded))
    return failure(auth::token_error_to_code(*error), "Token error: " + std::string(auth::to_text(*error)));
  const auto& payload = std::get<auth::TokenPayload>(*decoded);
  auto provider = services.local_provider();
  if (!provider) return AuthFailure{500, {AuthErrorCode::user_not_found, "Internal Server Error"}};
  auto found = (*provider)->get_user(payload.sub);
  if (!found) return AuthFailure{500, {AuthErrorCode::user_not_found, "Internal Server Error"}};
  // The outer result reports a failed lookup; an empty inner value means the lookup worked but no
  // such user exists.
  if (!*found) return failure(AuthErrorCode::user_not_found, "User not found");
  // Raising the stored version invalidates earlier tokens: one carrying 3 is refused once the user
  // is at 4.
  if ((*found)->token_version != payload.ver)
    return failure(AuthErrorCode::token_invalid, "Token revoked (password changed)");
  return std::move(**found);
}

}  // namespace kestrum::gateway::stock
