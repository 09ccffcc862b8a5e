#pragma once
// A file descriptor owned by one object: closed when the object goes, never copied.
#include <unistd.h>

namespace linvo::base {

struct UniqueFd {
  int fd = -1;

  UniqueFd() = default;
  explicit UniqueFd(int f) : fd(f) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }

  // Closes now (a write's last error can show at close); later calls and the destructor do
  // nothing. Returns what close(2) returned, 0 when nothing was open.
  int close() {
    const int rc = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return rc;
  }
};

}  // namespace linvo::base
