#pragma once
// The one HTTP/1.1 server of the tree: an application (routes behind raw middlewares, start and
// stop hooks) served on a listening socket that someone else bound. Each connection is a
// coroutine on one event loop thread, which does all socket work, streamed bodies included.
// Middlewares and handlers are coroutines that the connection awaits: they run on the executor
// the application names (its own event loop, say), else on the server's pool; a plain
// synchronous handler runs on the server's pool, so a handler that blocks never stalls a loop.
// Keep-alive, header and body limits are the server's; everything a response says is the
// application's.
#include <any>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace linvo::platform::http {

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  std::optional<std::string> get(std::string_view name) const;
  void set(std::string_view name, std::string value);  // replaces every field of that name
  void add(std::string_view name, std::string value);
  void remove(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent, upper case by HTTP convention
  std::string target;  // path and query as sent
  std::string path;    // percent-decoded, without the query
  std::string query;
  Headers headers;
  std::string body;
  std::map<std::string, std::string> path_params;  // filled by the route that matched
  // Request state that middlewares hand to the handlers (the authenticated user, ...).
  std::map<std::string, std::any> state;
};

// Where a streamed body goes. Each write() is sent as one chunk by the connection's own
// coroutine; it gives false once the client is gone, and the producer should then stop.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual boost::asio::awaitable<bool> write(std::string_view chunk) = 0;
  // True when the client has closed its side (checked without blocking).
  virtual bool disconnected() { return false; }
};

// The producer of a streamed body, awaited by the connection's coroutine on the server's loop.
// When the server stops, the producer is cancelled: what it awaits then ends with
// operation_aborted (a wait of its own given up, or an exception at its next await).
using StreamProducer = std::function<boost::asio::awaitable<void>(StreamSink&)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent chunked from this producer and `body` is ignored. A stream holds
  // no thread while it waits, so long-lived streams never starve the worker pool. Headers set by
  // middlewares still reach the client: they are sent first. A producer that is never run (the
  // server stopped first) is only destroyed: clean-up belongs in what it captures.
  StreamProducer stream;
};

Response json_response(int status, std::string json_text);
// {"detail": <detail>}: the one error body of the gateway.
Response detail_response(int status, std::string_view detail);

// A handler is a coroutine; the request it is given outlives it. It may resume on another thread
// than it started on (after handing work to another executor), so what a request carries travels
// in `Request::state`, never in a thread-local.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A handler that blocks its thread until it is done (disk, SQLite, a child process).
using SyncHandler = std::function<Response(Request&)>;
// A raw middleware sees every request before the routes and every response after them; it may
// answer by itself (not awaiting `next`) or change what `next` returned.
using Middleware = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

// Runs `work` on the blocking pool of the server handling `request` and resumes the caller where
// it was; what `work` throws reaches the caller. A request handled outside a server (a test
// calling App::handle) runs `work` inline.
boost::asio::awaitable<void> run_blocking(const Request& request, std::function<void()> work);
namespace run_blocking_parts {
template <class R>
boost::asio::awaitable<R> call_for_value(const Request& request, std::function<R()> work) {
  std::optional<R> out;
  std::function<void()> call = [&out, &work] { out.emplace(work()); };
  co_await run_blocking(request, std::move(call));
  co_return std::move(*out);
}
}  // namespace run_blocking_parts
// The same for work with a value. Callers pass a named callable: g++ 12 destroys temporaries of a
// co_await expression twice. Not a coroutine itself: `work` (a caller's lambda, a type without
// linkage) is erased before it enters a coroutine frame, which g++ gives linkage
// (-Wsubobject-linkage).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const Request& request, F work) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return run_blocking(request, std::function<void()>(std::move(work)));
  } else {
    return run_blocking_parts::call_for_value<R>(request, std::function<R()>(std::move(work)));
  }
}
// The blocking pool of the server handling `request`; none outside a server.
std::optional<boost::asio::any_io_executor> blocking_executor(const Request& request);
// A handler that runs the synchronous `handler` through run_blocking.
Handler blocking(SyncHandler handler);

struct Route {
  std::vector<std::string> methods;  // upper case; no method is implied (no HEAD for GET)
  std::string path;                  // "/api/threads/{thread_id}": a parameter is one segment
  Handler handler;
};

