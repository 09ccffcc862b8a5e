// The HTTP client's exchanges against a fake server on loopback: redirect policies, streamed
// bodies, failures before and after the response head, and aborting a request in flight.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/tests/support/fake_http_server.hpp"
#include "platform/http_client.hpp"

namespace linvo::app {
namespace {

using platform::HttpClient;
using platform::HttpClientOptions;
using platform::HttpFailure;
using platform::HttpRequest;
using platform::RedirectPolicy;
using testing::FakeHttpServer;
using testing::FakeReply;

// Only the redirect policy and the redirect limit vary between callers; the other options keep
// their defaults. The test that runs into the limit lowers it to 2.
std::shared_ptr<HttpClient> client_with(RedirectPolicy p, int max_redirects = 10) {
  HttpClientOptions o;
  o.redirects = p;
  o.max_redirects = max_redirects;
  return HttpClient::create(o).value();
}

// Places x-api-key before content-type on purpose: the header order test compares their positions
// in what the server received, and the redirect tests look for both names in the second request.
HttpRequest post(std::string url, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.headers = {{"x-api-key", "sk-secret"}, {"content-type", "application/json"}};
  r.body = std::move(body);
  return r;
}

TEST(HttpClientExchange, SendsHeadersInOrderAndReadsTheBody) {
  FakeHttpServer server;
  server.script({FakeReply::json(201, R"({"a":1})")});
  auto r = client_with(RedirectPolicy::follow)->send(post(server.url("/v1/x?y=1"), R"({"k":"v"})"));
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(r.value().head.status, 201);
  EXPECT_EQ(r.value().body, R"({"a":1})");
  // The body {"a":1} is 7 bytes long, and the head must report that same length.
  EXPECT_EQ(r.value().head.content_length, 7u);
  auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/x?y=1");
  EXPECT_EQ(got[0].body, R"({"k":"v"})");
  // post() sets no accept header, so this value is supplied by the client itself.
  EXPECT_EQ(got[0].header("accept"), "*/*");
  // An Expect header would ask the server for an interim go-ahead before the body is sent.
  EXPECT_FALSE(got[0].has_header("expect"));
  std::vector<std::string> names;
  for (const auto& [k, v] : got[0].headers) names.push_back(k);
  // Gives the index of the first header with that name, or names.size() if there is none, so a
  // lost x-api-key fails the comparison below as well.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("x-api-key"), pos("content-type"));
  // Looks at the raw bytes, since the parsed headers do not show the spelling of the name, the
  // single space after the colon or the CRLF on both sides.
  EXPECT_NE(got[0].raw.find("\r\nx-api-key: sk-secret\r\n"), std::string::npos);
}

// A proxy named by the environment never sees a loopback request (its bearer token included).
TEST(HttpClientExchange, LoopbackRequestsBypassTheEnvironmentsProxy) {
  FakeHttpServer proxy;
  proxy.script({FakeReply::json(502, R"({"via":"proxy"})")});
  FakeHttpServer server;
  server.script({FakeReply::json(200, R"({"direct":true})")});
  // The destructor also runs when a failed ASSERT_TRUE returns early, so the proxy variables do
  // not leak into later tests of the same process.
  struct EnvGuard {
    ~EnvGuard() {
      for (const char* n : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
        unsetenv(n);
    }
  } guard;
  // An inherited exemption list could itself keep loopback requests off the proxy, and the test
  // would then pass without showing anything about the client.
  for (const char* n : {"NO_PROXY", "no_proxy"}) unsetenv(n);
  setenv("HTTP_PROXY", proxy.url().c_str(), 1);
  setenv("ALL_PROXY", proxy.url().c_str(), 1);
  auto r = client_with(RedirectPolicy::none)->send(post(server.url("/v1/x")));
  ASSERT_TRUE(r.ok()) << r.failure().description;
  EXPECT_EQ(r.value().body, R"({"direct":true})");
  EXPECT_EQ(server.request_count(), 1u);
  // The two bodies differ, so the check above tells who answered; this count also rules out a
  // request that touched the proxy first and then went direct.
  EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(HttpClientExchange, RedirectPolicies) {
  FakeHttpServer other;  // another port on the same host is another origin
  // A handler rather than a script, because this server is shared by all cases and gives the same
  // answer however often it is asked.
  other.set_handler([](const testing::RecordedRequest&) { return FakeReply::json(200, "from other"); });
  struct Case {
    std::string name;
    RedirectPolicy policy;
    std::vector<FakeReply> script;
    bool ok;
    int status;           // when ok
    std::string failure;  // prefix of the description when not ok
    std::size_t other_hits;
  };
  // In the last case the limit is 2: the first two 302 replies are followed, which makes three
  // requests, and the third 302 would need a third hop and fails. That is why the script holds
  // exactly three replies.
  const std::vector<Case> cases = {
      {"none returns the 3xx", RedirectPolicy::none, {FakeReply::redirect(302, "/next")}, true, 302, "", 0},
      {"same origin follows", RedirectPolicy::same_origin,
       {FakeReply::redirect(307, "/next"), FakeReply::json(200, "here")}, true, 200, "", 0},
      {"same origin refuses another", RedirectPolicy::same_origin, {FakeReply::redirect(307, other.url("/steal"))},
       false, 0, "redirect to another origin refused", 0},
      {"follow goes anywhere", RedirectPolicy::follow, {FakeReply::redirect(302, other.url("/x"))}, true, 200, "", 1},
      {"too many", RedirectPolicy::same_origin,
       std::vector<FakeReply>(3, FakeReply::redirect(302, "/again")), false, 0, "too many redirects", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.script(c.script);
    // The count of the shared server runs on across cases: after the "follow" case it stands at 1,
    // so "too many" must compare 1 - 1 = 0 and not the bare total.
    const std::size_t before = other.request_count();
    auto r = client_with(c.policy, 2)->send(post(server.url("/start")));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.failure().description);
    if (c.ok) {
      EXPECT_EQ(r.value().head.status, c.status);
    } else {
      // A refused or excessive redirect counts as a failure of the request stage, although the 3xx
      // replies themselves had arrived.
      EXPECT_EQ(r.failure().stage, HttpFailure::Stage::request);
      // rfind with start position 0 can match only at the beginning, so this is a prefix test and
      // the description may go on with details.
      EXPECT_EQ(r.failure().description.rfind(c.failure, 0), 0u) << r.failure().description;
    }
    // For the refused redirect, zero hits prove that the other origin was not contacted at all, so
    // the x-api-key header did not reach it.
    EXPECT_EQ(other.request_count() - before, c.other_hits);
  }
}

// A 303 changes the method: the POST to /submit is answered with a pointer to /result, which is
// fetched by GET. The headers describing the dropped body must go with it, while the caller's own
// key stays.
TEST(HttpClientExchange, SeeOtherAfterPostGoesOnAsGetWithoutBody) {
  FakeHttpServer server;
  server.script({FakeReply::redirect(303, "/result"), FakeReply::json(200, "ok")});
  auto r = client_with(RedirectPolicy::same_origin)->send(post(server.url("/submit"), "payload"));
  ASSERT_TRUE(r.ok());
  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/result");
  EXPECT_EQ(got[1].body, "");
  EXPECT_FALSE(got[1].has_header("content-type"));
  EXPECT_EQ(got[1].header("x-api-key"), "sk-secret");  // same origin: the key goes along
}

TEST(HttpClientExchange, StreamsPiecesAndStopsWhenTheReaderSaysSo) {
  FakeHttpServer server;
  FakeReply big = FakeReply::text(200, std::string(300000, 'x'));
  big.framing = FakeReply::Framing::chunked;
  server.script({big, big});
  auto client = client_with(RedirectPolicy::none);
  std::size_t total = 0, pieces = 0;
  // Starts with a value so that the empty optional expected below can only come from on_head
  // having run.
  std::optional<std::uint64_t> declared = 1;
  platform::HttpStreamHandlers h;
  h.on_head = [&](const platform::HttpResponseHead& head) {
    declared = head.content_length;
    return true;
  };
  h.on_body = [&](std::string_view p) {
    total += p.size();
    ++pieces;
    return true;
  };
  ASSERT_TRUE(client->stream(HttpRequest{"GET", server.url("/"), {}, ""}, h).ok());
  // The total counts payload bytes only; the chunk size lines of the framing must not reach the
  // reader.
  EXPECT_EQ(total, 300000u);
  EXPECT_GT(pieces, 1u);
  EXPECT_FALSE(declared.has_value());  // chunked: no declared length

  // The handlers capture total by reference, so it has to be reset before the second exchange;
  // on_head stays installed from the first.
  total = 0;
  h.on_body = [&](std::string_view p) {
    total += p.size();
    return false;
  };
  auto r = client->stream(HttpRequest{"GET", server.url("/"), {}, ""}, h);
  // A reader that returns false ends the exchange early, and that counts as success rather than
  // failure. The total stays short of 300000 because the rest of the body is not delivered.
  EXPECT_TRUE(r.ok());
  EXPECT_LT(total, 300000u);
}

TEST(HttpClientExchange, FailuresTellWhetherAHeadHadArrived) {
  auto client = client_with(RedirectPolicy::none);
  {
    FakeHttpServer server;
    FakeReply cut = FakeReply::text(200, std::string(1000, 'b'));
    // The server drops the connection after 10 of the 1000 body bytes, so the head is complete and
    // the failure belongs to the body stage.
    cut.cut_body_after = 10;
    server.script({cut});
    auto r = client->send(HttpRequest{"GET", server.url("/"), {}, ""});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure().stage, HttpFailure::Stage::body);
  }
  std::string dead_url;
  {
    // The server lives only in this block: its address was real, but nothing listens there once
    // the block ends, so the connection is refused.
    FakeHttpServer gone;
    dead_url = gone.url("/");
  }
  auto r = client->send(HttpRequest{"GET", dead_url, {}, ""});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.failure().stage, HttpFailure::Stage::request);
  EXPECT_FALSE(r.failure().description.empty());

  FakeHttpServer server;
  // The CRLF inside the value would end the header line and turn the rest into a header of its
  // own. The client must reject it before sending, which the request count of 0 confirms.
  HttpRequest bad{"GET", server.url("/"), {{"x-api-key", "sk-1\r\nx-evil: 1"}}, ""};
  auto refused = client->send(bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.failure().description, "invalid header value for x-api-key");  // the key is not quoted
  EXPECT_EQ(server.request_count(), 0u);
}

// Whether a connection stood decides whether a caller may send a request again: a refused
// connection never had one, a cut body or a silent peer did; only the silent peer timed out.
TEST(HttpClientExchange, FailuresTellWhetherAConnectionStood) {
  std::string dead_url;
  {
    FakeHttpServer gone;
    dead_url = gone.url("/");
  }
  FakeHttpServer server;
  FakeReply cut = FakeReply::text(200, std::string(1000, 'b'));
  cut.cut_body_after = 10;
  FakeReply hang;
  hang.hang = true;
  // Replies are used up in order, so the script must match the loop below: the dead address takes
  // none, /cut takes the first and /hang the second.
  server.script({cut, hang});
  struct Case {
    std::string url;
    bool connected, unreachable, timed_out;
  };
  for (const auto& c : {Case{dead_url, false, true, false}, Case{server.url("/cut"), true, false, false},
                        Case{server.url("/hang"), true, false, true}}) {
    HttpClientOptions o;
    o.redirects = RedirectPolicy::none;
    // Only the silent peer is meant to time out: the others get a bound no loaded machine reaches.
    o.total_timeout = c.timed_out ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
    // Each case needs a client of its own, because the timeout is fixed in the options at
    // creation.
    auto client = HttpClient::create(o).value();
    auto r = client->send(HttpRequest{"POST", c.url, {}, "{}"});
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.failure().connected, c.connected) << c.url;
    EXPECT_EQ(r.failure().unreachable, c.unreachable) << c.url;
    EXPECT_EQ(r.failure().timed_out, c.timed_out) << c.url;
  }
}

// A reader that no longer wants the answer of a silent peer ends the exchange while it waits.
TEST(HttpClientExchange, KeepGoingEndsAWaitNobodyWants) {
  FakeHttpServer server;
  FakeReply hang;
  hang.hang = true;
  server.script({hang});
  auto client = client_with(RedirectPolicy::none);
  platform::HttpStreamHandlers h;
  bool head = false;
  // The assignment both records the call and yields true, so a head arriving by mistake would not
  // stop the exchange by itself.
  h.on_head = [&](const platform::HttpResponseHead&) { return head = true; };
  // Turns false once the server has counted the request, so the exchange is given up during the
  // wait for an answer and not before sending. As with on_body, stopping this way is reported as
  // success.
  h.keep_going = [&] { return server.request_count() == 0; };
  auto r = client->stream(HttpRequest{"GET", server.url("/slow"), {}, ""}, h);
  EXPECT_TRUE(r.ok());
  EXPECT_FALSE(head);
  EXPECT_TRUE(server.wait_for_abandoned(1));
}

TEST(HttpClientExchange, AbortEndsARequestThatWaitsForItsAnswer) {
  FakeHttpServer server;
  FakeReply hang;
  hang.hang = true;
  server.script({hang});
  auto client = client_with(RedirectPolicy::none);
  platform::AbortSignal signal;
  std::thread canceller([&] {
    // Waiting for the request to arrive makes the abort hit a client that is already waiting;
    // aborting sooner would test the already aborted case further down.
    server.wait_for_requests(1);
    signal.abort();
  });
  auto r = client->send(HttpRequest{"GET", server.url("/slow"), {}, ""}, &signal);
  // Join before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.failure().aborted);
  EXPECT_EQ(r.failure().stage, HttpFailure::Stage::request);
  // The server never answered: the client went away on its own.
  EXPECT_TRUE(server.wait_for_abandoned(1));

  // An already aborted signal sends nothing.
  auto again = client->send(HttpRequest{"GET", server.url("/slow"), {}, ""}, &signal);
  EXPECT_FALSE(again.ok());
  // Still the one request from the first send: the signal stays aborted, so the second send fails
  // without reaching the server.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
}  // namespace linvo::app
