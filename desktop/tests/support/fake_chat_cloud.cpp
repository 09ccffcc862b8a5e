/*
 * Answers chat-completion calls over loopback HTTP with blocking sockets: one thread accepts, and
 * each connection gets a thread that loops over its requests. For each request the connection
 * thread records it, takes a reply from the handler or the script, and writes the head and then
 * the body, cutting or holding it where the reply says so. The reply builders lay bodies out as
 * pieces, and the cut and hold positions are indexes into those pieces. One mutex guards what the
 * test and the threads share. Gates must be open before the server is destroyed, because
 * destruction joins the connection threads.
 */
#include "desktop/tests/support/fake_chat_cloud.hpp"

#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <deque>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http_client.hpp"

namespace linvo::app::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::string ChatRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0) return v;
  return "";
}

// The flag stays set, so a reply that reaches the gate later passes without blocking. All waiters
// are woken because several replies may share one gate.
void ChatGate::open() {
  std::lock_guard lk(mu_);
  open_ = true;
  cv_.notify_all();
}

void ChatGate::wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return open_; });
}

// Cached tokens are a part of the prompt count, not an addition to it: 7 uncached, 3 cached and 5
// output tokens give prompt_tokens 10, cached_tokens 3 and total_tokens 15.
std::string chat_usage_json(const agent::records::ModelUsage& u) {
  const auto prompt = u.uncached_input_tokens + u.cached_input_tokens;
  nlohmann::json v = {{"prompt_tokens", prompt},
                      {"completion_tokens", u.output_tokens},
                      {"total_tokens", prompt + u.output_tokens},
                      {"prompt_tokens_details", {{"cached_tokens", u.cached_input_tokens}}}};
  return v.dump();
}

ChatReply ChatReply::completion(const std::string& content, std::optional<agent::records::ModelUsage> usage) {
  nlohmann::json v = {{"id", "chatcmpl-fake"},
                      {"object", "chat.completion"},
                      {"created", 1700000000},
                      {"model", "linvo-agent-v1"},
                      {"choices",
                       {{{"index", 0},
                         {"message", {{"role", "assistant"}, {"content", content}}},
                         {"finish_reason", "stop"}}}}};
  // Without usage the member is left out altogether, rather than written as null or zeros.
  if (usage) v["usage"] = nlohmann::json::parse(chat_usage_json(*usage));
  ChatReply r;
  r.headers = {{"Content-Type", "application/json"}, {"x-linvo-request-id", "up-whole"}};
  r.pieces = {v.dump()};
  return r;
}