class App {
 public:
  void add_route(std::vector<std::string> methods, std::string path, Handler handler);
  // A synchronous handler, run on the server's blocking pool (see blocking()).
  void add_route(std::vector<std::string> methods, std::string path, SyncHandler handler);
  // The first middleware added is the outermost.
  void add_middleware(Middleware middleware);
  const std::vector<Route>& routes() const { return routes_; }
  // Keeps the routes for which `keep` holds, in their order.
  void retain_routes(const std::function<bool(const Route&)>& keep);

  // Run before the server accepts anything; an error ends serving at once, and the stop hook
  // (which otherwise runs after the last connection is gone) is skipped: nothing was started.
  std::function<linvo::base::Result<void>()> on_startup;
  // Run on each request's head (no body yet) before the server reads the body; an answer given
  // here is sent at once and the connection closes. A peer without the credential then cannot
  // make the server hold a body of up to the body limit.
  std::function<std::optional<Response>(const Request&)> header_gate;
  std::function<void()> on_shutdown;
  // Where each request's middlewares and handler run; unset, or giving none, the server's pool.
  std::function<std::optional<boost::asio::any_io_executor>()> executor;

  // The whole chain for one request: middlewares, then routing (404, or 405 with "allow" when
  // the path is mounted for other methods). A handler that throws gives a plain 500.
  boost::asio::awaitable<Response> handle(Request& request) const;

 private:
  boost::asio::awaitable<Response> step(std::size_t layer, Request& request) const;
  boost::asio::awaitable<Response> route(Request& request) const;
  std::vector<Route> routes_;
  std::vector<Middleware> middlewares_;
};

struct ServerOptions {
  std::size_t header_limit = 16 * 1024;         // 431 beyond
  std::size_t body_limit = 16 * 1024 * 1024;    // 413 beyond
  int keep_alive_seconds = 5;                   // idle time before a kept-alive connection closes
  int worker_threads = 4;
  // Open connections at most; one accepted beyond is closed at once.
  std::size_t max_connections = 128;
  // Signals (SIGINT, SIGTERM, ...) that stop serving while the server runs; the server's loop
  // waits for them, so the program installs no handler of its own for these.
  std::vector<int> stop_signals;

  // The fields below let an endpoint keep the answers it has always given; their defaults are the
  // gateway's.
  // Not empty: a body past the limit is answered 413 with this text ("text/plain; charset=utf-8")
  // instead of the JSON detail body, and what the client still sends is read away for a moment.
  std::string body_limit_text;
  // How long a connection may take to send its next request; zero: `keep_alive_seconds`.
  std::chrono::milliseconds idle_timeout{0};
  // Not zero: a stop closes the connections that wait for a request and lets each other one finish
  // the request it serves (its reply says "close"), for this long at most; what is still open
  // then is cancelled. Zero: a stop cancels every connection at once.
  std::chrono::milliseconds drain_timeout{0};
  // A request that cannot be read (bad syntax, head over the limit) closes the connection without
  // an answer instead of a 400 or 431.
  bool silent_on_malformed = false;
  // Replies carry the request's HTTP version (1.0 or 1.1) instead of 1.1.
  bool reply_in_request_version = false;
  // While a handler runs, the server watches the client's side of the connection. The request's
  // state then holds, under "client_gone", a std::function<void(std::function<void()>)>: the
  // handler hands it a callback, run once on the server's loop when the client closes or the
  // connection fails before the handler ends (at once on the caller's thread when that happened
  // already); a later callback replaces the earlier one, an empty one withdraws it. Bytes of a
  // pipelined request end the watch without a call.
  bool watch_client = false;
};

class Server {
 public:
  Server(const App& app, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on `listen_fd`, an IPv4 or IPv6 TCP socket already listening, which the server takes
  // over and closes when serving ends. Runs the event loop on the calling thread until exit is
  // requested (or the start hook fails: its error is returned).
  linvo::base::Result<void> serve(int listen_fd);

  // Stops serving, from any thread, at any time: before serve() it makes serving end right after
  // the start hook. Open connections and streams are cancelled; serve() returns once they end.
  void request_exit();

  // Connections open now (tests wait on it; any thread).
  std::size_t TEST_open_connections() const;

  struct Impl;  // defined in the .cpp only

 private:
  const App& app_;
  ServerOptions options_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace linvo::platform::http
