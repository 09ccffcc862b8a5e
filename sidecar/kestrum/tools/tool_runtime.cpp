#include "sidecar/kestrum/tools/tool_runtime.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "base/diagnostic.hpp"
#include "platform/block_on.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::tools {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPoolThreads = 10;

// The process-wide pool. Never destroyed: at exit its threads are abandoned with whatever they
// run, as the process ends anyway.
class ToolSyncPool {
 public:
  ToolSyncPool() {
    for (std::size_t i = 0; i < kPoolThreads; ++i) {
      std::thread t([this] { loop(); });
      const std::string name = "tool-sync-" + std::to_string(i);
      pthread_setname_np(t.native_handle(), name.c_str());
      t.detach();
    }
  }
  void submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

ToolSyncPool& pool() {
  static ToolSyncPool* p = new ToolSyncPool();
  return *p;
}

// The per-task values that travel with work handed to the pool.
struct CarriedContext {
  std::optional<std::string> user = runtime::get_current_user();
};

bool in_running_event_loop() { return asio::detail::thread_context::top_of_thread_call_stack() != nullptr; }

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

// Not a coroutine itself: the work and the carried context are bound here, on the caller's
// thread, and the awaiting coroutine resumes on its own executor once the pool thread is done.
asio::awaitable<ToolAnswer> run_on_tool_pool(std::function<ToolAnswer()> fn) {
  auto work = std::make_shared<std::function<ToolAnswer()>>(std::move(fn));
  CarriedContext carried;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, ToolAnswer)>(
      [work, carried](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        pool().submit([work, carried, h] {
          std::exception_ptr failure;
          ToolAnswer answer;
          {
            runtime::CurrentUserScope user(carried.user);
            try {
              answer = (*work)();
            } catch (...) {
              failure = std::current_exception();
            }
          }
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, failure, answer = std::move(answer)]() mutable { (*h)(failure, std::move(answer)); });
        });
      },
      asio::use_awaitable);
}

SyncBody make_sync_tool_wrapper(AsyncBody coroutine, std::string tool_name) {
  return [coroutine = std::move(coroutine), tool_name = std::move(tool_name)](ToolRuntime& runtime,
                                                                              const Json& args) -> ToolAnswer {
    try {
      if (!in_running_event_loop()) return run_fresh_loop(coroutine, runtime, args);
      auto done = std::make_shared<std::promise<ToolAnswer>>();
      auto result = done->get_future();
      CarriedContext carried;
      // The caller blocks until the promise is kept, so the references stay valid meanwhile.
      pool().submit([&coroutine, &runtime, &args, done, carried] {
        runtime::CurrentUserScope user(carried.user);
        try {
          done->set_value(run_fresh_loop(coroutine, runtime, args));
        } catch (...) {
          done->set_exception(std::current_exception());
        }
      });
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
