// The blocking pool's threads and the marks that tell a synchronous caller whether it may wait
// where it stands.
#include "platform/off_loop.hpp"

#include <pthread.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/result.hpp"
#include "platform/block_on.hpp"
#include "platform/thread_role.hpp"

namespace linvo::platform {
namespace {

namespace asio = boost::asio;

std::string thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// What a coroutine sees of the thread it runs on.
asio::awaitable<ThreadRole> role_inside() { co_return thread_role(); }

TEST(OffLoopPool, JobsRunOnNamedBlockingThreadsAndResumeTheCallerOnItsLoop) {
  OffLoopPool pool("a-rather-long-pool-name", 2);
  EXPECT_EQ(pool.size(), 2u);
  asio::io_context io;
  std::string name;
  ThreadRole role = ThreadRole::plain;
  std::thread::id resumed_on;
  std::string failure;
  base::Result<int> refused = base::make_error("NOPE", "x");
  bool done_void = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto where = [] { return std::make_pair(thread_name(), thread_role()); };
        auto seen = co_await run_off_loop(pool, where);
        name = seen.first;
        role = seen.second;
        resumed_on = std::this_thread::get_id();
        // A value with no default, nothing at all, and a failure passed on as raised.
        auto give_error = [] { return base::Result<int>(base::make_error("MINT_FAILED", "no key")); };
        refused = co_await run_off_loop(pool, give_error);
        auto effect = [&done_void] { done_void = true; };
        co_await run_off_loop(pool, effect);
        auto boom = []() -> int { throw std::runtime_error("boom"); };
        try {
          (void)co_await run_off_loop(pool, boom);
        } catch (const std::runtime_error& e) {
          failure = e.what();
        }
      },
      asio::detached);
  io.run();
  EXPECT_THAT(name, ::testing::MatchesRegex("a-rather-long-[01]"));  // cut to the system's 15 characters
  EXPECT_EQ(role, ThreadRole::blocking_job);
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "MINT_FAILED:no key");
  EXPECT_TRUE(done_void);
  EXPECT_EQ(failure, "boom");
}

TEST(ThreadRoles, AFreshLoopKeepsABlockingJobAndMarksAnyOtherThreadAsALoop) {
  EXPECT_EQ(thread_role(), ThreadRole::plain);
  EXPECT_EQ(block_on(role_inside()), ThreadRole::event_loop);
  EXPECT_EQ(thread_role(), ThreadRole::plain);  // restored once the loop is done
  {
    ThreadRoleScope job(ThreadRole::blocking_job);
    EXPECT_EQ(block_on(role_inside()), ThreadRole::blocking_job);
    ThreadRoleScope loop(ThreadRole::event_loop);
    EXPECT_EQ(block_on(role_inside()), ThreadRole::event_loop);
  }
  asio::io_context shared;
  std::promise<ThreadRole> seen;
  asio::co_spawn(
      shared, [&]() -> asio::awaitable<void> { seen.set_value(co_await role_inside()); }, asio::detached);
  {
    ThreadRoleScope job(ThreadRole::blocking_job);
    run_event_loop(shared);  // a shared loop is a loop, whoever runs it
  }
  EXPECT_EQ(seen.get_future().get(), ThreadRole::event_loop);
  EXPECT_EQ(thread_role(), ThreadRole::plain);
}

}  // namespace
}  // namespace linvo::platform
