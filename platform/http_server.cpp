#include "platform/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "base/unicode.hpp"
#include "platform/thread_role.hpp"

namespace linvo::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using linvo::base::Error;
using linvo::base::Result;

// ---- Headers ----

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [n, v] : fields_)
    if (linvo::base::ascii_iequal(n, name)) return v;
  return std::nullopt;
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::add(std::string_view name, std::string value) { fields_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return linvo::base::ascii_iequal(f.first, name); });
}

Response json_response(int status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response detail_response(int status, std::string_view detail) {
  nlohmann::json body = {{"detail", std::string(detail)}};
  return json_response(status, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ---- Routing ----

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A pattern matches a path of as many segments; "{name}" takes any non-empty segment. A last
// segment "{name:path}" takes the rest of the path, slashes included (at least one segment).
bool match_path(std::string_view pattern, std::string_view path, std::map<std::string, std::string>& params) {
  auto ps = split_path(pattern);
  auto xs = split_path(path);
  constexpr std::string_view kTail = ":path}";
  const bool tail = !ps.empty() && ps.back().size() > kTail.size() + 1 && ps.back().front() == '{' &&
                    ps.back().substr(ps.back().size() - kTail.size()) == kTail;
  if (tail ? xs.size() < ps.size() : ps.size() != xs.size()) return false;
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const auto p = ps[i];
    if (tail && i + 1 == ps.size()) {
      std::string rest;
      for (std::size_t j = i; j < xs.size(); ++j) rest += (j == i ? "" : "/") + std::string(xs[j]);
      if (rest.empty()) return false;
      found[std::string(p.substr(1, p.size() - 1 - kTail.size()))] = std::move(rest);
      break;
    }
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      if (xs[i].empty()) return false;
      found[std::string(p.substr(1, p.size() - 2))] = std::string(xs[i]);
    } else if (p != xs[i]) {
      return false;
    }
  }
  params = std::move(found);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex_value(s[i + 1]), l = hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Response internal_error() {
  Response r;
  r.status = 500;
  r.headers.set("content-type", "text/plain; charset=utf-8");
  r.body = "Internal Server Error";
  return r;
}

Response method_not_allowed(const std::vector<std::string>& allowed) {
  Response res = detail_response(405, "Method Not Allowed");
  std::string allow;
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  res.headers.set("allow", allow);
  return res;
}

}  // namespace

// The server's blocking pool, left on each request it reads.
constexpr const char* kBlockingPoolState = "blocking_pool";

std::optional<asio::any_io_executor> blocking_executor(const Request& request) {
  auto it = request.state.find(kBlockingPoolState);
  const auto* pool = it == request.state.end() ? nullptr : std::any_cast<asio::any_io_executor>(&it->second);
  if (!pool) return std::nullopt;
  return *pool;
}

namespace {
// A function, not a lambda kept in run_blocking's frame: a lambda's type has no linkage, which
// g++ warns about in a coroutine frame (-Wsubobject-linkage).
asio::awaitable<void> call_work(std::function<void()> work) {
  work();
  co_return;
}
}  // namespace

asio::awaitable<void> run_blocking(const Request& request, std::function<void()> work) {
  const auto pool = blocking_executor(request);
  if (!pool) {
    work();
    co_return;
  }
  auto task = call_work(std::move(work));
  // Work once started runs to its end: the stop's cancellation is not handed to the pool.
  auto op = asio::co_spawn(*pool, std::move(task),
                           asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  co_await std::move(op);
}

namespace {
// The handler is copied into the frame: the caller need not outlive the call.
asio::awaitable<Response> blocking_call(SyncHandler handler, Request& request) {
  std::optional<Response> out;
  std::function<void()> call = [&] { out.emplace(handler(request)); };
  co_await run_blocking(request, std::move(call));
  co_return std::move(*out);
}
}  // namespace

Handler blocking(SyncHandler handler) {
  return [h = std::move(handler)](Request& r) { return blocking_call(h, r); };
}

void App::add_route(std::vector<std::string> methods, std::string path, Handler handler) {
  routes_.push_back(Route{std::move(methods), std::move(path), std::move(handler)});
}

void App::add_route(std::vector<std::string> methods, std::string path, SyncHandler handler) {
  add_route(std::move(methods), std::move(path), blocking(std::move(handler)));
}

void App::add_middleware(Middleware middleware) { middlewares_.push_back(std::move(middleware)); }

void App::retain_routes(const std::function<bool(const Route&)>& keep) {
  std::erase_if(routes_, [&](const Route& r) { return !keep(r); });
}

asio::awaitable<Response> App::route(Request& request) const {
  std::vector<std::string> allowed;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match_path(r.path, request.path, params)) continue;
    for (const auto& m : r.methods) {
      if (m == request.method) {
        request.path_params = std::move(params);
        auto answer = r.handler(request);
        co_return co_await std::move(answer);
      }
    }
    allowed.insert(allowed.end(), r.methods.begin(), r.methods.end());
  }
  if (allowed.empty()) co_return detail_response(404, "Not Found");
  co_return method_not_allowed(allowed);
}

