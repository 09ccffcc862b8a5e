#pragma once
// The browser sign-in routes of the stock gateway under "/api/v1/auth": local accounts (sign-in
// with a per-address rate limit, registration, sign-out, password change, the current user, the
// first-boot setup status and the first administrator) and single sign-on through OpenID Connect.
#include <optional>
#include <string>
#include <string_view>

#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/stock/session.hpp"

namespace kestrum::gateway::stock {

// Mounts every route of the "auth" router: the local account routes, then the single-sign-on ones.
void mount_auth(http::App& app, AuthServices& services);
void mount_account_routes(http::App& app, AuthServices& services);
void mount_sso_routes(http::App& app, AuthServices& services);

// The address a request counts under: the TCP peer (request state "client_host", else
// "unknown"), or its X-Real-IP when the peer is one of AUTH_TRUSTED_PROXIES.
std::string client_address(const http::Request& request);
// True when `address` lies in the CIDR network or equals the single address `entry`; none when
// `entry` does not parse.
std::optional<bool> address_in_network(std::string_view address, std::string_view entry);

// A deny-listed password (compared lower-cased).
bool is_common_password(std::string_view password);

// The session cookie with a fresh token of the user's version: Secure and lasting the token
// lifetime only on HTTPS.
linvo::base::Result<void> set_session_cookie(http::Response& response, const http::Request& request,
                                             const auth::accounts::User& user);

// The page a single sign-on ends on: `next` when it is a path of this site (leading "/", not
// "//", no ":", no backslash or control character), else "/workspace".
std::string accepted_next_path(const std::optional<std::string>& next);

// Forgets the shared OpenID Connect client; the next sign-in makes a new one.
void close_oidc_service();

// Forgets the sign-in failures and setup answers of every address (tests only).
void TEST_reset_account_tables();

}  // namespace kestrum::gateway::stock
