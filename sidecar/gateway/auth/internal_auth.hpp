#pragma once
// The gateway's one machine caller: whoever presents the internal token. The token, the
// synthetic internal user (with the owner it acts for), the per-request authentication context,
// and the route guards for authentication, permissions and thread ownership.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"

namespace kestrum::gateway::auth {

inline constexpr std::string_view kInternalTokenHeader = "X-Kestrum-Internal-Token";
inline constexpr std::string_view kOwnerHeader = "X-Kestrum-Owner-User-Id";
inline constexpr std::string_view kInternalTokenVariable = "KESTRUM_INTERNAL_AUTH_TOKEN";
inline constexpr std::string_view kInternalRole = "internal";

// Fixed on first use: the variable when set and non-empty, else 43 characters of URL-safe
// base64 from 32 random bytes that nobody knows. Later changes of the environment do nothing.
const std::string& internal_auth_token();
// Non-empty and equal to the token, compared in constant time, nothing trimmed.
bool is_valid_internal_auth_token(std::string_view token);
std::map<std::string, std::string> create_internal_auth_headers(std::optional<std::string_view> owner_user_id = {});

struct User {
  std::string id;
  std::string system_role;
};

// The internal user acting for `owner_user_id` (made safe for paths), or "default".
linvo::base::Result<User> get_internal_user(std::optional<std::string_view> owner_user_id = {});

// "threads:read", "threads:write", "threads:delete", "runs:create", "runs:read", "runs:cancel".
const std::vector<std::string>& all_permissions();

struct AuthContext {
  std::optional<User> user;
  std::vector<std::string> permissions;
  bool is_authenticated() const { return user.has_value(); }
  bool has_permission(std::string_view resource, std::string_view action) const;
};

// Request-state keys written by the authentication layer.
inline constexpr const char* kStateUser = "user";                // User
inline constexpr const char* kStateAuthSource = "auth_source";  // std::string
inline constexpr const char* kStateAuth = "auth";                // AuthContext
// The owner named by the owner header, normalised once where the header is read, so that the
// internal user, the thread rows and the user's directories all see the same id.
inline constexpr const char* kStateOwnerUserId = "owner_user_id";  // std::string

const User* request_user(const http::Request& request);
const AuthContext* get_auth_context(const http::Request& request);
// The owner override of an internal caller (the normalised owner id), else none.
std::optional<std::string> get_trusted_internal_owner_user_id(const http::Request& request);

// The thread store's access rule for the owner check: true/false, or none when there is no
// store (503). Installed by the runtime assembly; awaited by the guard.
using ThreadAccessCheck = std::function<boost::asio::awaitable<std::optional<bool>>(
    std::string thread_id, std::string user_id, bool require_existing)>;
void set_thread_access_check(ThreadAccessCheck check);

// Guards around a handler: 401 "Authentication required" without a user; 403
// "Permission denied: resource:action" without the permission; with `owner_check`, 404
// "Thread <id> not found" when the thread (path parameter thread_id) is not the caller's. A
// synchronous handler runs on the server's blocking pool.
http::Handler require_auth(http::Handler handler);
http::Handler require_auth(http::SyncHandler handler);
http::Handler require_permission(std::string resource, std::string action, bool owner_check, bool require_existing,
                                 http::Handler handler);
http::Handler require_permission(std::string resource, std::string action, bool owner_check, bool require_existing,
                                 http::SyncHandler handler);

}  // namespace kestrum::gateway::auth
