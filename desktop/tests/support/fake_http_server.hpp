#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests that fake a peer (model provider, cloud, agent
// endpoints): it answers each request with a scripted reply and records what it received, raw
// bytes included. It runs on its own thread from construction to destruction.
//
//   FakeHttpServer server;
//   server.script({FakeReply::json(200, R"({"ok":true})")});
//   ... call server.url("/v1/messages") ...
//   auto got = server.requests();   // method, target, headers in order, body, raw bytes
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace linvo::app::testing {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;
  std::string raw;  // the request's bytes on the wire, head and body
  // The value of the first header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeReply {
  enum class Framing { content_length, chunked, close_delimited };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::content_length;
  // Waits for the client to go away instead of answering (the server records that it did).
  bool hang = false;
  // Sends the head and this many body bytes, then closes the connection.
  std::optional<std::size_t> cut_body_after;
  // With cut_body_after: holds the connection open in silence after those bytes instead of
  // closing it, until the client goes away (counted as abandoned).
  bool stall_after_cut = false;
  // Chunked: sends `body` as one chunk after another for ever, until the client goes away.
  bool endless = false;

  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
  static FakeReply redirect(int status, std::string location);
};

class FakeHttpServer {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  FakeHttpServer();  // listens on 127.0.0.1 at a free port
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Replies in order, one per request; past the end every request gets 500 "unscripted".
  void script(std::vector<FakeReply> replies);
  // Computes each reply instead (takes precedence over the script).
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `n` requests arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  // Requests whose client went away while the server held its reply (see FakeReply::hang).
  std::size_t abandoned_count() const;
  bool wait_for_abandoned(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  struct Impl;
  friend struct Impl;
  FakeReply next_reply(const RecordedRequest& req);
  void note_abandoned();

  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::deque<FakeReply> script_;
  Handler handler_;
  std::size_t abandoned_ = 0;
};

}  // namespace linvo::app::testing
