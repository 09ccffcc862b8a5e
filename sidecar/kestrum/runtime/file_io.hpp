#pragma once
// One process-wide pool of threads for blocking disk work of asynchronous callers, so that the
// event loop never waits on the disk. The caller's bound user travels with the work. Its size is
// KESTRUM_FILE_IO_WORKERS when that is a positive whole number, else min(32, processors + 4).
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/off_loop.hpp"
#include "sidecar/kestrum/runtime/user_context.hpp"

namespace kestrum::runtime {

// The worker count for a value of KESTRUM_FILE_IO_WORKERS (nullopt: unset). A value that is set
// but no positive whole number logs a warning and gives the default.
std::size_t file_io_worker_count(const std::optional<std::string>& configured, unsigned processors);

// A pool of its own, apart from the tools' and the MCP client's: a run's snapshot and its
// recorded changes must not queue behind long tool bodies or network waits.
linvo::platform::OffLoopPool& file_io_pool();

// Runs `f` on the pool with the caller's user bound and awaits its result; what `f` throws
// reaches the caller unchanged.
// Callers pass a named callable: g++ 12 destroys temporaries of a co_await expression twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_file_io(F f) {
  return linvo::platform::run_off_loop(file_io_pool(), with_current_user(std::move(f)));
}

// Runs `f` on the pool when `off_loop`, else here on the caller's thread: for a caller whose
// store takes calls from any thread in some assemblies only.
template <class R>
boost::asio::awaitable<R> run_file_io_when(bool off_loop, std::function<R()> f) {
  if (!off_loop) co_return f();
  auto call = run_file_io(std::move(f));
  co_return co_await std::move(call);
}

// A job given to the pool at once and awaited later: the caller goes on with its own steps (a
// write in its lane) while the pool works, and `result` resumes it on its own executor once the
// job is done (at once when it already is). The job keeps its own state: a caller that is gone
// before awaiting leaves it to finish with nobody waiting.
template <class R>
class EarlyFileIo {
 public:
  // Callers pass a named callable, as to run_file_io.
  explicit EarlyFileIo(std::function<R()> f) : state_(std::make_shared<State>()) {
    std::function<R()> bound = with_current_user(std::move(f));
    boost::asio::post(file_io_pool().get_executor(), [state = state_, bound = std::move(bound)]() mutable {
      std::optional<R> out;
      std::exception_ptr error;
      try {
        out.emplace(bound());
      } catch (...) {
        error = std::current_exception();
      }
      bound = nullptr;
      std::function<void()> wake;
      {
        std::lock_guard lock(state->mu);
        state->out = std::move(out);
        state->error = error;
        state->done = true;
        wake = std::move(state->wake);
      }
      if (wake) wake();
    });
  }
  // Awaited once.
  boost::asio::awaitable<R> result() {
    auto state = state_;
    auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
        [state](auto handler) {
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::associated_executor_t<decltype(handler)>>>(
              boost::asio::get_associated_executor(*h));
          std::function<void()> wake = [h, work]() mutable {
            auto ex = work->get_executor();
            boost::asio::post(ex, [h = std::move(h), work = std::move(work)] { (*h)(); });
          };
          bool now = false;
          {
            std::lock_guard lock(state->mu);
            now = state->done;
            if (!now) state->wake = std::move(wake);
          }
          if (now) wake();
        },
        boost::asio::use_awaitable);
    co_await std::move(done);
    if (state->error) std::rethrow_exception(state->error);
    co_return std::move(*state->out);
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<R> out;
    std::exception_ptr error;
    bool done = false;
    std::function<void()> wake;
  };
  std::shared_ptr<State> state_;
};

// The lane of one conversation on the pool: the jobs given to it run one at a time, in the order
// they were given, while the lanes of other conversations run beside it. A conversation's writes
// of its run and thread rows go there, so that its own writes keep their order (a run's final
// status is stored before the next run of the thread is admitted in the store) and the event loop
// does not wait on the database for any of them.
class ThreadFileLane {
 public:
  void submit(std::function<void()> job);

 private:
  void drain();
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;
  bool draining_ = false;
};
// The lane of `thread_id`; it lives as long as the process.
ThreadFileLane& thread_file_lane(const std::string& thread_id);

// Waits until no job of any lane is queued or running: the stores the jobs call, and the callers'
// frames they write their results into, may then go.
void wait_for_thread_lanes();

// Runs `f` in the lane of `thread_id` with the caller's user bound, when `in_lane` (the store takes
// calls from any thread), else here on the caller's thread; awaits its result either way, and what
// `f` throws reaches the caller unchanged.
template <class R>
boost::asio::awaitable<R> run_in_thread_lane_when(bool in_lane, std::string thread_id, std::function<R()> f) {
  if (!in_lane) co_return f();
  std::function<R()> bound = with_current_user(std::move(f));
  std::optional<R> out;
  std::exception_ptr error;
  ThreadFileLane& lane = thread_file_lane(thread_id);
  auto done = boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        // The handler resumes this coroutine on its own executor, which counts the job as work
        // until then.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto work = std::make_shared<boost::asio::executor_work_guard<boost::asio::associated_executor_t<decltype(handler)>>>(
            boost::asio::get_associated_executor(*h));
        lane.submit([&, h, work]() mutable {
          try {
            out.emplace(bound());
          } catch (...) {
            error = std::current_exception();
          }
          // The pool thread keeps nothing of the caller's loop once it has posted: the loop's last
          // hold is let go there, not here after the loop may be gone.
          auto ex = work->get_executor();
          boost::asio::post(ex, [h = std::move(h), work = std::move(work)] { (*h)(); });
        });
      },
      boost::asio::use_awaitable);
  co_await std::move(done);
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

}  // namespace kestrum::runtime
