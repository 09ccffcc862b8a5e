// The stock gateway application on loopback: the local account routes and their cookies, the
// CSRF and authentication layers, and the application's shape; the shared helpers by tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "platform/block_on.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/auth/auth_config.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/stock/app.hpp"
#include "sidecar/gateway/stock/auth_routes.hpp"
#include "sidecar/gateway/stock/middlewares.hpp"
#include "sidecar/gateway/stock/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/environment.hpp"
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
using ::testing::Not;
using ::testing::StartsWith;



// Body and state stay empty, so a test sees just the path and headers it passes. The method is
// POST, a write, so callers that need a read must overwrite it.
http::Request request_with(std::vector<std::pair<std::string, std::string>> headers, std::string path = "/") {
  http::Request r;
  r.method = "POST";
  r.path = std::move(path);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(StockHelpers, OriginsNormaliseOrAreRefused) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {" HTTPS://Example.COM:443 ", "https://example.com"},
      {"http://example.com:80", "http://example.com"},
      {"http://example.com:8080", "http://example.com:8080"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"https://example.com/", std::nullopt},
      {"https://example.com/app", std::nullopt},
      {"https://example.com?x", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://example.com:99999", std::nullopt},
      {"https://example.com:x", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_origin(c.in), c.out) << c.in;

  // The request's own origin comes from the forwarded headers first.
  EXPECT_EQ(request_origin(request_with({{"Host", "gw.local:8001"}})), "http://gw.local:8001");
  // The first item of the comma list is the host, the scheme is lowercased, and port 8443 is
  // appended because it is not the https default. The Host value "inner" plays no part.
  EXPECT_EQ(request_origin(request_with({{"Host", "inner"}, {"X-Forwarded-Host", "gw.example, x"},
                                         {"X-Forwarded-Proto", "HTTPS"}, {"X-Forwarded-Port", "8443"}})),
            "https://gw.example:8443");
  // Forwarded outranks X-Forwarded-Proto: its quoted https wins over the plain http, and its host
  // replaces "inner". The for= element is ignored here.
  EXPECT_EQ(request_origin(request_with({{"Host", "inner"}, {"Forwarded", "for=1.2.3.4;proto=\"https\";host=gw.example"},
                                         {"X-Forwarded-Proto", "http"}})),
            "https://gw.example");
  EXPECT_TRUE(is_secure_request(request_with({{"Forwarded", "proto=https"}})));
  // An empty proto= must not be read as https; the other header says http, so the request counts
  // as insecure.
  EXPECT_FALSE(is_secure_request(request_with({{"Forwarded", "proto="}, {"X-Forwarded-Proto", "http"}})));

  // Of the five entries, the wildcard, the empty one and "bad/" are dropped without failing the
  // whole list, and the two usable ones keep their order. Allowed origins are answered with
  // credentials, which the CORS standard does not permit together with a wildcard.
  EnvScope scope(std::map<std::string, std::string, std::less<>>{
      {"GATEWAY_CORS_ORIGINS", " https://app.example:443 ,*,, bad/, http://b.example"}});
  EXPECT_EQ(get_configured_cors_origins(), (std::vector<std::string>{"https://app.example", "http://b.example"}));
  const auto configured = get_configured_cors_origins();
  // A request without an Origin header passes, since clients other than browsers commonly send
  // none.
  EXPECT_TRUE(is_allowed_auth_origin(request_with({{"Host", "gw"}}), configured));
  EXPECT_TRUE(is_allowed_auth_origin(request_with({{"Host", "gw"}, {"Origin", "http://gw"}}), configured));
  EXPECT_TRUE(is_allowed_auth_origin(request_with({{"Host", "gw"}, {"Origin", "https://app.example"}}), configured));
  EXPECT_FALSE(is_allowed_auth_origin(request_with({{"Host", "gw"}, {"Origin", "https://evil.example"}}), configured));
  // An Origin that is present but does not normalise is refused, although its host matches. It is
  // not treated like a missing header.
  EXPECT_FALSE(is_allowed_auth_origin(request_with({{"Host", "gw"}, {"Origin", "http://gw/"}}), configured));
}

TEST(StockHelpers, PublicPathsAuthDisabledModeAndCsrfScope) {
  // The list covers a trailing slash on an exact path as well as paths that continue below a
  // public prefix, such as the provider name after oauth/.
  for (const char* path : {"/api/v1/auth/login/local/", "/api/v1/auth/providers", "/healthz", "/health",
                           "/api/v1/auth/oauth/idp", "/api/webhooks/github", "/openapi.json"})
    EXPECT_TRUE(is_public_path(path)) << path;
  // Being under /api/v1/auth does not make a path public, and "loginx" shows that a login path is
  // not matched as a bare string prefix.
  for (const char* path : {"/api/v1/auth/me", "/api/v1/auth/change-password", "/api/threads", "/api/v1/auth/loginx"})
    EXPECT_FALSE(is_public_path(path)) << path;

  // Just the literal "1" switches the mode on; "true" does not. Either environment variable naming
  // production switches it off again, after trimming and lowercasing, and "prod" counts as
  // production while "staging" does not.
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    bool in_force;
  } cases[] = {
      {{{"KESTRUM_AUTH_DISABLED", "1"}}, true},
      {{{"KESTRUM_AUTH_DISABLED", "true"}}, false},
      {{{"KESTRUM_AUTH_DISABLED", "1"}, {"ENVIRONMENT", "  Production "}}, false},
      {{{"KESTRUM_AUTH_DISABLED", "1"}, {"KESTRUM_ENV", "prod"}}, false},
      {{{"KESTRUM_AUTH_DISABLED", "1"}, {"KESTRUM_ENV", "staging"}}, true},
  };
  for (const auto& c : cases) {
    // The scope is built inside the loop so that is_auth_disabled reads this row's variables.
    EnvScope scope(c.env);
    EXPECT_EQ(is_auth_disabled(), c.in_force) << c.env.size();
  }
  EnvScope none;
  // The same request is checked as POST and then as GET, so the method alone accounts for the
  // different answer.
  auto post = request_with({}, "/api/threads");
  EXPECT_TRUE(should_check_csrf(post));
  post.method = "GET";
  EXPECT_FALSE(should_check_csrf(post));
  // These two are exempt although they are POSTs. A webhook sender has no CSRF cookie to echo; its
  // signature does that work.
  EXPECT_FALSE(should_check_csrf(request_with({}, "/api/v1/auth/me/")));
  EXPECT_FALSE(should_check_csrf(request_with({}, "/api/webhooks/github")));
  EXPECT_TRUE(is_auth_endpoint(request_with({}, "/api/v1/auth/login/local/")));
  // Changing a password needs an existing session, so it falls under the CSRF token check instead
  // of the Origin check that sign-in endpoints get.
  EXPECT_FALSE(is_auth_endpoint(request_with({}, "/api/v1/auth/change-password")));
  EXPECT_EQ(generate_csrf_token().size(), 86u);
}

