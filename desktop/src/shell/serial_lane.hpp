#pragma once
// One thread of its own that runs tasks one at a time, in the order they were queued. The window
// hands it the command bodies that must take effect in call order yet may block (a database
// commit, a file copy), so that the window goes on painting and answering input meanwhile.
// Thread-safe.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace linvo::app::shell {

class SerialLane {
 public:
  // `name` names the thread (cut to the system's 15 characters).
  explicit SerialLane(std::string name);
  // Runs what is still queued, then joins the thread: a queued call is answered, not dropped.
  ~SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  // Queues `task` behind every task queued before it. What it throws is dropped: a task answers
  // its own call.
  void post(std::function<void()> task);
  // Runs `task` once every task queued before it has returned: at once on the calling thread when
  // none is queued or running, else on the lane behind them. For a hand-off (a spawn) that must
  // not overtake the calls made before it, and must not wait for them when there are none.
  void after_queued(std::function<void()> task);
  // Waits until no task is queued or running, or until `deadline`; true when none is.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace linvo::app::shell
