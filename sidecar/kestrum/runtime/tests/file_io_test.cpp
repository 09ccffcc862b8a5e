// The file-IO pool's size and the caller's user carried onto its threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sidecar/kestrum/runtime/file_io.hpp"

namespace kestrum::runtime {
namespace {

TEST(FileIo, WorkerCount) {
  EXPECT_EQ(file_io_worker_count(std::nullopt, 4), 8u);
  EXPECT_EQ(file_io_worker_count(std::string(), 64), 32u);
  EXPECT_EQ(file_io_worker_count(std::string("3"), 64), 3u);
  EXPECT_EQ(file_io_worker_count(std::string("0"), 0), 5u);  // warned, default with one processor
  EXPECT_EQ(file_io_worker_count(std::string("-2"), 2), 6u);
  EXPECT_EQ(file_io_worker_count(std::string("x"), 2), 6u);
}

TEST(FileIo, RunsOffTheCallingThreadWithTheBoundUser) {
  boost::asio::io_context io;
  std::optional<std::string> seen;
  std::thread::id where;
  CurrentUserScope bound(std::string("alice"));
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        CurrentUserScope inner(std::string("alice"));
        std::function<std::optional<std::string>()> work = [&] {
          where = std::this_thread::get_id();
          return get_current_user();
        };
        auto r = co_await run_file_io(std::move(work));
        seen = r;
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(seen, "alice");
  EXPECT_NE(where, std::this_thread::get_id());
}

// A conversation's lane runs its calls one at a time in the order they were given; another
// conversation's lane runs beside it: a call there goes through while the first lane's call waits.
TEST(FileIo, ALaneKeepsItsOrderAndLanesOfOtherThreadsRunBeside) {
  constexpr auto kBound = std::chrono::seconds(120);  // for a loaded machine; the waits end at their event
  boost::asio::io_context io;
  std::promise<void> other_ran;
  auto other = other_ran.get_future().share();
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most_inside{0};
  bool first_saw_other = false;
  std::optional<std::string> user_in_lane;
  CurrentUserScope bound(std::string("bob"));
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i)
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          CurrentUserScope inner(std::string("bob"));
          std::function<int()> work = [&, i] {
            const int now = ++inside;
            int seen = most_inside.load();
            while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
            }
            // The first call holds its lane until the other conversation's call has run.
            if (i == 0) first_saw_other = other.wait_for(kBound) == std::future_status::ready;
            {
              std::lock_guard lock(mu);
              order.push_back(i);
              if (i == kCalls - 1) user_in_lane = get_current_user();
            }
            --inside;
            return i;
          };
          auto call = run_in_thread_lane_when(true, "conv-lane-a", std::move(work));
          co_await std::move(call);
        },
        boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::function<bool()> work = [&] {
          other_ran.set_value();
          return true;
        };
        auto call = run_in_thread_lane_when(true, "conv-lane-b", std::move(work));
        co_await std::move(call);
      },
      boost::asio::detached);
  io.run();
  EXPECT_TRUE(first_saw_other);
  EXPECT_EQ(most_inside.load(), 1);
  std::vector<int> want(kCalls);
  for (int i = 0; i < kCalls; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(user_in_lane, "bob");

  // Without a lane the call runs on the caller's thread.
  std::thread::id where;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        std::function<bool()> work = [&] {
          where = std::this_thread::get_id();
          return true;
        };
        auto call = run_in_thread_lane_when(false, "conv-lane-a", std::move(work));
        co_await std::move(call);
      },
      boost::asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(where, std::this_thread::get_id());
  // A lane's thread may still be in the post that woke io when io.run() returns: io goes only
  // once the pool has let go of it.
  file_io_pool().TEST_wait_until_idle();
}
// The host's stop waits for the lanes before their stores go: the wait ends once the last job
// queued or running is done, not before.
// A job started early gives its value (or what it threw) whether it ended before the caller came
// to wait for it or after, and the caller resumes on its own loop.
TEST(FileIo, AnEarlyJobIsAwaitedBeforeOrAfterItEnds) {
  struct Case {
    const char* name;
    bool ends_before_the_wait;
    bool throws;
  };
  for (const Case c : {Case{"ended before", true, false}, Case{"ended after", false, false},
                       Case{"threw, ended after", false, true}, Case{"threw, ended before", true, true}}) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> ran;
    std::optional<int> got;
    std::string thrown;
    bool resumed_here = false;
    const auto loop_thread = std::this_thread::get_id();
    std::function<int()> job = [released, &ran, throws = c.throws]() -> int {
      released.wait();
      ran.set_value();
      if (throws) throw std::runtime_error("boom");
      return 7;
    };
    auto early = std::make_shared<EarlyFileIo<int>>(std::move(job));
    if (c.ends_before_the_wait) {
      release.set_value();
      ran.get_future().wait();
    }
    boost::asio::co_spawn(io, [&, early]() -> boost::asio::awaitable<void> {
      try {
        auto r = early->result();
        got = co_await std::move(r);
      } catch (const std::exception& e) {
        thrown = e.what();
      }
      resumed_here = std::this_thread::get_id() == loop_thread;
    }, boost::asio::detached);
    io.poll();
    if (!c.ends_before_the_wait) {
      EXPECT_FALSE(got || !thrown.empty());  // still waiting for the job
      release.set_value();
    }
    io.restart();
    io.run();
    EXPECT_TRUE(resumed_here);
    if (c.throws) {
      EXPECT_FALSE(got);
      EXPECT_EQ(thrown, "boom");
    } else {
      EXPECT_EQ(got, 7);
    }
    file_io_pool().TEST_wait_until_idle();
  }
}

TEST(FileIo, TheWaitForTheLanesEndsAfterTheirLastJob) {
  constexpr auto kBound = std::chrono::seconds(120);  // for a loaded machine; the waits end at their event
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> running;
  std::atomic<int> done{0};
  thread_file_lane("conv-wait-a").submit([&] {
    running.set_value();
    released.wait_for(kBound);
    ++done;
  });
  thread_file_lane("conv-wait-a").submit([&] { ++done; });
  thread_file_lane("conv-wait-b").submit([&] { ++done; });
  ASSERT_EQ(running.get_future().wait_for(kBound), std::future_status::ready);
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    wait_for_thread_lanes();
    waited = true;
  });
  // The other lane's job may end meanwhile; the held lane keeps the wait going.
  EXPECT_FALSE(waited.load());
  release.set_value();
  waiter.join();
  EXPECT_TRUE(waited.load());
  EXPECT_EQ(done.load(), 3);
}

}  // namespace
}  // namespace kestrum::runtime
