// The server core over a real loopback socket: routing answers, middlewares around plain and
// streamed responses, keep-alive, limits, hooks and the stop.
#include "platform/http_server.hpp"

#include "base/hash.hpp"

#include "platform/block_on.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

namespace linvo::platform::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Sends `raw` and reads until the peer closes.
std::string send_raw(int port, const std::string& raw) {
  int fd = connect_to(port);
  EXPECT_EQ(::write(fd, raw.data(), raw.size()), static_cast<ssize_t>(raw.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string get(int port, const std::string& method, const std::string& path, const std::string& extra = "") {
  return send_raw(port, method + " " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
}

struct Running {
  App app;
  std::unique_ptr<Server> server;
  std::thread thread;
  int port = 0;
  linvo::base::Result<void> outcome;

  void start(ServerOptions o = {}) {
    server = std::make_unique<Server>(app, o);
    int fd = listen_loopback(port);
    thread = std::thread([this, fd] { outcome = server->serve(fd); });
  }
  ~Running() {
    if (server) server->request_exit();
    if (thread.joinable()) thread.join();
  }
};

// The whole chain for one request, outside a server.
Response handled(const App& app, Request& r) { return linvo::platform::block_on(app.handle(r)); }

App routed() {
  App app;
  app.add_route({"GET"}, "/items/{id}", [](Request& r) { return json_response(200, "{\"id\":\"" + r.path_params["id"] + "\"}"); });
  app.add_route({"POST"}, "/items/{id}/runs/stream", [](Request& r) { return json_response(201, r.body); });
  app.add_route({"GET"}, "/boom", [](Request&) -> Response { throw std::runtime_error("x"); });
  app.add_route({"GET"}, "/files/{id}/raw/{rest:path}",
                [](Request& r) { return json_response(200, "{\"rest\":\"" + r.path_params["rest"] + "\"}"); });
  return app;
}

TEST(Routing, AnswersOfTheRouteTable) {
  App app = routed();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/items/7", 200, "{\"id\":\"7\"}"},
      {"GET", "/items/", 404, "{\"detail\":\"Not Found\"}"},
      {"GET", "/items/7/extra", 404, "{\"detail\":\"Not Found\"}"},
      {"POST", "/items/7", 405, "{\"detail\":\"Method Not Allowed\"}"},
      {"HEAD", "/items/7", 405, "{\"detail\":\"Method Not Allowed\"}"},  // no implied HEAD
      {"GET", "/boom", 500, "Internal Server Error"},
      // A trailing path parameter takes the rest, slashes included, but never nothing.
      {"GET", "/files/1/raw/a/b.txt", 200, "{\"rest\":\"a/b.txt\"}"},
      {"GET", "/files/1/raw/c", 200, "{\"rest\":\"c\"}"},
      {"GET", "/files/1/raw", 404, "{\"detail\":\"Not Found\"}"},
      {"GET", "/files/1/raw/", 404, "{\"detail\":\"Not Found\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Request r;
    r.method = c.method;
    r.path = c.path;
    Response res = handled(app, r);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    if (c.status == 405) {
      EXPECT_EQ(res.headers.get("ALLOW"), "GET");
    }
  }
}

TEST(Routing, RetainedRoutesAloneAnswer) {
  App app = routed();
  app.retain_routes([](const Route& r) { return r.path == "/boom"; });
  ASSERT_EQ(app.routes().size(), 1u);
  Request r;
  r.method = "GET";
  r.path = "/items/7";
  EXPECT_EQ(handled(app, r).status, 404);
}

TEST(Middleware, OutermostFirstMayAnswerAndAddHeaders) {
  App app = routed();
  std::vector<std::string> order;
  app.add_middleware([&](Request& r, const Handler& next) -> boost::asio::awaitable<Response> {
    order.push_back("outer");
    if (r.headers.get("x-stop")) co_return detail_response(401, "stopped");
    Response res = co_await next(r);
    res.headers.set("x-outer", "1");
    co_return res;
  });
  app.add_middleware([&](Request& r, const Handler& next) -> boost::asio::awaitable<Response> {
    order.push_back("inner");
    co_return co_await next(r);
  });
  Request r;
  r.method = "GET";
  r.path = "/nowhere";
  Response res = handled(app, r);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.headers.get("x-outer"), "1");  // also on the framework's own answers
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner"}));
  order.clear();
  r.headers.set("X-Stop", "1");
  EXPECT_EQ(handled(app, r).status, 401);
  EXPECT_EQ(order, (std::vector<std::string>{"outer"}));
}

TEST(Server, ServesKeepAliveStreamsAndLimits) {
  Running s;
  s.app = routed();
  s.app.add_route({"GET"}, "/stream", [](Request&) {
    Response r;
    r.headers.set("content-type", "text/event-stream");
    r.stream = [](StreamSink& sink) -> boost::asio::awaitable<void> {
      co_await sink.write("data: 1\n\n");
      co_await sink.write("data: 2\n\n");
    };
    return r;
  });
  s.app.add_middleware([](Request& r, const Handler& next) -> boost::asio::awaitable<Response> {
    Response res = co_await next(r);
    res.headers.set("x-mark", "m");
    co_return res;
  });
  ServerOptions o;
  o.header_limit = 1024;
  o.body_limit = 16;
  s.start(o);

  // Two requests on one connection, then the stream with the middleware's header.
  std::string two = send_raw(s.port,
                             "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /items/2 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(two, HasSubstr("{\"id\":\"1\"}"));
  EXPECT_THAT(two, HasSubstr("{\"id\":\"2\"}"));

  EXPECT_THAT(get(s.port, "GET", "/items/a%20b?q=1"), HasSubstr("{\"id\":\"a b\"}"));

  std::string streamed = get(s.port, "GET", "/stream");
  EXPECT_THAT(streamed, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(streamed, HasSubstr("x-mark: m"));
  EXPECT_THAT(streamed, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(streamed, HasSubstr("data: 1\n\n"));
  EXPECT_THAT(streamed, HasSubstr("data: 2\n\n"));
  EXPECT_THAT(streamed, HasSubstr("\r\n0\r\n\r\n"));

  EXPECT_THAT(get(s.port, "GET", "/items/1", "X-Big: " + std::string(2000, 'a') + "\r\n"), StartsWith("HTTP/1.1 431"));
  EXPECT_THAT(send_raw(s.port, "POST /items/1/runs/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" +
                                   std::string(17, 'b')),
              StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(send_raw(s.port, "POST /items/1/runs/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nabcd"),
              HasSubstr("\r\n\r\nabcd"));
  EXPECT_THAT(send_raw(s.port, "NOT HTTP AT ALL\r\n\r\n"), StartsWith("HTTP/1.1 400"));
}

// The chain runs on the executor the application names; a coroutine handler awaits other work
// there, and a synchronous handler runs on the server's blocking pool, off that loop.
TEST(Server, TheChainRunsWhereTheAppSaysAndBlockingWorkOnThePool) {
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::thread loop_thread([&] { loop.run(); });
  std::mutex mu;
  std::thread::id chain_on, async_on, sync_on, work_on;
  Running s;
  s.app.executor = [&]() -> std::optional<boost::asio::any_io_executor> { return loop.get_executor(); };
  s.app.add_middleware([&](Request& r, const Handler& next) -> boost::asio::awaitable<Response> {
    {
      std::lock_guard lock(mu);
      chain_on = std::this_thread::get_id();
    }
    co_return co_await next(r);
  });
  s.app.add_route({"GET"}, "/async", [&](Request& r) -> boost::asio::awaitable<Response> {
    std::function<std::string()> work = [&] {
      std::lock_guard lock(mu);
      work_on = std::this_thread::get_id();
      return std::string("\"done\"");
    };
    std::string body = co_await run_blocking(r, std::move(work));
    {
      std::lock_guard lock(mu);
      async_on = std::this_thread::get_id();
    }
    co_return json_response(200, body);
  });
  s.app.add_route({"GET"}, "/sync", [&](Request&) {
    std::lock_guard lock(mu);
    sync_on = std::this_thread::get_id();
    return json_response(200, "\"sync\"");
  });
  s.start();
  EXPECT_THAT(get(s.port, "GET", "/async"), HasSubstr("\"done\""));
  EXPECT_THAT(get(s.port, "GET", "/sync"), HasSubstr("\"sync\""));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(chain_on, loop_thread.get_id());
    EXPECT_EQ(async_on, loop_thread.get_id());  // resumed where it started
    EXPECT_NE(work_on, loop_thread.get_id());
    EXPECT_NE(sync_on, loop_thread.get_id());
    EXPECT_NE(sync_on, s.thread.get_id());
  }
  guard.reset();
  s.server->request_exit();
  s.thread.join();
  loop_thread.join();
}

// A body larger than the buffer's first reads (an agent's model call of a long conversation)
// arrives whole, one after another on a kept connection, and one that announces more than the
// limit is refused.
TEST(Server, LargeBodiesArriveWholeAndTheLimitHolds) {
  Running s;
  s.app.add_route({"POST"}, "/size", [](Request& r) {
    return json_response(200, "\"" + std::to_string(r.body.size()) + ":" +
                                  linvo::base::sha256_hex(r.body).substr(0, 12) + "\"");
  });
  ServerOptions o;
  o.body_limit = 300 * 1024;
  s.start(o);
  std::string a(200 * 1024, 'a'), b(70 * 1024 + 3, 'b');
  for (std::size_t i = 0; i < a.size(); i += 997) a[i] = static_cast<char>('0' + i % 10);
  const auto post = [](const std::string& body, bool close) {
    return "POST /size HTTP/1.1\r\nHost: x\r\n" + std::string(close ? "Connection: close\r\n" : "") +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string both = send_raw(s.port, post(a, false) + post(b, true));
  EXPECT_THAT(both, HasSubstr("\"" + std::to_string(a.size()) + ":" + linvo::base::sha256_hex(a).substr(0, 12) + "\""));
  EXPECT_THAT(both, HasSubstr("\"" + std::to_string(b.size()) + ":" + linvo::base::sha256_hex(b).substr(0, 12) + "\""));
  // Refused at the head by the length it announces: only a few of its bytes are sent, as a
  // refusal that leaves much unread may reset the connection before the reply is read.
  EXPECT_THAT(send_raw(s.port, "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 10485760\r\n\r\nccc"),
              StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(send_raw(s.port, "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(300 * 1024 + 1) +
                                   "\r\nConnection: close\r\n\r\nccc"),
              StartsWith("HTTP/1.1 413"));
}

// Repeated fields reach the handler as they arrived, not regrouped by name.
TEST(Server, RequestHeadersKeepTheirArrivalOrder) {
  Running s;
  s.app.add_route({"GET"}, "/echo", [](Request& r) {
    std::string seen;
    for (const auto& [n, v] : r.headers.fields())
      if (n.rfind("X-", 0) == 0) seen += n + "=" + v + ";";
    return json_response(200, "\"" + seen + "\"");
  });
  s.start();
  EXPECT_THAT(get(s.port, "GET", "/echo", "X-A: 1\r\nX-B: 2\r\nX-A: 3\r\nX-C: 4\r\nX-B: 5\r\n"),
              HasSubstr("\"X-A=1;X-B=2;X-A=3;X-C=4;X-B=5;\""));
}

// What counts per client (sign-in attempts) reads the TCP peer the server leaves on the request.
TEST(Server, TheHandlerSeesThePeerAddress) {
  Running s;
  s.app.add_route({"GET"}, "/peer", [](Request& r) {
    auto it = r.state.find("client_host");
    const auto* host = it == r.state.end() ? nullptr : std::any_cast<std::string>(&it->second);
    return json_response(200, "\"" + (host ? *host : std::string("none")) + "\"");
  });
  s.start();
  EXPECT_THAT(get(s.port, "GET", "/peer", ""), HasSubstr("\"127.0.0.1\""));
}

// The head gate answers before a byte of the body is read: a peer without the credential cannot
// make the server wait for, or hold, a body of up to the body limit.
TEST(Server, HeadGateAnswersBeforeTheBody) {
  Running s;
  s.app = routed();
  s.app.header_gate = [](const Request& r) -> std::optional<Response> {
    if (r.headers.get("x-token") == std::optional<std::string>("good")) return std::nullopt;
    return detail_response(401, "no");
  };
  s.start();
  // The body is announced and never sent: only an answer from the head can arrive.
  EXPECT_THAT(send_raw(s.port, "POST /items/1/runs/stream HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"),
              StartsWith("HTTP/1.1 401"));
  EXPECT_THAT(send_raw(s.port, "POST /items/1/runs/stream HTTP/1.1\r\nHost: x\r\nx-token: good\r\n"
                               "Connection: close\r\nContent-Length: 4\r\n\r\nabcd"),
              HasSubstr("\r\n\r\nabcd"));
}

// Connections past the bound are closed at once; those that end give their place back.
TEST(Server, ConnectionsAreBounded) {
  Running s;
  s.app = routed();
  ServerOptions o;
  o.max_connections = 2;
  s.start(o);
  int idle[2] = {connect_to(s.port), connect_to(s.port)};
  // Both idle ones are served (a request on each is answered), so the bound is reached.
  for (int fd : idle) {
    const std::string req = "GET /items/1 HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[512];
    ASSERT_GT(::read(fd, buf, sizeof buf), 0);
  }
  int extra = connect_to(s.port);
  char c;
  EXPECT_EQ(::read(extra, &c, 1), 0) << "closed without an answer";
  ::close(extra);
  for (int fd : idle) ::close(fd);
  // The server notices the ends as they come; a request is answered once it has.
  std::string answer;
  while (answer.empty()) answer = get(s.port, "GET", "/items/2");
  EXPECT_THAT(answer, HasSubstr("{\"id\":\"2\"}"));
}

TEST(Server, HooksAroundServingAndTheStop) {
  Running s;
  bool started = false, stopped = false;
  s.app.on_startup = [&]() -> linvo::base::Result<void> {
    started = true;
    return {};
  };
  s.app.on_shutdown = [&] { stopped = true; };
  s.start();
  EXPECT_THAT(get(s.port, "GET", "/x"), StartsWith("HTTP/1.1 404"));
  s.server->request_exit();
  s.thread.join();
  EXPECT_TRUE(s.outcome.ok());
  EXPECT_TRUE(started);
  EXPECT_TRUE(stopped);

  Running failing;
  failing.app.on_startup = []() -> linvo::base::Result<void> { return linvo::base::Error{"boom"}; };
  failing.app.on_shutdown = [&] { stopped = false; };  // must not run
  failing.start();
  failing.thread.join();
  ASSERT_FALSE(failing.outcome.ok());
  EXPECT_EQ(failing.outcome.error(), "boom");
  EXPECT_TRUE(stopped);  // the failed start's stop hook did not run
}

// A stop signal of the options ends serving as a requested exit does; the program installs no
// handler of its own.
TEST(Server, AStopSignalEndsServing) {
  Running s;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, stopped = false;
  s.app.on_startup = [&]() -> linvo::base::Result<void> {
    std::lock_guard l(mu);
    started = true;
    cv.notify_all();
    return {};
  };
  s.app.on_shutdown = [&] { stopped = true; };
  ServerOptions o;
  o.stop_signals = {SIGUSR1};
  s.start(o);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return started; });
  }
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  s.thread.join();
  EXPECT_TRUE(s.outcome.ok());
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace linvo::platform::http

namespace linvo::platform::http {
namespace {

// A producer that writes one chunk, then waits for a signal (or the server's stop) and writes
// again; it records how its writes went and that it ran to its end.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, woken = false, ended = false;
  std::vector<bool> writes;
  bool first_written = false;
  bool disconnected_seen = false;
  // The producer's wait and its loop, while it waits.
  boost::asio::steady_timer* gate = nullptr;
  std::optional<boost::asio::any_io_executor> loop;

  StreamProducer producer() {
    return [this](StreamSink& sink) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor,
                                     boost::asio::steady_timer::time_point::max());
      bool ok = co_await sink.write("event: a\n\n");
      {
        std::lock_guard l(mu);
        writes.push_back(ok);
        first_written = true;
        gate = &wait;
        loop = wait.get_executor();
        cv.notify_all();
      }
      co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      bool released;
      {
        std::lock_guard l(mu);
        gate = nullptr;
        released = go;
        // Not released by the test: the server's stop gave the wait up.
        woken = !released;
      }
      // A gone client shows at the latest at the second write after its close.
      if (released)
        for (int i = 0; i < 3 && !disconnected_seen; ++i)
          disconnected_seen = sink.disconnected() || !co_await sink.write("event: b\n\n");
      std::lock_guard l(mu);
      ended = true;
      cv.notify_all();
    };
  }
  void wait_first() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return first_written; });
  }
  void release() {
    std::lock_guard l(mu);
    go = true;
    // The wait is the loop's: it is given up there.
    boost::asio::post(*loop, [this] {
      std::lock_guard l(mu);
      if (gate) gate->cancel();
    });
  }
  void wait_end() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return ended; });
  }
};

