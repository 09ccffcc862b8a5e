#pragma once
// A database file's write turn while one writer of this process holds it (FileWriteTurns in
// sqlite_saver.hpp hands them out).
#include <mutex>

namespace kestrum::graph {

// A file's write turn while it is held: let go by unlock() or when it goes. With the run timeline
// on (run_trace.hpp), each hold is a span "write_turn" of who "*": every writer of the file, the
// checkpoints, the rows and the log's copy, waits for this one turn, so its spans show how much
// of a stretch of time the file's writes alone take.
class HeldWriteTurn {
 public:
  HeldWriteTurn() = default;
  explicit HeldWriteTurn(std::mutex& mu);
  HeldWriteTurn(HeldWriteTurn&& o) noexcept : lock_(std::move(o.lock_)) {}
  HeldWriteTurn& operator=(HeldWriteTurn&& o) noexcept;
  HeldWriteTurn(const HeldWriteTurn&) = delete;
  HeldWriteTurn& operator=(const HeldWriteTurn&) = delete;
  ~HeldWriteTurn() { unlock(); }
  void unlock();
  bool owns_lock() const { return lock_.owns_lock(); }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace kestrum::graph
