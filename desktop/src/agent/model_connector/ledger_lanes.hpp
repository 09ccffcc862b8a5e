#pragma once
// The blocking threads of the connector's ledger steps.
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace linvo::app::agent::model_connector {

// The blocking threads of the ledger steps: four lanes of one thread each. A step goes to the
// first idle lane, so the steps of calls that come one after another all run on one thread and
// its one kept connection, which then finds its page cache as its own last write left it (four
// threads taking turns would each find theirs outdated by the others' writes); calls under way at
// once spill over to the other lanes. When every lane is busy the step waits in one queue that
// the first lane done with its step takes from, so no step waits behind a slow one (a step can
// wait seconds for the database's lock) while another lane is free.
class LedgerLanes {
 public:
  static constexpr std::size_t kLanes = 4;
  LedgerLanes() {
    for (auto& lane : lanes_) lane = std::make_unique<boost::asio::thread_pool>(1);
  }
  // Runs `f(leave)` on a lane; `leave()` says the step needs the lane no more. The step calls it
  // before it hands its result back, so that the call's next step finds this lane idle.
  template <class F>
  void post(F&& f) {
    auto step = std::make_shared<std::decay_t<F>>(std::forward<F>(f));  // a move-only step, shared
    std::unique_lock lk(mu_);
    waiting_.emplace_back([step](const std::function<void()>& leave) { (*step)(leave); });
    for (std::size_t i = 0; i < kLanes; ++i) {
      if (busy_[i]) continue;
      busy_[i] = true;
      lk.unlock();
      boost::asio::post(*lanes_[i], [this, i] { drain(i); });
      return;
    }
  }
  void join() {
    for (auto& lane : lanes_) lane->join();
  }

 private:
  using Step = std::function<void(const std::function<void()>&)>;

  // Runs the waiting steps on lane `i` until none is left or a step has marked the lane idle.
  void drain(std::size_t i) {
    for (;;) {
      Step step;
      {
        std::lock_guard lk(mu_);
        if (waiting_.empty()) {
          busy_[i] = false;
          return;
        }
        step = std::move(waiting_.front());
        waiting_.pop_front();
      }
      bool idle = false;
      const std::function<void()> leave = [this, i, &idle] {
        std::lock_guard lk(mu_);
        if (idle || !waiting_.empty()) return;  // a waiting step is this lane's next
        busy_[i] = false;
        idle = true;
      };
      step(leave);
      if (idle) return;  // a later post may have started this lane again
    }
  }

  std::mutex mu_;
  std::deque<Step> waiting_;
  std::array<bool, kLanes> busy_{};
  std::array<std::unique_ptr<boost::asio::thread_pool>, kLanes> lanes_;  // last: its threads go first
};

}  // namespace linvo::app::agent::model_connector
