/*
 * Holds the lock as one open descriptor: fd_ is set only from a descriptor whose lock was granted,
 * moves hand it over, and release() gives it up.
 */
#include "platform/file_lock.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace linvo::platform {

FileLock::FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() {
  if (fd_ < 0) return;
  // Unlocking explicitly frees the lock even if a forked child still shares this open file
  // description.
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  (void)::fcntl(fd_, F_OFD_SETLK, &fl);
  ::close(fd_);
  fd_ = -1;
}

FileLock::Attempt FileLock::try_acquire(const std::filesystem::path& lock_path) {
  // An earlier lock is given up first, so a failed attempt leaves nothing held.
  release();
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return {Outcome::open_failed, std::strerror(errno)};
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &fl);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Saved because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    if (e == EAGAIN || e == EACCES) return {Outcome::busy, {}};
    return {Outcome::lock_failed, std::strerror(e)};
  }
  fd_ = fd;
  return {Outcome::acquired, {}};
}

}  // namespace linvo::platform
