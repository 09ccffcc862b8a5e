/*
 * Plays a fixed list of turns as a chat model. Under the lock, ainvoke records the request and
 * claims the next turn; after releasing it, the call waits, fails or builds the message, hands it
 * on as a chunk and returns it. requests() and calls() take the same lock and return copies, so
 * they can be used while calls run.
 */
#include "sidecar/kestrum/graph/scripted_model.hpp"

#include <chrono>

#include <boost/asio.hpp>

#include "base/random.hpp"

namespace kestrum::graph {

namespace asio = boost::asio;
using linvo::base::Error;

ScriptedTurn call_tool(std::string name, Json args, std::string id) {
  ScriptedTurn t;
  t.tool_calls.push_back(ToolCall{std::move(id), std::move(name), std::move(args)});
  return t;
}

ScriptedTurn answer(std::string text) {
  ScriptedTurn t;
  t.text = std::move(text);
  return t;
}

ScriptedChatModel::ScriptedChatModel(std::vector<ScriptedTurn> turns, std::string name)
    : turns_(std::move(turns)), name_(std::move(name)) {}

std::vector<ScriptedChatModel::Seen> ScriptedChatModel::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return seen_;
}

std::size_t ScriptedChatModel::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_;
}

Task<Json> ScriptedChatModel::ainvoke(const ModelRequest& request, ChunkSink on_chunk) {
  ScriptedTurn turn;
  std::size_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Seen s{request.messages, {}, request.system_prompt, headers_};
    for (const auto& t : request.tools) s.tool_names.push_back(t->name());
    seen_.push_back(std::move(s));
    // Advances even past the script's end: with two turns, the third call gets n = 2, fails naming
    // turn 3, and calls() then gives 3.
    n = next_++;
    if (n >= turns_.size()) co_return Error("SCRIPT_EXHAUSTED", "the scripted model has no turn " + std::to_string(n + 1));
    // Copied so that the lock is gone before the first co_await; a suspended call would otherwise
    // block the others.
    turn = turns_[n];
  }
  if (turn.wait_for_cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await timer.async_wait(asio::use_awaitable);  // throws operation_aborted when cancelled
  }
  if (!turn.fail.empty()) co_return Error(turn.fail);
  Json msg = make_message("ai", turn.text, turn.id.empty() ? "ai-" + linvo::base::random_hex(8) : turn.id);
  // Relies on make_message having made "tool_calls" an array for type "ai".
  for (const auto& c : turn.tool_calls) msg["tool_calls"].push_back(c.dump());
  if (on_chunk) {
    Json chunk = msg;
    chunk["type"] = "AIMessageChunk";
    co_await on_chunk(std::move(chunk));
  }
  co_return msg;
}

}  // namespace kestrum::graph
