/*
 * Runs a scripted HTTP server on its own thread, which tests steer from outside while it answers.
 * An accept loop starts one coroutine per connection; that coroutine parses a request, asks
 * Impl::answer for a reply and writes it back, whole or as a chunked event stream. The setters and
 * the answering code share scripts, runs, histories and the request log under one mutex. A run has
 * to be scripted before its create request arrives, since that request takes the next one and
 * stores it for later status, events and rejoin calls.
 */
#include "desktop/tests/fake_sidecar/fake_sidecar.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fcntl.h>

#include <deque>
#include <limits>
#include <thread>

namespace linvo::app::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Puts each digit in front of the last: 26 gives "a", then "1a". The do-while makes zero come out
// as "0" and not as an empty string.
std::string hex(std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), d[n % 16]);
    n /= 16;
  } while (n);
  return s;
}

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// Returns the first match, with no percent-decoding. A key without "=" gives an empty string, an
// absent key nullopt.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    if (kv.substr(0, eq) == name) return std::string(eq == std::string_view::npos ? "" : kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

namespace fake_sidecar_parts {
// Not in the anonymous namespace: the serving coroutine's frame holds one, which g++ warns of
// where this file is not the main one (-Wsubobject-linkage).
struct Answer {
  FakeSidecarReply head;
  std::optional<FakeStream> stream;  // a chunked body instead of head.body
};
}  // namespace fake_sidecar_parts

using fake_sidecar_parts::Answer;

std::string FakeStream::frame_text(const Frame& f) {
  std::string s = "event: " + f.event + "\n";
  if (!f.id.empty()) s += "id: " + f.id + "\n";
  // dump() without an indent stays on one line and escapes newlines inside strings, so a single
  // data line holds the whole value; the blank line ends the event.
  s += "data: " + f.data.dump() + "\n\n";
  return s;
}

// One chunk per frame keeps the indexes in holds in step with the frames: after two frames, the
// end event is chunk 2.
FakeStream FakeStream::frames(const std::vector<Frame>& frames, bool with_end) {
  FakeStream s;
  for (const auto& f : frames) s.chunks.push_back(frame_text(f));
  if (with_end) s.chunks.push_back("event: end\ndata: null\n\n");
  return s;
}

// The mutex guards the fields declared below it; port is written before the thread starts and is
// read without it.
struct FakeSidecar::Impl {
  FakeSidecar* owner = nullptr;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::deque<FakeRun> script;
  std::map<std::string, FakeRun> runs;  // by run id
  std::map<std::string, nlohmann::json> histories;
  std::size_t history_bytes = 0;  // of every history reply so far
  std::optional<std::string> thread_reply_id;
  bool wrong_identity = false;
  std::map<std::string, FakeSidecarReply> forced;
  std::function<std::optional<FakeSidecarReply>(const FakeSidecarRequest&)> hook;
  std::vector<FakeSidecarRequest> log;
  int run_counter = 0;

  static FakeSidecarReply json_reply(int status, const nlohmann::json& body) {
    return {status, {{"Content-Type", "application/json"}}, body.dump(), true};
  }

