/*
 * Takes and drops an exclusive flock on a file that carries the holder's pid. fd_ is the state the
 * calls share: acquire sets it only after both the lock and the pid write have succeeded, and
 * release, which the destructor also calls, puts it back to -1.
 */
#include "sidecar/linvo_kestrum/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/fs.hpp"
#include "sidecar/linvo_kestrum/errors.hpp"

namespace linvo_kestrum {
namespace {

std::atomic<InstanceLock::LockCall> g_lock_call{nullptr};

int lock_call(int fd, int op) {
  auto c = g_lock_call.load();
  return c ? c(fd, op) : ::flock(fd, op);
}

std::string system_text(int e, const std::filesystem::path& p) {
  return "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + p.string() + "'";
}

}  // namespace

void InstanceLock::TEST_set_lock_call(LockCall call) { g_lock_call.store(call); }

linvo::base::Result<void> InstanceLock::acquire() {
  if (fd_ >= 0) return {};
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return os_error(system_text(ec.value(), path_.parent_path()));
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(system_text(errno, path_));
  if (lock_call(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno; the value then tells a busy lock from a
    // failed call.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK || e == EAGAIN)
      return state_error("linvo-embedded sidecar is already running for " + path_.parent_path().string());
    return os_error("instance lock call failed: " + system_text(e, path_));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // The file is emptied only once the lock is held, so a refused start leaves the running holder's
  // pid in place.
  if (::ftruncate(fd, 0) != 0 || !linvo::base::write_all(fd, pid).ok()) {
    int e = errno;
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return os_error(system_text(e, path_));
  }
  fd_ = fd;
  return {};
}

void InstanceLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace linvo_kestrum