TEST(StockHelpers, MessagePagesClientAddressesAndCommonPasswords) {
  // Fifty-one rows against a limit of 50 stand for a query that fetched one extra row. The surplus
  // row is how the helper knows there is more, and it must be cut from the page.
  std::vector<int> rows(51);
  for (int i = 0; i < 51; ++i) rows[i] = i + 1;
  // With false the page holds the newest rows, so the surplus is the oldest one at the front: 1
  // goes and 2 to 51 remain. With true the page runs forward and 51 is cut from the end instead.
  auto [newest, more] = trim_run_message_page(rows, 50, false);
  EXPECT_TRUE(more);
  EXPECT_EQ(newest.front(), 2);
  EXPECT_EQ(newest.back(), 51);
  auto [forward, more_forward] = trim_run_message_page(rows, 50, true);
  EXPECT_TRUE(more_forward);
  EXPECT_EQ(forward.front(), 1);
  EXPECT_EQ(forward.back(), 50);
  // A result shorter than the limit comes back whole, with no further page reported.
  auto [all, none_more] = trim_run_message_page(std::vector<int>{1, 2}, 50, false);
  EXPECT_FALSE(none_more);
  EXPECT_EQ(all.size(), 2u);

  struct Case {
    std::string proxies, peer;
    std::optional<std::string> real_ip;
    std::string counted;
  } cases[] = {
      {"", "10.0.0.5", "9.9.9.9", "10.0.0.5"},                       // no proxy trusted
      {"10.0.0.0/8", "10.0.0.5", " 9.9.9.9 ", "9.9.9.9"},            // a trusted proxy
      {"10.0.0.0/8", "11.0.0.5", "9.9.9.9", "11.0.0.5"},             // a proxy not listed
      {"bogus, 10.0.0.5", "10.0.0.5", "9.9.9.9", "9.9.9.9"},         // a bad entry is skipped
      {"10.0.0.0/8", "10.0.0.5", "  ", "10.0.0.5"},                  // a blank header
      {"::1/128", "::1", "9.9.9.9", "9.9.9.9"},
  };
  for (const auto& c : cases) {
    EnvScope scope(std::map<std::string, std::string, std::less<>>{{"AUTH_TRUSTED_PROXIES", c.proxies}});
    http::Request r;
    // The peer address is taken from the request's state, so no socket is needed here.
    r.state["client_host"] = c.peer;
    if (c.real_ip) r.headers.add("X-Real-IP", *c.real_ip);
    EXPECT_EQ(client_address(r), c.counted) << c.proxies << " " << c.peer;
  }
  // Without a peer address in the state the result is a fixed word, not an empty string or an
  // error.
  EXPECT_EQ(client_address(http::Request{}), "unknown");

  // Virtual paths of a thread: inside its user-data directory, else 403 for a traversal and 400
  // for anything else.
  Scratch home;
  EnvScope scope(std::map<std::string, std::string, std::less<>>{{"KESTRUM_HOME", home.path.string()}});
  // The result is a variant: the resolved path as a string, or a ready-made Response that refuses
  // the request.
  auto inside = resolve_thread_virtual_path("t1", "/mnt/user-data/outputs/a.txt", std::string("u1"));
  ASSERT_TRUE(std::holds_alternative<std::string>(inside));
  EXPECT_THAT(std::get<std::string>(inside), HasSubstr("a.txt"));
  // The first path starts with the accepted prefix and then climbs out of it: two ".." steps lead
  // from /mnt/user-data to the root, giving /etc/passwd. The second never has the prefix, hence
  // the different status.
  struct PathCase {
    std::string path;
    int status;
  } refused[] = {{"/mnt/user-data/../../etc/passwd", 403}, {"/etc/passwd", 400}};
  for (const auto& c : refused) {
    auto r = resolve_thread_virtual_path("t1", c.path, std::string("u1"));
    ASSERT_TRUE(std::holds_alternative<http::Response>(r)) << c.path;
    EXPECT_EQ(std::get<http::Response>(r).status, c.status) << c.path;
  }

  // The lookup ignores case, so mixed capitals do not get a listed password through.
  EXPECT_TRUE(is_common_password("PassWord123"));
  EXPECT_TRUE(is_common_password("qwertyuiop"));
  EXPECT_FALSE(is_common_password("correct horse battery"));
}

