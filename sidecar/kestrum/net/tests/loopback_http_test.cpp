/*
 * Runs the loopback client against a scripted server on real sockets, and feeds the event reader
 * directly from strings. The exchange tests cover both ways a body can end, the limits, a refused
 * connection and the prompt delivery of streamed pieces. They drive the coroutines from
 * synchronous test code through `run_to_end`, which returns only when the task is over.
 */
#include "sidecar/kestrum/net/loopback_http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "sidecar/kestrum/net/sse.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeHttpServer;

linvo::base::Result<HttpResponse> fetch(HttpRequest req, HttpLimits limits = {}) {
  std::optional<linvo::base::Result<HttpResponse>> out;
  // The task itself returns nothing, so the reply leaves through `out`. `run.ok()` says only that
  // no exception escaped; an HTTP failure sits inside the result that `fetch` returns.
  auto run = run_to_end([&]() -> boost::asio::awaitable<void> { out.emplace(co_await exchange_whole(req, limits)); });
  EXPECT_TRUE(run.ok()) << run.error();
  return std::move(*out);
}

TEST(LoopbackUrl, OnlyNumericLoopbackHttpAddressesPass) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {{"http://127.0.0.1:8080/v1", true},  {"http://127.9.0.1:1/", true},
               {"http://[::1]:9/mcp?x=1", true},    {"https://127.0.0.1:8080/", false},
               {"http://localhost:80/", false},     {"http://10.0.0.1:80/", false},
               {"http://127.0.0.1/", false},        {"http://u@127.0.0.1:80/", false},
               {"http://127.0.0.1:70000/", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_loopback_url(c.url).ok(), c.ok);
  }
  EXPECT_EQ(parse_loopback_url("http://127.0.0.1:5").value().target, "/");
}

TEST(LoopbackExchange, SendsTheRequestAndReadsAChunkedOrClosedBody) {
  // The two targets end their bodies differently. "/chunked" sends chunks of 3 and 2 bytes and a
  // zero chunk, which gives "abcde"; the other reply states no length, so its body "hel" plus "lo"
  // ends when the server closes.
  FakeHttpServer server([](const testing::CapturedRequest& r) {
    if (r.target == "/chunked")
      return testing::ScriptedReply{{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"}};
    return testing::streamed_reply(201, "text/plain", {"hel", "lo"});
  });
  HttpRequest req{"POST", server.url("/chunked"), {{"X-One", "1"}}, "body!"};
  auto r = fetch(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "abcde");
  auto seen = server.requests().at(0);
  // The server stores header names in lower case, so the lookup has to use "x-one" although
  // "X-One" was sent.
  EXPECT_EQ(seen.header("x-one"), "1");
  EXPECT_EQ(seen.body, "body!");
  req.url = server.url("/closed");
  r = fetch(req);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->head.status, 201);
  EXPECT_EQ(r->body, "hello");
}

TEST(LoopbackExchange, CapsTimesOutAndReportsRefusal) {
  FakeHttpServer server([](const testing::CapturedRequest& r) {
    if (r.target == "/big") return testing::http_reply(200, "text/plain", std::string(5000, 'x'));
    return testing::streamed_reply(200, "text/plain", {"a"}, /*hold=*/true);
  });
  HttpLimits small;
  // The reply has 5000 bytes, so the client's count passes 4096 and the exchange fails instead of
  // returning a shortened body.
  small.max_body_bytes = 4096;
  auto big = fetch(HttpRequest{"GET", server.url("/big"), {}, ""}, small);
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.error(), StartsWith("HTTP_BODY_TOO_LARGE:"));

  HttpLimits quick;
  // The held reply sends its head and "a" and then goes silent without closing, so the gap of 150
  // ms runs out while the client waits for more.
  quick.read_gap = std::chrono::milliseconds(150);
  auto silent = fetch(HttpRequest{"GET", server.url("/silent"), {}, ""}, quick);
  // Releasing only after the fetch keeps the peer silent for the whole wait, and then lets the
  // held connection's thread end.
  server.release();
  ASSERT_FALSE(silent.ok());
  EXPECT_THAT(silent.error(), StartsWith("HTTP_TIMEOUT:"));

  // The test expects no listener on port 1, and takes port 2 should the fake server itself have
  // been given port 1.
  const std::string dead = "http://127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : 1) + "/";
  auto refused = fetch(HttpRequest{"GET", dead, {}, ""});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), StartsWith("HTTP_CONNECT_FAILED:"));
}

