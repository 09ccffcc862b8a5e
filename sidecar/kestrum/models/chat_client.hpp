#pragma once
// Our OpenAI-compatible chat-completions clients. One call is one POST of "<base>/chat/completions"
// to a loopback peer (the model connector) with the bearer key, the default headers and a JSON body
// made of the messages, the bound tools, the settings and `extra_body`; the reply is read whole or,
// when the call streams, as server-sent chunks of content, reasoning and tool-call deltas ending
// with a usage record. Nothing is retried.
//
// The classes, as the `use` texts name them:
//   ChatOpenAI          the OpenAI client (endpoint key `base_url`, alias `openai_api_base`)
//   ChatDeepSeek        DeepSeek-compatible: declares its endpoint as `api_base` (alias `base_url`)
//                       and keeps a reply's `reasoning_content` (or `reasoning`) on the message
//   PatchedChatDeepSeek replays each earlier assistant turn's `reasoning_content` into the body
//   PatchedChatOpenAI   replays each earlier tool call's thought signature into the body
// A subclass changes the body through `build_request_body` (call the base first).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::models {

using Json = nlohmann::json;

class ChatOpenAI : public graph::ChatModel {
 public:
  // `settings`: the constructor keywords (model, api_key, the endpoint key, max_tokens,
  // default_headers, extra_body, model_kwargs, stream_usage, stream_chunk_timeout, ...). Fails
  // when the endpoint is not a loopback HTTP URL.
  static linvo::base::Result<std::shared_ptr<graph::ChatModel>> create(Json settings);
  explicit ChatOpenAI(Json settings);

  std::string model_name() const override;
  Json* default_headers() override { return &headers_; }
  graph::Task<Json> ainvoke(const graph::ModelRequest& request, ChunkSink on_chunk) override;

  const Json& settings() const { return settings_; }
  // The field names (and aliases) this class declares as constructor keywords.
  static const std::vector<std::string>& declared_fields();

  // The request body of one call; `stream` tells whether it streams.
  virtual Json build_request_body(const graph::ModelRequest& request, bool stream) const;
  // The conversation as the body builders see it: the system prompt (when any), then the request's
  // messages where they stand (it lends them, and must not outlive the request).
  class Conversation {
   public:
    explicit Conversation(const graph::ModelRequest& request);
    Conversation(const Conversation&) = delete;
    Conversation& operator=(const Conversation&) = delete;
    const std::vector<const Json*>& messages() const { return messages_; }

   private:
    Json system_;
    std::vector<const Json*> messages_;
  };
  // One conversation message (dump form) as a chat-completions message.
  virtual Json serialize_message(const Json& message) const;

  // Test seam: the largest reply (whole body or stream) accepted; past it the call fails.
  void TEST_set_reply_cap(std::size_t bytes) { reply_cap_ = bytes; }

 protected:
  virtual std::string endpoint_base() const;
  // Stores a reply's reasoning among the message's additional_kwargs (DeepSeek-compatible only).
  virtual bool keeps_reasoning() const { return false; }

 private:
  graph::Task<Json> call_whole(Json body, const graph::ModelRequest& request);
  graph::Task<Json> call_streamed(Json body, const graph::ModelRequest& request, ChunkSink on_chunk);
  std::vector<std::pair<std::string, std::string>> request_headers(bool stream) const;

  Json settings_;
  Json headers_ = Json::object();
  std::size_t reply_cap_ = 16 * 1024 * 1024;
};

class ChatDeepSeek : public ChatOpenAI {
 public:
  static linvo::base::Result<std::shared_ptr<graph::ChatModel>> create(Json settings);
  explicit ChatDeepSeek(Json settings) : ChatOpenAI(std::move(settings)) {}
  static const std::vector<std::string>& declared_fields();
  Json serialize_message(const Json& message) const override;

 protected:
  std::string endpoint_base() const override;
  bool keeps_reasoning() const override { return true; }
};

class PatchedChatDeepSeek : public ChatDeepSeek {
 public:
  static linvo::base::Result<std::shared_ptr<graph::ChatModel>> create(Json settings);
  explicit PatchedChatDeepSeek(Json settings) : ChatDeepSeek(std::move(settings)) {}
  Json build_request_body(const graph::ModelRequest& request, bool stream) const override;
};

class PatchedChatOpenAI : public ChatOpenAI {
 public:
  static linvo::base::Result<std::shared_ptr<graph::ChatModel>> create(Json settings);
  explicit PatchedChatOpenAI(Json settings) : ChatOpenAI(std::move(settings)) {}
  Json build_request_body(const graph::ModelRequest& request, bool stream) const override;
};

// The secret-field map of PatchedChatDeepSeek: both key fields are the secret "DEEPSEEK_API_KEY".
const std::vector<std::pair<std::string, std::string>>& patched_deepseek_secrets();

}  // namespace kestrum::models
