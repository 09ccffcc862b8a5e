#pragma once
// The user accounts of the stock gateway's browser sign-in (the `users` table of the sidecar's
// database): the record and its public view, the repository over SQLite, and the e-mail and
// password provider that checks passwords and upgrades old hashes. The embedded sidecar never
// reads or writes a user row.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/runtime/time_util.hpp"

namespace kestrum::runtime {
class Database;
}

namespace kestrum::gateway::auth::accounts {

struct User {
  std::string id;                              // a random version-4 UUID, canonical text
  std::string email;                           // unique among users
  std::optional<std::string> password_hash;    // none for a single-sign-on account
  std::string system_role = "user";            // "admin" or "user"
  runtime::TimePoint created_at{};
  std::optional<std::string> oauth_provider;
  std::optional<std::string> oauth_id;
  bool needs_setup = false;
  std::int64_t token_version = 0;              // raised by every password change
};

// A new record: a fresh id and the present moment.
User new_user(std::string email);

// {"id", "email", "system_role", "needs_setup", "oauth_provider"}: never the hash or the version.
nlohmann::json user_response(const User& user);

class UserRepository {
 public:
  virtual ~UserRepository() = default;
  // "ValueError:Email already registered: <email>" when the e-mail or the provider and subject
  // are taken already.
  virtual linvo::base::Result<User> create_user(const User& user) = 0;
  virtual linvo::base::Result<std::optional<User>> get_user_by_id(const std::string& user_id) = 0;
  virtual linvo::base::Result<std::optional<User>> get_user_by_email(const std::string& email) = 0;
  // "UserNotFoundError:User <id> no longer exists" when the row is gone.
  virtual linvo::base::Result<User> update_user(const User& user) = 0;
  virtual linvo::base::Result<std::int64_t> count_users() = 0;
  virtual linvo::base::Result<std::int64_t> count_admin_users() = 0;
  virtual linvo::base::Result<std::optional<User>> get_user_by_oauth(const std::string& provider,
                                                                    const std::string& subject) = 0;
};

// Each operation opens its own connection and closes it before it returns; uniqueness is the
// database's to enforce, so racing callers learn of it from the insert's error.
class SQLiteUserRepository final : public UserRepository {
 public:
  explicit SQLiteUserRepository(std::shared_ptr<const runtime::Database> database);
  linvo::base::Result<User> create_user(const User& user) override;
  linvo::base::Result<std::optional<User>> get_user_by_id(const std::string& user_id) override;
  linvo::base::Result<std::optional<User>> get_user_by_email(const std::string& email) override;
  linvo::base::Result<User> update_user(const User& user) override;
  linvo::base::Result<std::int64_t> count_users() override;
  linvo::base::Result<std::int64_t> count_admin_users() override;
  linvo::base::Result<std::optional<User>> get_user_by_oauth(const std::string& provider,
                                                            const std::string& subject) override;

 private:
  std::shared_ptr<const runtime::Database> database_;
};

class AuthProvider {
 public:
  virtual ~AuthProvider() = default;
  virtual boost::asio::awaitable<linvo::base::Result<std::optional<User>>> authenticate(
      const nlohmann::json& credentials) = 0;
  virtual linvo::base::Result<std::optional<User>> get_user(const std::string& user_id) = 0;
};

// Sign-in by e-mail and password; bcrypt runs on `worker`.
class LocalAuthProvider final : public AuthProvider {
 public:
  LocalAuthProvider(std::shared_ptr<UserRepository> repository, boost::asio::any_io_executor worker);

  // The user of {"email", "password"}, or none: a missing or empty field, no such user, an account
  // without a password, a wrong password. An old-format hash is replaced by a current one; a
  // failure to store it is a warning, never a failed sign-in.
  boost::asio::awaitable<linvo::base::Result<std::optional<User>>> authenticate(
      const nlohmann::json& credentials) override;
  linvo::base::Result<std::optional<User>> get_user(const std::string& user_id) override;
  linvo::base::Result<std::optional<User>> get_user_by_email(const std::string& email);
  linvo::base::Result<std::optional<User>> get_user_by_oauth(const std::string& provider, const std::string& subject);
  linvo::base::Result<std::int64_t> count_users();
  linvo::base::Result<std::int64_t> count_admin_users();
  linvo::base::Result<User> update_user(const User& user);

  boost::asio::awaitable<linvo::base::Result<User>> create_user(std::string email, std::optional<std::string> password,
                                                                 std::string system_role = "user",
                                                                 bool needs_setup = false);
  linvo::base::Result<User> create_oauth_user(std::string email, std::string provider, std::string subject,
                                              std::string system_role = "user");

 private:
  std::shared_ptr<UserRepository> repository_;
  boost::asio::any_io_executor worker_;
};

}  // namespace kestrum::gateway::auth::accounts
