/*
 * Authenticates the process's internal callers by a shared token and wraps request handlers in
 * access checks. The wrappers work from the user found in the request's state, so that user has to
 * be put there before they run. They store an authentication context in the same state, where
 * later checks and the handler can read it. The permission wrapper tests sign-in, then permission,
 * then, when asked, access to the thread through a replaceable check, and calls the handler once
 * all have passed.
 */
#include "sidecar/gateway/auth/internal_auth.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "base/base64.hpp"
#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace kestrum::gateway::auth {

using linvo::base::Result;

// The token is fixed at the first call, and the initialisation of a local static runs once even
// with several threads. Later changes of the environment variable have no effect. Without one, 32
// random bytes become 44 Base64 characters, of which 43 remain after the padding is cut.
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
  // The lengths must agree before the comparison, which reads mine.size() bytes from both.
  if (token.empty() || token.size() != mine.size()) return false;
  return CRYPTO_memcmp(token.data(), mine.data(), mine.size()) == 0;
}

std::map<std::string, std::string> create_internal_auth_headers(std::optional<std::string_view> owner) {
  std::map<std::string, std::string> h{{std::string(kInternalTokenHeader), internal_auth_token()}};
  // No owner and an empty owner both leave the header out, which the receiver can then treat as a
  // call on nobody's behalf.
  if (owner && !owner->empty()) h[std::string(kOwnerHeader)] = std::string(*owner);
  return h;
}

// Without an owner the user is "default"; otherwise the owner's name must pass make_safe_user_id,
// whose failure is returned. The role is the internal one in both cases.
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

// Compares whole strings: "threads" and "read" look for "threads:read". There are no wildcards,
// and no permission implies another.
bool AuthContext::has_permission(std::string_view resource, std::string_view action) const {
  std::string want = std::string(resource) + ":" + std::string(action);
  return std::find(permissions.begin(), permissions.end(), want) != permissions.end();
}

namespace {

// Gives null both for a missing key and for a value of another type, since any_cast on a pointer
// does not throw. The result points into the request's state and lasts until that entry is
// replaced or removed.
template <class T>
const T* state_of(const http::Request& r, const char* key) {
  auto it = r.state.find(key);
  return it == r.state.end() ? nullptr : std::any_cast<T>(&it->second);
}

std::mutex g_access_mu;
// Guarded by g_access_mu; while it is empty, owner checks answer 503.
ThreadAccessCheck g_access;

AuthContext authenticate(const http::Request& r) {
  AuthContext ctx;
  if (const User* u = request_user(r)) {
    ctx.user = *u;
    // Every signed-in user gets the full list, so differences between users come from the owner
    // check and not from here.
    ctx.permissions = all_permissions();
  }
  return ctx;
}

}  // namespace

const User* request_user(const http::Request& r) { return state_of<User>(r, kStateUser); }
const AuthContext* get_auth_context(const http::Request& r) { return state_of<AuthContext>(r, kStateAuth); }

// The owner entry counts just for a user with the internal role. For others it is ignored, so that
// an ordinary user cannot act for someone else through it.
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

namespace {

struct Guard {
  std::string resource, action;
  bool owner_check = false;
  bool require_existing = false;
};

// The context is stored even when the request is refused. handler is a copy kept in the
// coroutine's frame, but r is a reference, so the request must outlive the whole answer.
boost::asio::awaitable<http::Response> authenticated(http::Request& r, http::Handler handler) {
  AuthContext ctx = authenticate(r);
  const bool ok = ctx.is_authenticated();
  r.state[kStateAuth] = std::move(ctx);
  if (!ok) co_return http::detail_response(401, "Authentication required");
  auto answer = handler(r);
  co_return co_await std::move(answer);
}

// The owner check's refusal, or none when the caller may touch the thread.
boost::asio::awaitable<std::optional<http::Response>> owner_refusal(const http::Request& r, const AuthContext& ctx,
                                                                   bool require_existing) {
  auto tid = r.path_params.find("thread_id");
  // A route without this parameter is a wiring mistake and not a caller's error, hence an
  // exception instead of a response. It surfaces when the coroutine is awaited.
  if (tid == r.path_params.end())
    throw std::invalid_argument("require_permission with owner_check=True requires 'thread_id' parameter");
  ThreadAccessCheck check;
  {
    // The check is copied and the lock released before anything is awaited. A lock held across a
    // suspension would block set_thread_access_check and could be released on another thread.
    std::lock_guard lock(g_access_mu);
    check = g_access;
  }
  if (!check) co_return http::detail_response(503, "Thread metadata store not available");
  auto first = check(tid->second, ctx.user->id, require_existing);
  std::optional<bool> allowed = co_await std::move(first);
  // No value means that the question could not be answered, which is kept apart from a plain no.
  if (!allowed) co_return http::detail_response(503, "Thread metadata store not available");
  // An internal caller is tried under its own id first and then under the owner it acts for.
  // Ordinary users get no second try.
  if (!*allowed && ctx.user->system_role == kInternalRole) {
    if (auto owner = get_trusted_internal_owner_user_id(r)) {
      auto second = check(tid->second, *owner, require_existing);
      allowed = co_await std::move(second);
    }
  }
  // A refusal is worded as not found, so the answer does not confirm that the thread exists.
  if (!allowed.value_or(false)) co_return http::detail_response(404, "Thread " + tid->second + " not found");
  co_return std::nullopt;
}

boost::asio::awaitable<http::Response> permitted(http::Request& r, Guard guard, http::Handler handler) {
  // A context left by require_auth is reused; without one it is made here, so this wrapper also
  // works alone.
  if (!get_auth_context(r)) r.state[kStateAuth] = authenticate(r);
  // ctx refers into the request's state and is still used while the owner check is suspended, so
  // that entry must not be replaced meanwhile.
  const AuthContext& ctx = *get_auth_context(r);
  if (!ctx.is_authenticated()) co_return http::detail_response(401, "Authentication required");
  if (!ctx.has_permission(guard.resource, guard.action))
    co_return http::detail_response(403, "Permission denied: " + guard.resource + ":" + guard.action);
  if (guard.owner_check) {
    auto refusal = owner_refusal(r, ctx, guard.require_existing);
    std::optional<http::Response> refused = co_await std::move(refusal);
    if (refused) co_return std::move(*refused);
  }
  auto answer = handler(r);
  co_return co_await std::move(answer);
}

}  // namespace

// The wrapper may serve many requests: each call copies handler into its own coroutine, which then
// does not depend on the lambda.
http::Handler require_auth(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& r) { return authenticated(r, handler); };
}

http::Handler require_auth(http::SyncHandler handler) { return require_auth(http::blocking(std::move(handler))); }

// The names are joined and looked up at each request, so a misspelt permission is not noticed here
// but answers 403 to every signed-in user.
http::Handler require_permission(std::string resource, std::string action, bool owner_check, bool require_existing,
                                 http::Handler handler) {
  Guard guard{std::move(resource), std::move(action), owner_check, require_existing};
  return [guard = std::move(guard), handler = std::move(handler)](http::Request& r) {
    return permitted(r, guard, handler);
  };
}

// Adapts the synchronous handler and passes on to the overload above, so both kinds of handler
// meet the same checks in the same order.
http::Handler require_permission(std::string resource, std::string action, bool owner_check, bool require_existing,
                                 http::SyncHandler handler) {
  return require_permission(std::move(resource), std::move(action), owner_check, require_existing,
                            http::blocking(std::move(handler)));
}

}  // namespace kestrum::gateway::auth
