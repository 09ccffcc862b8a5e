#include "sidecar/kestrum/tools/tool_runtime.hpp"

#include <exception>
#include <future>
#include <memory>

#include <boost/asio.hpp>

#include "base/diagnostic.hpp"
#include "platform/block_on.hpp"
#include "platform/off_loop.hpp"
#include "platform/thread_role.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::tools {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPoolThreads = 10;

// The process-wide pool, apart from the disk and MCP pools: a tool body may run for minutes (a
// shell command, a subagent) and may itself wait on those pools. Never destroyed: at exit its
// threads are abandoned with whatever they run, as the process ends anyway.
linvo::platform::OffLoopPool& pool() {
  static auto* p = new linvo::platform::OffLoopPool("tool-sync", kPoolThreads);
  return *p;
}

ToolAnswer run_fresh_loop(const AsyncBody& body, ToolRuntime& runtime, const Json& args) {
  return linvo::platform::block_on(body(runtime, args));
}

}  // namespace

std::size_t TEST_tool_pool_size() { return kPoolThreads; }

std::shared_ptr<FunctionTool> make_tool(ToolDefinition definition) { return std::make_shared<FunctionTool>(std::move(definition)); }

ToolRuntime runtime_from_scope(const graph::ToolCall& call, const graph::RunScope& scope) {
  ToolRuntime rt;
  rt.context = scope.context;
  if (scope.state) rt.state = *scope.state;
  if (rt.context.is_object() && rt.context.contains("thread_id"))
    rt.config["configurable"] = {{"thread_id", rt.context["thread_id"]}};
  rt.tool_call_id = call.id;
  return rt;
}

// Not a coroutine itself: the caller's user is read here, on the caller's thread.
asio::awaitable<ToolAnswer> run_on_tool_pool(std::function<ToolAnswer()> fn) {
  return linvo::platform::run_off_loop(pool(), runtime::with_current_user(std::move(fn)));
}

SyncBody make_sync_tool_wrapper(AsyncBody coroutine, std::string tool_name) {
  return [coroutine = std::move(coroutine), tool_name = std::move(tool_name)](ToolRuntime& runtime,
                                                                              const Json& args) -> ToolAnswer {
    try {
      // On an event loop the body goes to the pool, so that the loop's other work keeps
      // running; a plain thread or a blocking job (a pool thread among them) runs it in place,
      // so that a nested call never waits for a pool thread that its own caller holds.
      if (linvo::platform::thread_role() != linvo::platform::ThreadRole::event_loop)
        return run_fresh_loop(coroutine, runtime, args);
      auto done = std::make_shared<std::promise<ToolAnswer>>();
      auto result = done->get_future();
      // The caller blocks until the promise is kept, so the references stay valid meanwhile.
      auto job = runtime::with_current_user([&coroutine, &runtime, &args, done] {
        try {
          done->set_value(run_fresh_loop(coroutine, runtime, args));
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      });
      asio::post(pool().pool(), std::move(job));
      return result.get();
    } catch (const std::exception& e) {
      linvo::base::diagnostic("kestrum.tools", "error", "Error invoking tool '" + tool_name + "' via sync wrapper: " + e.what());
      throw;
    } catch (...) {
      linvo::base::diagnostic("kestrum.tools", "error", "Error invoking tool '" + tool_name + "' via sync wrapper");
      throw;
    }
  };
}

graph::Task<graph::ToolOutput> FunctionTool::ainvoke(const graph::ToolCall& call, graph::RunScope& scope) {
  auto rt = std::make_shared<ToolRuntime>(runtime_from_scope(call, scope));
  const Json args = call.args.is_object() ? call.args : Json::object();
  ToolAnswer answer;
  if (definition_.async_body) {
    answer = co_await definition_.async_body(*rt, args);
  } else if (definition_.sync_body) {
    SyncBody body = definition_.sync_body;
    // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
    std::function<ToolAnswer()> work = [body, rt, args] { return body(*rt, args); };
    answer = co_await run_on_tool_pool(std::move(work));
  } else {
    answer.text = "Error: Tool implementation not available";
  }
  // What the body left in its context copy that later calls and the sandbox middleware read.
  if (rt->context.is_object() && rt->context.contains("sandbox_id") && scope.context.is_object())
    scope.context["sandbox_id"] = rt->context["sandbox_id"];
  graph::ToolOutput out;
  out.message = graph::tool_message(answer.text, call.id, call.name);
  if (!answer.update.is_null() || definition_.return_direct) {
    graph::Command c;
    Json update = answer.update.is_object() ? answer.update : Json::object();
    update["messages"] = Json::array({out.message});
    c.update = std::move(update);
    if (definition_.return_direct) c.goto_node = "__end__";
    out.command = std::move(c);
  }
  co_return out;
}

}  // namespace kestrum::tools
