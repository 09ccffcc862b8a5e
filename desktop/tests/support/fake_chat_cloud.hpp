#pragma once
// A fake of the cloud's chat-completions endpoint on 127.0.0.1, for the model connector's tests:
// it records every request and answers from a script with the cloud's reply forms (a whole
// chat.completion, a server-sent stream in pieces of the test's choosing, error replies), the
// request-id and charged headers, and failures (a stream cut off, a reply held until the test
// lets it go). Each connection is served on a thread of its own, so a held reply never stalls
// another call.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/agent/records/model_usage.hpp"

namespace linvo::app::testing {

struct ChatRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
};

// A one-way gate the test opens; a held reply waits on it.
class ChatGate {
 public:
  void open();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct ChatReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body as written: one chunk each when `chunked`, else joined behind a Content-Length.
  std::vector<std::string> pieces;
  bool chunked = false;
  // Close the connection after this many pieces, without ending the body.
  std::optional<std::size_t> cut_after;
  // Before the piece of this index is written, wait for `gate`.
  std::optional<std::size_t> hold_before;
  std::shared_ptr<ChatGate> gate;

  // {"id","object":"chat.completion","choices":[...],"usage":...} with `content` as the answer.
  static ChatReply completion(const std::string& content, std::optional<agent::records::ModelUsage> usage = agent::records::ModelUsage{7, 3, 5});
  // The SSE form: a role delta, one delta per word of `content`, the usage chunk (when given),
  // and "data: [DONE]"; every event its own piece.
  static ChatReply stream(const std::string& content, std::optional<agent::records::ModelUsage> usage = agent::records::ModelUsage{7, 3, 5},
                           bool done = true);
  static ChatReply error(int status, const std::string& code, const std::string& message = "refused");
  ChatReply&& with_header(std::string name, std::string value) &&;
};

// The usage object of the cloud's replies for `u` (prompt = uncached + cached).
std::string chat_usage_json(const agent::records::ModelUsage& u);

class FakeChatCloud {
 public:
  FakeChatCloud();
  ~FakeChatCloud();
  FakeChatCloud(const FakeChatCloud&) = delete;
  FakeChatCloud& operator=(const FakeChatCloud&) = delete;

  // "http://127.0.0.1:<port>" (no trailing "/").
  std::string base_url() const;
  // Replies in order; past the end: 500 "unscripted".
  void script(std::vector<ChatReply> replies);
  // Computes each reply instead (takes precedence over the script).
  void set_handler(std::function<ChatReply(const ChatRequest&)> handler);
  std::vector<ChatRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace linvo::app::testing
