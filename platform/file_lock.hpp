#pragma once
// Cross-process exclusive lock on the first byte of a lock file.
//
// The lock belongs to the open file description (Linux F_OFD_SETLK), not to the process: two
// threads of one process that each open the lock file exclude each other too, and the kernel drops
// the lock the moment the holding descriptor is closed, also when its process is killed. A lock
// file left behind by a crashed holder therefore never blocks anybody; the file itself stays.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace linvo::platform {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // unlocks and closes

  bool held() const { return fd_ >= 0; }
  void release();

  enum class Outcome { acquired, busy, open_failed, lock_failed };
  struct Attempt {
    Outcome outcome = Outcome::busy;
    std::string error;  // the system's text for open_failed / lock_failed
  };
  // Opens (creating when missing) `lock_path` for reading and writing and tries the exclusive lock
  // of byte 0 once, without waiting. On `acquired` this object holds it.
  Attempt try_acquire(const std::filesystem::path& lock_path);

 private:
  int fd_ = -1;
};

}  // namespace linvo::platform