// The chain is built from the innermost layer out: middleware i awaits the chain of i + 1.
asio::awaitable<Response> App::step(std::size_t layer, Request& request) const {
  if (layer == middlewares_.size()) {
    auto routed = route(request);
    co_return co_await std::move(routed);
  }
  const Handler next = [this, layer](Request& r) { return step(layer + 1, r); };
  auto answer = middlewares_[layer](request, next);
  co_return co_await std::move(answer);
}

asio::awaitable<Response> App::handle(Request& request) const {
  bool failed = false;
  Response res;
  try {
    auto chain = step(0, request);
    res = co_await std::move(chain);
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) co_return internal_error();
  co_return res;
}

// ---- Server ----

namespace http_server_parts {

// Not in the anonymous namespace: the server's Impl, a class with linkage, holds them, which g++
// warns of where this file is not the main one (-Wsubobject-linkage).
struct Connection {
  std::shared_ptr<beast::tcp_stream> stream;
  // Cancels the connection's coroutine (and the stream producer it awaits) when serving stops.
  asio::cancellation_signal cancel;
  // Waiting for (or reading) a request, as opposed to serving one.
  bool idle = true;

  void cancel_now() {
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream->cancel();
    cancel.emit(asio::cancellation_type::terminal);
  }
};

}  // namespace http_server_parts

using http_server_parts::Connection;

// Everything here lives on the loop thread: `io` runs on one thread only, so the connection
// list and the stopping state need no lock.
struct Server::Impl {
  asio::io_context io{1};
  asio::thread_pool pool;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::signal_set> signals;
  bool stopping = false;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections;
  std::atomic<std::size_t> open_connections{0};  // the size of `connections`, for other threads
  std::chrono::milliseconds drain_timeout{0};
  asio::steady_timer drain_timer{io};

  Impl(int workers, std::chrono::milliseconds drain)
      : pool(static_cast<std::size_t>(workers > 0 ? workers : 1)), drain_timeout(drain) {}

  // Closes the door and cancels every connection (with a drain: every idle one, and the others
  // once the drain time is over); serving ends when the last one is gone.
  void stop() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    if (acceptor) acceptor->close(ignored);
    if (signals) signals->cancel(ignored);
    const bool drain = drain_timeout.count() > 0;
    for (auto& [id, c] : connections)
      if (!drain || c->idle) c->cancel_now();
    if (drain && !connections.empty()) {
      drain_timer.expires_after(drain_timeout);
      drain_timer.async_wait([this](beast::error_code ec) {
        if (ec) return;
        for (auto& [id, c] : connections) c->cancel_now();
      });
    }
  }

  void forget(std::uint64_t id) {
    connections.erase(id);
    open_connections = connections.size();
    // The drain is over once the last connection is gone.
    if (stopping && connections.empty()) drain_timer.cancel();
  }
};

namespace {

// Chunks written by the connection's coroutine, which awaits the producer meanwhile: nothing
// else touches the socket.
class SocketSink final : public StreamSink {
 public:
  explicit SocketSink(beast::tcp_stream& s) : s_(s) {}
  bool disconnected() override {
    if (failed_) return true;
    char c;
    const ssize_t n = ::recv(s_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;  // orderly close by the peer
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    return false;
  }
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(s_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())),
                                              asio::as_tuple(asio::use_awaitable));
    (void)n;
    failed_ = static_cast<bool>(ec);
    co_return !failed_;
  }
  asio::awaitable<bool> finish() {
    if (failed_) co_return false;
    auto [ec, n] = co_await asio::async_write(s_, bhttp::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return !ec;
  }

 private:
  beast::tcp_stream& s_;
  bool failed_ = false;
};

