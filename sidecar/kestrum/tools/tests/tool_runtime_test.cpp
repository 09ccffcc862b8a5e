#include "sidecar/kestrum/tools/tool_runtime.hpp"

#include <pthread.h>

#include <stdexcept>

#include <boost/asio.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::tools {
namespace {

namespace asio = boost::asio;
using ::testing::StartsWith;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// An asynchronous-only body that reports where it ran and for whom.
AsyncBody where_body() {
  return [](ToolRuntime&, Json args) -> asio::awaitable<ToolAnswer> {
    if (args.value("fail", false)) throw std::runtime_error("boom");
    co_return ToolAnswer{thread_name() + "|" + runtime::get_effective_user_id(), Json()};
  };
}

TEST(SyncWrapperTest, PlainThreadRunsOnItsOwnLoop) {
  auto body = make_sync_tool_wrapper(where_body(), "where");
  ToolRuntime rt;
  runtime::CurrentUserScope user(std::string("u-plain"));
  const std::string here = thread_name();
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
        got = body(rt, Json::object()).text;
        try {
          body(rt, Json{{"fail", true}});
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
        co_return;
      },
      asio::detached);
  io.run();
  EXPECT_THAT(got, StartsWith("tool-sync-"));
  EXPECT_THAT(got, ::testing::EndsWith("|u-loop"));
  EXPECT_EQ(failure, "boom");  // passed on unchanged
}

TEST(FunctionToolTest, SyncBodyRunsOnThePoolAndStateUpdatesBecomeACommand) {
  ToolDefinition s;
  s.name = "t";
  s.sync_body = [](ToolRuntime& rt, const Json&) {
    rt.context["sandbox_id"] = "local:default:x";
    return ToolAnswer{thread_name(), Json{{"artifacts", {"/mnt/user-data/outputs/a"}}}};
  };
  auto tool = make_tool(s);
  graph::RunScope scope;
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
  io.run();
  ASSERT_TRUE(out && out->command);
  EXPECT_THAT(out->message["content"].get<std::string>(), StartsWith("tool-sync-"));
  EXPECT_EQ(out->command->update["artifacts"], Json::array({"/mnt/user-data/outputs/a"}));
  EXPECT_EQ(out->command->update["messages"][0]["tool_call_id"], "c1");
  EXPECT_EQ(scope.context["sandbox_id"], "local:default:x");
  EXPECT_EQ(TEST_tool_pool_size(), 10u);
}

}  // namespace
}  // namespace kestrum::tools
