// Single sign-on of the stock gateway against a fake identity provider on 127.0.0.1: discovery,
// the authorisation redirect and its state cookie, code exchange with PKCE, RS256 ID tokens from a
// key set that rotates, userinfo, and the provisioning rule.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/auth/auth_config.hpp"
#include "sidecar/gateway/http/body.hpp"
#include "sidecar/gateway/stock/app.hpp"
#include "sidecar/gateway/stock/auth_routes.hpp"
#include "sidecar/gateway/stock/oidc.hpp"
#include "sidecar/gateway/stock/tests/stock_test_support.hpp"
#include "sidecar/kestrum/runtime/database.hpp"

namespace kestrum::gateway::stock {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Browser;
using testing::EnvScope;
using testing::Scratch;
using testing::Served;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Unix time in whole seconds, the unit of the exp and iat claims and of the state cookie's
// issued_at.
std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes one number of the RSA key as a JWK carries it: big-endian bytes without leading zeros, in
// base64url. OpenSSL allocates the number because `bn` starts as null, so it has to be freed here.
std::string bn_b64(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string raw(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(raw.data()));
  BN_free(bn);
  return auth::base64url_encode(raw);
}

// The identity provider: discovery, token, key set and userinfo endpoints, with an RSA key whose
// key id the test can rotate.
class FakeIdp {
 public:
  // The handlers call base(), which needs `served_`. That is set by the last line of the
  // constructor, so nothing may call the provider before construction ends.
  FakeIdp() : key_(EVP_RSA_gen(2048)) {
    app_.add_route({"GET"}, "/.well-known/openid-configuration", [this](http::Request&) {
      return http::json_response(200, json{{"issuer", base()},
                                           {"authorization_endpoint", base() + "/authorize"},
                                           {"token_endpoint", base() + "/token"},
                                           {"userinfo_endpoint", base() + "/userinfo"},
                                           {"jwks_uri", base() + "/jwks"}}
                                          .dump());
    });
    app_.add_route({"GET"}, "/jwks", [this](http::Request&) {
      std::lock_guard lock(mu);
      // Lets a test tell a cached key set from a fetched one. A rotation changes just the key id;
      // the RSA key behind it stays the same.
      ++jwks_fetches;
      return http::json_response(200, json{{"keys", {{{"kty", "RSA"}, {"kid", served_kid}, {"use", "sig"},
                                                     {"n", bn_b64(key_, OSSL_PKEY_PARAM_RSA_N)},
                                                     {"e", bn_b64(key_, OSSL_PKEY_PARAM_RSA_E)}}}}}
                                          .dump());
    });
    app_.add_route({"POST"}, "/token", [this](http::Request& r) {
      std::lock_guard lock(mu);
      const auto form = http::parse_query(r.body);
      // Kept so a test can check the client secret and PKCE verifier the gateway sent.
      token_form = form;
      // Any code but "good-code" is refused the way a token endpoint refuses an unknown grant.
      if (form.count("code") == 0 || form.at("code") != "good-code")
        return http::json_response(400, R"({"error":"invalid_grant"})");
      return http::json_response(200, json{{"id_token", id_token}, {"access_token", "at-1"}}.dump());
    });
    app_.add_route({"GET"}, "/userinfo", [this](http::Request& r) {
      std::lock_guard lock(mu);
      // Accepts just the access token that /token hands out, so userinfo is reachable after a
      // successful exchange.
      if (r.headers.get("authorization") != std::optional<std::string>("Bearer at-1")) return http::json_response(401, "{}");
      return http::json_response(200, userinfo.dump());
    });
    served_ = std::make_unique<Served>(app_);
  }
  // The server must stop before the key is freed, because the /jwks handler reads it.
  ~FakeIdp() {
    served_.reset();
    EVP_PKEY_free(key_);
  }
  std::string base() const { return served_->base(); }

  // A compact JWS of `claims` under the provider's key (or an HS256 one when asked).
  std::string sign(const json& claims, const std::string& kid, const std::string& alg = "RS256") {
    // Makes a well-formed token signed with a shared secret instead of the provider's key, which
    // the gateway has to refuse.
    if (alg == "HS256") return auth::encode_hs256(claims, "shared");
    const std::string input = auth::base64url_encode(json{{"alg", alg}, {"kid", kid}, {"typ", "JWT"}}.dump()) + "." +
                              auth::base64url_encode(claims.dump());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // The first call has no output buffer and just reports the largest possible size; the second
    // one signs. The string is then cut to the length really written.
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return input + "." + auth::base64url_encode(sig);
  }