// A streamed reply (model deltas) is handed on piece by piece: the upstream sends each piece only
// once the client has passed the one before to its handler (or after a long bound, which a client
// that holds pieces back runs into, and then the order shows it).
TEST(LoopbackExchange, HandsEachPieceOnBeforeTheNextIsSent) {
  const std::vector<std::string> payloads = {"data: one\n\n", "data: two\n\n", "data: three\n\n", "data: four\n\n"};
  struct Case {
    const char* name;
    bool chunked;
  } cases[] = {{"chunked", true}, {"ended by close", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These are declared before the server so that they outlive its threads, which its destructor
    // joins.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> order;
    std::size_t received = 0;
    std::vector<std::size_t> ends;  // payload bytes up to the end of each piece
    // Running totals of payload bytes: the lengths 11, 11, 13 and 12 give 11, 22, 35 and 47. Chunk
    // framing is not counted, since the client's handler does not see it.
    for (const auto& p : payloads) ends.push_back((ends.empty() ? 0 : ends.back()) + p.size());
    FakeHttpServer server([&](const testing::CapturedRequest&) {
      testing::ScriptedReply r;
      r.pieces.push_back(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n") +
                         (c.chunked ? "Transfer-Encoding: chunked\r\n" : "Connection: close\r\n") + "\r\n");
      for (const auto& p : payloads) {
        if (!c.chunked) {
          r.pieces.push_back(p);
          continue;
        }
        char size[16];
        // Chunk sizes are written in hexadecimal, so the first payload of 11 bytes is announced as
        // "b".
        std::snprintf(size, sizeof size, "%zx", p.size());
        r.pieces.push_back(std::string(size) + "\r\n" + p + "\r\n");
      }
      // The closing chunk joins the last payload instead of becoming a piece of its own. Both
      // variants then have five pieces, and the indexes in `before_piece` mean the same in each.
      if (c.chunked) r.pieces.back() += "0\r\n\r\n";
      r.before_piece = [&](std::size_t i) {
        // Piece 0 is the head and piece i carries payload i - 1. The first payload waits for
        // nothing; piece 2 waits until 11 bytes, the end of payload 0, have reached the client's
        // handler.
        if (i == 0) return;
        std::unique_lock lock(mu);
        if (i >= 2) cv.wait_for(lock, std::chrono::seconds(10), [&] { return received >= ends[i - 2]; });
        // Recorded under the lock and before the write, so "sent" cannot fall behind the "got" of
        // the same payload.
        order.push_back("sent " + std::to_string(i - 1));
      };
      return r;
    });
    HttpHandlers handlers;
    handlers.on_body = [&](std::string_view piece) -> boost::asio::awaitable<linvo::base::Result<void>> {
      {
        std::lock_guard lock(mu);
        const std::size_t before = received;
        received += piece.size();
        // A payload counts as received when the total crosses its end. This holds however the
        // reads are cut: a payload split over two reads is noted once, and a read that takes the
        // total from 0 to 22 notes both 0 and 1.
        for (std::size_t i = 0; i < ends.size(); ++i)
          if (before < ends[i] && received >= ends[i]) order.push_back("got " + std::to_string(i));
      }
      cv.notify_all();
      co_return linvo::base::Result<void>{};
    };
    // Named, not temporaries inside the awaited call: the compiler mishandles those in coroutines.
    const HttpRequest req{"POST", server.url("/v1/chat/completions"), {}, "{}"};
    const HttpLimits limits;
    std::optional<linvo::base::Result<HttpResponseHead>> head;
    auto run = run_to_end([&]() -> boost::asio::awaitable<void> { head.emplace(co_await exchange(req, limits, handlers)); });
    ASSERT_TRUE(run.ok()) << run.error();
    ASSERT_TRUE(head->ok()) << head->error();
    // Strict alternation is the proof. A client that kept pieces back would let the server's wait
    // run out, and two "sent" entries would then stand next to each other.
    EXPECT_THAT(order, ::testing::ElementsAre("sent 0", "got 0", "sent 1", "got 1", "sent 2", "got 2", "sent 3", "got 3"));
  }
}

TEST(SseReader, GivesTheSameEventsWhereverTheStreamIsCut) {
  const std::string stream =
      ": comment\r\nevent: message\r\ndata: {\"a\":1}\r\n\r\ndata: line1\ndata: line2\nid: 7\n\ndata: [DONE]\n\n";
  // Both ends are included, so one of the two pieces is empty at the first and last cut. The cuts
  // between also fall inside CRLF pairs and field names.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<SseEvent> got;
    SseReader reader([&](const SseEvent& e) -> linvo::base::Result<void> {
      got.push_back(e);
      return {};
    });
    ASSERT_TRUE(reader.feed(std::string_view(stream).substr(0, cut)).ok());
    ASSERT_TRUE(reader.feed(std::string_view(stream).substr(cut)).ok());
    ASSERT_TRUE(reader.finish().ok());
    // The comment line produces no event, and the two data lines before the id form a single one,
    // so three remain.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].data, "{\"a\":1}");
    EXPECT_EQ(got[1].data, "line1\nline2");
    EXPECT_EQ(got[1].id, "7");
    EXPECT_EQ(got[2].data, "[DONE]");
  }
}

TEST(SseReader, RefusesAnEventOverItsCap) {
  SseReader reader([](const SseEvent&) -> linvo::base::Result<void> { return {}; }, 16);
  // The text has 46 bytes and no line feed, so the cap of 16 must act on an unfinished line.
  auto r = reader.feed("data: " + std::string(40, 'x'));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), StartsWith("SSE_EVENT_TOO_LARGE:"));
}

}  // namespace
}  // namespace kestrum::net
