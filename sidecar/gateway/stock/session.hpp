#pragma once
// Who is signed in to the stock gateway: the auth-disabled mode for local development, the
// process's local account provider (over the shared database), and the user behind a request's
// session cookie.
#include <memory>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/auth/auth_errors.hpp"
#include "sidecar/gateway/auth/users.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"

namespace kestrum::gateway::stock {

// ---- auth-disabled mode ----
// KESTRUM_AUTH_DISABLED is exactly "1".
bool is_auth_disabled_requested();
// KESTRUM_ENV or ENVIRONMENT, trimmed and lower-cased, is "prod" or "production".
bool is_explicit_production_environment();
// Requested and not in production; read from the environment at each call.
bool is_auth_disabled();
// The warning of the start-up when the mode is in force.
void warn_if_auth_disabled_enabled();
// The placeholder account: id "default", an address of a reserved domain, no password, admin.
const auth::accounts::User& get_auth_disabled_user();

inline constexpr std::string_view kSourceSession = "session";
inline constexpr std::string_view kSourceInternal = "internal";
inline constexpr std::string_view kSourceAuthDisabled = "auth_disabled";
// The full account of a session or auth-disabled request (accounts::User), beside the
// authorization guards' user.
inline constexpr const char* kStateAccountUser = "account_user";
inline constexpr const char* kSessionCookie = "access_token";

// The local account provider of the process, with the worker its bcrypt runs on.
class AuthServices {
 public:
  // Without a database every provider lookup fails as the SQL engine not being initialised.
  explicit AuthServices(std::shared_ptr<const runtime::Database> database);
  ~AuthServices();
  AuthServices(const AuthServices&) = delete;
  AuthServices& operator=(const AuthServices&) = delete;

  // "RuntimeError:SQL engine not initialized; the local auth provider needs the user database".
  linvo::base::Result<auth::accounts::LocalAuthProvider*> local_provider();

  boost::asio::any_io_executor worker() { return pool_.get_executor(); }
  // Runs provider work on the worker; the caller resumes where it was once it ends.
  template <class T>
  boost::asio::awaitable<T> run(boost::asio::awaitable<T> work) {
    return services::on_runtime(pool_.get_executor(), std::move(work));
  }

 private:
  boost::asio::thread_pool pool_{2};
  std::shared_ptr<auth::accounts::LocalAuthProvider> provider_;
};

struct AuthFailure {
  int status = 401;
  auth::AuthErrorResponse error;
  http::Response response() const;
};

// The account placed on the request by the authentication layer, else the user named by a valid
// "access_token" cookie: 401 not_authenticated "Not authenticated", token_expired/token_invalid
// "Token error: <value>", user_not_found "User not found", token_invalid "Token revoked (password
// changed)". An internal caller is answered as an account with its id and role only.
std::variant<auth::accounts::User, AuthFailure> get_current_user_from_request(const http::Request& request,
                                                                             AuthServices& services);

}  // namespace kestrum::gateway::stock
