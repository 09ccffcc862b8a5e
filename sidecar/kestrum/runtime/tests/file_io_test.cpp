// The file-IO pool's size and the caller's user carried onto its threads.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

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

}  // namespace
}  // namespace kestrum::runtime