  // Guards the members down to token_form, which the server's handlers and the test use from
  // different threads. Hold it around each access while the provider is serving.
  std::mutex mu;
  std::string id_token;
  json userinfo = json::object();
  std::string served_kid = "k1";
  int jwks_fetches = 0;
  std::map<std::string, std::string> token_form;

 private:
  EVP_PKEY* key_;
  http::App app_;
  std::unique_ptr<Served> served_;
};


// Runs the whole application against the fake provider. A test starts a sign-in with start(), sets
// the token to be issued with will_issue(), and finishes with callback(); the nonce and state
// returned by start() have to be carried along.
class SingleSignOn : public ::testing::Test {
 protected:
  void SetUp() override {
    env.env.set("KESTRUM_HOME", dir.path.string());
    auth::set_auth_config(*auth::make_auth_config("oidc-test-secret"));
    TEST_reset_account_tables();
    // The OIDC service is global to the process, so this drops one left by an earlier test
    // together with its cached key set.
    close_oidc_service();
    db = *runtime::Database::open_sqlite(dir.path.string());
    auto config = std::make_shared<config::AppConfig>();
    config->auth.oidc.enabled = true;
    config::OIDCProviderConfig p;
    p.display_name = "Test IdP";
    p.issuer = idp.base() + "/";  // a trailing slash matches the discovered issuer without one
    p.client_id = "gateway";
    p.client_secret = "s3cret";
    config->auth.oidc.provider("idp") = p;
    settings = config;
    config::set_app_config(config);
    auto built = create_app(StockAppParts{{}, db, {}, {}, {}});
    ASSERT_TRUE(built.ok()) << built.error();
    stock = std::move(built).value();
    served = std::make_unique<Served>(*stock->app);
  }
  void TearDown() override {
    // The server stops before the application it serves is destroyed, and the OIDC service is
    // closed once no request can use it.
    served.reset();
    stock.reset();
    close_oidc_service();
    config::reset_app_config();
    auth::TEST_reset_auth_config();
  }

  // Changes a copy and publishes that, since requests may still be reading the shared object. The
  // routes read the settings on each request, so the next one sees the change.
  void set_provider(const std::function<void(config::OIDCProviderConfig&)>& change) {
    auto copy = std::make_shared<config::AppConfig>(*settings);
    change(copy->auth.oidc.provider("idp"));
    settings = copy;
    config::set_app_config(copy);
  }

  // Starts a sign-in; the query of the authorisation redirect.
  std::map<std::string, std::string> start(Browser& b, const std::string& next_query = "") {
    auto r = b.get("/api/v1/auth/oauth/idp" + next_query);
    EXPECT_EQ(r.status, 302) << r.body;
    const std::string location = r.header("location").value_or("");
    EXPECT_THAT(location, StartsWith(idp.base() + "/authorize?response_type=code&client_id=gateway&redirect_uri="));
    // Parsing also decodes the values, so tests compare plain text such as "openid email profile".
    return http::parse_query(location.substr(location.find('?') + 1));
  }

  // The ID token the provider hands out next.
  void will_issue(json claims, const std::string& kid = "k1", const std::string& alg = "RS256") {
    // A valid token by default, good for 300 seconds. The given claims replace those of the same
    // name, so {"aud", "other"} spoils the audience and leaves the rest intact.
    json base{{"iss", idp.base()}, {"aud", "gateway"}, {"sub", "sub-1"}, {"exp", now_s() + 300}, {"iat", now_s()}};
    base.update(claims);
    std::lock_guard lock(idp.mu);
    // sign() does not take the lock itself, so calling it while holding the lock cannot deadlock.
    idp.id_token = idp.sign(base, kid, alg);
  }

  // Plays the provider sending the browser back. The browser must be the one that called start(),
  // as it holds the state cookie.
  testing::Reply callback(Browser& b, const std::string& state, const std::string& code = "good-code") {
    return b.get("/api/v1/auth/callback/idp?code=" + code + "&state=" + state);
  }

