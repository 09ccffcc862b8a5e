// The embedded application in process: layer order, identity headers, owner normalisation,
// pruning and the route line, and the policy gate with injected restoration results.
#include "sidecar/linvo_kestrum/embedded_app.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/block_on.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/kestrum/config/environment.hpp"

namespace linvo_kestrum {
namespace {

namespace http = kestrum::gateway::http;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Installs the internal token that the gate compares against, once for the whole test program.
// GoogleTest runs SetUp before the first test, and a fatal failure there keeps the tests from
// running, so a token that does not read back as "tok" shows up here and not as a string of 401s.
class Token : public ::testing::Environment {
 public:
  void SetUp() override {
    kestrum::config::set_current_environment(&env_);
    ASSERT_EQ(kestrum::gateway::auth::internal_auth_token(), "tok");
  }
  // SetUp hands out a pointer to this member, so it has to live as long as tests may read the
  // environment. The value must match the token header the tests send.
  kestrum::config::MapEnvironment env_{{{"KESTRUM_INTERNAL_AUTH_TOKEN", "tok"}}};
};
// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const auto* const kTokenEnvironment = ::testing::AddGlobalTestEnvironment(new Token);

EmbeddedRuntimeSettings app_settings() {
  EmbeddedRuntimeSettings s;
  s.boot_nonce = "bn";
  s.kestrum_digest = "sha256:" + std::string(64, 'd');
  s.driver_version = "dv";
  s.host = "127.0.0.1";
  s.supervisor_channel = "fd";
  return s;
}

// One application plus the levers and recorders around it. The callbacks capture this, so a Built
// must stay where it was constructed; moving it would leave them pointing at the old object. app
// is declared last and is therefore destroyed first, while the fields its callbacks use still
// exist.
struct Built {
  std::vector<std::string> err;
  int reconciles = 0;
  std::vector<std::string> drift;
  std::vector<std::string> findings;
  // When set, reconcile fails with this text and drift is ignored.
  std::optional<std::string> reconcile_error;
  std::string seen_user;
  std::unique_ptr<http::App> app;

  explicit Built(bool with_gate = true) {
    EmbeddedAppParts p;
    // Lines written while the application is being created land here too, so a fresh Built already
    // holds the route line. Tests that count later lines clear err first.
    p.write_stderr = [this](std::string_view l) { err.emplace_back(l); };
    p.write_stdout = [](std::string_view) {};
    p.mount_routers = [this](http::App& a) {
      // Shared by the routes below. It captures this and no local, so copies stay valid after
      // mount_routers returns. A request without a user is recorded as "-", which differs from the
      // empty string left when no handler ran.
      auto ok = [this](http::Request& r) {
        seen_user = kestrum::gateway::auth::request_user(r) ? kestrum::gateway::auth::request_user(r)->id : "-";
        return http::json_response(200, "{}");
      };
      a.add_route({"POST"}, "/api/threads/{thread_id}/runs/stream", ok);
      a.add_route({"POST"}, "/api/threads/{thread_id}/runs", ok);
      a.add_route({"GET", "POST"}, "/api/threads/{thread_id}/runs/{run_id}", ok);
      a.add_route({"GET"}, "/api/models", ok);
      // An empty method list exercises the placeholder that the route line prints in place of a
      // method.
      a.add_route({}, "/weird", ok);
    };
    if (with_gate) {
      p.gate.reconcile = [this](const std::string&) -> linvo::base::Result<std::vector<std::string>> {
        // Counted before the error check, so failed attempts count as well.
        ++reconciles;
        if (reconcile_error) return linvo::base::Error{*reconcile_error};
        return drift;
      };
      p.gate.occupations = [this](const std::string&) -> linvo::base::Result<std::vector<std::string>> { return findings; };
      // Names a temporary file and leaves the second path empty, so the refusal text has to derive
      // the real target from the temporary name.
      p.gate.failure_of = [](const linvo::base::Error& e) {
        return SurfaceFailure{"/state/users/default/agents/linvo/.SOUL.md.tmp-42", "", e.text()};
      };
    }
    app = create_embedded_app(app_settings(), "/state", std::move(p));
  }

