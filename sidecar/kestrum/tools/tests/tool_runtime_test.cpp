/*
 * Checks on which thread and for which user a tool body runs. The body from where_body answers
 * with its thread's name and the effective user, so one string comparison settles both; pool
 * threads are recognised by the prefix `tool-sync-`. The wrapper tests call it from a plain
 * thread, from inside a running event loop, and nested on a completely busy pool. The last test
 * goes through ainvoke and looks at how an answer and its side effects reach the graph.
 */
#include "sidecar/kestrum/tools/tool_runtime.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/block_on.hpp"
#include "platform/thread_role.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::tools {
namespace {

namespace asio = boost::asio;
using ::testing::StartsWith;

std::string thread_name() {
  // Zero-filled, so the result is a terminated string even if the name cannot be read.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// An asynchronous-only body that reports where it ran and for whom.
AsyncBody where_body() {
  return [](ToolRuntime&, Json args) -> asio::awaitable<ToolAnswer> {
    // Thrown inside the coroutine, so the exception has to travel through the awaitable and the
    // wrapper to reach the synchronous caller.
    if (args.value("fail", false)) throw std::runtime_error("boom");
    co_return ToolAnswer{thread_name() + "|" + runtime::get_effective_user_id(), Json()};
  };
}

TEST(SyncWrapperTest, PlainThreadRunsOnItsOwnLoop) {
  auto body = make_sync_tool_wrapper(where_body(), "where");
  ToolRuntime rt;
  runtime::CurrentUserScope user(std::string("u-plain"));
  const std::string here = thread_name();
  // Equality with the caller's own thread name shows that no pool thread was involved.
  EXPECT_EQ(body(rt, Json::object()).text, here + "|u-plain");
}

TEST(SyncWrapperTest, InsideARunningLoopItRunsOnThePoolWithTheCallersUser) {
  auto body = make_sync_tool_wrapper(where_body(), "where");
  asio::io_context io;
  std::string got;
  std::string failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        runtime::CurrentUserScope user(std::string("u-loop"));
        ToolRuntime rt;
        // A plain blocking call, not a co_await: the loop's thread stands still here until the
        // pool thread has answered.
        got = body(rt, Json::object()).text;
        try {
          body(rt, Json{{"fail", true}});
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
        co_return;
      },
      asio::detached);
  linvo::platform::run_event_loop(io);
  EXPECT_THAT(got, StartsWith("tool-sync-"));
  EXPECT_THAT(got, ::testing::EndsWith("|u-loop"));
  EXPECT_EQ(failure, "boom");  // passed on unchanged
}

// Every pool thread holds a job that makes a synchronous call whose body makes another one: were
// either handed back to the pool, it would wait for a thread that never frees up.
TEST(SyncWrapperTest, NestedSyncCallsFromEveryPoolThreadAtOnceRunInPlace) {
  // Limits both waits below, so a deadlock ends as a failed test instead of a hang.
  static constexpr auto kBound = std::chrono::minutes(2);
  auto inner = make_sync_tool_wrapper(where_body(), "inner");
  AsyncBody outer_body = [inner](ToolRuntime& rt, Json) -> asio::awaitable<ToolAnswer> {
    co_return inner(rt, Json::object());  // inside the fresh loop of the outer call
  };
  auto outer = make_sync_tool_wrapper(outer_body, "outer");
  // Taken from the pool itself, so the jobs fill it exactly and no idle thread is left to rescue a
  // nested call.
  const std::size_t n = TEST_tool_pool_size();
  // Shared with the callers, which a deadlock would leave behind when the test gives up.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t holding = 0;
    std::size_t done = 0;
    std::vector<std::string> answers;
  };
  auto gate = std::make_shared<Gate>();
  // Sized before the threads start; each one then writes only its own slot.
  gate->answers.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::thread([gate, outer, i, n] {
      // Set on the helper thread, yet expected in the answers below, so run_on_tool_pool has to
      // carry the user over to the pool thread.
      runtime::CurrentUserScope user(std::string("u-nested"));
      std::function<ToolAnswer()> job = [gate, outer, n] {
        {
          std::unique_lock lock(gate->mu);
          ++gate->holding;
          gate->cv.notify_all();
          // Works as a barrier: with a pool of 10, the first nine jobs sleep here and the tenth
          // lets them all go. Without it an early job could finish and free its thread before the
          // others had started.
          gate->cv.wait_for(lock, kBound, [&] { return gate->holding == n; });
        }
        ToolRuntime rt;
        // Runs after the lock's block has closed; under the lock the nested calls would go one at
        // a time and not compete.
        return outer(rt, Json::object());
      };
      // The helper thread waits here for its job, outside the pool, so waiting takes up no pool
      // thread.
      const std::string text = linvo::platform::block_on(run_on_tool_pool(std::move(job))).text;
      std::lock_guard lock(gate->mu);
      gate->answers[i] = text;
      ++gate->done;
      gate->cv.notify_all();
    }).detach();
  }
  std::unique_lock lock(gate->mu);
  // On success the lock is still held, which covers the reads of `holding` and `answers` that
  // follow.
  ASSERT_TRUE(gate->cv.wait_for(lock, kBound, [&] { return gate->done == n; })) << "a nested call waited for the pool";
  EXPECT_EQ(gate->holding, n);
  for (const std::string& answer : gate->answers) {
    EXPECT_THAT(answer, StartsWith("tool-sync-"));
    EXPECT_THAT(answer, ::testing::EndsWith("|u-nested"));
  }
}

TEST(FunctionToolTest, SyncBodyRunsOnThePoolAndStateUpdatesBecomeACommand) {
  ToolDefinition s;
  s.name = "t";
  s.sync_body = [](ToolRuntime& rt, const Json&) {
    // Written by the body on a pool thread and expected in the run's scope at the end, so changes
    // to the context must be copied or shared back.
    rt.context["sandbox_id"] = "local:default:x";
    return ToolAnswer{thread_name(), Json{{"artifacts", {"/mnt/user-data/outputs/a"}}}};
  };
  auto tool = make_tool(s);
  graph::RunScope scope;
  // The scope keeps only a pointer to this object, so it has to outlive the loop run below.
  Json state = {{"thread_data", Json::object()}};
  scope.state = &state;
  asio::io_context io;
  std::optional<graph::ToolOutput> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const graph::ToolCall call{"c1", "t", Json::object()};
        auto r = co_await tool->ainvoke(call, scope);
        out = *r;
      },
      asio::detached);
  // Returns once the coroutine has finished, so `out` is filled when it is read.
  io.run();
  // A non-null update in the answer is what calls for a command next to the plain message.
  ASSERT_TRUE(out && out->command);
  EXPECT_THAT(out->message["content"].get<std::string>(), StartsWith("tool-sync-"));
  EXPECT_EQ(out->command->update["artifacts"], Json::array({"/mnt/user-data/outputs/a"}));
  // The tool's message travels inside the command's update too, tied to its call by the id c1.
  EXPECT_EQ(out->command->update["messages"][0]["tool_call_id"], "c1");
  EXPECT_EQ(scope.context["sandbox_id"], "local:default:x");
  EXPECT_EQ(TEST_tool_pool_size(), 10u);
}

}  // namespace
}  // namespace kestrum::tools
