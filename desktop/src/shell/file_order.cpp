#include "desktop/src/shell/file_order.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace linvo::app::shell {

namespace {

// One file named two ways ("a/./b", "a//b") is still one file to wait for.
std::string file_key(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

}  // namespace

struct FileOrder::State {
  struct Write {
    std::uint64_t seq;
    std::function<void()> task;
  };

  Spawn spawn;  // only hands a task over, never runs it: it is called with `mu` held
  std::mutex mu;
  std::condition_variable writes_done;  // notified when the last queued write has returned
  std::deque<Write> queued;  // not started yet, in call order
  bool running = false;      // a write is under way (it starts the next one when it returns)
  std::uint64_t last_seq = 0;
  std::uint64_t done_seq = 0;  // writes return in order, so every write up to it has returned
  // The last write queued of each file that has one still to return.
  std::unordered_map<std::string, std::uint64_t> last_write;
  // Reads waiting, by the write they wait for.
  std::multimap<std::uint64_t, std::function<void()>> parked;

  // Called with `mu` held and a write queued: the next one goes to a thread of its own.
  void start_next(const std::shared_ptr<State>& self) {
    running = true;
    Write w = std::move(queued.front());
    queued.pop_front();
    spawn([self, w = std::move(w)]() mutable { self->run(self, std::move(w)); });
  }

  void run(const std::shared_ptr<State>& self, Write w) {
    try {
      w.task();
    } catch (...) {
      // The task answers its own call; a throw must not stop the writes queued behind it.
    }
    std::lock_guard lock(mu);
    done_seq = w.seq;
    // The reads it held back are handed over before the next write (they were called before it);
    // they may run beside it on the pool, and a write replaces its file whole, so a read sees
    // either text, never a torn one.
    auto end = parked.upper_bound(done_seq);
    for (auto it = parked.begin(); it != end; ++it) spawn(std::move(it->second));
    parked.erase(parked.begin(), end);
    std::erase_if(last_write, [this](const auto& e) { return e.second <= done_seq; });
    running = false;
    if (!queued.empty()) {
      start_next(self);
    } else {
      writes_done.notify_all();
    }
  }
};

FileOrder::FileOrder(Spawn spawn) : state_(std::make_shared<State>()) { state_->spawn = std::move(spawn); }
FileOrder::~FileOrder() = default;

void FileOrder::write(const std::vector<std::string>& paths, std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  const std::uint64_t seq = ++state_->last_seq;
  for (const auto& p : paths) state_->last_write[file_key(p)] = seq;
  state_->queued.push_back({seq, std::move(task)});
  if (!state_->running) state_->start_next(state_);
}

bool FileOrder::wait_writes(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  return state_->writes_done.wait_until(lock, deadline, [this] { return !state_->running && state_->queued.empty(); });
}

void FileOrder::read(const std::vector<std::string>& paths, std::function<void()> task) {
  {
    std::lock_guard lock(state_->mu);
    std::uint64_t wait_for = 0;
    for (const auto& p : paths)
      if (auto it = state_->last_write.find(file_key(p)); it != state_->last_write.end())
        wait_for = std::max(wait_for, it->second);
    if (wait_for > state_->done_seq) {
      state_->parked.emplace(wait_for, std::move(task));
      return;
    }
  }
  state_->spawn(std::move(task));
}

}  // namespace linvo::app::shell
