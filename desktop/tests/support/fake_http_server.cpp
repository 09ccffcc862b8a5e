/*
 * Runs an HTTP server on loopback whose connections are coroutines sharing one background thread.
 * Each connection parses a request, keeps its raw bytes, gets a reply from the owner and writes it
 * with the framing or the failure the reply asks for: no answer, a cut body, a stall or an endless
 * body. The owner's mutex guards the script, the handler and the counters, and its condition
 * variable lets a test wait until requests arrive or a client gives up. A handler that blocks
 * stalls every connection, as they share the thread.
 */
#include "desktop/tests/support/fake_http_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <limits>

#include "base/unicode.hpp"
#include "platform/http_client.hpp"

namespace linvo::app::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool iequal(std::string_view a, std::string_view b) { return base::ascii_lower(a) == base::ascii_lower(b); }

// Writes chunk sizes, lowest digit first, each put in front of the last: 65536 becomes 10000. The
// do-while makes zero come out as 0 rather than as an empty string.
std::string hex(std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), d[n % 16]);
    n /= 16;
  } while (n);
  return s;
}

}  // namespace

// Gives the first match, ignoring ASCII case. An absent header and one with an empty value look
// the same here; has_header tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return true;
  return false;
}

FakeReply FakeReply::json(int status, std::string body) { return text(status, std::move(body), "application/json"); }

FakeReply FakeReply::text(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

FakeReply FakeReply::redirect(int status, std::string location) {
  FakeReply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct FakeHttpServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Set before the thread starts; the coroutines reach the script and the counters through it.
  FakeHttpServer* owner = nullptr;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      // Each connection is detached, so accepting goes on while an earlier client is left hanging.
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      RecordedRequest req;
      http::request_parser<http::string_body> parser;
      // Lets one put go on from the header into the body instead of stopping after each element.
      parser.eager(true);
      // Beast caps request bodies at 1 MB by default, which would turn a large upload into a parse
      // error.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      boost::system::error_code ec;
      // Bytes left over from the previous request are parsed first; reading the socket straight
      // away could wait for data that is already here.
      bool need_bytes = buffer.size() == 0;
      while (!parser.is_done()) {
        if (need_bytes) {
          auto space = buffer.prepare(64 * 1024);
          std::size_t n = co_await socket.async_read_some(space, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;  // the client closed the connection
          buffer.commit(n);
        }
        std::size_t used = parser.put(buffer.data(), ec);
        // Copied before consume discards them, and only as many as the parser took, so the raw
        // text holds exactly this request and none of the next.
        req.raw.append(static_cast<const char*>(buffer.data().data()), used);
        buffer.consume(used);
        // need_more is not a failure: it is cleared and the loop reads again. Any other parse
        // error drops the connection without recording a request.
        need_bytes = ec == http::error::need_more;
        if (need_bytes) ec = {};
        else if (ec) co_return;
      }
      const auto& msg = parser.get();
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      const bool keep_alive = msg.keep_alive();

      FakeReply reply = owner->next_reply(req);
      // Sends nothing and waits on a one-byte read, which completes when the client closes the
      // connection. Reading is what lets the server notice that the client gave up.
      if (reply.hang) {
        char byte;
        co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        owner->note_abandoned();
        co_return;
      }
      std::string_view reason = platform::http_reason_phrase(reply.status);
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                        std::string(reason.empty() ? "Unknown" : reason) + "\r\n";
      for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
      bool close_after = !keep_alive;
      switch (reply.framing) {
        case FakeReply::Framing::content_length:
          out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
          break;
        case FakeReply::Framing::chunked:
          out += "Transfer-Encoding: chunked\r\n";
          break;
        case FakeReply::Framing::close_delimited:
          out += "Connection: close\r\n";
          close_after = true;
          break;
      }
      out += "\r\n";
      // The head is already complete, so with content_length framing a body of "abcdef" cut after
      // 2 announces 6 bytes and delivers "ab". Returning destroys the socket and so closes the
      // connection, unless the reply first stalls until the client leaves.
      if (reply.cut_body_after) {
        out += reply.body.substr(0, *reply.cut_body_after);
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (reply.stall_after_cut && !ec) {
          char byte;
          co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
          owner->note_abandoned();
        }
        co_return;
      }
      // Repeats the body as one chunk until a write fails because the client is gone. The reply
      // has to choose chunked framing itself, and its body must not be empty, since a chunk of
      // size zero marks the end.
      if (reply.endless) {
        const std::string chunk = hex(reply.body.size()) + "\r\n" + reply.body + "\r\n";
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        while (!ec) co_await asio::async_write(socket, asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        owner->note_abandoned();
        co_return;
      }
      if (reply.framing == FakeReply::Framing::chunked) {
        // A body of 100000 bytes goes out as chunks of 65536 (10000) and 34464 (86a0) bytes; an
        // empty body is just the final chunk.
        for (std::size_t at = 0; at < reply.body.size(); at += 64 * 1024) {
          std::string piece = reply.body.substr(at, 64 * 1024);
          out += hex(piece.size()) + "\r\n" + piece + "\r\n";
        }
        out += "0\r\n\r\n";
      } else {
        out += reply.body;
      }
      co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
      // A close-delimited body has no length, so the end of the stream is what tells the client it
      // is complete. Otherwise the loop takes the next request on the same connection.
      if (ec || close_after) {
        socket.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// Stopping the context makes run() return even while replies hang or stall, so no client has to
// disconnect first. The join comes before the reset so that no coroutine is running when its
// socket is destroyed.
FakeHttpServer::~FakeHttpServer() {
  impl_->io.stop();
  impl_->thread.join();
  impl_.reset();  // closes every socket while the recorded state still exists
}

std::string FakeHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replaces any replies still waiting instead of adding to them.
void FakeHttpServer::script(std::vector<FakeReply> replies) {
  std::lock_guard lk(mu_);
  script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void FakeHttpServer::set_handler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::move(handler);
}

// The request is recorded and waiters are woken before the reply is made, so a test can wait for a
// request whose answer hangs. The handler is copied and called outside the lock, so it may call
// requests() or script() itself. While a handler is set, the script is left untouched.
FakeReply FakeHttpServer::next_reply(const RecordedRequest& req) {
  Handler handler;
  std::optional<FakeReply> scripted;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req);
    handler = handler_;
    if (!handler && !script_.empty()) {
      scripted = std::move(script_.front());
      script_.pop_front();
    }
  }
  cv_.notify_all();
  if (handler) return handler(req);
  if (scripted) return std::move(*scripted);
  return FakeReply::text(500, "unscripted");
}

void FakeHttpServer::note_abandoned() {
  {
    std::lock_guard lk(mu_);
    ++abandoned_;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

// Returns at once when n requests are already recorded, and false if the limit passes first. The
// count covers the server's whole life, so n is a total and not a number of new requests.
bool FakeHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

std::size_t FakeHttpServer::abandoned_count() const {
  std::lock_guard lk(mu_);
  return abandoned_;
}

// Counts clients that went away during a hanging, stalled or endless reply; a plain cut body does
// not add to it.
bool FakeHttpServer::wait_for_abandoned(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return abandoned_ >= n; });
}

}  // namespace linvo::app::testing
