/*
 * Moves a file to a name that must still be free, in up to three attempts: an exclusive rename, a
 * hard link followed by an unlink, and an exclusive copy. Each later attempt runs only when the
 * one before failed in a way that points to the operation being unavailable, while an existing
 * target ends the sequence at once.
 */
#include "platform/rename.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace linvo::platform {

namespace {

int system_rename_noreplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int system_link(const char* from, const char* to) { return ::link(from, to); }

std::atomic<PathPairCall> g_rename_noreplace{nullptr};
std::atomic<PathPairCall> g_link{nullptr};

// The override is loaded once into a local, so a concurrent reset to nullptr cannot slip in
// between the test and the use.
PathPairCall rename_call() {
  PathPairCall c = g_rename_noreplace.load();
  return c ? c : system_rename_noreplace;
}
PathPairCall link_call() {
  PathPairCall c = g_link.load();
  return c ? c : system_link;
}

// The file system does not offer the operation (as opposed to refusing this particular move).
bool unsupported(int e) { return e == EINVAL || e == ENOSYS || e == EOPNOTSUPP || e == ENOTSUP; }

base::Error sys_error(int e) { return base::Error{std::strerror(e)}; }

// Copies `from` into a new `to` (exclusive creation) and removes `from`.
base::Result<NoReplace> copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (src < 0) return sys_error(errno);
  struct stat st {};
  if (::fstat(src, &st) != 0) {
    const int e = errno;
    ::close(src);
    return sys_error(e);
  }
  // O_EXCL makes an existing target fail with EEXIST before anything is written, which is what
  // allows the error paths below to unlink `to`.
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (dst < 0) {
    const int e = errno;
    ::close(src);
    if (e == EEXIST) return NoReplace::target_exists;
    return sys_error(e);
  }
  // Takes the errno by value, since the close and unlink calls inside may overwrite it.
  auto fail = [&](int e) -> base::Result<NoReplace> {
    ::close(src);
    ::close(dst);
    ::unlink(to.c_str());  // ours: created exclusively above
    return sys_error(e);
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
    // writes the remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(dst, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      if (w == 0) return fail(EIO);
      done += w;
    }
  }
  // The umask applied at creation, so 0666 under umask 022 became 0644; fchmod restores the full
  // mode. The flush comes before the source is removed, so the data is not left only in cache.
  if (::fchmod(dst, st.st_mode & 07777) != 0 || ::fsync(dst) != 0) return fail(errno);
  ::close(src);
  // Some file systems report a failed write only at close, so the source is kept until this
  // succeeds.
  if (::close(dst) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return sys_error(e);
  }
  ::unlink(from.c_str());
  return NoReplace::moved;
}

}  // namespace

base::Result<NoReplace> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename_call()(from.c_str(), to.c_str()) == 0) return NoReplace::moved;
  int e = errno;
  if (e == EEXIST) return NoReplace::target_exists;
  if (!unsupported(e)) return sys_error(e);

  if (link_call()(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return NoReplace::moved;
  }
  e = errno;
  if (e == EEXIST) return NoReplace::target_exists;
  // These also lead to the copy: EPERM where hard links are not supported, EMLINK at the link
  // limit, EXDEV across mounts.
  if (!unsupported(e) && e != EPERM && e != EMLINK && e != EXDEV) return sys_error(e);
  return copy_exclusive(from, to);
}

void TEST_set_rename_noreplace_call(PathPairCall call) { g_rename_noreplace.store(call); }
void TEST_set_link_call(PathPairCall call) { g_link.store(call); }

}  // namespace linvo::platform