// ---- the application on loopback ----

class StockGatewayApp : public ::testing::Test {
 protected:
  // The order matters: the home directory, auth configuration and application configuration are in
  // place before create_app runs, and the server starts last on the finished app. The database is
  // shared with the fixture so that tests can pass it on themselves.
  void SetUp() override {
    env.env.set("KESTRUM_HOME", dir.path.string());
    auth::set_auth_config(*auth::make_auth_config("stock-test-secret"));
    TEST_reset_account_tables();
    db = *runtime::Database::open_sqlite(dir.path.string());
    auto config = std::make_shared<config::AppConfig>();
    config::set_app_config(config);
    StockAppParts parts{{}, db, {}, {}, {}};
    // A launcher that answers with an error lets the application be built without anything that
    // could execute a run.
    parts.launch_scheduled_run = [](const scheduler::ScheduledLaunch&) -> linvo::base::Result<scheduler::LaunchedRun> {
      return linvo::base::Error("RuntimeError", "no runs in this test");
    };
    auto built = create_app(std::move(parts));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use stock and
    // served without checking them. TearDown still runs, and resetting empty pointers is harmless.
    ASSERT_TRUE(built.ok()) << built.error();
    stock = std::move(built).value();
    served = std::make_unique<Served>(*stock->app);
  }
  // The server was built on the app that stock owns, so it goes first. The process-wide
  // configurations are reset once nothing is left that serves requests.
  void TearDown() override {
    served.reset();
    stock.reset();
    config::reset_app_config();
    auth::TEST_reset_auth_config();
  }
  // Every call returns a separate client with no cookies, so two browsers in a test act as two
  // independent sessions.
  Browser browser() { return Browser(served->base()); }

