/*
 * Builds canned provider and cloud replies and serves them from a loopback HTTP server. The static
 * builders only make a FakeReply; a test queues it with script(), and each request takes the next
 * one. The provider fake leaves that queue to the server, while the cloud fake keeps its own and
 * answers through a handler, so that it can check the token first.
 */
#include "desktop/tests/support/fake_services.hpp"

#include <nlohmann/json.hpp>

namespace linvo::app::testing {

using json = nlohmann::json;

// Members are built in declaration order, so the server has its port before either variable takes
// its URL.
FakeProvider::FakeProvider()
    : anthropic_env_("LINVO_ANTHROPIC_BASE_URL", server_.url()), deepseek_env_("LINVO_DEEPSEEK_BASE_URL", server_.url()) {}

FakeReply FakeProvider::anthropic(const std::string& text, std::optional<std::string> stop_reason,
                                  const std::string& thinking) {
  json content = json::array();
  if (!thinking.empty()) content.push_back({{"type", "thinking"}, {"text", thinking}, {"signature", "sig"}});
  content.push_back({{"type", "text"}, {"text", text}});
  json body = {{"id", "msg_1"}, {"type", "message"}, {"role", "assistant"}, {"model", "claude-opus-4-8"},
               {"content", content}, {"usage", {{"input_tokens", 10}, {"output_tokens", 5}}}};
  // With nullopt the key is left out, not sent as null.
  if (stop_reason) body["stop_reason"] = *stop_reason;
  return FakeReply::json(200, body.dump());
}

FakeReply FakeProvider::deepseek(const std::string& content, std::optional<std::string> finish_reason,
                                 std::optional<std::string> reasoning) {
  json message = {{"role", "assistant"}, {"content", content}};
  if (reasoning) message["reasoning_content"] = *reasoning;
  json choice = {{"index", 0}, {"message", message}};
  if (finish_reason) choice["finish_reason"] = *finish_reason;
  json body = {{"id", "c1"}, {"object", "chat.completion"}, {"choices", json::array({choice})}};
  return FakeReply::json(200, body.dump());
}

FakeCloud::FakeCloud() {
  server_.set_handler([this](const RecordedRequest& req) {
    std::lock_guard lk(mu_);
    // A refused request returns before next_ moves, so a 401 uses up no scripted reply.
    if (req.header("authorization") != "Bearer " + valid_token_)
      return error(401, R"({"code":"unauthorized","message":"access token expired"})");
    if (next_ < script_.size()) return script_[next_++];
    return success("ok");
  });
}

void FakeCloud::set_valid_token(std::string token) {
  std::lock_guard lk(mu_);
  valid_token_ = std::move(token);
}

void FakeCloud::script(std::vector<FakeReply> replies) {
  std::lock_guard lk(mu_);
  script_ = std::move(replies);
  // Without this, a new script set after two replies were used would start at its third.
  next_ = 0;
}

FakeReply FakeCloud::success(const std::string& content) {
  return FakeReply::json(200, json({{"content", content}, {"usage", {{"tokens", 3}}}, {"cost_points", 7}}).dump());
}

FakeReply FakeCloud::error(int status, const std::string& body_json) { return FakeReply::json(status, body_json); }

}  // namespace linvo::app::testing
