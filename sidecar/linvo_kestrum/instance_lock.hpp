#pragma once
// At most one sidecar works in a state directory: an exclusive advisory lock (flock) on
// "linvo-sidecar.lock", taken without waiting and held by the open file until release or
// death, so a crashed holder never blocks the next start. While held the file names the
// holder's pid; the file is never deleted.
#include <filesystem>

#include "base/result.hpp"

namespace linvo_kestrum {

class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path lock_path) : path_(std::move(lock_path)) {}
  ~InstanceLock() { release(); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Contention: a state error "linvo-embedded sidecar is already running for <dir>". A lock call
  // that fails for another reason is reported as that system error, so a broken file system is
  // not mistaken for a second sidecar. Creating the directory or opening the file: system errors.
  linvo::base::Result<void> acquire();
  void release();  // nothing when not held
  bool held() const { return fd_ >= 0; }

  // Test seam: stands in for flock(2) (same contract: 0, or -1 with errno). nullptr: the real one.
  using LockCall = int (*)(int fd, int operation);
  static void TEST_set_lock_call(LockCall call);

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace linvo_kestrum