  FakeIdp idp;
  EnvScope env;
  Scratch dir;
  std::shared_ptr<runtime::Database> db;
  std::shared_ptr<const config::AppConfig> settings;
  std::unique_ptr<StockApp> stock;
  std::unique_ptr<Served> served;
};

TEST_F(SingleSignOn, ProvidersAreListedInTheirConfiguredOrder) {
  // Copies `settings` and leaves the original alone; the two added providers are seen through
  // set_app_config.
  auto copy = std::make_shared<config::AppConfig>(*settings);
  copy->auth.oidc.provider("corp").display_name = "Corp";  // sorts before "idp", listed after it
  copy->auth.oidc.provider("abc");                         // no display name: shown by its id
  config::set_app_config(copy);
  Browser b(served->base());
  EXPECT_EQ(json::parse(b.get("/api/v1/auth/providers").body),
            json({{"providers",
                   {{{"id", "idp"}, {"display_name", "Test IdP"}, {"type", "oidc"}},
                    {{"id", "corp"}, {"display_name", "Corp"}, {"type", "oidc"}},
                    {{"id", "abc"}, {"display_name", "abc"}, {"type", "oidc"}}}}}));
}

// Follows a sign-in from the provider list to a working session, then repeats it from a second
// browser with a new key id and a different e-mail to show that the account hangs on the subject.
TEST_F(SingleSignOn, ASignInAgainstTheProviderCreatesTheAccountAndASession) {
  Browser b(served->base());
  EXPECT_EQ(json::parse(b.get("/api/v1/auth/providers").body),
            json({{"providers", {{{"id", "idp"}, {"display_name", "Test IdP"}, {"type", "oidc"}}}}}));
  // The encoded target stands for "/reports/a?b=c", a path with a query of its own.
  auto q = start(b, "?next=%2Freports%2Fa%3Fb%3Dc");
  // No redirect URI is configured, so this is the one derived from the request.
  EXPECT_EQ(q["redirect_uri"], served->base() + "/api/v1/auth/callback/idp");
  EXPECT_EQ(q["scope"], "openid email profile");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  ASSERT_TRUE(q.count("nonce"));
  ASSERT_TRUE(b.cookie("kq_oidc_state_idp"));

  // The nonce from the redirect is echoed, as the gateway expects when nonces are enabled. The
  // mixed-case address is there to show that the account stores it in lower case.
  will_issue({{"nonce", q["nonce"]}, {"email", "Sso@Example.com"}, {"email_verified", true}, {"name", "S. So"}});
  auto done = callback(b, q["state"]);
  ASSERT_EQ(done.status, 302) << done.body;
  // The target path keeps its slashes and has its query encoded.
  EXPECT_EQ(done.header("location"), "/auth/callback?next=/reports/a%3Fb%3Dc");
  EXPECT_THAT(*done.set_cookie("access_token"), HasSubstr("HttpOnly"));
  EXPECT_THAT(*done.set_cookie("csrf_token"), HasSubstr("SameSite=strict"));
  // A Max-Age of 0 makes the browser drop the cookie, so the state is not kept after the sign-in.
  EXPECT_THAT(*done.set_cookie("kq_oidc_state_idp"), HasSubstr("Max-Age=0"));
  {
    std::lock_guard lock(idp.mu);
    EXPECT_EQ(idp.token_form["client_secret"], "s3cret");
    // Ties the two halves of PKCE together: hashing the verifier sent to the token endpoint must
    // give the challenge sent in the redirect.
    EXPECT_EQ(compute_code_challenge(idp.token_form["code_verifier"]), q["code_challenge"]);
  }
  auto me = b.get("/api/v1/auth/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(json::parse(me.body)["email"], "sso@example.com");
  EXPECT_EQ(json::parse(me.body)["oauth_provider"], "idp");

  // The next sign-in of that identity finds the same account, also after a key rotation: the
  // unknown key id costs exactly one forced refresh of the cached key set.
  Browser again(served->base());
  // A new browser with no cookies, so it has to go through the full sign-in and cannot lean on the
  // first session.
  auto q2 = start(again);
  {
    std::lock_guard lock(idp.mu);
    idp.served_kid = "k2";
  }
  // Read before the callback, so that the comparison below counts the fetches of this sign-in
  // alone.
  const int fetches = [&] { std::lock_guard lock(idp.mu); return idp.jwks_fetches; }();
  // Same subject "sub-1" as before, with another address and a token that names the new key id.
  will_issue({{"nonce", q2["nonce"]}, {"email", "changed@example.com"}, {"email_verified", true}}, "k2");
  {
    std::lock_guard lock(idp.mu);
    idp.userinfo = {{"sub", "someone-else"}, {"email", "hijack@example.com"}};  // ignored: another subject
  }
  auto rotated = callback(again, q2["state"]);
  // No target was asked for, so the default one is used.
  EXPECT_EQ(rotated.header("location"), "/auth/callback?next=/workspace");
  EXPECT_EQ([&] { std::lock_guard lock(idp.mu); return idp.jwks_fetches; }(), fetches + 1);
  // Equal ids show that no second account was made for the changed address.
  EXPECT_EQ(json::parse(again.get("/api/v1/auth/me").body)["id"], json::parse(me.body)["id"]);
}

TEST_F(SingleSignOn, RefusalsEndOnTheLoginPageOrAsPlainErrors) {
  Browser local(served->base());
  // Takes the address with a password account first, so that the first case below runs into it.
  ASSERT_EQ(local.post_json("/api/v1/auth/register", json{{"email", "taken@example.com"}, {"password", "a long pw here"}}.dump())
                .status,
            201);

  struct Case {
    const char* name;
    json claims;  // of the ID token; "nonce" filled in
    std::string alg = "RS256";
    std::string location;
  } cases[] = {
      {"an existing local account is never linked", {{"email", "taken@example.com"}, {"email_verified", true}}, "RS256",
       "/login?error=sso_account_exists"},
      {"a text \"true\" is no verified e-mail", {{"email", "n@example.com"}, {"email_verified", "true"}}, "RS256",
       "/login?error=sso_not_allowed"},
      {"a token signed with a shared secret", {{"email", "h@example.com"}, {"email_verified", true}}, "HS256",
       "/login?error=sso_failed"},
      {"a token for another client", {{"aud", "other"}, {"email", "a@example.com"}, {"email_verified", true}}, "RS256",
       "/login?error=sso_failed"},
  };
  // Each case starts its own sign-in with a matching nonce and state, so the refusal can come from
  // nothing but the claims or signature under test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Browser b(served->base());
    auto q = start(b);
    json claims = c.claims;
    claims["nonce"] = q["nonce"];
    will_issue(claims, "k1", c.alg);
    auto r = callback(b, q["state"]);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), c.location);
    // A refused sign-in must not leave a session behind.
    EXPECT_FALSE(r.set_cookie("access_token"));
  }

  Browser b(served->base());
  auto q = start(b);
  // An error from the provider goes to the login page although the request has neither code nor
  // state.
  EXPECT_EQ(b.get("/api/v1/auth/callback/idp?error=access_denied&error_description=no").header("location"),
            "/login?error=sso_failed");
  EXPECT_EQ(json::parse(b.get("/api/v1/auth/callback/idp?state=x").body),
            json({{"detail", "Missing code or state parameter"}}));
  // The state cookie from start() is still in place here, so it is the comparison that fails and
  // not the cookie.
  EXPECT_EQ(json::parse(callback(b, "not-the-state").body), json({{"detail", "OIDC state mismatch"}}));
  EXPECT_EQ(json::parse(b.get("/api/v1/auth/oauth/bad.id").body), json({{"detail", "Invalid provider ID"}}));
  EXPECT_EQ(json::parse(b.get("/api/v1/auth/oauth/nope").body), json({{"detail", "Unknown SSO provider: nope"}}));

  // A state cookie that is missing, signed with another secret, or older than 300 seconds.
  const json stale{{"provider", "idp"}, {"state", q["state"]}, {"nonce", nullptr}, {"code_verifier", nullptr},
                   {"next_path", "/workspace"}, {"issued_at", static_cast<double>(now_s() - 301)}};
  // Differs from `stale` in its time alone. The token under the other secret is therefore refused
  // for its signature, while `stale`, signed with the right secret, is refused for being 301
  // seconds old, one past the limit.
  json fresh = stale;
  fresh["issued_at"] = static_cast<double>(now_s());
  for (const std::optional<std::string>& cookie :
       {std::optional<std::string>(), std::optional(auth::encode_hs256(fresh, "another secret")),
        std::optional(auth::encode_hs256(stale, "oidc-test-secret"))}) {
    Browser other(served->base());
    // The first round sets no cookie and covers the missing one.
    if (cookie) other.set_cookie("kq_oidc_state_idp", *cookie);
    auto r = callback(other, q["state"]);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(json::parse(r.body), json({{"detail", "Missing or expired OIDC state cookie"}}));
  }

  // Without PKCE and nonce the request carries neither and the token needs no nonce.
  set_provider([](config::OIDCProviderConfig& p) {
    // With PKCE off, login generates no verifier, so the redirect has no challenge.
    p.pkce_enabled = false;
    p.nonce_enabled = false;
  });
  Browser plain(served->base());
  auto pq = start(plain);
  EXPECT_FALSE(pq.count("nonce"));
  EXPECT_FALSE(pq.count("code_challenge"));
  // Carries no nonce claim, which is accepted because none was sent.
  will_issue({{"email", "plain@example.com"}, {"email_verified", true}});
  EXPECT_EQ(callback(plain, pq["state"]).header("location"), "/auth/callback?next=/workspace");

  // Discovery of a provider that is not there answers 502.
  set_provider([](config::OIDCProviderConfig& p) { p.issuer = "http://127.0.0.1:1"; });
  // Nothing is expected to listen on port 1 of the local host, so discovery fails and login stops
  // before any redirect.
  auto down = plain.get("/api/v1/auth/oauth/idp");
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(json::parse(down.body), json({{"detail", "Failed to connect to SSO provider"}}));
}

