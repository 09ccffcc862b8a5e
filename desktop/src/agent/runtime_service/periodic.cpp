#include "desktop/src/agent/runtime_service/periodic.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/src/shell/runtime.hpp"

namespace linvo::app::agent::runtime_service {

namespace asio = boost::asio;

void PeriodicTask::cancel() {
  cancelled_.store(true);
  std::lock_guard lk(mu_);
  if (wake_) wake_();
}

void PeriodicTask::wait_ended() const {
  while (!ended_.load()) ended_.wait(false);
}

// The loop's side of a task: it publishes how to wake its wait while it lives, and marks the
// task ended when its frame goes, also when the runtime drops it unfinished.
struct PeriodicRun {
  std::shared_ptr<PeriodicTask> task;
  PeriodicRun(std::shared_ptr<PeriodicTask> t, asio::strand<asio::io_context::executor_type> strand,
              const std::shared_ptr<asio::steady_timer>& timer)
      : task(std::move(t)) {
    std::lock_guard lk(task->mu_);
    // The timer is touched on its strand only; the wake reaches it there. A wake posted just
    // before the loop ended finds the timer gone, not freed memory.
    task->wake_ = [strand, weak = std::weak_ptr<asio::steady_timer>(timer)] {
      asio::post(strand, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    };
  }
  ~PeriodicRun() {
    {
      std::lock_guard lk(task->mu_);
      task->wake_ = nullptr;
    }
    task->ended_.store(true);
    task->ended_.notify_all();
  }
  PeriodicRun(const PeriodicRun&) = delete;
  PeriodicRun& operator=(const PeriodicRun&) = delete;
};

namespace {

asio::awaitable<bool> run_step(std::shared_ptr<PeriodicTask> task, std::shared_ptr<std::function<bool()>> step) {
  if (task->cancelled()) co_return false;
  co_return (*step)();
}

asio::awaitable<void> periodic_loop(std::shared_ptr<PeriodicTask> task, asio::strand<asio::io_context::executor_type> strand,
                                    asio::thread_pool::executor_type pool, std::chrono::milliseconds interval,
                                    FirstStep first, std::shared_ptr<std::function<bool()>> step) {
  auto timer = std::make_shared<asio::steady_timer>(strand);
  PeriodicRun run(task, strand, timer);
  for (bool wait = first == FirstStep::after_interval;; wait = true) {
    if (wait) {
      if (task->cancelled()) co_return;
      timer->expires_after(interval);
      auto waiting = timer->async_wait(asio::as_tuple(asio::use_awaitable));
      (void)co_await std::move(waiting);
    }
    if (task->cancelled()) co_return;
    auto stepping = asio::co_spawn(pool, run_step(task, step), asio::use_awaitable);
    const bool again = co_await std::move(stepping);
    if (!again) co_return;
  }
}

}  // namespace

PeriodicHandle periodic_start(shell::AsyncRuntime& async, std::chrono::milliseconds interval, FirstStep first,
                              std::function<bool()> step) {
  auto task = std::make_shared<PeriodicTask>();
  auto strand = asio::make_strand(async.io());
  auto shared_step = std::make_shared<std::function<bool()>>(std::move(step));
  asio::co_spawn(strand, periodic_loop(task, strand, async.blocking_pool().get_executor(), interval, first, shared_step),
                 [](std::exception_ptr e) {
                   // A step that throws is a fault of the program, as it was on a thread of its own.
                   if (e) std::rethrow_exception(e);
                 });
  return task;
}

}  // namespace linvo::app::agent::runtime_service
