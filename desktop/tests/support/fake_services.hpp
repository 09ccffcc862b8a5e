#pragma once
// Fakes of the model peers on loopback, in their real request and reply forms: the two provider
// APIs (reached through LINVO_ANTHROPIC_BASE_URL / LINVO_DEEPSEEK_BASE_URL while a FakeProvider
// lives) and the cloud service's job endpoints with bearer-token checks.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/tests/test_support.hpp"
#include "desktop/tests/support/fake_http_server.hpp"

namespace linvo::app::testing {

class FakeProvider {
 public:
  FakeProvider();
  FakeHttpServer& server() { return server_; }
  void script(std::vector<FakeReply> replies) { server_.script(std::move(replies)); }

  // A Messages API reply: a thinking block (when given) and one text block.
  static FakeReply anthropic(const std::string& text, std::optional<std::string> stop_reason = "end_turn",
                             const std::string& thinking = "");
  // A chat-completions reply with one choice.
  static FakeReply deepseek(const std::string& content, std::optional<std::string> finish_reason = "stop",
                            std::optional<std::string> reasoning = std::nullopt);

 private:
  FakeHttpServer server_;
  ScopedEnv anthropic_env_;
  ScopedEnv deepseek_env_;
};

// The cloud service: POST /v1/linvo/<path> with "Authorization: Bearer <token>". A request whose
// token is not the valid one gets 401 {"code":"unauthorized"}; others get the scripted replies,
// or {"content":"ok"} when none is left.
class FakeCloud {
 public:
  FakeCloud();
  std::string base_url() const { return server_.url(); }
  FakeHttpServer& server() { return server_; }
  void set_valid_token(std::string token);
  void script(std::vector<FakeReply> replies);

  static FakeReply success(const std::string& content);
  static FakeReply error(int status, const std::string& body_json);

 private:
  FakeHttpServer server_;
  std::mutex mu_;
  std::string valid_token_ = "tok-1";
  std::vector<FakeReply> script_;
  std::size_t next_ = 0;
};

}  // namespace linvo::app::testing