// Two of the nine targets end up as they should without a fallback in doubt: "/reports?x=1" is
// kept as it is, and a missing target gives the default. The others each break one rule: a second
// slash, a scheme, a colon, no leading slash, a backslash, a control character or no text.
TEST(OidcTargets, OnlyPathsOfThisSiteAreKept) {
  struct Case {
    std::optional<std::string> next;
    std::string target;
  } cases[] = {
      {"/reports?x=1", "/reports?x=1"},   {std::nullopt, "/workspace"},     {"//evil.example", "/workspace"},
      {"https://evil.example", "/workspace"}, {"/a:b", "/workspace"},       {"reports", "/workspace"},
      {"/\\evil.example", "/workspace"},   {"/a\nb", "/workspace"},       {"", "/workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_next_path(c.next), c.target) << c.next.value_or("(none)");
}

// Calls the provisioning rule directly, without HTTP or tokens, so each refusal can be checked by
// its status and wording. One identity is created first; the refused ones are then measured
// against it.
TEST(OidcProvisioning, DomainsAdminsAndCreation) {
  Scratch dir;
  auto db = *runtime::Database::open_sqlite(dir.path.string());
  AuthServices services(db);
  auto& provider = **services.local_provider();
  config::OIDCProviderConfig settings;
  settings.allowed_email_domains = {"@Example.COM"};
  // The capital differs from the identity below, which must become admin all the same.
  settings.admin_emails = {"Boss@example.com"};
  auto identity = [](std::string subject, std::string email, bool verified = true) {
    OIDCIdentity i;
    i.provider = "idp";
    i.subject = std::move(subject);
    i.email = std::move(email);
    i.email_verified = verified;
    return i;
  };
  // First sight of subject "s1": allowed domain, verified address and a listed admin, so the
  // account is created with the admin role.
  auto boss = get_or_provision_oidc_user("idp", settings, identity("s1", "boss@example.com"), provider);
  ASSERT_TRUE(std::holds_alternative<ProvisionedUser>(boss));
  EXPECT_TRUE(std::get<ProvisionedUser>(boss).created);
  EXPECT_EQ(std::get<ProvisionedUser>(boss).user.system_role, "admin");
  // A known subject is found before any rule on addresses applies: this one has a foreign domain
  // and is unverified, yet it gets the existing account.
  auto same = get_or_provision_oidc_user("idp", settings, identity("s1", "whatever@else.org", false), provider);
  ASSERT_TRUE(std::holds_alternative<ProvisionedUser>(same));
  EXPECT_FALSE(std::get<ProvisionedUser>(same).created);

  struct Case {
    OIDCIdentity who;
    bool auto_create;
    int status;
    std::string detail;
  } cases[] = {
      {identity("s2", "x@other.org"), true, 403, "Your email domain is not allowed. Please use an approved email address."},
      {identity("s2", ""), true, 403, "The identity provider did not provide an email address."},
      {identity("s2", "y@example.com", false), true, 403,
       "Your email could not be verified by the identity provider. Please contact your administrator."},
      {identity("s2", "BOSS@example.com"), true, 409,
       "An account with this email already exists. Contact your administrator to link it to your SSO account."},
      {identity("s2", "new@example.com"), false, 403, "Automatic account creation is disabled. Contact your administrator."},
  };
  for (const auto& c : cases) {
    // A copy, so switching off automatic creation for one case does not carry over to the next.
    auto s = settings;
    s.auto_create_users = c.auto_create;
    auto r = get_or_provision_oidc_user("idp", s, c.who, provider);
    ASSERT_TRUE(std::holds_alternative<ProvisionRefusal>(r)) << c.detail;
    EXPECT_EQ(std::get<ProvisionRefusal>(r).status, c.status);
    EXPECT_EQ(std::get<ProvisionRefusal>(r).detail, c.detail);
  }
}

}  // namespace
}  // namespace kestrum::gateway::stock
