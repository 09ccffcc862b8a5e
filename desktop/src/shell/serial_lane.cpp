#include "desktop/src/shell/serial_lane.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace linvo::app::shell {

struct SerialLane::State {
  std::mutex mu;
  std::condition_variable queued_or_stopping;
  std::condition_variable idle;
  std::deque<std::function<void()>> queue;
  bool running = false;  // a task is under way on the thread
  bool stopping = false;
  std::thread thread;

  bool is_idle() const { return queue.empty() && !running; }

  void run_all() {
    std::unique_lock lock(mu);
    for (;;) {
      queued_or_stopping.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping, and nothing is left to answer
      std::function<void()> task = std::move(queue.front());
      queue.pop_front();
      running = true;
      lock.unlock();
      try {
        task();
      } catch (...) {
        // The task answers its own call; a throw must not stop the tasks behind it.
      }
      task = nullptr;  // what it held goes before the lane counts as idle
      lock.lock();
      running = false;
      if (queue.empty()) idle.notify_all();
    }
  }
};

SerialLane::SerialLane(std::string name) : state_(std::make_unique<State>()) {
  state_->thread = std::thread([state = state_.get()] { state->run_all(); });
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(state_->thread.native_handle(), name.c_str());
}

SerialLane::~SerialLane() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->queued_or_stopping.notify_all();
  state_->thread.join();
}

void SerialLane::post(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    state_->queue.push_back(std::move(task));
  }
  state_->queued_or_stopping.notify_one();
}

void SerialLane::after_queued(std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->is_idle()) {
      state_->queue.push_back(std::move(task));
      state_->queued_or_stopping.notify_one();
      return;
    }
  }
  task();
}

bool SerialLane::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_until(lock, deadline, [this] { return state_->is_idle(); });
}


}  // namespace linvo::app::shell
