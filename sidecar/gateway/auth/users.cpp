/*
 * Stores user accounts in the users table and signs people in by password. The provider turns
 * credentials or sign-up data into repository calls, and the repository turns each call into one
 * bound SQL statement on a fresh connection. Password hashing and checking are awaited with the
 * worker executor, while repository calls run directly in the caller. A lookup that finds nobody
 * is a successful result holding nullopt; an Error means the operation itself failed. Both ways of
 * creating an account start from new_user and end in the same insert.
 */
#include "sidecar/gateway/auth/users.hpp"

#include "base/random.hpp"
#include "sidecar/gateway/auth/password.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/kestrum/runtime/database.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"

namespace kestrum::gateway::auth::accounts {

namespace {

namespace asio = boost::asio;
using linvo::base::Error;
using linvo::base::Result;
using nlohmann::json;

// The order is a contract: user_of_row reads these columns by position, and create_user binds its
// nine values in the same order. Adding or moving a column means changing all three places and the
// number of placeholders.
constexpr const char* kColumns =
    "id, email, password_hash, system_role, created_at, oauth_provider, oauth_id, needs_setup, token_version";

// Index n is the nth name in kColumns, counted from 0. The hash and the two oauth columns go
// through column_opt because an account may lack them. A creation time that does not parse leaves
// created_at at its default instead of failing the read.
User user_of_row(const linvo::base::SqliteStatement& st) {
  User u;
  u.id = st.column_text(0);
  u.email = st.column_text(1);
  u.password_hash = runtime::column_opt(st, 2);
  u.system_role = st.column_text(3);
  // A time stored without a zone is UTC.
  if (auto t = runtime::parse_iso(st.column_text(4))) u.created_at = *t;
  u.oauth_provider = runtime::column_opt(st, 5);
  u.oauth_id = runtime::column_opt(st, 6);
  u.needs_setup = st.column_int64(7) != 0;
  u.token_version = st.column_int64(8);
  return u;
}

}  // namespace

// The role, needs_setup and token_version keep the defaults of User until a caller overwrites
// them. Nothing is stored here, and the e-mail is taken as given, without trimming or a change of
// case.
User new_user(std::string email) {
  User u;
  u.id = linvo::base::uuid_v4();
  u.email = std::move(email);
  u.created_at = runtime::utc_now();
  return u;
}

// The oauth_provider key is present for every account and is null when there is no provider.
json user_response(const User& user) {
  return json{{"id", user.id},
              {"email", user.email},
              {"system_role", user.system_role},
              {"needs_setup", user.needs_setup},
              {"oauth_provider", runtime::text_or_null(user.oauth_provider)}};
}

// ---- repository ----

SQLiteUserRepository::SQLiteUserRepository(std::shared_ptr<const runtime::Database> database)
    : database_(std::move(database)) {}

namespace {

// The condition is pasted into the SQL text, so it must be fixed text; values from callers belong
// in args, bound to the question marks in order. With LIMIT 1 the callback runs at most once, and
// found stays empty when no row matches.
Result<std::optional<User>> one_user(const runtime::Database& db, const std::string& where,
                                     const std::vector<json>& args) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db.connect());
  std::optional<User> found;
  LINVO_TRY(runtime::each_bound(conn, std::string("SELECT ") + kColumns + " FROM users WHERE " + where + " LIMIT 1",
                                args, [&](const linvo::base::SqliteStatement& st) { found = user_of_row(st); }));
  return found;
}

// Unlike in one_user, the condition brings its own leading " WHERE ", so an empty string counts
// the whole table. COUNT(*) yields a row even for an empty table, giving 0.
Result<std::int64_t> count_where(const runtime::Database& db, const std::string& where) {
  LINVO_ASSIGN_OR_RETURN(auto conn, db.connect());
  std::int64_t n = 0;
  LINVO_TRY(runtime::each_bound(conn, "SELECT COUNT(*) FROM users" + where, {},
                                [&](const linvo::base::SqliteStatement& st) { n = st.column_int64(0); }));
  return n;
}

}  // namespace

Result<User> SQLiteUserRepository::create_user(const User& user) {
  LINVO_ASSIGN_OR_RETURN(auto conn, database_->connect());
  auto r = runtime::exec_bound(
      conn, std::string("INSERT INTO users (") + kColumns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {user.id, user.email, runtime::text_or_null(user.password_hash), user.system_role,
       runtime::format_db_time(user.created_at), runtime::text_or_null(user.oauth_provider),
       runtime::text_or_null(user.oauth_id), user.needs_setup, user.token_version});
  if (!r) {
    // A uniqueness conflict gets its own error kind, so callers can tell it from other database
    // errors, which pass through unchanged.
    if (linvo::base::is_sqlite_duplicate(r)) return Error("ValueError", "Email already registered: " + user.email);
    return std::move(r).take_error();
  }
  return user;
}

Result<std::optional<User>> SQLiteUserRepository::get_user_by_id(const std::string& user_id) {
  return one_user(*database_, "id = ?", {user_id});
}

Result<std::optional<User>> SQLiteUserRepository::get_user_by_email(const std::string& email) {
  return one_user(*database_, "email = ?", {email});
}

Result<std::optional<User>> SQLiteUserRepository::get_user_by_oauth(const std::string& provider,
                                                                    const std::string& subject) {
  return one_user(*database_, "oauth_provider = ? AND oauth_id = ?", {provider, subject});
}

