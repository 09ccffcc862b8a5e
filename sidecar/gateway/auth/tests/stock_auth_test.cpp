// The stock gateway's browser sign-in pieces: password hashes, access tokens, the settings with
// their persisted secret, and the user accounts with the e-mail and password provider.
#include <crypt.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/auth/auth_config.hpp"
#include "sidecar/gateway/auth/password.hpp"
#include "sidecar/gateway/auth/users.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/runtime/database.hpp"

namespace kestrum::gateway::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using accounts::LocalAuthProvider;
using accounts::new_user;
using accounts::SQLiteUserRepository;
using accounts::User;
using accounts::UserRepository;
using accounts::user_response;

struct Scratch {
  fs::path path = fs::temp_directory_path() / ("kestrum-auth-" + linvo::base::random_hex(8));
  Scratch() { fs::create_directories(path); }
  ~Scratch() {
    std::error_code ec;
    // The settings test takes write permission away from its directory, and the files in it could
    // not be removed without giving it back. The error_code forms keep the destructor from
    // throwing.
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

// A plain bcrypt string of `password`, as older versions stored it (a low cost keeps it quick).
std::string plain_bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 4 instead of kBcryptCost. The cost is part of the hash string, so verification follows it
  // without being told.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  // crypt_r returns a pointer into `data`; the conversion to std::string copies the text before
  // `data` goes away.
  return crypt_r(password.c_str(), salt, &data);
}

TEST(PasswordHash, VersionsVerifyAndOnlyTheCurrentOneIsWritten) {
  const std::string long_pw = std::string(80, 'p');
  auto v2 = hash_password(long_pw);
  ASSERT_TRUE(v2.ok()) << v2.error();
  // The version prefix is followed directly by bcrypt's own "$2b$" and the cost 12, hence the two
  // dollar signs in a row.
  EXPECT_THAT(*v2, StartsWith("$kqv2$$2b$12$"));
  // The six characters of the prefix and the 60 of bcrypt make 66, well within the 128.
  EXPECT_LE(v2->size(), 128u);
  std::string changed_after_72 = long_pw;
  // Index 75 lies past the 72 bytes that bcrypt reads. Given the raw password it would see no
  // difference; the SHA-256 step makes the two inputs differ.
  changed_after_72[75] = 'q';
  const std::string v1 = "$kqv1$" + plain_bcrypt("secret");
  const std::string bare = plain_bcrypt("secret");
  // `rehash` follows from the prefix alone: "$kqv2$garbage" verifies nothing and yet needs no
  // rehash, while any text without that prefix does. The NUL row gives its length, 8, because a
  // plain literal would stop after "secret".
  struct Case { std::string password, stored; bool ok, rehash; } cases[] = {
      {long_pw, *v2, true, false},
      {changed_after_72, *v2, false, false},  // every byte of a long password counts
      {"secret", v1, true, true},
      {"Secret", v1, false, true},
      {"secret", bare, true, true},
      {"secret", "not a hash at all", false, true},
      {"secret", "$kqv2$garbage", false, false},
      {"secret", "$6$salt$" + std::string(86, 'x'), false, true},  // another method is never selected
      {std::string("secret\0x", 8), bare, false, true},             // a NUL never ends a password early
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(verify_password(c.password, c.stored), c.ok);
    EXPECT_EQ(needs_rehash(c.stored), c.rehash);
  }
  EXPECT_NE(*hash_password("secret"), *hash_password("secret"));  // a fresh salt each time
}

TEST(PasswordHash, TheAsyncFormsRunOnTheWorkerAndResumeOnTheCaller) {
  asio::io_context io;
  asio::thread_pool worker(1);
  // io.run() is called on this thread, so it is the one on which the coroutine has to continue
  // after each hash.
  const auto loop = std::this_thread::get_id();
  std::thread::id resumed;
  auto fut = asio::co_spawn(io, [&]() -> asio::awaitable<bool> {
    auto h = co_await hash_password_async("pw", worker.get_executor());
    // A failed hash ends the expression before *h is read.
    const bool ok = h && co_await verify_password_async("pw", *h, worker.get_executor());
    resumed = std::this_thread::get_id();
    co_return ok;
  }, asio::use_future);
  // Returns once the coroutine is done, including its waits on the worker, so the future is ready
  // when it is read.
  io.run();
  EXPECT_TRUE(fut.get());
  EXPECT_EQ(resumed, loop);
}

class AccessTokens : public ::testing::Test {
 protected:
  // The token functions read the process-wide settings, so the key is set before each test and
  // dropped afterwards to keep it from leaking into others.
  void SetUp() override { set_auth_config(*make_auth_config("k1")); }
  void TearDown() override { TEST_reset_auth_config(); }
};

TEST_F(AccessTokens, IssuedTokensDecodeWithTheirClaimsAndDefaultLifetime) {
  auto token = create_access_token("0b6e5f1c-0000-4000-8000-000000000001", std::nullopt, 3);
  ASSERT_TRUE(token.ok());
  auto decoded = decode_token(*token);
  ASSERT_TRUE(decoded.ok());
  const auto* p = std::get_if<TokenPayload>(&*decoded);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->sub, "0b6e5f1c-0000-4000-8000-000000000001");
  EXPECT_EQ(p->ver, 3);
  ASSERT_TRUE(p->iat);
  // Without a given lifetime the settings' default of seven days applies: 7 * 86400 = 604800
  // seconds between issue and expiry.
  EXPECT_EQ(p->exp - *p->iat, 7 * 86400);
  auto hour = create_access_token("u", std::chrono::hours(1));
  auto hour_decoded = decode_token(*hour);
  ASSERT_TRUE(hour_decoded.ok());
  const auto* h = std::get_if<TokenPayload>(&*hour_decoded);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->exp - *h->iat, 3600);
  // The version argument was left out here, and the token then carries version 0.
  EXPECT_EQ(h->ver, 0);
}