TEST(Streams, AGoneClientIsNoticedAndServerStopWakesAWaitingProducer) {
  Probe gone, idle;
  Running r;
  r.app.add_route({"GET"}, "/gone", [&](Request&) {
    Response res;
    res.stream = gone.producer();
    return res;
  });
  r.app.add_route({"GET"}, "/idle", [&](Request&) {
    Response res;
    res.stream = idle.producer();
    return res;
  });
  r.start();

  int fd = connect_to(r.port);
  const std::string req = "GET /gone HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  gone.wait_first();
  ::close(fd);
  gone.release();
  gone.wait_end();
  EXPECT_TRUE(gone.writes[0]);
  EXPECT_TRUE(gone.disconnected_seen);

  int fd2 = connect_to(r.port);
  const std::string req2 = "GET /idle HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(fd2, req2.data(), req2.size()), static_cast<ssize_t>(req2.size()));
  idle.wait_first();
  r.server->request_exit();
  idle.wait_end();
  EXPECT_TRUE(idle.woken);
  r.thread.join();
  ::close(fd2);
}

}  // namespace
}  // namespace linvo::platform::http

namespace linvo::platform::http {
namespace {

// The options an endpoint keeps its own answers with, each against the gateway's default on the
// same request: whole replies as bytes.
TEST(EndpointOptions, AnswersWithAndWithoutEachOption) {
  struct Case {
    std::string name;
    std::function<void(ServerOptions&)> tune;
    std::string request;
    std::string reply;  // the whole reply, up to the close
  };
  auto limits = [](ServerOptions& o) {
    o.header_limit = 1024;
    o.body_limit = 16;
  };
  const std::string too_big = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'b');
  const std::string big_head = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"413 detail body", limits, too_big,
       "HTTP/1.1 413 Payload Too Large\r\ncontent-type: application/json\r\nConnection: close\r\n"
       "Content-Length: 37\r\n\r\n{\"detail\":\"Request Entity Too Large\"}"},
      {"413 plain text",
       [&](ServerOptions& o) {
         limits(o);
         o.body_limit_text = "length limit exceeded";
       },
       too_big,
       "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 21\r\n\r\nlength limit exceeded"},
      {"431", limits, big_head, "HTTP/1.1 431 Request Header Fields Too Large\r\ncontent-type: application/json\r\n"
                                "Connection: close\r\nContent-Length: 44\r\n\r\n"
                                "{\"detail\":\"Request Header Fields Too Large\"}"},
      {"431 silent",
       [&](ServerOptions& o) {
         limits(o);
         o.silent_on_malformed = true;
       },
       big_head, ""},
      {"400", {}, "NOT HTTP AT ALL\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\ncontent-type: application/json\r\nConnection: close\r\nContent-Length: 24\r\n\r\n"
       "{\"detail\":\"Bad Request\"}"},
      {"400 silent", [](ServerOptions& o) { o.silent_on_malformed = true; }, "NOT HTTP AT ALL\r\n\r\n", ""},
      {"1.0 request, 1.1 reply", {}, "GET /echo HTTP/1.0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      {"1.0 request, 1.0 reply", [](ServerOptions& o) { o.reply_in_request_version = true; },
       "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"},
      {"1.1 request, 1.1 reply", [](ServerOptions& o) { o.reply_in_request_version = true; },
       "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running s;
    s.app.add_route({"GET", "POST"}, "/echo", [](Request&) {
      Response r;
      r.headers.set("Content-Type", "text/plain");
      r.body = "ok";
      return r;
    });
    ServerOptions o;
    if (c.tune) c.tune(o);
    s.start(o);
    EXPECT_EQ(send_raw(s.port, c.request), c.reply);
  }
}

