#pragma once
// A chat model that answers from a script, for tests and benchmarks: each call takes the next
// turn, streams its text as one chunk and returns its assistant message. It records every request
// it was given, and a turn may wait until the pass is cancelled (to test cancellation mid-call).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::graph {

struct ScriptedTurn {
  std::string text{};
  std::vector<ToolCall> tool_calls{};
  std::string fail{};            // non-empty: the call fails with this error text
  bool wait_for_cancel = false;  // the call waits until the pass is cancelled
  std::string id{};              // the message id (empty: a fresh one)
};

// A tool that has a name and does nothing: for tests of what is offered or listed.
class NamedTool : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Task<ToolOutput> ainvoke(const ToolCall&, RunScope&) override { co_return ToolOutput{}; }

 private:
  std::string name_;
};

// A turn that calls one tool.
ScriptedTurn call_tool(std::string name, Json args, std::string id);
ScriptedTurn answer(std::string text);

class ScriptedChatModel final : public ChatModel {
 public:
  explicit ScriptedChatModel(std::vector<ScriptedTurn> turns, std::string name = "scripted");
  std::string model_name() const override { return name_; }
  Json* default_headers() override { return &headers_; }
  Task<Json> ainvoke(const ModelRequest& request, ChunkSink on_chunk) override;

  struct Seen {
    Json messages;
    std::vector<std::string> tool_names;
    std::optional<std::string> system_prompt;
    Json headers;
  };
  std::vector<Seen> requests() const;
  std::size_t calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<ScriptedTurn> turns_;
  std::string name_;
  Json headers_ = Json::object();
  std::size_t next_ = 0;
  std::vector<Seen> seen_;
};

}  // namespace kestrum::graph
