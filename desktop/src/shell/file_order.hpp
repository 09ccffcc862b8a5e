#pragma once
// The order of the calls that write document files, and of the reads that must see what they
// wrote. The window calls a save and goes on answering keys; the save runs off its thread, yet
// each write still runs after every write called before it, and a read of a file (an open, its
// fingerprint, its check) called after a write of that file runs once that write has finished.
// Reads do not wait for each other, nor for writes of other files.
//
// Calls are ordered by the moment they are queued here, so the caller queues them in the order
// they were made (the window's thread, as it dispatches them). Thread-safe.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace linvo::app::shell {

class FileOrder {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  // `spawn` runs a task on a thread that may block (the runtime's blocking pool); it only hands
  // the task over, never runs it itself: it is called under the order's own lock.
  explicit FileOrder(Spawn spawn);
  ~FileOrder();
  FileOrder(const FileOrder&) = delete;
  FileOrder& operator=(const FileOrder&) = delete;

  // `task` writes (or reads and writes) `paths`; it runs alone among the writes, after every write
  // queued before it has returned.
  void write(const std::vector<std::string>& paths, std::function<void()> task);
  // `task` reads `paths`; it runs once every write of one of them queued before it has returned.
  void read(const std::vector<std::string>& paths, std::function<void()> task);
  // Waits until no write is queued or under way, or until `deadline`; true when none is. The
  // program's exit waits here so that a save called before the window closed is not cut off.
  bool wait_writes(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace linvo::app::shell
