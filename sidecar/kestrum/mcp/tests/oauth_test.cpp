// The OAuth token manager against a token endpoint on 127.0.0.1, reached through our HTTP client.
#include "sidecar/kestrum/mcp/oauth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::mcp {
namespace {

namespace asio = boost::asio;
using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A token endpoint whose answers the test sets one by one (the last one repeats).
struct TokenEndpoint {
  // Must hold at least one entry before the first request, because the index below is clamped to
  // size() - 1. Each entry is an HTTP status and a JSON body.
  std::vector<std::pair<int, Json>> answers;
  // Counts requests and so picks the next answer. With two answers, requests one to three get
  // entries 0, 1 and 1.
  std::size_t served = 0;
  // Guards the counter against requests handled at the same time.
  std::mutex mu;
  // Declared after the fields its handler uses, so it is torn down before them.
  FakeHttpServer server{[this](const CapturedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    const auto& a = answers[std::min(served++, answers.size() - 1)];
    return net::testing::http_reply(a.first, "application/json", a.second.dump());
  }};
  std::string url() { return server.url("/token"); }
  // Returns the raw request bodies in the recorded order, which lets a test check both how often a
  // token was fetched and what was sent.
  std::vector<std::string> forms() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.body);
    return out;
  }
};

// Builds a configuration with two servers: "remote" carries the given OAuth block and "plain" has
// none, which gives the tests a server that must get no token. It goes through the real document
// parser, so defaults such as the grant type are applied as usual.
config::ExtensionsConfig extensions_with(const std::string& token_url, nlohmann::ordered_json oauth) {
  // Set here because the endpoint's port is known only at run time; it replaces any token_url
  // passed in.
  oauth["token_url"] = token_url;
  nlohmann::ordered_json doc = {{"mcpServers",
               {{"remote", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"oauth", oauth}}},
                {"plain", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}}}}}};
  auto ext = config::ExtensionsConfig::from_value(doc);
  EXPECT_TRUE(ext.ok()) << ext.error();
  return *ext;
}

// The result has three outcomes: an error when the token could not be obtained, an empty optional
// when the server has no OAuth block, and otherwise the full Authorization value such as "Bearer
// t2".
linvo::base::Result<std::optional<std::string>> header_of(OAuthTokenManager& m, const std::string& server) {
  std::optional<linvo::base::Result<std::optional<std::string>>> out;
  auto ran = net::run_to_end([&]() -> asio::awaitable<void> { out.emplace(co_await m.get_authorization_header(server)); });
  EXPECT_TRUE(ran.ok());
  return std::move(*out);
}

// Checks the form fields for each grant before any request is made, including their order and the
// message for each missing setting.
TEST(McpOAuthForm, FieldsByGrant) {
  auto settings = [](std::string grant, std::optional<std::string> id, std::optional<std::string> secret,
                     std::optional<std::string> refresh) {
    config::McpOAuthConfig o;
    o.grant_type = std::move(grant);
    o.client_id = std::move(id);
    o.client_secret = std::move(secret);
    o.refresh_token = std::move(refresh);
    return o;
  };
  // The secret contains '&' and the scope a space. Both appear unchanged in the expected text,
  // since the fields are plain pairs at this stage and not yet URL-encoded.
  config::McpOAuthConfig extras = settings("client_credentials", "id", "s&1", std::nullopt);
  extras.scope = "a b";
  extras.audience = "aud";
  // An extra parameter may override a standard field: grant_type is sent as "urn:x" and keeps its
  // first place. The settings for scope, audience and client follow after the extras.
  extras.extra_token_params = {{"grant_type", "urn:x"}, {"resource", "r"}};
  struct Case {
    const char* name;
    config::McpOAuthConfig oauth;
    std::string form;   // expected, joined "k=v&..."
    std::string error;  // or the failure
  } cases[] = {
      {"client credentials with extras", extras, "grant_type=urn:x&resource=r&scope=a b&audience=aud&client_id=id&client_secret=s&1", ""},
      {"refresh token without client", settings("refresh_token", std::nullopt, std::nullopt, "rt"),
       "grant_type=refresh_token&refresh_token=rt", ""},
      {"client credentials without secret", settings("client_credentials", "id", std::nullopt, std::nullopt), "",
       "OAuth client_credentials requires client_id and client_secret"},
      {"refresh token missing", settings("refresh_token", "id", "s", std::nullopt), "", "OAuth refresh_token grant requires refresh_token"},
      {"other grant", settings("password", "id", "s", std::nullopt), "", "Unsupported OAuth grant type: password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = token_form_fields(c.oauth);
    if (!c.error.empty()) {
      ASSERT_FALSE(fields.ok());
      EXPECT_EQ(fields.error(), c.error);
      continue;
    }
    ASSERT_TRUE(fields.ok()) << fields.error();
    std::string joined;
    // Joined without encoding, just to compare names, values and order in one string.
    for (const auto& [k, v] : *fields) joined += (joined.empty() ? "" : "&") + k + "=" + v;
    EXPECT_EQ(joined, c.form);
  }
}

// Moves a fake clock across the refresh limit and counts the requests at the token endpoint.
TEST(McpOAuthTokens, CachedUntilExpiringThenFetchedAgain) {
  TokenEndpoint ep;
  // The first answer gives its token_type as "bearer", which is used as written. The second leaves
  // it out and the header falls back to "Bearer".
  ep.answers = {{200, {{"access_token", "t1"}, {"token_type", "bearer"}, {"expires_in", "soon"}}},
                {200, {{"access_token", "t2"}, {"expires_in", 0}}}};
  auto ext = extensions_with(ep.url(), {{"client_id", "id"}, {"client_secret", "sec"}});
  auto now = std::chrono::system_clock::now();
  // The clock lambda captures now by reference, so advancing the variable moves the manager's time
  // without sleeping.
  OAuthTokenManager m(ext, default_token_poster(), [&] { return now; });
  EXPECT_TRUE(m.has_oauth_servers());
  EXPECT_THAT(m.oauth_server_names(), ElementsAre("remote"));
  EXPECT_EQ(header_of(m, "plain").value(), std::nullopt);

  // A lifetime that is not a number counts as an hour; the skew of a minute refreshes it early.
  EXPECT_EQ(header_of(m, "remote").value(), "bearer t1");
  // After 3539 seconds 61 remain of the 3600, just more than the 60 seconds of skew, so t1 is
  // still served from the cache.
  now += std::chrono::seconds(3600 - 61);
  EXPECT_EQ(header_of(m, "remote").value(), "bearer t1");
  EXPECT_EQ(ep.forms().size(), 1u);
  EXPECT_EQ(ep.forms()[0], "grant_type=client_credentials&client_id=id&client_secret=sec");
  // Now 3541 seconds have passed and 59 remain, which is inside the skew, so the next use fetches
  // again.
  now += std::chrono::seconds(2);
  // A lifetime of 0 gives one second: with the skew every later use fetches again.
  EXPECT_EQ(header_of(m, "remote").value(), "Bearer t2");
  EXPECT_EQ(header_of(m, "remote").value(), "Bearer t2");
  // One request for t1 and two for t2, as the endpoint repeats its last answer.
  EXPECT_EQ(ep.forms().size(), 3u);
  EXPECT_EQ(ep.server.requests()[0].header("content-type"), "application/x-www-form-urlencoded");
}

// Three uses in a row each reach the endpoint: a success with a lifetime of 0, an answer without a
// token and a refusal. Both failures come back as error values, not as exceptions.
TEST(McpOAuthTokens, ARotatedRefreshTokenIsUsedNextAndFailuresAreValues) {
  TokenEndpoint ep;
  ep.answers = {{200, {{"access_token", "a1"}, {"refresh_token", "rt-2"}, {"expires_in", 0}}},
                {200, {{"token", "a2"}}},
                {401, {{"error", "invalid_client"}}}};
  auto ext = extensions_with(ep.url(), {{"grant_type", "refresh_token"}, {"refresh_token", "rt-1"}});
  OAuthTokenManager m(ext);
  EXPECT_EQ(header_of(m, "remote").value(), "Bearer a1");
  auto missing = header_of(m, "remote");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "OAuth token response missing 'access_token'");
  auto refused = header_of(m, "remote");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("401"));
  // The first request sends the configured rt-1. The answer's rt-2 replaces it, and the failed
  // second request does not undo that, so the third sends rt-2 as well.
  EXPECT_THAT(ep.forms(), ElementsAre("grant_type=refresh_token&refresh_token=rt-1", "grant_type=refresh_token&refresh_token=rt-2",
                                      "grant_type=refresh_token&refresh_token=rt-2"));
}