  // This JSON body suits initialise and register; the login route takes a form instead.
  static std::string credentials(const std::string& email, const std::string& password) {
    return json{{"email", email}, {"password", password}}.dump();
  }

  // Members are destroyed in reverse order, so the database handle is released before the scratch
  // directory that holds its file.
  EnvScope env;
  Scratch dir;
  std::shared_ptr<runtime::Database> db;
  std::unique_ptr<StockApp> stock;
  std::unique_ptr<Served> served;
};

TEST_F(StockGatewayApp, FirstAdministratorRegistrationAndSignInWithTheirCookies) {
  Browser admin = browser();
  EXPECT_EQ(json::parse(admin.get("/api/v1/auth/setup-status").body), json({{"needs_setup", true}}));
  EXPECT_EQ(json::parse(admin.get("/api/v1/auth/setup-status").body), json({{"needs_setup", true}}));  // never cached

  // "Password1" has nine characters and is refused for being common, while "seven77" below has
  // seven and is not a listed-word case. None of these refusals may create an account, or the
  // valid initialise that follows would not return 201.
  auto weak = admin.post_json("/api/v1/auth/initialize", credentials("root@example.com", "Password1"));
  EXPECT_EQ(weak.status, 422);
  EXPECT_THAT(weak.body, HasSubstr("Password is too common"));
  EXPECT_EQ(admin.post_json("/api/v1/auth/initialize", credentials("not-an-address", "long enough pw")).status, 422);
  EXPECT_EQ(admin.post_json("/api/v1/auth/initialize", credentials("root@example.com", "seven77")).status, 422);

  auto init = admin.post_json("/api/v1/auth/initialize", credentials("root@example.com", "a long admin pw"));
  ASSERT_EQ(init.status, 201) << init.body;
  EXPECT_EQ(json::parse(init.body)["system_role"], "admin");
  // Over plain HTTP: a browser-session cookie, HttpOnly, SameSite lax, not Secure.
  const auto session = init.set_cookie("access_token");
  // The optional is dereferenced below, so a missing cookie has to end the test here.
  ASSERT_TRUE(session);
  EXPECT_THAT(*session, HasSubstr("HttpOnly"));
  EXPECT_THAT(*session, HasSubstr("SameSite=lax"));
  EXPECT_THAT(*session, HasSubstr("Path=/"));
  EXPECT_THAT(*session, Not(HasSubstr("Secure")));
  EXPECT_THAT(*session, Not(HasSubstr("Max-Age")));
  // Initialising is a sign-in endpoint: it hands out a fresh CSRF cookie that scripts can read.
  const auto csrf = init.set_cookie("csrf_token");
  ASSERT_TRUE(csrf);
  // A script must be able to read this cookie to repeat its value in the X-CSRF-Token header, so
  // HttpOnly would break session writes.
  EXPECT_THAT(*csrf, Not(HasSubstr("HttpOnly")));
  EXPECT_THAT(*csrf, HasSubstr("SameSite=strict"));

  auto me = admin.get("/api/v1/auth/me");
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::parse(me.body)["email"], "root@example.com");
  EXPECT_EQ(json::parse(admin.get("/api/v1/auth/setup-status").body), json({{"needs_setup", false}}));

  // A new client with a different email is still refused: initialisation happens once for the
  // system, not once per browser or address.
  Browser other = browser();
  auto again = other.post_json("/api/v1/auth/initialize", credentials("fresh@example.com", "another long pw"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(json::parse(again.body)["detail"],
            json({{"code", "system_already_initialized"}, {"message", "System already initialized"}}));

  auto reg = other.post_json("/api/v1/auth/register", credentials("user@example.com", "a long user pw"));
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(json::parse(reg.body)["system_role"], "user");
  // A fresh browser shows that the refusal comes from the stored email and not from the session
  // that registered it.
  auto dup = browser().post_json("/api/v1/auth/register", credentials("user@example.com", "a long user pw"));
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(json::parse(dup.body)["detail"]["code"], "email_already_exists");

  // Sign-in by form; over HTTPS (as a proxy reports it) the cookie is Secure and lasts 7 days.
  Browser signin = browser();
  // In form encoding %40 is "@" and "+" is a space, so the password decodes to the one registered
  // above. The forwarded scheme makes the request count as secure although loopback is plain HTTP.
  auto login = signin.post_form("/api/v1/auth/login/local", "username=user%40example.com&password=a+long+user+pw&scope=",
                                {{"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(login.status, 200) << login.body;
  // 604800 seconds is 7 × 24 × 3600, and the cookie's Max-Age must agree with this figure.
  EXPECT_EQ(json::parse(login.body), json({{"expires_in", 604800}, {"needs_setup", false}}));
  EXPECT_THAT(*login.set_cookie("access_token"), HasSubstr("Max-Age=604800"));
  EXPECT_THAT(*login.set_cookie("access_token"), HasSubstr("Secure"));
  // The test client returns the Secure cookie over plain HTTP, which is why this request is signed
  // in.
  EXPECT_EQ(json::parse(signin.get("/api/v1/auth/me").body)["email"], "user@example.com");

  // Logout succeeds with no CSRF header even though the session cookie is sent. It ends the
  // session in the browser by expiring the cookie with Max-Age=0.
  auto out = signin.post_json("/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_THAT(*out.set_cookie("access_token"), HasSubstr("Max-Age=0"));
  auto gone = signin.get("/api/v1/auth/me");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(json::parse(gone.body)["detail"],
            json({{"code", "not_authenticated"}, {"message", "Authentication required"}}));
}

TEST_F(StockGatewayApp, CsrfGuardsSessionWritesAndAPasswordChangeRevokesOldTokens) {
  Browser user = browser();
  ASSERT_EQ(user.post_json("/api/v1/auth/register", credentials("u@example.com", "first long pw")).status, 201);
  // The token is copied now because the password change replaces the cookie in this browser.
  const std::string old_token = *user.cookie("access_token");

  const std::string change = json{{"current_password", "first long pw"}, {"new_password", "second long pw"}}.dump();
  // Without the final true argument the client leaves out X-CSRF-Token, so the write is stopped
  // although the session is valid.
  auto no_header = user.post_json("/api/v1/auth/change-password", change);
  EXPECT_EQ(no_header.status, 403);
  EXPECT_EQ(json::parse(no_header.body), json({{"detail", "CSRF token missing. Include X-CSRF-Token header."}}));
  // Having the header is not enough; its value must equal the csrf_token cookie.
  auto mismatch = user.send("POST", "/api/v1/auth/change-password", change,
                            {{"Content-Type", "application/json"}, {"X-CSRF-Token", "other"}});
  EXPECT_EQ(json::parse(mismatch.body), json({{"detail", "CSRF token mismatch."}}));
  // A sign-in has no CSRF token to show yet, so its Origin is checked instead. The password is
  // wrong too, and 403 rather than 401 shows that the origin is judged first.
  auto cross_site = browser().post_form("/api/v1/auth/login/local", "username=u%40example.com&password=x",
                                        {{"Origin", "https://evil.example"}});
  EXPECT_EQ(cross_site.status, 403);
  EXPECT_EQ(json::parse(cross_site.body), json({{"detail", "Cross-site auth request denied."}}));

  // With true the client echoes its CSRF cookie and the request reaches the route. The failed
  // attempt must leave the password as it was, since the next call still relies on the first one.
  auto wrong = user.post_json("/api/v1/auth/change-password",
                              json{{"current_password", "not it at all"}, {"new_password", "second long pw"}}.dump(), true);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body)["detail"]["message"], "Current password is incorrect");
  auto changed = user.post_json("/api/v1/auth/change-password", change, true);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(user.get("/api/v1/auth/me").status, 200);  // the new cookie

  // The old token is still well formed, so it is refused as revoked. "garbage" fails earlier, at
  // parsing, and gets a different message.
  Browser stale = browser();
  stale.set_cookie("access_token", old_token);
  auto revoked = stale.get("/api/v1/auth/me");
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(json::parse(revoked.body)["detail"],
            json({{"code", "token_invalid"}, {"message", "Token revoked (password changed)"}}));
  stale.set_cookie("access_token", "garbage");
  EXPECT_EQ(json::parse(stale.get("/api/v1/auth/me").body)["detail"]["message"], "Token error: malformed");

  // The internal token wins over a stale session cookie.
  auto internal = stale.send("GET", "/api/v1/auth/me", "",
                             {{std::string(auth::kInternalTokenHeader), auth::internal_auth_token()}});
  EXPECT_EQ(internal.status, 200);
  EXPECT_EQ(json::parse(internal.body)["id"], "default");
}

TEST_F(StockGatewayApp, FiveFailedSignInsLockTheAddress) {
  Browser user = browser();
  ASSERT_EQ(user.post_json("/api/v1/auth/register", credentials("r@example.com", "right long pw")).status, 201);
  for (int i = 0; i < 5; ++i) {
    auto failed = user.post_form("/api/v1/auth/login/local", "username=r%40example.com&password=wrong");
    EXPECT_EQ(failed.status, 401);
    EXPECT_EQ(json::parse(failed.body)["detail"],
              json({{"code", "invalid_credentials"}, {"message", "Incorrect email or password"}}));
  }
  // The password is right this time, so 429 shows that the lock is tested before the credentials.
  // Otherwise guessing could go on during the lock.
  auto locked = user.post_form("/api/v1/auth/login/local", "username=r%40example.com&password=right+long+pw");
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(json::parse(locked.body), json({{"detail", "Too many login attempts. Try again later."}}));
  // The form lacks a password and gets 422 even while the address is locked, so the fields are
  // validated before the lock is consulted.
  EXPECT_EQ(user.post_form("/api/v1/auth/login/local", "username=r%40example.com").status, 422);
}

TEST_F(StockGatewayApp, RoutesLayersAndHealth) {
  // Routes are compared by their pattern text, placeholders included, and a path registered for
  // several methods collapses into one entry.
  std::set<std::string> paths;
  for (const auto& r : stock->app->routes()) paths.insert(r.path);
  for (const char* p : {"/api/threads", "/api/v1/auth/login/local", "/api/v1/auth/callback/{provider}",
                        "/api/threads/{thread_id}/runs/stream", "/health", "/docs", "/openapi.json",
                        // one route of each router the table mounts
                        "/api/models", "/api/features", "/api/console/stats", "/api/mcp/config", "/api/memory",
                        "/api/skills", "/api/threads/{thread_id}/artifacts/{path:path}", "/api/threads/{thread_id}/uploads/list",
                        "/api/scheduled-tasks", "/api/agents", "/api/suggestions/config", "/api/input-polish",
                        "/api/channels/", "/api/assistants/search", "/api/threads/{thread_id}/runs/{run_id}/feedback",
                        "/api/runs/stream"})
    EXPECT_TRUE(paths.count(p)) << p;
  Browser anyone = browser();
  // This request has to come before the scheduler checks below, because the service is created by
  // the start hook.
  auto health = anyone.get("/health");
  EXPECT_EQ(json::parse(health.body), json({{"status", "healthy"}, {"service", "kestrum-gateway"}}));
  EXPECT_FALSE(health.header("X-Trace-Id"));  // tracing is off in the configuration
  // The start hook has run by the first answer: the scheduled-task service exists, and stays off
  // while the configuration's scheduler section is.
  ASSERT_TRUE(stock->scheduled_task_service);
  EXPECT_FALSE(stock->scheduled_task_service->started());
  EXPECT_EQ(json::parse(anyone.get("/openapi.json").body)["info"]["title"], "Kestrum API Gateway");
  // The CSRF layer sits outside authentication: a write without a token stops there.
  auto threads = anyone.post_json("/api/threads", "{}");
  EXPECT_EQ(threads.status, 403);
  EXPECT_EQ(json::parse(anyone.get("/api/v1/auth/providers").body), json({{"providers", json::array()}}));
  // With no provider configured the list above is empty, and starting a sign-in answers with a
  // reason instead of a redirect.
  EXPECT_EQ(json::parse(anyone.get("/api/v1/auth/oauth/idp").body), json({{"detail", "SSO authentication is not enabled"}}));
}

TEST_F(StockGatewayApp, AdminBootstrapGivesOwnerlessThreadsToTheAdministrator) {
  // The store holds three kinds of thread: one with an owner, one whose user_id is empty, and 501
  // with no metadata at all. The last two kinds count as ownerless.
  graph::InMemoryStore store;
  ASSERT_TRUE(store.put({"threads"}, "owned", json{{"metadata", {{"user_id", "u1"}}}}).ok());
  ASSERT_TRUE(store.put({"threads"}, "blank", json{{"metadata", {{"user_id", ""}}}}).ok());
  // More than one page of threads without metadata.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(store.put({"threads"}, "t" + std::to_string(i), json{{"title", "x"}}).ok());
  // No administrator yet: nothing changes.
  EXPECT_EQ(admin_bootstrap(*stock->auth, db.get(), &store), 0);

  Browser admin = browser();
  auto init = admin.post_json("/api/v1/auth/initialize", credentials("root@example.com", "a long admin pw"));
  ASSERT_EQ(init.status, 201);
  const std::string admin_id = json::parse(init.body)["id"];
  // 502 is the 501 threads without metadata plus "blank"; "owned" is left out of the count and
  // keeps its owner.
  EXPECT_EQ(admin_bootstrap(*stock->auth, db.get(), &store), 502);
  EXPECT_EQ((*store.get({"threads"}, "owned"))->value["metadata"]["user_id"], "u1");
  EXPECT_EQ((*store.get({"threads"}, "blank"))->value["metadata"]["user_id"], admin_id);
  // Metadata is added beside the existing title, so the update must merge into the stored value
  // and not replace it.
  EXPECT_EQ((*store.get({"threads"}, "t500"))->value, json({{"title", "x"}, {"metadata", {{"user_id", admin_id}}}}));
  // A second pass finds nothing ownerless and returns 0, so the bootstrap can be repeated.
  EXPECT_EQ(admin_bootstrap(*stock->auth, db.get(), &store), 0);
}

TEST(StockGatewayConfig, EnvironmentSettings) {
  // Docs are on when the variable is unset, and "TRUE" is accepted in any case, but "1" turns them
  // off, the reverse of the auth-disabled switch. "80x" is an error and is not cut down to port
  // 80; that row's port 0 is never compared.
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    bool docs;
    int port;
    bool ok = true;
  } cases[] = {
      {{}, true, 8001},
      {{{"GATEWAY_ENABLE_DOCS", "TRUE"}, {"GATEWAY_PORT", "9000"}}, true, 9000},
      {{{"GATEWAY_ENABLE_DOCS", "1"}}, false, 8001},
      {{{"GATEWAY_PORT", "80x"}}, true, 0, false},
  };
  for (const auto& c : cases) {
    config::MapEnvironment env(c.env);
    auto got = read_gateway_config(env);
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->enable_docs, c.docs);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->host, "0.0.0.0");
  }
  config::AppConfig traced;
  traced.logging.enhance.enabled = true;
  EXPECT_TRUE(resolve_trace_enabled(&traced));
  // A missing configuration means tracing is off.
  EXPECT_FALSE(resolve_trace_enabled(nullptr));
}