// A request parser that also keeps the header fields in the order they arrived: Beast's field
// list moves a repeated name next to its first occurrence, and a handler must see what was sent.
class ArrivalOrderParser final : public bhttp::request_parser<bhttp::string_body> {
 public:
  const std::vector<std::pair<std::string, std::string>>& fields_in_arrival_order() const { return arrival_; }

 private:
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    arrival_.emplace_back(std::string(name_string), std::string(value));
    get().insert(name, name_string, value);
  }

  std::vector<std::pair<std::string, std::string>> arrival_;
};

Request to_request(const ArrivalOrderParser& parser) {
  const auto& b = parser.get();
  Request r;
  r.method = std::string(b.method_string());
  r.target = std::string(b.target());
  std::string_view t = r.target;
  std::size_t q = t.find('?');
  r.path = percent_decode(t.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(t.substr(q + 1));
  for (const auto& [name, value] : parser.fields_in_arrival_order()) r.headers.add(name, value);
  r.body = b.body();
  return r;
}

template <class Message>
void copy_headers(const Response& res, Message& m) {
  for (const auto& [n, v] : res.headers.fields()) m.insert(n, v);
}

asio::awaitable<void> write_simple(beast::tcp_stream& stream, int status, std::string_view detail, unsigned version) {
  Response res = detail_response(status, detail);
  bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(status), version};
  copy_headers(res, m);
  m.body() = res.body;
  m.keep_alive(false);
  m.prepare_payload();
  co_await bhttp::async_write(stream, m, asio::as_tuple(asio::use_awaitable));
}

// Sends an answer given before the body was read, then reads away (never keeps) what the peer
// still sends for a moment, so that it sees the answer rather than a reset.
asio::awaitable<void> write_refusal(beast::tcp_stream& stream, const Response& res, unsigned version) {
  bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), version};
  copy_headers(res, m);
  m.body() = res.body;
  m.keep_alive(false);
  m.prepare_payload();
  auto [wec, wn] = co_await bhttp::async_write(stream, m, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::array<char, 16384> sink;
  for (;;) {
    auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    (void)got;
    if (rec) break;
  }
}

// The watch of the client's side while a handler runs (ServerOptions::watch_client). The loop
// thread fires it, the handler's thread subscribes, hence the lock.
class ClientWatch {
 public:
  void subscribe(std::function<void()> f) {
    std::unique_lock lk(mu_);
    if (gone_ && f) {
      lk.unlock();
      f();
      return;
    }
    callback_ = std::move(f);
  }
  void fire() {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      if (ended_ || gone_) return;
      gone_ = true;
      f = std::move(callback_);
    }
    if (f) f();
  }
  // The handler is done: nothing fires any more.
  void end() {
    std::lock_guard lk(mu_);
    ended_ = true;
    callback_ = nullptr;
  }
  bool ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::function<void()> callback_;
  bool gone_ = false;
  bool ended_ = false;
};

