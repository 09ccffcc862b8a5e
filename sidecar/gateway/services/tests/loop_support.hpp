#pragma once
// A runtime loop on a thread of its own, as the program runs it, and a sink that records what
// a streamed response wrote.
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sidecar/gateway/http/server.hpp"

namespace kestrum::gateway::services::testing {

class LoopThread {
 public:
  LoopThread() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~LoopThread() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs `f` on the loop and waits for it.
  template <class F>
  auto run(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return fut.get();
  }
  // Lets the loop run everything that is ready now (a few rounds).
  void flush(int rounds = 8) {
    for (int i = 0; i < rounds; ++i) run([] {});
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class CaptureSink final : public http::StreamSink {
 public:
  boost::asio::awaitable<bool> write(std::string_view chunk) override {
    std::lock_guard lock(mu_);
    if (gone_) co_return false;
    chunks_.emplace_back(chunk);
    cv_.notify_all();
    co_return true;
  }
  bool disconnected() override {
    std::lock_guard lock(mu_);
    return gone_;
  }
  // Runs `producer` into this sink to its end on a loop of the calling thread, as a server's
  // connection does; a stop cancels it as the server's stop does.
  void drain(const http::StreamProducer& producer) {
    boost::asio::io_context io;
    boost::asio::cancellation_signal cancel;
    {
      std::lock_guard lock(mu_);
      stop_ = [&io, &cancel] {
        boost::asio::post(io, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
      };
      if (stopped_) stop_();
    }
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          try {
            co_await producer(*this);
          } catch (const std::exception&) {
            // a torn stream, as the server sees one
          }
        },
        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
    io.run();
    std::lock_guard lock(mu_);
    stop_ = nullptr;
  }
  void leave() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  // What a server stop does to an open stream (or to one not drained yet).
  void stop_server() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (stop_) stop_();
  }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return chunks_.size() >= n; });
  }
  std::vector<std::string> chunks() {
    std::lock_guard lock(mu_);
    return chunks_;
  }
  std::string text() {
    std::string all;
    for (auto& c : chunks()) all += c;
    return all;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  bool gone_ = false;
  bool stopped_ = false;
  std::function<void()> stop_;  // while draining
};

}  // namespace kestrum::gateway::services::testing