// Reads from `fd` until the peer closes (or `limit` passes) and tells whether it closed.
bool closed_within(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST(EndpointOptions, IdleTimeoutClosesASilentConnection) {
  Running s;
  ServerOptions o;
  o.idle_timeout = std::chrono::milliseconds(50);  // the default would wait keep_alive_seconds
  s.start(o);
  const int fd = connect_to(s.port);
  EXPECT_TRUE(closed_within(fd, std::chrono::seconds(30)));
  ::close(fd);
}

// A gate the test opens from its own thread; a handler waits on it.
struct HandlerGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false;
  void enter_and_wait() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void wait_entered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

// With a drain, the stop closes the idle connection at once and lets the busy one finish its
// request, whose reply says "close"; serving ends with it.
TEST(EndpointOptions, DrainingStopFinishesTheRequestInFlight) {
  HandlerGate gate;
  Running s;
  s.app.add_route({"GET"}, "/slow", [&](Request&) {
    gate.enter_and_wait();
    return json_response(200, "\"late\"");
  });
  ServerOptions o;
  o.drain_timeout = std::chrono::minutes(5);
  s.start(o);
  const int idle = connect_to(s.port);
  const int busy = connect_to(s.port);
  const std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(busy, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  gate.wait_entered();
  s.server->request_exit();
  EXPECT_TRUE(closed_within(idle, std::chrono::seconds(30)));
  gate.release();
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(busy, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("Connection: close"));
  EXPECT_THAT(out, HasSubstr("\"late\""));
  s.thread.join();
  EXPECT_TRUE(s.outcome.ok());
  ::close(idle);
  ::close(busy);
}

// Without a drain the stop does not wait for the handler's reply: the connection is cut.
TEST(EndpointOptions, StopWithoutDrainCutsTheRequestInFlight) {
  HandlerGate gate;
  Running s;
  s.app.add_route({"GET"}, "/slow", [&](Request&) {
    gate.enter_and_wait();
    return json_response(200, "\"late\"");
  });
  s.start();
  const int busy = connect_to(s.port);
  const std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(busy, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  gate.wait_entered();
  s.server->request_exit();
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(busy, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(out, "");
  gate.release();
  s.thread.join();
  ::close(busy);
}

// The handler hears of a client that hangs up while it works; one that is still there is not
// reported, and without the option the request carries no such word.
TEST(EndpointOptions, TheHandlerHearsOfAClientThatHangsUp) {
  for (const bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "hangs up" : "stays");
    HandlerGate gate;
    std::mutex mu;
    std::condition_variable cv;
    bool heard = false;
    Running s;
    s.app.add_route({"GET"}, "/watch", [&](Request& r) {
      auto it = r.state.find("client_gone");
      EXPECT_NE(it, r.state.end());
      if (it != r.state.end()) {
        std::any_cast<std::function<void(std::function<void()>)>&>(it->second)([&] {
          std::lock_guard l(mu);
          heard = true;
          cv.notify_all();
        });
      }
      gate.enter_and_wait();
      return json_response(200, "\"done\"");
    });
    s.app.add_route({"GET"}, "/plain", [](Request& r) {
      return json_response(200, r.state.count("client_gone") ? "\"watched\"" : "\"unwatched\"");
    });
    ServerOptions o;
    o.watch_client = true;
    s.start(o);
    const int fd = connect_to(s.port);
    const std::string req = "GET /watch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    gate.wait_entered();
    if (hang_up) {
      ::close(fd);
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return heard; }));
    }
    gate.release();
    if (!hang_up) {
      std::string out;
      char buf[512];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
      EXPECT_THAT(out, HasSubstr("\"done\""));
      ::close(fd);
      std::lock_guard l(mu);
      EXPECT_FALSE(heard);
    }
  }
  Running plain;
  plain.app.add_route({"GET"}, "/plain", [](Request& r) {
    return json_response(200, r.state.count("client_gone") ? "\"watched\"" : "\"unwatched\"");
  });
  plain.start();
  EXPECT_THAT(get(plain.port, "GET", "/plain"), HasSubstr("\"unwatched\""));
}

}  // namespace
}  // namespace linvo::platform::http