// Waits for the client's side to become readable: an orderly close or an error fires the watch,
// bytes of a next request end it without a verdict.
void arm_client_watch(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<ClientWatch> watch) {
  auto& socket = stream->socket();
  socket.async_wait(tcp::socket::wait_read, [stream = std::move(stream), watch](beast::error_code ec) mutable {
    if (ec || watch->ended()) return;
    char c;
    const ssize_t n = ::recv(stream->socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return arm_client_watch(std::move(stream), std::move(watch));
    watch->fire();
  });
}

// Runs the producer of a streamed body to its end; false when the stream was torn (the producer
// failed or was cancelled, or the client left) and the connection must close without the last
// chunk.
asio::awaitable<bool> drain(beast::tcp_stream& stream, const StreamProducer& producer) {
  SocketSink sink(stream);
  try {
    co_await producer(sink);
  } catch (const std::exception&) {
    co_return false;
  }
  co_return co_await sink.finish();
}

asio::awaitable<void> session(Server::Impl& impl, const App& app, const ServerOptions& opts, Connection& conn) {
  const std::shared_ptr<beast::tcp_stream> stream = conn.stream;
  beast::flat_buffer buffer;
  const auto idle_timeout = opts.idle_timeout.count() > 0
                                ? opts.idle_timeout
                                : std::chrono::milliseconds(std::chrono::seconds(opts.keep_alive_seconds));
  for (;;) {
    if (impl.stopping) break;
    conn.idle = true;
    ArrivalOrderParser parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.header_limit));
    parser.body_limit(opts.body_limit);
    stream->expires_after(idle_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    const unsigned version = opts.reply_in_request_version && !ec ? parser.get().version() : 11;
    if (!ec && app.header_gate) {
      if (auto refusal = app.header_gate(to_request(parser))) {
        co_await write_refusal(*stream, *refusal, version);
        break;
      }
    }
    if (!ec && !parser.is_done()) {
      // The buffer grows only by what each read asks for, 512 bytes, so a body of 200 KiB took
      // some 400 reads (an agent's model call at a long conversation carries that much). Room for
      // up to 64 KiB of the announced body lets each read take that much; the body's own limit
      // still applies as it is read.
      if (const auto length = parser.content_length(); length && *length > 512)
        buffer.reserve(buffer.size() + static_cast<std::size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
      auto [bec, bn] = co_await bhttp::async_read(*stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      (void)bn;
      ec = bec;
    }
    if (ec == bhttp::error::header_limit) {
      if (!opts.silent_on_malformed) co_await write_simple(*stream, 431, "Request Header Fields Too Large", version);
      break;
    }
    if (ec == bhttp::error::body_limit) {
      if (opts.body_limit_text.empty()) {
        co_await write_simple(*stream, 413, "Request Entity Too Large", version);
      } else {
        Response res;
        res.status = 413;
        res.headers.set("Content-Type", "text/plain; charset=utf-8");
        res.body = opts.body_limit_text;
        co_await write_refusal(*stream, res, version);
      }
      break;
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
      break;
    }
    if (ec) {
      if (parser.got_some() && !opts.silent_on_malformed) co_await write_simple(*stream, 400, "Bad Request", version);
      break;
    }
    stream->expires_never();
    conn.idle = false;
    const auto& breq = parser.get();
    Request req = to_request(parser);
    // The TCP peer, for what counts per client (sign-in attempts); proxies are resolved by the
    // routes that trust them.
    {
      beast::error_code pec;
      const auto peer = stream->socket().remote_endpoint(pec);
      if (!pec) req.state["client_host"] = peer.address().to_string();
    }
    req.state[kBlockingPoolState] = asio::any_io_executor(impl.pool.get_executor());
    std::shared_ptr<ClientWatch> watch;
    if (opts.watch_client) {
      watch = std::make_shared<ClientWatch>();
      req.state["client_gone"] =
          std::function<void(std::function<void()>)>([watch](std::function<void()> f) { watch->subscribe(std::move(f)); });
      arm_client_watch(stream, watch);
    }
    std::optional<asio::any_io_executor> where = app.executor ? app.executor() : std::nullopt;
    if (!where) where = impl.pool.get_executor();
    // A handler runs to its end once started (it cannot be cancelled), so none of the stop's
    // cancellation is handed to where it runs.
    auto chain = app.handle(req);
    auto handled = asio::co_spawn(*where, std::move(chain),
                                  asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    Response res = co_await std::move(handled);
    if (watch) {
      watch->end();
      beast::error_code ignored;
      stream->socket().cancel(ignored);
    }
    // A stop that drains lets this reply out and then closes.
    const bool keep_alive = breq.keep_alive() && !impl.stopping;

    if (!res.stream) {
      bhttp::response<bhttp::string_body> m{static_cast<bhttp::status>(res.status), version};
      copy_headers(res, m);
      m.body() = std::move(res.body);
      m.keep_alive(keep_alive);
      m.prepare_payload();
      auto [wec, wn] = co_await bhttp::async_write(*stream, m, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !keep_alive) break;
      continue;
    }
    bhttp::response<bhttp::empty_body> m{static_cast<bhttp::status>(res.status), version};
    copy_headers(res, m);
    m.keep_alive(keep_alive);
    m.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> sr{m};
    auto [hec, hn] = co_await bhttp::async_write_header(*stream, sr, asio::as_tuple(asio::use_awaitable));
    (void)hn;
    if (hec) break;
    const bool finished = co_await drain(*stream, res.stream);
    res.stream = nullptr;  // what the producer captured is released before the next request
    if (!finished || !keep_alive) break;
  }
}

// The connection's coroutine and its clean-up, whichever way the coroutine ends (a cancelled
// one ends with an exception at its next await).
asio::awaitable<void> connection(Server::Impl& impl, const App& app, const ServerOptions& opts, std::uint64_t id,
                                 Connection& conn) {
  const std::shared_ptr<beast::tcp_stream> stream = conn.stream;
  try {
    co_await session(impl, app, opts, conn);
  } catch (const std::exception&) {
  }
  beast::error_code ignored;
  stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream->close();
  impl.forget(id);
}

asio::awaitable<void> accept_loop(Server::Impl& impl, const App& app, const ServerOptions& opts) {
  for (;;) {
    auto [ec, sock] = co_await impl.acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (impl.stopping || ec == asio::error::operation_aborted || !impl.acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors or memory: the pending connection stays queued and accept fails again
      // at once, so wait a moment instead of spinning; serving goes on once descriptors free up.
      asio::steady_timer pause(impl.io, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A reply or an event written in pieces on a kept-alive connection must not wait for the
    // peer's delayed acknowledgement (about 40 ms each time) before its last piece leaves.
    beast::error_code nodelay_ignored;
    sock.set_option(tcp::no_delay(true), nodelay_ignored);
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    if (impl.connections.size() >= opts.max_connections) {
      beast::error_code ignored;
      stream->socket().close(ignored);
      continue;
    }
    const std::uint64_t id = impl.next_id++;
    auto& c = *impl.connections.emplace(id, std::make_unique<Connection>()).first->second;
    impl.open_connections = impl.connections.size();
    c.stream = stream;
    asio::co_spawn(impl.io, connection(impl, app, opts, id, c),
                   asio::bind_cancellation_slot(c.cancel.slot(), asio::detached));
  }
}

asio::awaitable<void> stop_on_signal(Server::Impl& impl) {
  auto [ec, signal] = co_await impl.signals->async_wait(asio::as_tuple(asio::use_awaitable));
  (void)signal;
  if (!ec) impl.stop();
}

}  // namespace

Server::Server(const App& app, ServerOptions options)
    : app_(app),
      options_(std::move(options)),
      impl_(std::make_shared<Impl>(options_.worker_threads, options_.drain_timeout)) {}

Server::~Server() = default;

void Server::request_exit() {
  Impl* impl = impl_.get();
  asio::post(impl->io, [impl] { impl->stop(); });
}

std::size_t Server::TEST_open_connections() const { return impl_->open_connections; }

Result<void> Server::serve(int listen_fd) {
  Impl& impl = *impl_;
  impl.acceptor.emplace(impl.io);
  beast::error_code ec;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const bool v6 = ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0 && ss.ss_family == AF_INET6;
  impl.acceptor->assign(v6 ? tcp::v6() : tcp::v4(), listen_fd, ec);
  if (ec) return Error{"cannot serve on the given socket: " + ec.message()};
  if (!options_.stop_signals.empty()) {
    // Armed before the start hook, so that a signal during it stops serving right after.
    impl.signals.emplace(impl.io);
    for (int s : options_.stop_signals) impl.signals->add(s, ec);
    asio::co_spawn(impl.io, stop_on_signal(impl), asio::detached);
  }

  Result<void> outcome;
  if (app_.on_startup) outcome = app_.on_startup();
  if (outcome.ok()) {
    asio::co_spawn(impl.io, accept_loop(impl, app_, options_), asio::detached);
    run_event_loop(impl.io);
  }
  impl.acceptor->close(ec);
  impl.pool.join();
  // A start that failed has nothing to stop.
  if (outcome.ok() && app_.on_shutdown) app_.on_shutdown();
  // Held to the end, so that a second signal during the stop hook does not end the process.
  impl.signals.reset();
  return outcome;
}

}  // namespace linvo::platform::http