// Piece indexes matter to tests that cut or hold. For "hi there" with usage and done, piece 0 is
// the role, 1 "hi", 2 " there", 3 the stop, 4 the usage and 5 the [DONE] line, so a cut after 2
// delivers just the role and "hi".
ChatReply ChatReply::stream(const std::string& content, std::optional<agent::records::ModelUsage> usage, bool done) {
  auto chunk = [](const nlohmann::json& delta, const nlohmann::json& finish) {
    nlohmann::json c = {{"id", "chatcmpl-fake"},
                        {"object", "chat.completion.chunk"},
                        {"created", 1700000000},
                        {"model", "linvo-agent-v1"},
                        {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    return "data: " + c.dump() + "\n\n";
  };
  ChatReply r;
  r.chunked = true;
  r.headers = {{"Content-Type", "text/event-stream"}, {"x-linvo-request-id", "up-stream"}};
  r.pieces.push_back(chunk({{"role", "assistant"}, {"content", ""}}, nullptr));
  std::istringstream words(content);
  std::string word;
  bool first = true;
  // Extraction splits on any whitespace and each later word gets one space in front, so runs of
  // spaces and newlines in the content come out as single spaces.
  while (words >> word) {
    r.pieces.push_back(chunk({{"content", (first ? "" : " ") + word}}, nullptr));
    first = false;
  }
  r.pieces.push_back(chunk(nlohmann::json::object(), "stop"));
  if (usage) {
    nlohmann::json c = {{"id", "chatcmpl-fake"},      {"object", "chat.completion.chunk"},
                        {"created", 1700000000},      {"model", "linvo-agent-v1"},
                        {"choices", nlohmann::json::array()}, {"usage", nlohmann::json::parse(chat_usage_json(*usage))}};
    r.pieces.push_back("data: " + c.dump() + "\n\n");
  }
  // With done false the [DONE] event is missing, yet the chunked body still ends properly; a
  // broken connection needs cut_after instead.
  if (done) r.pieces.push_back("data: [DONE]\n\n");
  return r;
}

ChatReply ChatReply::error(int status, const std::string& code, const std::string& message) {
  ChatReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.pieces = {nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump()};
  return r;
}

// Callable on a temporary, so it can be chained onto a builder. The result refers to that same
// temporary and has to be moved into a value within the same expression.
ChatReply&& ChatReply::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

struct FakeChatCloud::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accept_thread;
  // Set by the destructor's thread and read by the accept thread, hence atomic.
  std::atomic<bool> stopping{false};

  // Guards the script, the handler, the request list, and the connection threads and descriptors.
  mutable std::mutex mu;
  std::deque<ChatReply> script;
  std::function<ChatReply(const ChatRequest&)> handler;
  std::vector<ChatRequest> requests;
  std::vector<std::thread> conns;
  std::vector<int> fds;

  // Records the request before choosing an answer, so unscripted calls are counted too. The
  // handler runs with the mutex held: computed replies are made one at a time, and a handler that
  // called requests() or script() on this server would deadlock.
  ChatReply next(ChatRequest req) {
    std::lock_guard lk(mu);
    requests.push_back(req);
    if (handler) return handler(req);
    if (script.empty()) return ChatReply::error(500, "unscripted");
    ChatReply r = std::move(script.front());
    script.pop_front();
    return r;
  }

  void serve(tcp::socket socket) {
    // Lives across the loop because a read may take in bytes of the following request, which the
    // next pass must find.
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    for (;;) {
      http::request<http::string_body> req;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      ChatRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      ChatReply reply = next(std::move(rec));
      std::string reason(platform::http_reason_phrase(reply.status));
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + (reason.empty() ? "Unknown" : reason) + "\r\n";
      for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
      std::string joined;
      for (const auto& p : reply.pieces) joined += p;
      // The length covers all pieces even when the reply is to be cut, so the client can tell that
      // the body it got is too short.
      if (reply.chunked) head += "Transfer-Encoding: chunked\r\n";
      else head += "Content-Length: " + std::to_string(joined.size()) + "\r\n";
      head += "\r\n";
      asio::write(socket, asio::buffer(head), ec);
      if (ec) return;
      // An ordinary whole reply goes out in one write; the piece loop below is for chunked, cut or
      // held replies.
      if (!reply.chunked && !reply.cut_after && !reply.hold_before) {
        asio::write(socket, asio::buffer(joined), ec);
        if (ec) return;
        continue;
      }
      for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
        // Checked before the hold and before the write, so cut_after 0 sends the head alone.
        if (reply.cut_after && i == *reply.cut_after) {
          socket.close(ec);
          return;
        }
        if (reply.hold_before && i == *reply.hold_before && reply.gate) reply.gate->wait();
        const auto& p = reply.pieces[i];
        // A chunk of size zero would end a chunked body early. The skip comes after the cut and
        // hold checks, so an empty piece can still serve as a position for them.
        if (p.empty()) continue;
        std::string out = p;
        if (reply.chunked) {
          std::ostringstream h;
          // Chunk sizes are hexadecimal: a piece of 26 bytes is announced as 1a.
          h << std::hex << p.size();
          out = h.str() + "\r\n" + p + "\r\n";
        }
        asio::write(socket, asio::buffer(out), ec);
        if (ec) return;
      }
      // Reached when cut_after is at least the number of pieces: everything was sent, but a
      // chunked body still lacks its final chunk.
      if (reply.cut_after) {
        socket.close(ec);
        return;
      }
      if (reply.chunked) {
        asio::write(socket, asio::buffer(std::string("0\r\n\r\n")), ec);
        if (ec) return;
      }
    }
  }
};

FakeChatCloud::FakeChatCloud() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free one, which is read back after the bind. Listening starts
  // before the constructor returns, so a client can connect at once.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept_thread = std::thread([this] {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(impl_->io);
      impl_->acceptor.accept(s, ec);
      // The connection made by the destructor also arrives here and is dropped, since the flag was
      // set before it was made.
      if (ec || impl_->stopping) return;
      // A reply's head and body are written apart; a real cloud does not hold the body back
      // for the delayed acknowledgement of the head.
      s.set_option(tcp::no_delay(true), ec);
      std::lock_guard lk(impl_->mu);
      // The descriptor must be noted before the socket is moved into its thread, as a moved-from
      // socket no longer has it.
      impl_->fds.push_back(s.native_handle());
      impl_->conns.emplace_back([this, sock = std::move(s)]() mutable { impl_->serve(std::move(sock)); });
    }
  });
}

// The order matters: raise the flag, wake and join the accept thread so that no new connections
// appear, then shut down and join the connection threads. Shutting a socket down ends a blocked
// read or write but does not wake a thread waiting on a gate.
FakeChatCloud::~FakeChatCloud() {
  impl_->stopping = true;
  // Wake the blocking accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket s(impl_->io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  }
  impl_->accept_thread.join();
  // The threads are taken out under the lock but joined outside it, because a connection thread
  // may still need the mutex to fetch its reply.
  std::vector<std::thread> conns;
  {
    std::lock_guard lk(impl_->mu);
    conns.swap(impl_->conns);
    // A connection a client left open ends here (its fd is only shut down, never reused meanwhile).
    for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Connections end when their client closes; the connector's clients are gone by now.
  for (auto& t : conns) t.join();
}

std::string FakeChatCloud::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Appends to whatever is still queued, so a test can add replies in several calls.
void FakeChatCloud::script(std::vector<ChatReply> replies) {
  std::lock_guard lk(impl_->mu);
  for (auto& r : replies) impl_->script.push_back(std::move(r));
}

void FakeChatCloud::set_handler(std::function<ChatReply(const ChatRequest&)> handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handler = std::move(handler);
}

std::vector<ChatRequest> FakeChatCloud::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::size_t FakeChatCloud::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests.size();
}

}  // namespace linvo::app::testing