TEST_F(AccessTokens, RefusalsAreTokenErrorsNeverFailures) {
  // A fixed clock, handed to decode_hs256 with the key, so the expiry rows do not depend on when
  // the test runs.
  const std::int64_t now = 1'800'000'000;
  const json good{{"sub", "u"}, {"exp", now + 60}};
  const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  // An unsigned token that names "none" as its algorithm and has an empty signature part. It must
  // be refused however good its claims are.
  const std::string none = base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(good.dump()) + ".";
  std::string tampered = encode_hs256(good, "k1");
  // The last character but one is changed, not the last: a 32-byte signature takes 43 characters,
  // 258 bits for 256, so two bits of the last character carry nothing and a change there might not
  // alter the signature. The choice between 'A' and 'B' ensures that the character really differs.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  // A string in `want` is the subject of a token that must decode; a TokenError is the expected
  // refusal. A token whose expiry equals `now` has already expired. Claims that are missing or
  // have the wrong type make even a correctly signed token malformed.
  struct Case { std::string token; std::variant<std::string, TokenError> want; } cases[] = {
      {encode_hs256(good, "k1"), "u"},
      {encode_hs256(good, "other"), TokenError::invalid_signature},
      {tampered, TokenError::invalid_signature},
      {encode_hs256(json{{"sub", "u"}, {"exp", now}}, "k1"), TokenError::expired},  // no leeway
      {encode_hs256(json{{"exp", now + 60}}, "k1"), TokenError::malformed},
      {encode_hs256(json{{"sub", 7}, {"exp", now + 60}}, "k1"), TokenError::malformed},
      {encode_hs256(json{{"sub", "u"}, {"exp", now + 60}, {"ver", "x"}}, "k1"), TokenError::malformed},
      {none, TokenError::malformed},
      {header + ".e30", TokenError::malformed},
      {"a.b.c.d", TokenError::malformed},
      {"", TokenError::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const DecodedToken got = decode_hs256(c.token, "k1", now);
    if (const auto* sub = std::get_if<std::string>(&c.want)) {
      ASSERT_TRUE(std::holds_alternative<TokenPayload>(got));
      EXPECT_EQ(std::get<TokenPayload>(got).sub, *sub);
    } else {
      ASSERT_TRUE(std::holds_alternative<TokenError>(got));
      EXPECT_EQ(std::get<TokenError>(got), std::get<TokenError>(c.want));
    }
  }
  EXPECT_EQ(token_error_to_code(TokenError::expired), AuthErrorCode::token_expired);
  EXPECT_EQ(token_error_to_code(TokenError::malformed), AuthErrorCode::token_invalid);
  EXPECT_EQ(auth_error_body({AuthErrorCode::token_invalid, "bad"}),
            (json{{"detail", {{"code", "token_invalid"}, {"message", "bad"}}}}));
}

// The settings' secret: the variable when set and not empty, else the persisted file, else a new
// one persisted owner-only; the secret reaches the environment view and no log line.
TEST(AuthSettings, TheSecretComesFromTheVariableTheFileOrANewPersistedOne) {
  Scratch home;
  config::MapEnvironment env{{{"KESTRUM_HOME", home.path.string()}, {"AUTH_JWT_SECRET", ""}}};
  // The previous environment is kept and put back at the end, because `env` is a local of this
  // test and the global pointer must not outlive it.
  config::Environment* before = config::set_current_environment(&env);
  const fs::path file = jwt_secret_file(home.path);

  TEST_reset_auth_config();
  auto made = get_auth_config();
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(made->jwt_secret.size(), 43u);
  EXPECT_EQ(made->token_expiry_days, 7);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret is also written into the environment. The steps below therefore blank the variable
  // before each reset; otherwise the next start would take it from there and never look at the
  // file.
  EXPECT_EQ(env.get("AUTH_JWT_SECRET"), made->jwt_secret);

  // A second start reads the same secret back; a blank file is replaced by a new one.
  env.set("AUTH_JWT_SECRET", "");
  // Drops the settings held in memory, which is how the test imitates a restart of the process.
  TEST_reset_auth_config();
  EXPECT_EQ(get_auth_config()->jwt_secret, made->jwt_secret);
  // The temporary stream is closed at the end of this statement, so the blank text is on disk
  // before the settings are read again.
  std::ofstream(file, std::ios::trunc) << "  \n";
  env.set("AUTH_JWT_SECRET", "");
  TEST_reset_auth_config();
  const std::string fresh = get_auth_config()->jwt_secret;
  EXPECT_EQ(fresh.size(), 43u);
  EXPECT_NE(fresh, made->jwt_secret);

  env.set("AUTH_JWT_SECRET", "from-env");
  TEST_reset_auth_config();
  // The file still holds `fresh` at this point, so this also shows that the variable goes before
  // the file.
  EXPECT_EQ(get_auth_config()->jwt_secret, "from-env");

  // Neither readable nor writable: an error, and nothing kept.
  if (::geteuid() != 0) {
    // Removed while the directory can still be written; after the next line the removal would
    // fail. The root user is left out since permission bits do not stop it.
    fs::remove(file);
    fs::permissions(home.path, fs::perms::owner_read | fs::perms::owner_exec);
    env.set("AUTH_JWT_SECRET", "");
    TEST_reset_auth_config();
    auto failed = get_auth_config();
    ASSERT_FALSE(failed.ok());
    EXPECT_THAT(failed.error(), StartsWith("RuntimeError:Failed to persist JWT secret to "));
  }
  // A lifetime of 31 days and an empty secret are each refused when the settings are built.
  EXPECT_FALSE(make_auth_config("k", 31).ok());
  EXPECT_FALSE(make_auth_config("", 7).ok());
  TEST_reset_auth_config();
  config::set_current_environment(before);
}

class Users : public ::testing::Test {
 protected:
  void SetUp() override {
    db = *runtime::Database::open_sqlite(dir.path.string());
    repo = std::make_shared<SQLiteUserRepository>(db);
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    // An optional, because T may be a Result, which cannot be default constructed.
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(work)); }, asio::detached);
    // Once io.run() has run out of work the context stays stopped, and a second run() would return
    // at once. The restart lets one test call this helper many times.
    io.restart();
    io.run();
    return std::move(*out);
  }
  // Declared first and so destroyed last: the database and the repository are released before
  // their directory is deleted.
  Scratch dir;
  std::shared_ptr<runtime::Database> db;
  std::shared_ptr<SQLiteUserRepository> repo;
  asio::io_context io;
  asio::thread_pool worker{1};
};

