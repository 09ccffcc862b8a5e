#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for the client tests: it records every request and
// answers each with the raw pieces its handler returns (head included, so a test controls
// chunking, cuts and malformed replies). A reply may hold the connection open after its pieces
// until `release()` or the server's end, to show a silent peer.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

namespace kestrum::net::testing {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct ScriptedReply {
  std::vector<std::string> pieces;
  bool hold = false;  // keep the connection open (silent) after the pieces
  // Called on the connection's thread before piece i is written, so a test can pace the pieces.
  std::function<void(std::size_t i)> before_piece{};
};

// A whole reply with a length, in one piece.
inline ScriptedReply http_reply(int status, const std::string& content_type, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : extra) head += k + ": " + v + "\r\n";
  return ScriptedReply{{head + "\r\n" + body}, false};
}

// A reply without a length whose body is the given pieces, ended by closing the connection.
inline ScriptedReply streamed_reply(int status, const std::string& content_type, std::vector<std::string> body,
                                    bool hold = false) {
  ScriptedReply r;
  r.pieces.push_back("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                     "\r\nConnection: close\r\n\r\n");
  for (auto& p : body) r.pieces.push_back(std::move(p));
  r.hold = hold;
  return r;
}

class FakeHttpServer {
 public:
  using Handler = std::function<ScriptedReply(const CapturedRequest&)>;
  explicit FakeHttpServer(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    ip::tcp::endpoint ep(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      released_ = true;
    }
    cv_.notify_all();
    try {  // wakes the blocking accept
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket s(io);
      s.connect({boost::asio::ip::make_address("127.0.0.1"), port_});
    } catch (...) {
    }
    thread_.join();
    for (auto& t : connections_) t.join();
  }
  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<CapturedRequest> requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  void serve() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) return;
      }
      if (ec) continue;
      // A reply written in pieces leaves piece by piece, as from a real server.
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
      // Each connection on a thread of its own, so that a held reply does not block the next one.
      connections_.emplace_back([this, s = std::move(socket)]() mutable { handle(s); });
    }
  }

  void handle(boost::asio::ip::tcp::socket& socket) {
    std::string data;
    char buf[8192];
    boost::system::error_code ec;
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      data.append(buf, n);
    }
    CapturedRequest req;
    std::string head = data.substr(0, head_end);
    std::size_t pos = head.find("\r\n");
    std::string first = head.substr(0, pos);
    req.method = first.substr(0, first.find(' '));
    req.target = first.substr(req.method.size() + 1, first.rfind(' ') - req.method.size() - 1);
    while (pos != std::string::npos && pos < head.size()) {
      std::size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      pos = next;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      req.headers[name] = value;
    }
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = data.substr(head_end + 4);
    while (req.body.size() < length) {
      std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
      if (ec) return;
      req.body.append(buf, n);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
    }
    ScriptedReply reply = handler_(req);
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (reply.before_piece) reply.before_piece(i);
      boost::asio::write(socket, boost::asio::buffer(reply.pieces[i]), ec);
      if (ec) return;
    }
    if (reply.hold) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return released_; });
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::vector<std::thread> connections_;  // used by the accept thread only
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  bool released_ = false;
  std::vector<CapturedRequest> requests_;
};

}  // namespace kestrum::net::testing
