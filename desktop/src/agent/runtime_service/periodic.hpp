#pragma once
// Background work that comes back at a fixed pace: a timer on the async runtime's event loop
// that hands each step to the blocking pool (steps touch the database, the cloud and the start
// lock), so that no thread is held between steps. The task ends when a step says so, when it is
// cancelled, or when the runtime goes.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace linvo::app::shell {
class AsyncRuntime;
}

namespace linvo::app::agent::runtime_service {

class PeriodicTask {
 public:
  // Thread-safe and returns at once: the pending wait ends, and no step starts afterwards (one
  // already running finishes).
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Blocks until the task has ended (a step said so, it was cancelled, or the runtime went).
  void wait_ended() const;
  bool ended() const { return ended_.load(); }

 private:
  friend struct PeriodicRun;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  // The running loop's way to end its wait, while the loop lives; empty once it has ended.
  std::function<void()> wake_;
};
using PeriodicHandle = std::shared_ptr<PeriodicTask>;

enum class FirstStep { at_once, after_interval };

// Runs `step` every `interval` until it returns false or the task is cancelled. Each step runs
// on `async`'s blocking pool; the waits between steps run on its event loop.
PeriodicHandle periodic_start(shell::AsyncRuntime& async, std::chrono::milliseconds interval, FirstStep first,
                              std::function<bool()> step);

}  // namespace linvo::app::agent::runtime_service