TEST(StockLayers, TraceHeaderWhenEnabledAndCorsForConfiguredOrigins) {
  // The two layers run on a bare app with one route, so nothing from the full gateway affects
  // these headers.
  http::App app;
  app.add_middleware(trace_middleware(true));
  app.add_middleware(cors_middleware({"https://app.example"}));
  app.add_route({"GET"}, "/x", [](http::Request&) { return http::json_response(200, "{}"); });
  Served served(app);
  Browser b(served.base());
  // A trace id sent by the caller is echoed unchanged; the plain request further down sends none
  // and gets a generated id of 32 characters.
  auto traced = b.send("GET", "/x", "", {{"X-Trace-Id", "abc123"}, {"Origin", "https://app.example"}});
  EXPECT_EQ(traced.header("X-Trace-Id"), "abc123");
  EXPECT_EQ(traced.header("access-control-allow-origin"), "https://app.example");
  EXPECT_EQ(traced.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(b.get("/x").header("X-Trace-Id")->size(), 32u);
  // A preflight from an origin outside the list is answered with 400 by the CORS layer; /x itself
  // is registered for GET alone.
  auto preflight = b.send("OPTIONS", "/x", "", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 400);
}

TEST_F(StockGatewayApp, TheGitHubWebhookIsMountedOnlyWithASecretAndThenNeedsOnlyTheSignature) {
  // The fixture's app was built without the secret. The path is public and exempt from CSRF, so
  // the request gets through to routing and ends in 404, not 401 or 403.
  EXPECT_EQ(browser().post_json("/api/webhooks/github", "{}").status, 404);

  // The secret decides which routes create_app mounts, so it is set first and a second app is
  // built. The one already being served does not change.
  env.env.set("GITHUB_WEBHOOK_SECRET", "hook-secret");
  StockAppParts parts{{}, db, {}, {}, {}};
  auto built = create_app(std::move(parts));
  ASSERT_TRUE(built.ok()) << built.error();
  const std::string body = R"({"zen":"Keep it simple."})";
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // 11 is the length of "hook-secret". The code covers the exact bytes of the body, so the same
  // string must be sent unaltered.
  HMAC(EVP_sha256(), "hook-secret", 11, reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &n);
  // The request goes straight to the app's handler, without the loopback server, so the lambda
  // fills in both target and path itself.
  auto post = [&](std::optional<std::string> signature) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/api/webhooks/github";
    req.body = body;
    req.headers.set("X-GitHub-Event", "ping");
    if (signature) req.headers.set("X-Hub-Signature-256", *signature);
    return linvo::platform::block_on((*built)->app->handle(req));
  };
  // Neither a session nor a CSRF header: the signature alone decides.
  EXPECT_EQ(post(std::nullopt).status, 401);
  // SHA-256 gives n = 32 bytes, hence 64 hex digits after the "sha256=" prefix that names the
  // algorithm.
  auto signed_reply = post("sha256=" + linvo::base::to_hex(std::string_view(reinterpret_cast<const char*>(mac), n)));
  ASSERT_EQ(signed_reply.status, 200) << signed_reply.body;
  EXPECT_EQ(json::parse(signed_reply.body)["handled"], true);
}

}  // namespace
}  // namespace kestrum::gateway::stock