TEST_F(Users, RowsRoundTripAndUniquenessIsTheDatabases) {
  User a = new_user("a@example.com");
  a.password_hash = "$kqv2$x";
  ASSERT_TRUE(repo->create_user(a).ok());
  User b = new_user("b@example.com");  // a second local account: both identity columns null
  ASSERT_TRUE(repo->create_user(b).ok());
  User dup = new_user("a@example.com");
  auto refused = repo->create_user(dup);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "ValueError:Email already registered: a@example.com");
  // The refused insert must leave the first account in place, under its own id.
  EXPECT_EQ((*repo->get_user_by_email("a@example.com"))->id, a.id);

  auto got = repo->get_user_by_id(a.id);
  ASSERT_TRUE(got.ok() && *got);
  EXPECT_EQ((*got)->email, "a@example.com");
  EXPECT_EQ((*got)->password_hash, "$kqv2$x");
  EXPECT_EQ((*got)->created_at, a.created_at);
  EXPECT_FALSE(*repo->get_user_by_email("A@example.com"));  // exact match

  User sso = new_user("s@example.com");
  sso.oauth_provider = "idp";
  sso.oauth_id = "sub-1";
  ASSERT_TRUE(repo->create_user(sso).ok());
  // The e-mail is new, but the pair "idp" and "sub-1" is taken, so the row is refused for its
  // identity. Null pairs do not clash, as the two local accounts above show.
  User again = new_user("t@example.com");
  again.oauth_provider = "idp";
  again.oauth_id = "sub-1";
  EXPECT_FALSE(repo->create_user(again).ok());
  EXPECT_EQ((*repo->get_user_by_oauth("idp", "sub-1"))->id, sso.id);

  a.system_role = "admin";
  a.token_version = 2;
  ASSERT_TRUE(repo->update_user(a).ok());
  EXPECT_EQ((*repo->get_user_by_id(a.id))->token_version, 2);
  // The accounts a, b and sso make three: neither of the two refused inserts left a row behind.
  EXPECT_EQ(*repo->count_users(), 3);
  EXPECT_EQ(*repo->count_admin_users(), 1);

  // Never inserted, so the update finds no row. That is an error and not a silent success, and no
  // account is created.
  User gone = new_user("gone@example.com");
  auto missing = repo->update_user(gone);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "UserNotFoundError:User " + gone.id + " no longer exists");

  // A time stored without a zone is the same instant in UTC.
  auto conn = db->connect();
  // Written with plain SQL, past the repository, to get a time text that has no offset.
  ASSERT_TRUE(conn->exec("UPDATE users SET created_at = '2026-01-02 03:04:05' WHERE id = '" + b.id + "'").ok());
  EXPECT_EQ(runtime::format_iso((*repo->get_user_by_id(b.id))->created_at), "2026-01-02T03:04:05+00:00");
  // The comparison covers the whole object, so any further field in the response, such as a
  // password hash, would fail it.
  EXPECT_EQ(user_response(sso),
            (json{{"id", sso.id}, {"email", "s@example.com"}, {"system_role", "user"}, {"needs_setup", false},
                  {"oauth_provider", "idp"}}));
}

