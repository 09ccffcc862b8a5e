#include "sidecar/gateway/auth/internal_auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace kestrum::auth {

using linvo::base::Result;

const std::string& internal_auth_token() {
  static const std::string token = [] {
    auto v = config::current_environment().get_non_empty(kInternalTokenVariable);
    if (v) return *v;
    std::string t = linvo::base::base64_encode(linvo::base::random_bytes(32));
    std::replace(t.begin(), t.end(), '+', '-');
    std::replace(t.begin(), t.end(), '/', '_');
    while (!t.empty() && t.back() == '=') t.pop_back();
    return t;
  }();
  return token;
}

bool is_valid_internal_auth_token(std::string_view token) {
  const std::string& mine = internal_auth_token();
  if (token.empty() || token.size() != mine.size()) return false;
  return CRYPTO_memcmp(token.data(), mine.data(), mine.size()) == 0;
}

std::map<std::string, std::string> create_internal_auth_headers(std::optional<std::string_view> owner) {
  std::map<std::string, std::string> h{{std::string(kInternalTokenHeader), internal_auth_token()}};
  if (owner && !owner->empty()) h[std::string(kOwnerHeader)] = std::string(*owner);
  return h;
}

Result<User> get_internal_user(std::optional<std::string_view> owner) {
  if (!owner || owner->empty()) return User{"default", std::string(kInternalRole)};
  LINVO_ASSIGN_OR_RETURN(std::string id, config::make_safe_user_id(*owner));
  return User{std::move(id), std::string(kInternalRole)};
}

const std::vector<std::string>& all_permissions() {
  static const std::vector<std::string> p{"threads:read", "threads:write", "threads:delete",
                                          "runs:create",  "runs:read",     "runs:cancel"};
  return p;
}

bool AuthContext::has_permission(std::string_view resource, std::string_view action) const {
  std::string want = std::string(resource) + ":" + std::string(action);
  return std::find(permissions.begin(), permissions.end(), want) != permissions.end();
}

namespace {

template <class T>
const T* state_of(const http::Request& r, const char* key) {
  auto it = r.state.find(key);
  return it == r.state.end() ? nullptr : std::any_cast<T>(&it->second);
}

std::mutex g_access_mu;
ThreadAccessCheck g_access;

AuthContext authenticate(const http::Request& r) {
  AuthContext ctx;
  if (const User* u = request_user(r)) {
    ctx.user = *u;
    ctx.permissions = all_permissions();
  }
  return ctx;
}

thread_local std::optional<User> t_current_user;

}  // namespace

const User* request_user(const http::Request& r) { return state_of<User>(r, kStateUser); }
const AuthContext* get_auth_context(const http::Request& r) { return state_of<AuthContext>(r, kStateAuth); }

std::optional<std::string> get_trusted_internal_owner_user_id(const http::Request& r) {
  const User* u = request_user(r);
  if (!u || u->system_role != kInternalRole) return std::nullopt;
  const std::string* owner = state_of<std::string>(r, kStateOwnerUserId);
  if (!owner || owner->empty()) return std::nullopt;
  return *owner;
}

void set_thread_access_check(ThreadAccessCheck check) {
  std::lock_guard lock(g_access_mu);
  g_access = std::move(check);
}

http::Handler require_auth(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& r) {
    AuthContext ctx = authenticate(r);
    const bool ok = ctx.is_authenticated();
    r.state[kStateAuth] = std::move(ctx);
    if (!ok) return http::detail_response(401, "Authentication required");
    return handler(r);
  };
}

http::Handler require_permission(std::string resource, std::string action, bool owner_check, bool require_existing,
                                 http::Handler handler) {
  return [=, handler = std::move(handler)](http::Request& r) {
    if (!get_auth_context(r)) r.state[kStateAuth] = authenticate(r);
    const AuthContext& ctx = *get_auth_context(r);
    if (!ctx.is_authenticated()) return http::detail_response(401, "Authentication required");
    if (!ctx.has_permission(resource, action))
      return http::detail_response(403, "Permission denied: " + resource + ":" + action);
    if (owner_check) {
      auto tid = r.path_params.find("thread_id");
      if (tid == r.path_params.end())
        throw std::invalid_argument("require_permission with owner_check=True requires 'thread_id' parameter");
      ThreadAccessCheck check;
      {
        std::lock_guard lock(g_access_mu);
        check = g_access;
      }
      if (!check) return http::detail_response(503, "Thread metadata store not available");
      auto allowed = check(tid->second, ctx.user->id, require_existing);
      if (!allowed) return http::detail_response(503, "Thread metadata store not available");
      if (!*allowed && ctx.user->system_role == kInternalRole) {
        if (auto owner = get_trusted_internal_owner_user_id(r)) allowed = check(tid->second, *owner, require_existing);
      }
      if (!allowed.value_or(false)) return http::detail_response(404, "Thread " + tid->second + " not found");
    }
    return handler(r);
  };
}

std::optional<User> current_user() { return t_current_user; }

CurrentUserScope::CurrentUserScope(std::optional<User> user) : previous_(std::move(t_current_user)) {
  t_current_user = std::move(user);
}

CurrentUserScope::~CurrentUserScope() { t_current_user = std::move(previous_); }

}  // namespace kestrum::auth
