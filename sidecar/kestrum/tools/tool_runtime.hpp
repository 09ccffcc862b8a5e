#pragma once
// What a tool body sees and how it is called: the tool runtime (the run context, the thread state,
// the run configuration and the call's id), the answer a body gives, the tool object that binds a
// body to the agent loop, and the synchronous wrapper over the process-wide "tool-sync" pool.
//
// A tool's synchronous body runs on a pool thread, never on the agent's event loop, so that disk
// and process work never stalls other runs. The body gets its own copy of the run context; what it
// writes back there (the sandbox id) reaches the run's context on the loop once the body returned,
// so parallel calls never touch the shared context from two threads.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::tools {

using graph::Json;

struct ToolRuntime {
  Json context = Json::object();  // the run context (a copy); may be null when absent
  Json state;                     // the thread state as a mapping; null when absent
  Json config = Json::object();   // the run configuration: {"configurable": {"thread_id": ...}}
  std::string tool_call_id;
};

// A body's answer: the tool message's text and, for tools that change the thread state, the
// changed channels (merged by their reducers beside the tool message).
struct ToolAnswer {
  std::string text;
  Json update;  // null: a plain text answer
};

using SyncBody = std::function<ToolAnswer(ToolRuntime& runtime, const Json& args)>;
using AsyncBody = std::function<boost::asio::awaitable<ToolAnswer>(ToolRuntime& runtime, Json args)>;

struct ToolDefinition {
  std::string name;
  std::string description;
  Json args_schema = Json::object();  // JSON schema of the parameters the model fills
  SyncBody sync_body;                 // optional
  AsyncBody async_body;               // optional; the agent loop prefers it
  bool return_direct = false;         // the turn ends once the tool has run
};

class FunctionTool final : public graph::Tool {
 public:
  explicit FunctionTool(ToolDefinition definition) : definition_(std::move(definition)) {}
  std::string name() const override { return definition_.name; }
  std::string description() const override { return definition_.description; }
  Json args_schema() const override { return definition_.args_schema; }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope& scope) override;

  const ToolDefinition& definition() const { return definition_; }
  // The assembly gives an asynchronous-only tool its synchronous body once; later assemblies
  // find it in place.
  void set_sync_body(SyncBody body) { definition_.sync_body = std::move(body); }

 private:
  ToolDefinition definition_;
};

std::shared_ptr<FunctionTool> make_tool(ToolDefinition definition);

// The runtime of one call of the agent loop.
ToolRuntime runtime_from_scope(const graph::ToolCall& call, const graph::RunScope& scope);

// Runs `fn` on one of the 10 "tool-sync" threads with the caller's current user bound there, and
// resumes the awaiting coroutine on its own executor with the result (or the exception).
boost::asio::awaitable<ToolAnswer> run_on_tool_pool(std::function<ToolAnswer()> fn);

// A synchronous body that runs `coroutine` to completion: on a pool thread with a fresh event
// loop when the calling thread is marked as an event loop (`platform/thread_role.hpp`; the caller
// blocks until it is done), else on a fresh loop in the calling thread, as on a pool thread. A failure is logged naming the tool and passed on as it
// was raised.
SyncBody make_sync_tool_wrapper(AsyncBody coroutine, std::string tool_name);

// Threads of the pool (10), for tests.
std::size_t TEST_tool_pool_size();

}  // namespace kestrum::tools