// A repository whose updates fail, to show that a failed hash upgrade never fails a sign-in.
class FailingUpdates final : public UserRepository {
 public:
  explicit FailingUpdates(std::shared_ptr<UserRepository> inner) : inner_(std::move(inner)) {}
  linvo::base::Result<User> create_user(const User& u) override { return inner_->create_user(u); }
  linvo::base::Result<std::optional<User>> get_user_by_id(const std::string& id) override { return inner_->get_user_by_id(id); }
  linvo::base::Result<std::optional<User>> get_user_by_email(const std::string& e) override {
    return inner_->get_user_by_email(e);
  }
  // The only method that does not forward to the wrapped repository. Reads still succeed, so a
  // sign-in gets as far as storing the upgraded hash before anything fails.
  linvo::base::Result<User> update_user(const User&) override { return linvo::base::Error("SQLITE_BUSY", "locked"); }
  linvo::base::Result<std::int64_t> count_users() override { return inner_->count_users(); }
  linvo::base::Result<std::int64_t> count_admin_users() override { return inner_->count_admin_users(); }
  linvo::base::Result<std::optional<User>> get_user_by_oauth(const std::string& p, const std::string& s) override {
    return inner_->get_user_by_oauth(p, s);
  }

 private:
  std::shared_ptr<UserRepository> inner_;
};