  // Precedence is hook, token check, forced reply, then built-in routes, so a hook can answer a
  // request that has no valid token but a forced reply cannot.
  Answer answer(const FakeSidecarRequest& req) {
    std::function<std::optional<FakeSidecarReply>(const FakeSidecarRequest&)> h;
    {
      std::lock_guard lk(mu);
      log.push_back(req);
      // Copied so that the hook runs with the mutex free and may call methods such as requests(),
      // which would otherwise deadlock. It still holds up the other connections, as they share
      // this thread.
      h = hook;
    }
    if (h)
      if (auto r = h(req)) return {*r, std::nullopt};
    std::lock_guard lk(mu);
    auto token = req.headers.find("x-kestrum-internal-token");
    if (token == req.headers.end() || token->second != owner->identity_.internal_token)
      return {{401, {}, R"({"detail":"unauthorized"})", false}, std::nullopt};
    const std::string route = FakeSidecar::route_of(req);
    if (auto f = forced.find(route); f != forced.end()) return {f->second, std::nullopt};
    const std::string path = req.target.substr(0, req.target.find('?'));
    const auto parts = split_path(path);
    if (route == "health") return {json_reply(200, {{"status", "ok"}}), std::nullopt};
    if (route == "thread") {
      auto body = nlohmann::json::parse(req.body, nullptr, false);
      std::string id = body.is_object() && body.contains("thread_id") && body["thread_id"].is_string()
                           ? body["thread_id"].get<std::string>()
                           : "";
      if (thread_reply_id) id = *thread_reply_id;
      return {json_reply(200, {{"thread_id", id}}), std::nullopt};
    }
    if (route == "create") {
      FakeRun run;
      if (!script.empty()) {
        run = std::move(script.front());
        script.pop_front();
      } else {
        run.stream = FakeStream::frames({});
      }
      if (run.run_id.empty()) run.run_id = "run-" + std::to_string(++run_counter);
      FakeSidecarReply head{200, {{"Content-Type", "text/event-stream"}}, "", true};
      // An unset content_location gives the usual path, such as /api/threads/t1/runs/run-1, where
      // parts[2] is t1; the create route guarantees five parts. An empty one leaves the header
      // out.
      const std::string loc =
          run.content_location ? *run.content_location : "/api/threads/" + parts[2] + "/runs/" + run.run_id;
      if (!loc.empty()) head.headers.emplace_back("Content-Location", loc);
      // Copied before the run moves into the map. Storing it replaces an entry with the same id,
      // including a status or events set for it earlier.
      FakeStream stream = run.stream;
      runs[run.run_id] = std::move(run);
      return {head, std::move(stream)};
    }
    const std::string run_id = parts.size() > 4 ? parts[4] : "";
    auto run = runs.find(run_id);
    if (route == "history") {
      auto h = histories.find(parts.size() > 3 ? parts[3] : "");
      if (h == histories.end()) return {json_reply(200, nlohmann::json::array()), std::nullopt};
      // The sidecar's slice: rows older than "before" (here: listed after it), at most "limit".
      const auto before = query_param(req.target, "before");
      const auto limit = query_param(req.target, "limit");
      nlohmann::json page = nlohmann::json::array();
      // With rows c3, c2, c1, before=c2 and limit=1, c3 is passed over, c2 sets past without being
      // added, and c1 fills the page. A cursor that matches no row yields an empty page.
      bool past = !before;
      for (const auto& row : h->second) {
        if (limit && page.size() >= std::stoul(*limit)) break;
        if (past) {
          page.push_back(row);
        } else if (row.is_object() && row.value("checkpoint_id", nlohmann::json()) == *before) {
          past = true;
        }
      }
      history_bytes += page.dump().size();
      return {json_reply(200, page), std::nullopt};
    }
    if (run == runs.end()) return {json_reply(404, {{"detail", "run not found"}}), std::nullopt};
    if (route == "rejoin") {
      // Rejoins are used up from the front; after the last one, clients get a stream without
      // scripted frames.
      FakeStream stream = FakeStream::frames({});
      if (!run->second.rejoins.empty()) {
        stream = std::move(run->second.rejoins.front());
        run->second.rejoins.erase(run->second.rejoins.begin());
      }
      return {{200, {{"Content-Type", "text/event-stream"}}, "", true}, std::move(stream)};
    }
    if (route == "status") return {json_reply(200, {{"run_id", run_id}, {"status", run->second.status}}), std::nullopt};
    if (route == "events") {
      const std::size_t limit = std::stoul(query_param(req.target, "limit").value_or("100"));
      const auto after = query_param(req.target, "after_seq");
      nlohmann::json page = nlohmann::json::array();
      for (const auto& e : run->second.events) {
        if (page.size() >= limit) break;
        // The cursor is exclusive: after_seq=5 skips seq 5 and keeps seq 6. Events lacking an
        // integer seq are kept, and skipped ones do not count towards limit.
        if (after && e.contains("seq") && e["seq"].is_number_integer() && e["seq"].get<std::int64_t>() <= std::stoll(*after))
          continue;
        page.push_back(e);
      }
      return {json_reply(200, page), std::nullopt};
    }
    return {json_reply(404, {{"detail", "no route"}}), std::nullopt};
  }