// Writes all the other columns from the record, so start from a user that was read and change just
// the fields meant to change. An optional left empty is written as null.
Result<User> SQLiteUserRepository::update_user(const User& user) {
  LINVO_ASSIGN_OR_RETURN(auto conn, database_->connect());
  // The id and the creation time never change.
  LINVO_ASSIGN_OR_RETURN(const std::int64_t changed,
                         runtime::exec_bound(conn,
                                             "UPDATE users SET email = ?, password_hash = ?, system_role = ?, "
                                             "oauth_provider = ?, oauth_id = ?, needs_setup = ?, token_version = ? "
                                             "WHERE id = ?",
                                             {user.email, runtime::text_or_null(user.password_hash), user.system_role,
                                              runtime::text_or_null(user.oauth_provider),
                                              runtime::text_or_null(user.oauth_id), user.needs_setup,
                                              user.token_version, user.id}));
  // SQLite counts a matched row even when the new values equal the old ones, so 0 means that no
  // row has this id.
  if (changed == 0) return Error("UserNotFoundError", "User " + user.id + " no longer exists");
  return user;
}

Result<std::int64_t> SQLiteUserRepository::count_users() { return count_where(*database_, ""); }

Result<std::int64_t> SQLiteUserRepository::count_admin_users() {
  return count_where(*database_, " WHERE system_role = 'admin'");
}

// ---- provider ----

LocalAuthProvider::LocalAuthProvider(std::shared_ptr<UserRepository> repository, asio::any_io_executor worker)
    : repository_(std::move(repository)), worker_(std::move(worker)) {}

// The fields are copied into local strings before the first co_await, so the credentials reference
// is not used after a suspension. A failed lookup is returned as an error, but every rejected
// sign-in gives the same nullopt: the caller cannot tell an unknown e-mail from a wrong password.
asio::awaitable<Result<std::optional<User>>> LocalAuthProvider::authenticate(const json& credentials) {
  // The is_object test must come first, since value() throws on anything else. A missing key
  // yields a null json, which is not a string, so the const operator[] is reached only for a key
  // that exists.
  const std::string email = credentials.is_object() && credentials.value("email", json()).is_string()
                                ? credentials["email"].get<std::string>()
                                : std::string();
  const std::string password = credentials.is_object() && credentials.value("password", json()).is_string()
                                   ? credentials["password"].get<std::string>()
                                   : std::string();
  if (email.empty() || password.empty()) co_return std::optional<User>();
  LINVO_CO_ASSIGN_OR_RETURN(auto found, repository_->get_user_by_email(email));
  if (!found || !found->password_hash) co_return std::optional<User>();
  User user = std::move(*found);
  const std::string stored = *user.password_hash;
  const bool ok = co_await verify_password_async(password, stored, worker_);
  if (!ok) co_return std::optional<User>();
  // The plain password is at hand and proven right only at this point, so an old hash can be
  // replaced here. A failed hash and a failed update both leave saved empty, and the sign-in goes
  // on with the user as read. The token_version is carried over, since the password itself has not
  // changed.
  if (needs_rehash(stored)) {
    auto upgraded = co_await hash_password_async(password, worker_);
    std::optional<User> saved;
    if (upgraded) {
      User copy = user;
      copy.password_hash = std::move(upgraded).value();
      if (auto r = repository_->update_user(copy)) saved = std::move(r).value();
    }
    if (saved) user = std::move(*saved);
    else
      http::log_line("app.gateway.auth.local_provider", http::LogLevel::warning,
                     "Failed to rehash password for user " + user.email + "; login will still succeed");
  }
  co_return std::optional<User>(std::move(user));
}

Result<std::optional<User>> LocalAuthProvider::get_user(const std::string& user_id) {
  return repository_->get_user_by_id(user_id);
}
Result<std::optional<User>> LocalAuthProvider::get_user_by_email(const std::string& email) {
  return repository_->get_user_by_email(email);
}
Result<std::optional<User>> LocalAuthProvider::get_user_by_oauth(const std::string& provider,
                                                                 const std::string& subject) {
  return repository_->get_user_by_oauth(provider, subject);
}
Result<std::int64_t> LocalAuthProvider::count_users() { return repository_->count_users(); }
Result<std::int64_t> LocalAuthProvider::count_admin_users() { return repository_->count_admin_users(); }
Result<User> LocalAuthProvider::update_user(const User& user) { return repository_->update_user(user); }

// The strings are taken by value so that they live in the coroutine's frame while hashing is
// awaited. Without a password the hash stays empty, and authenticate turns the account away.
asio::awaitable<Result<User>> LocalAuthProvider::create_user(std::string email, std::optional<std::string> password,
                                                             std::string system_role, bool needs_setup) {
  User user = new_user(std::move(email));
  if (password) {
    // A failed hash returns before the insert, so no row is left without the password asked for.
    LINVO_CO_ASSIGN_OR_RETURN(user.password_hash, co_await hash_password_async(*password, worker_));
  }
  user.system_role = std::move(system_role);
  user.needs_setup = needs_setup;
  co_return repository_->create_user(user);
}

// With no password to hash, this needs no worker and is a plain call.
Result<User> LocalAuthProvider::create_oauth_user(std::string email, std::string provider, std::string subject,
                                                  std::string system_role) {
  User user = new_user(std::move(email));
  user.system_role = std::move(system_role);
  user.oauth_provider = std::move(provider);
  user.oauth_id = std::move(subject);
  return repository_->create_user(user);
}

}  // namespace kestrum::gateway::auth::accounts
