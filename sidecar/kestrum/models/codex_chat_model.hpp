#pragma once
// `CodexChatModel`: a chat-model client of the Codex Responses API, authenticated with the Codex
// CLI's stored login (credential_loader.hpp). One call converts the conversation into the
// Responses format, POSTs it to "<base>/responses" as a stream, reads the stream to its end and
// turns the completed response into one assistant message (text, reasoning summary, tool calls,
// token usage). Replies 429, 500 and 529 are retried after 2 s, 4 s, ... up to
// `retry_max_attempts` attempts in all; every other failure ends the call at once.
//
// The service is outside this machine: the exchange runs on a thread of its own (the HTTP client
// blocks), past the sidecar's outbound socket guard, and is aborted when the call is cancelled.
// The class is registered for `use` texts but no profile of this program names it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::models {

using Json = nlohmann::json;

inline constexpr const char* CODEX_CHAT_MODEL_PATH = "kestrum.models.openai_codex_provider:CodexChatModel";
inline constexpr const char* CODEX_DEFAULT_BASE_URL = "https://chatgpt.com/backend-api/codex";

class CodexChatModel final : public graph::ChatModel {
 public:
  // Settings: `model` ("gpt-5.4"), `reasoning_effort` ("medium"; "none" turns reasoning off),
  // `retry_max_attempts` (3, at least 1), `base_url` (the service's Codex base: https, or http to
  // a loopback peer, since the token goes with every request). Fails with "retry_max_attempts
  // must be >= 1", "CODEX_BASE_URL_INSECURE:..." or "Codex CLI credential not found. Expected
  // ~/.codex/auth.json or CODEX_AUTH_PATH.".
  static linvo::base::Result<std::shared_ptr<CodexChatModel>> create(Json settings);

  std::string model_name() const override { return model_; }
  // One generation: the stream is read to its end inside the call; the caller's chunk sink gets
  // the finished message once.
  graph::Task<Json> ainvoke(const graph::ModelRequest& request, ChunkSink on_chunk) override;

  // A copy bound to `tools` (tool objects or maps), each in the flat function form.
  std::shared_ptr<CodexChatModel> bind_tools(const std::vector<std::shared_ptr<graph::Tool>>& tools,
                                             const Json& tool_maps = Json::array()) const;

  // The Responses request body of one call.
  Json build_request_body(const graph::ModelRequest& request) const;
  // The completed response of a whole stream text: the "response.completed" event's response,
  // with the items of "response.output_item.done" events put into the slots it left empty.
  // Fails with "Codex API stream ended without response.completed event".
  static linvo::base::Result<Json> read_stream(std::string_view body);
  // The assistant message (dump form) of a completed response.
  static Json parse_response(const Json& response, const std::string& configured_model);

  // Test seam: how the retry waits (default: a timer on the caller's executor).
  using Sleeper = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;
  void TEST_set_sleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

 private:
  CodexChatModel() = default;
  std::string model_ = "gpt-5.4";
  std::string reasoning_effort_ = "medium";
  int retry_max_attempts_ = 3;
  std::string base_url_ = CODEX_DEFAULT_BASE_URL;
  std::string access_token_;
  std::string account_id_;
  Json bound_tools_ = Json::array();
  Sleeper sleeper_;
};

// Registers the class under CODEX_CHAT_MODEL_PATH (its family "CodexChatModel").
void register_codex_chat_model();

}  // namespace kestrum::models