  static http::Request request(const std::string& method, const std::string& path,
                               std::vector<std::pair<std::string, std::string>> headers) {
    http::Request r;
    r.method = method;
    r.path = path;
    for (auto& [k, v] : headers) r.headers.add(k, v);
    return r;
  }
  http::Response call(const std::string& method, const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r = request(method, path, std::move(headers));
    return linvo::platform::block_on(app->handle(r));
  }
};

TEST(EmbeddedApp, PrunesToTheAllowlistAndReportsTheRoutes) {
  Built b;
  ASSERT_EQ(b.err.size(), 1u);
  nlohmann::json line = nlohmann::json::parse(b.err[0]);
  EXPECT_EQ(line["event"], "linvo_gateway_routes_pruned");
  // ElementsAre is order-sensitive: entries are expected in sorted order, not in the order of
  // registration. The two GET routes are not added by mount_routers, so they come from the
  // application itself.
  EXPECT_THAT(line["mounted"].get<std::vector<std::string>>(),
              ElementsAre("GET /health", "GET /linvo/driver/threads/{thread_id}/checkpoint-history",
                          "POST /api/threads/{thread_id}/runs/stream"));
  // A route with one allowed method and one other is removed whole.
  EXPECT_THAT(line["removed"].get<std::vector<std::string>>(),
              ElementsAre("<无方法> /weird", "GET /api/models", "GET /api/threads/{thread_id}/runs/{run_id}",
                          "POST /api/threads/{thread_id}/runs", "POST /api/threads/{thread_id}/runs/{run_id}"));
  // Counts method and path pairs, not routes: four routes are removed, but the one with both GET
  // and POST contributes two entries.
  EXPECT_EQ(line["removed_count"], 5);
  EXPECT_EQ(line["pid"], ::getpid());
  EXPECT_THAT(b.err[0], HasSubstr("<无方法>"));  // written as UTF-8, not escaped
}

TEST(EmbeddedApp, AuthenticationIdentityAndOwner) {
  Built b;
  const std::pair<std::string, std::string> tok{"X-Kestrum-Internal-Token", "tok"};
  // identity follows the token, not the status: a 404 or 405 with a valid token still carries the
  // identity headers, while a 200 from /health without one does not. The "TOK" row shows that the
  // comparison is case-sensitive.
  struct Case {
    std::string name, method, path;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    bool identity;
  } cases[] = {
      {"health bare", "GET", "/health", {}, 200, false},
      {"health token", "GET", "/health", {tok}, 200, true},
      {"health wrong token", "GET", "/health", {{"X-Kestrum-Internal-Token", "TOK"}}, 200, false},
      {"run status no token", "GET", "/api/threads/x/runs/y", {}, 401, false},
      {"docs", "GET", "/docs", {}, 404, false},
      {"pruned run route", "POST", "/api/threads/x/runs", {tok}, 404, true},
      {"method of a mounted path", "GET", "/api/threads/x/runs/stream", {tok}, 405, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = b.call(c.method, c.path, c.headers);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.get("X-Linvo-Boot-Nonce").has_value(), c.identity);
    if (c.identity) {
      EXPECT_EQ(res.headers.get("X-Linvo-Kestrum-Digest"), app_settings().kestrum_digest);
      EXPECT_EQ(res.headers.get("X-Linvo-Driver-Version"), "dv");
    }
    if (c.status == 401) {
      EXPECT_EQ(res.body, R"({"detail":"Linvo internal authentication required"})");
    }
    // The server asks the same question of the head alone, before it reads any body.
    ASSERT_TRUE(b.app->header_gate);
    auto early = b.app->header_gate(Built::request(c.method, c.path, c.headers));
    // The early gate answers just the 401 cases; 404 and 405 are left to the full handler.
    EXPECT_EQ(early.has_value(), c.status == 401);
    if (early) {
      EXPECT_EQ(early->body, res.body);
    }
    if (c.path == "/health") {
      EXPECT_EQ(res.body, kHealthBody);
    }
  }
  EXPECT_EQ(b.reconciles, 0);  // neither a refused nor a pruned request restores anything

  b.call("POST", "/api/threads/x/runs/stream", {tok});
  EXPECT_EQ(b.seen_user, "default");
  b.call("POST", "/api/threads/x/runs/stream", {tok, {"X-Kestrum-Owner-User-Id", "  alice  "}});
  EXPECT_EQ(b.seen_user, "alice");
  b.call("POST", "/api/threads/x/runs/stream", {tok, {"X-Kestrum-Owner-User-Id", "a/b"}});
  // The slash becomes a dash and 16 hex digits are appended. MatchesRegex must match the whole
  // string, so extra characters would fail.
  EXPECT_THAT(b.seen_user, ::testing::MatchesRegex("a-b-[0-9a-f]{16}"));
}

TEST(PolicyGate, RunStartsOnlyAfterACleanSurface) {
  const std::pair<std::string, std::string> tok{"X-Kestrum-Internal-Token", "tok"};
  {
    Built b;
    b.err.clear();
    EXPECT_EQ(b.call("POST", "/api/threads/x/runs/stream", {tok}).status, 200);
    EXPECT_TRUE(b.err.empty());  // clean: nothing on standard error
    b.drift = {"skills/public/evil", "skills/public/evil/SKILL.md"};
    b.call("POST", "/api/threads/x/runs/stream/", {tok});  // a trailing slash counts as a run start
    ASSERT_EQ(b.err.size(), 1u);
    // Compared as raw text because parsing would hide key order, spacing and the final newline.
    EXPECT_EQ(b.err[0], "{\"event\": \"linvo_model_policy_drift_restored\", \"paths\": [\"skills/public/evil\", "
                        "\"skills/public/evil/SKILL.md\"], \"pid\": " + std::to_string(::getpid()) + "}\n");
    const int before = b.reconciles;
    EXPECT_EQ(b.call("GET", "/api/threads/x/runs/stream", {tok}).status, 405);  // GET is no run start
    EXPECT_EQ(b.reconciles, before);
    EXPECT_EQ(b.call("POST", "/api/threads/x/runs/stream").status, 401);  // a 401 restores nothing
    EXPECT_EQ(b.reconciles, before);
  }
  {
    Built b;
    b.err.clear();
    b.drift = {"config.yaml"};
    b.findings = {"skills/public(期望位仍被软链顶替,还原不掉)"};
    http::Response res = b.call("POST", "/api/threads/x/runs/stream", {tok});
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.headers.get("X-Linvo-Boot-Nonce"), "bn");  // a refusal of an authenticated start
    EXPECT_EQ(res.headers.get("content-type"), "application/json; charset=utf-8");
    // The length is in bytes. The Chinese text takes several bytes per character in UTF-8, so a
    // character count would be too small.
    EXPECT_EQ(res.headers.get("content-length"), std::to_string(res.body.size()));
    ASSERT_EQ(b.err.size(), 1u);
    EXPECT_EQ(b.err[0], res.body + "\n");  // the same text on standard error
    // ordered_json keeps the keys as written; plain json would sort them and make the order check
    // below meaningless.
    auto payload = nlohmann::ordered_json::parse(res.body);
    std::vector<std::string> keys;
    for (auto it = payload.begin(); it != payload.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ElementsAre("summary", "event", "state_dir", "surviving_occupations", "restored", "detail", "pid"));
    EXPECT_EQ(payload["restored"], nlohmann::ordered_json::array({"config.yaml"}));
    EXPECT_EQ(payload["state_dir"], "/state");
    EXPECT_THAT(res.body, HasSubstr("期望位仍被软链顶替"));  // UTF-8, not escaped
  }
  {
    Built b;
    b.reconcile_error = "Operation not permitted";
    http::Response res = b.call("POST", "/api/threads/x/runs/stream", {tok});
    EXPECT_EQ(res.status, 409);
    auto payload = nlohmann::ordered_json::parse(res.body);
    EXPECT_TRUE(payload["restored"].empty());
    // The state directory prefix, the leading dot and ".tmp-42" are stripped, so
    // /state/users/default/agents/linvo/.SOUL.md.tmp-42 is reported as SOUL.md in its directory,
    // with a note about the leftover temporary file.
    EXPECT_EQ(payload["surviving_occupations"][0],
              "users/default/agents/linvo/SOUL.md(灵沃改不动这一位,自愈失败:Operation not permitted;"
              "另有写回失败留下的临时文件同目录待清)");
  }
}

TEST(PolicyGate, SummaryAndFailureEntries) {
  // The 80-character entry is cut to 59 characters plus an ellipsis. Three of the five entries are
  // listed and the other two are just counted.
  std::vector<std::string> five = {std::string(80, 'a'), "b", "c", "d", "e"};
  std::string s = policy_surface_refusal_summary(five, "/st");
  EXPECT_THAT(s, StartsWith("模型策略面被占,本回合拒绝开跑。共 5 处:" + std::string(59, 'a') + "…、b、c,另有 2 处。这些路径相对 state_dir=/st。自救:"));
  EXPECT_THAT(policy_surface_refusal_summary({"x"}, "/st"), StartsWith("模型策略面被占,本回合拒绝开跑。共 1 处:x。这些路径"));

  // With no path at all a placeholder is used. The next two cases show that a given second path
  // wins over the temporary one, and that a path outside the state directory stays absolute.
  EXPECT_EQ(self_heal_failure_occupation({"", "", "EPERM"}, "/st"), "(未点名路径)(灵沃改不动这一位,自愈失败:EPERM)");
  EXPECT_EQ(self_heal_failure_occupation({"/st/a/.tmp", "/st/a/b", "Denied"}, "/st"), "a/b(灵沃改不动这一位,自愈失败:Denied)");
  EXPECT_EQ(self_heal_failure_occupation({"/elsewhere/x", "", "Denied"}, "/st"), "/elsewhere/x(灵沃改不动这一位,自愈失败:Denied)");

  // The first element spells out std::tuple so the list type can be deduced; the others convert to
  // it. The method matches in any case and repeated trailing slashes are accepted, but the plain
  // runs path is not a run start.
  for (auto [m, p, yes] : {std::tuple{"POST", "/api/threads/t/runs/stream", true}, {"post", "/api/threads/t/runs/stream//", true},
                           {"GET", "/api/threads/t/runs/stream", false}, {"POST", "/api/threads/t/runs", false}}) {
    SCOPED_TRACE(std::string(m) + " " + p);
    EXPECT_EQ(is_run_start_request(m, p), yes);
  }
}

}  // namespace
}  // namespace linvo_kestrum