// The endpoint hands out a different token per request, so the two values seen show that the
// initial headers and the interceptor share no token cache.
TEST(McpOAuthTokens, InterceptorAndInitialHeadersUseManagersOfTheirOwn) {
  TokenEndpoint ep;
  ep.answers = {{200, {{"access_token", "first"}}}, {200, {{"access_token", "second"}}}};
  auto ext = extensions_with(ep.url(), {{"client_id", "id"}, {"client_secret", "sec"}});
  std::map<std::string, std::string> initial;
  auto interceptor = build_oauth_tool_interceptor(ext);
  ASSERT_TRUE(interceptor.has_value());
  std::optional<McpCallRequest> seen;
  std::optional<linvo::base::Result<Json>> answered;
  auto ran = net::run_to_end([&]() -> asio::awaitable<void> {
    initial = co_await get_initial_oauth_headers(ext);
    // Stands in for the next step of the call chain and records the request as the interceptor
    // passes it on.
    McpCallHandler sink = [&seen](McpCallRequest r) -> asio::awaitable<linvo::base::Result<Json>> {
      seen = r;
      co_return Json::object();
    };
    // The header already present must survive, with Authorization added beside it.
    McpCallRequest req{"remote", "t", Json::object(), std::map<std::string, std::string>{{"X-Other", "1"}}, nullptr};
    answered.emplace(co_await (*interceptor)(std::move(req), sink));
  });
  ASSERT_TRUE(ran.ok());
  EXPECT_THAT(initial, ElementsAre(Pair("remote", "Bearer first")));
  ASSERT_TRUE(seen.has_value());
  EXPECT_THAT(*seen->headers, ElementsAre(Pair("Authorization", "Bearer second"), Pair("X-Other", "1")));
  // With the OAuth block disabled no server needs a token, so there is no interceptor at all.
  EXPECT_FALSE(build_oauth_tool_interceptor(extensions_with(ep.url(), {{"enabled", false}})).has_value());

  // A token endpoint that refuses leaves the server without an initial header.
  TokenEndpoint down;
  down.answers = {{500, Json::object()}};
  auto refused = extensions_with(down.url(), {{"client_id", "id"}, {"client_secret", "sec"}});
  // Assigns over the map filled earlier, so its being empty afterwards shows that the failed
  // server was left out and not that nothing ran.
  ran = net::run_to_end([&]() -> asio::awaitable<void> { initial = co_await get_initial_oauth_headers(refused); });
  ASSERT_TRUE(ran.ok());
  EXPECT_TRUE(initial.empty());
}

}  // namespace
}  // namespace kestrum::mcp
