// The loopback MCP endpoint over real HTTP: admission (bearer, session, caller scope), the
// JSON-RPC methods, session life and eviction on an injected clock, the body limit, the call time
// limit, the stop that waits for a call in flight, and the official TypeScript SDK client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "desktop/src/agent/mcp_server/server.hpp"
#include "desktop/tests/agent_mcp_test_util.hpp"
#include "desktop/tests/call_helpers.hpp"

namespace linvo::app::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ms = agent::mcp_server;
namespace dc = agent::domain_commands;
using json = nlohmann::json;

// A status of -1 marks a reply that could not be read, with the error text in `body`. `session`
// stays empty unless the response carried an `mcp-session-id` header, so an empty one also means
// that a handshake was refused.
struct Reply {
  int status = 0;
  std::string body;
  std::string session;
  // An empty body gives a null value. The result is a non-const temporary, so indexing an absent
  // member of it yields null and the comparison fails, where a const null value could not be
  // indexed at all.
  json value() const { return body.empty() ? json() : parse(body); }
};

// Each request opens its own connection and drops it at the end. Whatever lasts from one request
// to the next therefore hangs on the headers, above all `mcp-session-id`, and not on the socket.
Reply send(unsigned short port, http::verb verb, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
           const std::string& content_type = "application/json") {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1");
  // An empty `content_type` leaves the header out, which the GET and its 405 use.
  if (!content_type.empty()) req.set(http::field::content_type, content_type);
  // `insert` adds a field beside one of the same name, where `set` would replace it, so a name
  // that is passed twice goes out twice.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  req.prepare_payload();
  http::write(socket, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // The parser form of the read is used because it lets the body limit be raised above Beast's
  // default for responses.
  parser.body_limit(64 * 1024 * 1024);
  boost::system::error_code ec;
  http::read(socket, buf, parser, ec);
  // A failed read is turned into a Reply, so that the status check of the test reports it. Connect
  // and write have no error code here and throw.
  if (ec) return Reply{-1, ec.message(), ""};
  const auto& res = parser.get();
  Reply r{static_cast<int>(res.result_int()), res.body(), ""};
  if (auto it = res.find("mcp-session-id"); it != res.end()) r.session = std::string(it->value());
  return r;
}

// Null `params` leaves the member out altogether, which is how the tests send a request without
// params. The id is 1 by default even for notifications; a test that needs no id builds its
// message by hand.
json rpc(const std::string& method, json params = nullptr, json id = 1) {
  json m{{"jsonrpc", "2.0"}, {"method", method}, {"id", id}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

// A running server with the state it works on. The order of the members matters: `server` comes
// last and so is destroyed first, while `env` and the clock it reads still exist. The clock
// callback holds `this`, so an Endpoint has to stay where it was built.
struct Endpoint {
  McpEnv env;
  // Atomic because the server reads the clock on its own threads while the test moves it forward.
  std::atomic<std::int64_t> now{1'000'000};
  std::unique_ptr<ms::McpServer> server;

  // An empty `dispatch` leaves the real domain commands in place. `tune` runs after the other
  // options are set, so what it writes wins.
  explicit Endpoint(ms::DomainDispatch dispatch = {}, std::chrono::milliseconds timeout = ms::kMcpCallTimeout,
                    std::function<void(ms::McpServerOptions&)> tune = {}) {
    ms::McpServerOptions o;
    o.state = env.state;
    o.now_ms = [this] { return now.load(); };
    o.dispatch = std::move(dispatch);
    o.call_timeout = timeout;
    if (tune) tune(o);
    auto s = ms::McpServer::start(std::move(o));
    // gtest's ASSERT macros cannot be used in a constructor, so a failed start is recorded with
    // EXPECT and `server` stays null.
    EXPECT_TRUE(s.ok()) << err(s);
    if (s.ok()) server = std::move(s).value();
  }
  std::string bearer() const { return "Bearer " + server->token(); }
  Reply post(const json& body, std::vector<std::pair<std::string, std::string>> extra = {}, bool auth = true) {
    if (auth) extra.emplace_back("Authorization", bearer());
    return send(server->port(), http::verb::post, "/mcp", extra, body.dump());
  }
  // Offers 2025-06-18 and expects 2025-03-26 back: for this newer version the server answers with
  // the one it speaks. EnvelopeAndMethodTable shows 2024-11-05 being refused instead. The returned
  // id is bound to the grant of `token`.
  std::string initialize(const std::string& token) {
    auto r = post(rpc("initialize", {{"protocolVersion", "2025-06-18"}}), {{"x-linvo-execution-token", token}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.value()["result"]["protocolVersion"], "2025-03-26");
    return r.session;
  }
  // Sends the session id and the bearer but no execution token, so the call runs under what the
  // handshake bound, unless `extra` brings a token.
  Reply in_session(const std::string& sid, const json& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("mcp-session-id", sid);
    return post(body, std::move(extra));
  }
};

TEST(McpEndpoint, BearerVariantsAreRefused) {
  Endpoint ep;
  const auto& t = ep.server->token();
  // (A trailing blank is optional white space to HTTP: the parser drops it before any handler.)
  const std::vector<std::string> refused = {"bearer " + t, "Bearer  " + t, "Bearer " + t + "x", "", "Bearer",
                                            "Bearer " + t.substr(1) + "x"};
  // The values differ from the right one in the case of the scheme, a second blank, one character
  // too many, nothing at all, the scheme alone, and a token of the right length with its
  // characters shifted by one.
  for (const auto& value : refused) {
    SCOPED_TRACE(value);
    auto r = send(ep.server->port(), http::verb::post, "/mcp", {{"Authorization", value}}, rpc("ping").dump());
    EXPECT_EQ(r.status, 401);
    // The body is the same for each value, so the answer does not tell which part was wrong.
    EXPECT_EQ(r.body, R"({"error":{"code":"UNAUTHORIZED","message":"invalid bearer token"}})");
  }
  EXPECT_EQ(ep.post(rpc("ping"), {}, false).status, 401);
  // A DELETE is held to the bearer as well, and before its session is looked up: the unknown
  // session "x" gets 401 here, not 404.
  EXPECT_EQ(send(ep.server->port(), http::verb::delete_, "/mcp", {{"mcp-session-id", "x"}}, "").status, 401);
}

TEST(McpEndpoint, TransportAnswersBeforeAdmission) {
  Endpoint ep;
  const auto port = ep.server->port();
  // A body that is not JSON gets the same 400 without a bearer as with one (without one it is only
  // read through, never built); a sound body without one gets the 401.
  for (const std::string& body : std::vector<std::string>{"{not json", "[1,]", "{\"a\":1} x", "\"\\x\"", "\"\xff\"", "", "[{},{}",
                                 std::string(200, '[') + std::string(200, ']')}) {
    // The last body is well-formed JSON, 200 arrays deep, and is refused for its depth. The others
    // break the grammar, an escape or the UTF-8 encoding, or are empty.
    SCOPED_TRACE(body);
    auto with = send(port, http::verb::post, "/mcp", {{"Authorization", ep.bearer()}}, body);
    auto without = send(port, http::verb::post, "/mcp", {}, body);
    EXPECT_EQ(with.status, 400);
    EXPECT_EQ(without.status, 400);
    EXPECT_EQ(without.body, with.body);
  }
  // Sound JSON passes the parse check and then fails on the absent bearer, which fixes the order
  // of the two checks.
  EXPECT_EQ(send(port, http::verb::post, "/mcp", {}, "[{},{}]").status, 401);
  EXPECT_EQ(send(port, http::verb::post, "/mcp", {{"Authorization", ep.bearer()}}, "{}", "text/plain").status, 415);
  EXPECT_EQ(send(port, http::verb::get, "/mcp", {{"Authorization", ep.bearer()}}, "", "").status, 405);
  EXPECT_EQ(send(port, http::verb::post, "/other", {{"Authorization", ep.bearer()}}, "{}").status, 404);
  // Past the limit: 413 before a byte of the body is parsed.
  const std::string big(ms::kMcpBodyLimit + 1, ' ');
  // One byte over the limit. The body is nothing but blanks, which would get the 400 of an empty
  // document if it were parsed, so the 413 shows that the size is checked first.
  EXPECT_EQ(send(port, http::verb::post, "/mcp", {{"Authorization", ep.bearer()}}, big).status, 413);
  // After all these refusals a proper handshake still succeeds.
  EXPECT_EQ(ep.post(rpc("initialize", {{"protocolVersion", "2025-03-26"}}),
                    {{"x-linvo-execution-token", ep.env.token}}).status, 200);
}

TEST(McpEndpoint, EnvelopeAndMethodTable) {
  Endpoint ep;
  // An array is refused even when it holds a single valid request. The expected text has its keys
  // in alphabetical order because nlohmann's default object sorts them.
  auto batch = ep.post(json::array({rpc("ping")}));
  EXPECT_EQ(batch.body, R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})");
  // The version is the number 2 and not the string "2.0", so the envelope is invalid, but its id
  // could be read and is echoed.
  EXPECT_EQ(ep.post({{"jsonrpc", 2}, {"id", 5}, {"method", "ping"}}).value()["id"], 5);
  // An unsupported version and a handshake without params get the same error, and neither is given
  // a session id.
  for (const json& params : {json{{"protocolVersion", "2024-11-05"}}, json()}) {
    auto r = ep.post(rpc("initialize", params), {{"x-linvo-execution-token", ep.env.token}});
    EXPECT_EQ(r.value()["error"]["message"], "UNSUPPORTED_PROTOCOL_VERSION");
    EXPECT_TRUE(r.session.empty());
  }
  EXPECT_EQ(ep.post(rpc("notifications/initialized")).status, 400);  // needs a session like any method
  const auto sid = ep.initialize(ep.env.token);
  const auto sid2 = ep.initialize(ep.env.token);
  EXPECT_NE(sid, sid2);
  // A ping without an id is answered all the same, with a null id, and is not treated as a
  // notification.
  EXPECT_EQ(ep.in_session(sid, json{{"jsonrpc", "2.0"}, {"method", "ping"}}).body,
            R"({"id":null,"jsonrpc":"2.0","result":{}})");
  // Method names are matched by exact case. The request uses `sid2`, so it also shows that the
  // second session is known next to the first.
  EXPECT_EQ(ep.in_session(sid2, rpc("Ping")).value()["error"]["code"], -32601);
  // `rpc` puts an id on this notification, and it is still answered with 202 and no body: the
  // method name decides, not the absence of an id.
  auto note = ep.in_session(sid, rpc("notifications/initialized"));
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(ep.in_session(sid, rpc("notifications/cancelled")).status, 202);
  // The opposite case: it has no id, but its method is not in the table, so it gets an error with
  // a null id.
  auto progress = ep.in_session(sid, json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}});
  EXPECT_EQ(progress.value()["error"]["code"], -32601);
  EXPECT_EQ(progress.value()["id"], nullptr);
  // A session id with bytes outside ASCII is a malformed header and gets 400, while a readable id
  // that the store does not hold gets 404 on the next line.
  EXPECT_EQ(ep.post(rpc("ping"), {{"mcp-session-id", "\xC3\xA9"}}).status, 400);
  EXPECT_EQ(ep.in_session("f00", rpc("ping")).status, 404);

  auto list = ep.in_session(sid, rpc("tools/list"));
  ASSERT_EQ(list.value()["result"]["tools"].size(), 8u);
  EXPECT_FALSE(list.value()["result"].contains("nextCursor"));

  // Params of the wrong shape are protocol errors with code -32602. The third row has a valid name
  // and arguments, so its extra member `_meta` alone is what gets it refused.
  const struct {
    json params;
    const char* message;
  } bad_calls[] = {
      {json(), "PARAM_INVALID: params must be an object"},
      {json::array(), "PARAM_INVALID: params must be an object"},
      {json{{"name", "draft_validate"}, {"arguments", json::object()}, {"_meta", json::object()}},
       "PARAM_INVALID: unknown tools/call field"},
      {json::object(), "PARAM_INVALID: name is required"},
  };
  for (const auto& c : bad_calls) {
    SCOPED_TRACE(c.params.dump());
    json m{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/call"}};
    if (!c.params.is_null()) m["params"] = c.params;
    auto r = ep.in_session(sid, m).value();
    EXPECT_EQ(r["error"]["code"], -32602);
    EXPECT_EQ(r["error"]["message"], c.message);
  }
  // An unknown tool comes back as a result with `isError` set, not as a JSON-RPC error. The text
  // content holds the same JSON as `structuredContent`, in serialised form.
  auto unknown = ep.in_session(sid, rpc("tools/call", {{"name", "nope"}})).value()["result"];
  EXPECT_EQ(unknown["isError"], true);
  EXPECT_EQ(unknown["structuredContent"]["error"]["code"], "UNKNOWN_TOOL");
  EXPECT_EQ(parse(unknown["content"][0]["text"].get<std::string>()), unknown["structuredContent"]);

  // The first DELETE ends the session. The second finds nothing and gets 404, as does a later ping
  // with that id.
  EXPECT_EQ(send(ep.server->port(), http::verb::delete_, "/mcp", {{"Authorization", ep.bearer()}, {"mcp-session-id", sid}}, "").status, 204);
  EXPECT_EQ(send(ep.server->port(), http::verb::delete_, "/mcp", {{"Authorization", ep.bearer()}, {"mcp-session-id", sid}}, "").status, 404);
  EXPECT_EQ(ep.in_session(sid, rpc("ping")).status, 404);
}

TEST(McpEndpoint, CallerScopeIsBoundAtTheHandshake) {
  Endpoint ep;
  // A session without a token lists the tools, as the agent does before its run is bound, but
  // runs no tool unless the call names its execution.
  auto bare = ep.post(rpc("initialize", {{"protocolVersion", "2025-03-26"}}));
  ASSERT_FALSE(bare.session.empty()) << bare.body;
  EXPECT_EQ(ep.in_session(bare.session, rpc("tools/list")).value()["result"]["tools"].size(), 8u);
  // The draft belongs to "c1", the conversation of the environment's execution, so once a token is
  // shown nothing but the scope stood in the way of the snapshot.
  const auto d = ep.env.term_draft(1);
  const json snapshot = rpc("tools/call", {{"name", "draft_snapshot"}, {"arguments", {{"draft_id", d}}}});
  auto unscoped = ep.in_session(bare.session, snapshot).value();
  EXPECT_EQ(unscoped["error"]["code"], -32602);
  EXPECT_THAT(unscoped["error"]["message"].get<std::string>(), ::testing::StartsWith("CALLER_SCOPE_DENIED: "));
  EXPECT_EQ(ep.in_session(bare.session, snapshot, {{"x-linvo-execution-token", ep.env.token}})
                .value()["result"]["isError"],
            false);
  // A token header that is present but blank is not the same as none: the handshake without the
  // header succeeded above, while this one is refused. HTTP strips the blanks, so both values
  // arrive empty.
  for (const char* blank : {"", "   "}) {
    auto r = ep.post(rpc("initialize", {{"protocolVersion", "2025-03-26"}}), {{"x-linvo-execution-token", blank}});
    EXPECT_THAT(r.value()["error"]["message"].get<std::string>(),
                ::testing::StartsWith("CALLER_SCOPE_DENIED: INTAKE_TOKEN_INVALID"));
  }
  const auto sid = ep.initialize(ep.env.token);
  // The sidecar presents its token at the handshake only: the session's calls run under it.
  EXPECT_EQ(ep.in_session(sid, snapshot).value()["result"]["isError"], false);
  EXPECT_EQ(ep.in_session(sid, rpc("ping")).value()["result"], json::object());
  // Showing the token again on a later request is allowed as long as it is the one bound at the
  // handshake.
  EXPECT_EQ(ep.in_session(sid, rpc("ping"), {{"x-linvo-execution-token", ep.env.token}}).value()["result"], json::object());
  // This token has a grant of its own, for "c2". It is refused because it is not the one bound to
  // this session, not because it is unknown.
  const auto other = ep.env.grant("c2");
  EXPECT_EQ(ep.in_session(sid, rpc("ping"), {{"x-linvo-execution-token", other}}).value()["error"]["message"],
            "CALLER_SCOPE_DENIED: 本次出示的凭证与会话握手时绑定的那张不是同一张");
  // The bound grant is checked again on every request.
  ep.env.exec("UPDATE acl_execution SET state = 'COMPLETED' WHERE execution_id = '" + ep.env.execution_id + "'");
  EXPECT_THAT(ep.in_session(sid, rpc("ping")).value()["error"]["message"].get<std::string>(),
              ::testing::StartsWith("CALLER_SCOPE_DENIED: INTAKE_TOKEN_INACTIVE"));
}

TEST(McpEndpoint, SessionsExpireAndTheOldestIsEvictedAtTheCap) {
  Endpoint ep;
  const auto sid = ep.initialize(ep.env.token);
  // One millisecond short of the lifetime the session still answers; at exactly the lifetime it is
  // gone. The ping in between does not extend it, since age counts from the handshake.
  ep.now += ms::kSessionLifetimeMs - 1;
  EXPECT_EQ(ep.in_session(sid, rpc("ping")).status, 200);
  ep.now += 1;
  EXPECT_EQ(ep.in_session(sid, rpc("ping")).status, 404);

  // The store itself: expiry by age, then the oldest (smaller id first on a tie) at the cap.
  ms::McpSessionMap map;
  // Fills the map to the cap. The first two entries share the time 5, the rest have later ones (10
  // + i). The ids all have four digits, so their string order is also their number order.
  for (std::size_t i = 0; i < ms::kSessionCap; ++i)
    map["s" + std::to_string(1000 + i)] = ms::McpSession{std::nullopt, static_cast<std::int64_t>(i < 2 ? 5 : 10 + i)};
  // At time 100 no entry has reached the lifetime, so the cap decides. One entry goes, which
  // leaves room for the next session: "s1000" and "s1001" tie at 5 and the smaller id is dropped.
  ms::mcp_sessions_prune(map, 100);
  EXPECT_EQ(map.size(), ms::kSessionCap - 1);
  EXPECT_FALSE(map.contains("s1000"));
  EXPECT_TRUE(map.contains("s1001"));
  // Created at -5 and pruned at lifetime - 5, this entry is exactly one lifetime old, and that
  // already counts as expired. The others were created at 5 or later and are still younger.
  map["old"] = ms::McpSession{std::nullopt, -5};
  ms::mcp_sessions_prune(map, ms::kSessionLifetimeMs - 5);
  EXPECT_FALSE(map.contains("old"));

  // Over HTTP: the 512th session fills the store, and the next request's prune evicts the oldest.
  Endpoint full;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < ms::kSessionCap - 1; ++i) {
    // Moving the clock by one for each handshake gives each session its own creation time, so it
    // is clear which one is the oldest.
    full.now += 1;
    ids.push_back(full.initialize(full.env.token));
  }
  EXPECT_EQ(full.in_session(ids[0], rpc("ping")).status, 200);  // 511 stored: nothing evicted
  full.now += 1;
  // This handshake finds 511 sessions, evicts none and stores the 512th. The ping on `ids[0]` then
  // finds a full store, and its own prune removes `ids[0]` before the lookup, hence the 404. With
  // 511 left again, the ping on `ids[1]` evicts nobody.
  ids.push_back(full.initialize(full.env.token));
  EXPECT_EQ(full.in_session(ids[0], rpc("ping")).status, 404);
  EXPECT_EQ(full.in_session(ids[1], rpc("ping")).status, 200);
  EXPECT_EQ(full.in_session(ids.back(), rpc("ping")).status, 200);
}

// Connects and sends nothing; the socket is returned open.
asio::ip::tcp::socket idle_connection(asio::io_context& io, unsigned short port) {
  // The socket refers to `io`, so callers declare the io_context before whatever holds the
  // sockets.
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  return socket;
}

// True when the server has closed `socket` (a read sees the end).
bool closed_by_server(asio::ip::tcp::socket& socket) {
  char c;
  boost::system::error_code ec;
  // The read blocks until the server closes or sends something, so this belongs where a close is
  // expected. A reset counts as well, because a close can reach the client in either form.
  socket.read_some(asio::buffer(&c, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Polls without a deadline, so it suits only states that the server is bound to reach.
template <class F>
void wait_until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Peers that connect and say nothing, no credential needed, take at most the endpoint's bound; a
// connection past it is closed at once, closed ones give their place back, and the endpoint
// still serves a real caller all along.
TEST(McpEndpoint, IdleConnectionsAreBoundedAndReaped) {
  Endpoint ep({}, ms::kMcpCallTimeout, [](ms::McpServerOptions& o) { o.max_connections = 6; });
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 6; ++i) idle.push_back(idle_connection(io, ep.server->port()));
  // `connect` returns as soon as the kernel has queued the connection, which can be before the
  // server counts it. Waiting for 6 makes sure that the bound is reached before the seventh
  // arrives.
  wait_until([&] { return ep.server->TEST_open_connections() == 6; });
  auto extra = idle_connection(io, ep.server->port());
  EXPECT_TRUE(closed_by_server(extra)) << "past the bound a connection is closed at once";
  for (int i = 0; i < 3; ++i) idle[i].close();
  // Closing three of the six brings the count down to 3, so the handshake below finds a free
  // place.
  wait_until([&] { return ep.server->TEST_open_connections() == 3; });
  EXPECT_EQ(ep.post(rpc("initialize", {{"protocolVersion", "2025-03-26"}}),
                    {{"x-linvo-execution-token", ep.env.token}}).status, 200);
}

TEST(McpEndpoint, ConnectionsThatStayIdleAreClosed) {
  Endpoint ep({}, ms::kMcpCallTimeout, [](ms::McpServerOptions& o) {
    o.max_connections = 4;
    o.idle_timeout = std::chrono::milliseconds(50);
  });
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(idle_connection(io, ep.server->port()));
  // These clients send nothing and stay open on their side, so the end of stream can only come
  // from the server's idle timeout.
  for (auto& s : idle) EXPECT_TRUE(closed_by_server(s));
  // A client may see the close a moment before the server has taken the connection off its count.
  wait_until([&] { return ep.server->TEST_open_connections() == 0; });
  EXPECT_EQ(ep.post(rpc("initialize", {{"protocolVersion", "2025-03-26"}}),
                    {{"x-linvo-execution-token", ep.env.token}}).status, 200);
}

// Out of descriptors, accept fails: the endpoint waits that out and serves again once
// descriptors are back, instead of ending its accept loop for good. Run in a child process,
// whose descriptor limit can be lowered without starving the test runner.
TEST(McpEndpoint, AcceptSurvivesRunningOutOfDescriptors) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    {
      // Built after the fork because a fork copies only the calling thread, so a server started in
      // the parent would have no threads here. The inner block lets its destructor run before
      // `_exit`, which runs none.
      Endpoint ep;
      rlimit saved{};
      ::getrlimit(RLIMIT_NOFILE, &saved);
      // `dup` returns the lowest free number, so all numbers below it are taken.
      int highest = ::dup(0);
      ::close(highest);
      rlimit low = saved;
      // The limit is one above the highest number allowed. With `highest` at 20 it becomes 26 and
      // at most 20 to 25 are left, to be shared by the clients below and the sockets the server
      // accepts, since both live in this process.
      low.rlim_cur = static_cast<rlim_t>(highest + 6);
      ::setrlimit(RLIMIT_NOFILE, &low);
      std::vector<int> clients;
      // Twelve attempts against at most six free descriptors are sure to run out, and the loop
      // then ends at the failing `socket` call.
      for (int i = 0; i < 12; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(ep.server->port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
          ::close(fd);
          break;
        }
        clients.push_back(fd);
      }
      // Queued connections the server cannot accept make it fail with EMFILE meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      for (int fd : clients) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &saved);
      // A server whose accept loop ended would leave this request unanswered.
      asio::io_context io;
      asio::ip::tcp::socket socket(io);
      socket.connect({asio::ip::make_address("127.0.0.1"), ep.server->port()});
      timeval tv{30, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      http::request<http::string_body> req{http::verb::post, "/mcp", 11};
      req.set(http::field::host, "127.0.0.1");
      req.set(http::field::content_type, "application/json");
      req.set(http::field::authorization, ep.bearer());
      req.body() = rpc("ping").dump();
      req.prepare_payload();
      http::write(socket, req);
      boost::beast::flat_buffer buf;
      http::response<http::string_body> res;
      boost::system::error_code ec;
      http::read(socket, buf, res, ec);
      code = ec ? 2 : 0;  // any answer: the endpoint serves again
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child's code sits in the upper byte of the status on Linux, so an exit with 2 shows as
  // 512. A child killed by a signal fails too, since WIFEXITED is then false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

TEST(McpEndpoint, StopWaitsForTheCallInFlight) {
  // The latch and the promise are declared before `ep` because the dispatch holds them by
  // reference and the server must be gone first. The latch counts a single entry, so this dispatch
  // may run only once.
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  Endpoint ep([&](const dc::McpServerState&, std::string_view, json, const dc::Caller&) -> dc::DomainOutcome<json> {
    entered.count_down();
    released.wait();
    return json{{"ok", true}, {"late", true}};
  });
  const auto sid = ep.initialize(ep.env.token);
  // Both the call and the stop block, so each gets its own thread. "x" need not be a real tool, as
  // the injected dispatch takes any name.
  auto call = std::async(std::launch::async, [&] { return ep.in_session(sid, rpc("tools/call", {{"name", "x"}})); });
  entered.wait();
  auto stop = std::async(std::launch::async, [&] { return ep.server->stop(); });
  while (!ep.server->stopping()) std::this_thread::yield();
  // Released only after `stopping()` is true, so the call is certain to be in flight when the stop
  // begins.
  release.set_value();
  EXPECT_OK(stop.get());
  auto r = call.get();
  ASSERT_EQ(r.status, 200) << r.body;
  // The caller gets the full result although the stop was already under way.
  EXPECT_EQ(r.value()["result"]["structuredContent"]["late"], true);
  EXPECT_FALSE(ep.server->running());
}

TEST(McpEndpoint, ACallPastItsTimeLimitAnswersAnError) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Endpoint ep(
      [&](const dc::McpServerState&, std::string_view, json, const dc::Caller&) -> dc::DomainOutcome<json> {
        released.wait();
        return json{{"ok", true}};
      },
      std::chrono::milliseconds(50));
  const auto sid = ep.initialize(ep.env.token);
  // The dispatch is still blocked here, so the answer can come only from the 50 ms limit. It
  // arrives as a tool error, not as a JSON-RPC error.
  auto r = ep.in_session(sid, rpc("tools/call", {{"name", "x"}})).value()["result"];
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(r["structuredContent"]["error"]["code"], "MCP_CALL_TIMEOUT");
  // The dispatch outlives its answer and is still waiting, so it has to be released before `stop`,
  // which waits for calls in flight.
  release.set_value();
  EXPECT_OK(ep.server->stop());
}

TEST(McpEndpoint, ToolsRunTheDomainCommandsUnderTheCallersScope) {
  Endpoint ep;
  const auto d = ep.env.term_draft(3);
  const auto sid = ep.initialize(ep.env.token);
  auto snap = ep.in_session(sid, rpc("tools/call", {{"name", "draft_snapshot"}, {"arguments", {{"draft_id", d}}}}));
  auto result = snap.value()["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"]["total"], 3);
  EXPECT_EQ(parse(result["content"][0]["text"].get<std::string>()), result["structuredContent"]);
  // `arguments` may be left out of the params; the tool itself then reports the field it lacks.
  auto none = ep.in_session(sid, rpc("tools/call", {{"name", "draft_validate"}}));
  EXPECT_EQ(none.value()["result"]["structuredContent"]["error"]["message"], "missing field `draft_id`");
}

// A caller that sends tool calls wrong in every way the endpoint can meet: each is refused as a
// tool error that names what went wrong, nothing of the draft or its proposals changes, and the
// sound call after it is answered as before.
TEST(McpEndpoint, RefusedToolCallsChangeNothingAndTheNextSoundCallWorks) {
  Endpoint ep;
  const auto d = ep.env.term_draft(2);
  const auto foreign = ep.env.term_draft(1, "c2");
  (void)ep.env.grant("c2");  // the other conversation runs too: only the scope keeps its draft apart
  const auto sid = ep.initialize(ep.env.token);
  // Returns the `result` member alone. A protocol error has none, so it would show up as null and
  // fail the `isError` checks.
  auto call = [&](const std::string& name, const json& args) {
    return ep.in_session(sid, rpc("tools/call", {{"name", name}, {"arguments", args}})).value()["result"];
  };
  const auto snap = call("draft_snapshot", {{"draft_id", d}});
  ASSERT_EQ(snap["isError"], false) << snap.dump();
  const std::string key = snap["structuredContent"]["items"][0]["itemKey"];
  // The nested braces build {"ops":[{"op":"set_decision", ...}]}, an array with one operation.
  const json ops = {{"ops", {{{"op", "set_decision"}, {"item_key", key}, {"decision", "accepted"}}}}};
  // Joins the draft's revision and the number of proposals, "1|0" before the first refusal, so
  // that one comparison catches a change to either.
  auto state = [&] {
    return ep.env.one("SELECT current_revision FROM draft WHERE id = '" + d + "'") + "|" +
           std::to_string(ep.env.count("SELECT COUNT(*) FROM draft_patch_proposal"));
  };
  const std::string before = state();

  const struct {
    const char* what;
    std::string name;
    json args;
    const char* code;
  } refused[] = {
      {"a revision the draft has left", "draft_propose_patch", {{"draft_id", d}, {"expected_revision", 7}, {"patch", ops}},
       "REVISION_CONFLICT"},
      {"a revision of the wrong type", "draft_propose_patch", {{"draft_id", d}, {"expected_revision", "1"}, {"patch", ops}},
       "PARAM_INVALID"},
      {"another conversation's draft", "draft_propose_patch",
       {{"draft_id", foreign}, {"expected_revision", 1}, {"patch", ops}}, "CALLER_SCOPE_DENIED"},
      {"a draft that does not exist", "draft_snapshot", {{"draft_id", "draft-none"}}, "CAPABILITY_DENIED"},
      {"a cursor of nothing", "draft_snapshot", {{"draft_id", d}, {"cursor", "!!"}}, "CURSOR_INVALID"},
      {"a member the tool lacks", "draft_snapshot", {{"draft_id", d}, {"extra", 1}}, "PARAM_INVALID"},
      {"arguments that are not an object", "draft_validate", json::array({d}), "PARAM_INVALID"},
      {"a tool the catalog lacks", "draft_delete", {{"draft_id", d}}, "UNKNOWN_TOOL"},
  };
  // The patch in the first three rows is the very one accepted at the end, so each refusal comes
  // from the changed argument. A sound snapshot follows each refusal, to show that the session
  // still works.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto r = call(c.name, c.args);
    EXPECT_EQ(r["isError"], true) << r.dump();
    const auto& error = r["structuredContent"]["error"];
    EXPECT_EQ(error["code"], c.code) << r.dump();
    EXPECT_FALSE(error["message"].get<std::string>().empty()) << r.dump();
    EXPECT_EQ(state(), before);
    EXPECT_EQ(call("draft_snapshot", {{"draft_id", d}})["isError"], false);
  }
  auto sound = call("draft_propose_patch", {{"draft_id", d}, {"expected_revision", 1}, {"patch", ops}});
  EXPECT_EQ(sound["isError"], false) << sound.dump();
  // A count of exactly one shows that the sound call stored its proposal and that no refused one
  // left a row behind.
  EXPECT_EQ(ep.env.count("SELECT COUNT(*) FROM draft_patch_proposal"), 1);
}

TEST(McpEndpoint, StarterBindsTheRuntimesToken) {
  McpEnv env;
  // The starter gets a token and paths instead of a ready state, and no port, so the URL is
  // checked by pattern only.
  agent::runtime_service::McpStartRequest req{"0123456789abcdef0123456789abcdef", "kestrum-sidecar", env.path(),
                                               env.config.path(), env.state_dir()};
  auto ep = ms::mcp_starter()(req);
  ASSERT_OK(ep);
  EXPECT_TRUE((*ep)->running());
  EXPECT_THAT((*ep)->url(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/mcp"));
  EXPECT_OK((*ep)->stop());
  EXPECT_FALSE((*ep)->running());
}

// ---- the official MCP TypeScript SDK as the client ---------------------------------------------------

TEST(McpSdkClient, ListsCallsAndClosesItsSession) {
  const std::string here = std::string(LINVO_SOURCE_DIR) + "/desktop/tests/mcp_client";
  // Without node or the SDK package the test is skipped, not failed.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  if (!std::filesystem::exists(here + "/node_modules/@modelcontextprotocol/sdk/package.json"))
    GTEST_SKIP() << "the MCP SDK is not installed (scripts/setup installs it)";
  Endpoint ep;
  const auto d = ep.env.term_draft(3);
  // The endpoint and both tokens reach the script through the environment. The values stand in
  // single quotes, so none of them may contain one.
  const std::string cmd = "cd '" + here + "' && LINVO_MCP_URL='" + ep.server->url() + "' LINVO_MCP_TOKEN='" +
                          ep.server->token() + "' LINVO_EXECUTION_TOKEN='" + ep.env.token + "' LINVO_DRAFT_ID='" + d +
                          "' node --test mcp_client.test.mjs";
  auto r = run_child(cmd);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_OK(ep.server->stop());
}

}  // namespace
}  // namespace linvo::app::testing