  // Takes the mutex itself, so callers must not hold it; serve calls it once answer has released
  // its lock. The length is ignored when chunked.
  std::string head_text(const FakeSidecarReply& r, bool chunked, std::size_t length) {
    std::string s = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (const auto& [k, v] : r.headers) s += k + ": " + v + "\r\n";
    if (r.identity) {
      bool wrong;
      {
        std::lock_guard lk(mu);
        wrong = wrong_identity;
      }
      const auto& id = owner->identity_;
      s += "x-linvo-boot-nonce: " + (wrong ? "other-" + id.boot_nonce : id.boot_nonce) + "\r\n";
      s += "x-linvo-driver-version: " + id.driver_version + "\r\n";
      s += "x-linvo-kestrum-digest: " + id.harness_digest + "\r\n";
    }
    s += chunked ? std::string("Transfer-Encoding: chunked\r\n") : "Content-Length: " + std::to_string(length) + "\r\n";
    s += "\r\n";
    return s;
  }

  // Each connection gets a detached coroutine, so one waiting on a hold does not stop the others.
  // An accept error, such as the acceptor being closed, ends the loop for good.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Kept across requests because a read may pull in bytes of the next one; a parser handles one
    // message and is built anew each time.
    boost::beast::flat_buffer buf;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      // Beast's default limit would turn a large request body into a read error.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      co_await http::async_read(socket, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const auto& msg = parser.get();
      FakeSidecarRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) {
        auto name = lower(std::string(f.name_string()));
        req.headers.emplace(name, std::string(f.value()));
      }
      req.body = msg.body();
      // A client that asks for the connection to close (a raw probe reading to the end) gets it.
      const bool close_after = !msg.keep_alive();
      Answer a = answer(req);
      if (close_after) a.head.headers.emplace_back("Connection", "close");
      if (!a.stream) {
        std::string out = head_text(a.head, false, a.head.body.size()) + a.head.body;
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (close_after) {
          socket.shutdown(tcp::socket::shutdown_send, ec);
          co_return;
        }
        continue;
      }
      std::string head = head_text(a.head, true, 0);
      co_await asio::async_write(socket, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      for (std::size_t i = 0; i < a.stream->chunks.size(); ++i) {
        // A hold at index 1 lets chunk 0 out, then waits for one byte before chunk 1; later chunks
        // follow freely unless they have holds of their own.
        if (auto h = a.stream->holds.find(i); h != a.stream->holds.end()) {
          // Opened for reading and writing, the FIFO never reads as ended before the test writes.
          const int fd = ::open(h->second.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0) co_return;
          // Takes ownership of fd and closes it when this block is left, early return included.
          asio::posix::stream_descriptor fifo(socket.get_executor(), fd);
          char byte = 0;
          co_await asio::async_read(fifo, asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        const auto& c = a.stream->chunks[i];
        // A zero-length chunk would be written as "0\r\n\r\n", the very bytes that end a chunked
        // body. Its hold, if it has one, has already been waited for.
        if (c.empty()) continue;
        std::string piece = hex(c.size()) + "\r\n" + c + "\r\n";
        co_await asio::async_write(socket, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      // Without the terminating chunk the client sees a body broken off, not a finished one.
      if (a.stream->drop) {
        socket.close(ec);
        co_return;
      }
      std::string last = "0\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(last), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }
};

FakeSidecar::FakeSidecar(FakeSidecarIdentity identity) : identity_(std::move(identity)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  start();
}

FakeSidecar::FakeSidecar(FakeSidecarIdentity identity, int listening_fd)
    : identity_(std::move(identity)), impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  // The socket must already be IPv4, bound and listening, since none of that is done here. The
  // acceptor owns it from now on.
  impl_->acceptor.assign(tcp::v4(), listening_fd);
  start();
}

// The accept coroutine is spawned before the thread starts because run() returns at once when it
// has no work.
void FakeSidecar::start() {
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeSidecar::~FakeSidecar() {
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  // stop() makes run() return without waiting for open connections or holds. The join must finish
  // before impl_ is destroyed, as the thread works on it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeSidecar::port() const { return impl_->port; }
std::string FakeSidecar::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/"; }

void FakeSidecar::script_run(FakeRun run) {
  std::lock_guard lk(impl_->mu);
  impl_->script.push_back(std::move(run));
}

// Adds the run if the id is unknown, so status can answer for a run that no create request made.
void FakeSidecar::set_run_status(const std::string& run_id, const std::string& status) {
  std::lock_guard lk(impl_->mu);
  impl_->runs[run_id].status = status;
  impl_->runs[run_id].run_id = run_id;
}

void FakeSidecar::set_run_events(const std::string& run_id, std::vector<nlohmann::json> events) {
  std::lock_guard lk(impl_->mu);
  impl_->runs[run_id].events = std::move(events);
  impl_->runs[run_id].run_id = run_id;
}

// Afterwards rejoin, status and events answer 404 for this id until a run is stored under it
// again.
void FakeSidecar::forget_run(const std::string& run_id) {
  std::lock_guard lk(impl_->mu);
  impl_->runs.erase(run_id);
}

// Rows are served in the order given, so list the newest first for "before" to page towards older
// ones.
void FakeSidecar::set_history(const std::string& thread_id, nlohmann::json rows) {
  std::lock_guard lk(impl_->mu);
  impl_->histories[thread_id] = std::move(rows);
}

void FakeSidecar::set_thread_reply_id(std::optional<std::string> id) {
  std::lock_guard lk(impl_->mu);
  impl_->thread_reply_id = std::move(id);
}

void FakeSidecar::set_wrong_identity(bool on) {
  std::lock_guard lk(impl_->mu);
  impl_->wrong_identity = on;
}

// Keys are the names route_of returns. The reply is not used up: it serves repeated requests until
// clear_forced.
void FakeSidecar::force_reply(const std::string& route, FakeSidecarReply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->forced[route] = std::move(reply);
}

void FakeSidecar::clear_forced(const std::string& route) {
  std::lock_guard lk(impl_->mu);
  impl_->forced.erase(route);
}

// A hook that returns nullopt passes the request on to normal handling; an empty function removes
// the hook.
void FakeSidecar::set_override(std::function<std::optional<FakeSidecarReply>(const FakeSidecarRequest&)> hook) {
  std::lock_guard lk(impl_->mu);
  impl_->hook = std::move(hook);
}

std::vector<FakeSidecarRequest> FakeSidecar::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->log;
}

std::size_t FakeSidecar::history_bytes() const {
  std::lock_guard lk(impl_->mu);
  return impl_->history_bytes;
}

// answer logs a request before anything else, so refused, forced and hook-answered ones count too.
std::size_t FakeSidecar::count(const std::string& route) const {
  std::lock_guard lk(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->log)
    if (route_of(r) == route) ++n;
  return n;
}

// Order matters: a POST to /api/threads/t1/runs/stream also fits the status pattern, so create is
// tested first. A GET of that path is a status request for a run called "stream".
std::string FakeSidecar::route_of(const FakeSidecarRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const auto p = split_path(path);
  if (path == "/health") return "health";
  if (r.method == "POST" && path == "/api/threads") return "thread";
  if (p.size() == 4 && p[0] == "api" && p[1] == "threads" && p[3] == "runs" ) return "other";
  if (r.method == "POST" && p.size() == 5 && p[0] == "api" && p[3] == "runs" && p[4] == "stream") return "create";
  if (p.size() == 6 && p[0] == "api" && p[3] == "runs" && p[5] == "stream") return "rejoin";
  if (p.size() == 6 && p[0] == "api" && p[3] == "runs" && p[5] == "events") return "events";
  if (p.size() == 5 && p[0] == "api" && p[3] == "runs") return "status";
  if (p.size() == 5 && p[0] == "linvo" && p[1] == "driver" && p[4] == "checkpoint-history") return "history";
  return "other";
}

}  // namespace linvo::app::testing