TEST_F(Users, SignInChecksThePasswordAndUpgradesOldHashes) {
  LocalAuthProvider provider(repo, worker.get_executor());
  // Goes through run() because the password is hashed on the worker; create_oauth_user below has
  // nothing to hash and returns its result directly.
  auto created = run(provider.create_user("new@example.com", std::string("pw"), "admin"));
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_THAT(*created->password_hash, StartsWith("$kqv2$"));
  EXPECT_EQ(created->system_role, "admin");
  ASSERT_TRUE(provider.create_oauth_user("sso@example.com", "idp", "s1").ok());
  User old = new_user("old@example.com");
  // A correct password in the older version 1 format, so its row in the table both signs in and
  // triggers the upgrade.
  old.password_hash = "$kqv1$" + plain_bcrypt("pw");
  ASSERT_TRUE(repo->create_user(old).ok());

  struct Case { json credentials; std::optional<std::string> who; } cases[] = {
      {{{"email", "new@example.com"}, {"password", "pw"}}, "new@example.com"},
      {{{"email", "new@example.com"}, {"password", "wrong"}}, std::nullopt},
      {{{"email", "new@example.com"}, {"password", ""}}, std::nullopt},
      {{{"email", "new@example.com"}}, std::nullopt},
      {{{"email", "nobody@example.com"}, {"password", "pw"}}, std::nullopt},
      {{{"email", "sso@example.com"}, {"password", "pw"}}, std::nullopt},  // no password to check
      {{{"email", "old@example.com"}, {"password", "pw"}}, "old@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials.dump());
    auto r = run(provider.authenticate(c.credentials));
    // A refused sign-in is an ok result without a user. Wrong, empty and missing passwords, an
    // unknown e-mail and an account without a password all look the same to the caller.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r ? std::optional<std::string>((*r)->email) : std::nullopt, c.who);
  }
  // Read back from the database, so the new hash was stored and not just used for this sign-in.
  EXPECT_THAT(*(*repo->get_user_by_email("old@example.com"))->password_hash, StartsWith("$kqv2$"));

  User older = new_user("older@example.com");
  older.password_hash = plain_bcrypt("pw");
  ASSERT_TRUE(repo->create_user(older).ok());
  // Shares the real repository underneath, which lets the last check read the same row without the
  // failing layer.
  LocalAuthProvider stuck(std::make_shared<FailingUpdates>(repo), worker.get_executor());
  auto r = run(stuck.authenticate(json{{"email", "older@example.com"}, {"password", "pw"}}));
  ASSERT_TRUE(r.ok() && *r);
  // The old hash is still there: the failed write changed nothing, and the user was signed in all
  // the same.
  EXPECT_EQ((*repo->get_user_by_email("older@example.com"))->password_hash, older.password_hash);
}

}  // namespace
}  // namespace kestrum::gateway::auth
