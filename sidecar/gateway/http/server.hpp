#pragma once
// The gateway's HTTP/1.1 server: an application (routes behind raw middlewares, start and stop
// hooks) served on a listening socket that someone else bound. One event loop thread does all
// socket work; handlers and middlewares run on a worker pool, so a slow handler never stalls
// other connections. Keep-alive, header and body limits are the server's; everything a response
// says is the application's.
#include <any>
#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrum::http {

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

// Where a streamed body goes. Each write() is sent (and flushed) as one chunk; it is false once
// the client is gone, and the producer should then stop.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual bool write(std::string_view chunk) = 0;
  // True when the client has closed its side (checked without blocking).
  virtual bool disconnected() { return false; }
  // `wake` runs once, from another thread, when the server stops serving while this stream is
  // open (or at once when it already has): a producer that waits for data uses it to give up.
  virtual void on_stop(std::function<void()> wake) { (void)wake; }
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent chunked from this producer and `body` is ignored. Each stream runs
  // on a thread of its own, so long-lived streams never starve the worker pool. Headers set by
  // middlewares still reach the client: they are sent first. A producer that is never run (the
  // server stopped first) is only destroyed: clean-up belongs in what it captures.
  std::function<void(StreamSink&)> stream;
};

Response json_response(int status, std::string json_text);
// {"detail": <detail>}: the one error body of the gateway.
Response detail_response(int status, std::string_view detail);

using Handler = std::function<Response(Request&)>;
// A raw middleware sees every request before the routes and every response after them; it may
// answer by itself (not calling `next`) or change what `next` returned.
using Middleware = std::function<Response(Request&, const Handler& next)>;

struct Route {
  std::vector<std::string> methods;  // upper case; no method is implied (no HEAD for GET)
  std::string path;                  // "/api/threads/{thread_id}": a parameter is one segment
  Handler handler;
};

class App {
 public:
  void add_route(std::vector<std::string> methods, std::string path, Handler handler);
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

  // The whole chain for one request: middlewares, then routing (404, or 405 with "allow" when
  // the path is mounted for other methods). A handler that throws gives a plain 500.
  Response handle(Request& request) const;

 private:
  Response route(Request& request) const;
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
  // A flag of the caller's to watch in place of the server's own (one that outlives the server,
  // for signal handlers and threads that may still set it afterwards).
  std::atomic<bool>* exit_flag = nullptr;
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

  // The exit-requested flag. Setting it is all a signal handler may do; the loop notices it
  // within a tenth of a second.
  std::atomic<bool>& exit_requested() { return exit_requested_; }
  void request_exit() { exit_requested_.store(true); }

 public:
  struct Impl;  // defined in the .cpp only

 private:
  const App& app_;
  ServerOptions options_;
  std::atomic<bool> exit_requested_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrum::http
