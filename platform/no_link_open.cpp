/*
 * Opens files and creates directories by absolute path without following symbolic links. An open
 * tries openat2 first and falls back to a component-by-component walk; directory creation takes
 * the walk directly, and reading a file goes through the open. Internally a result is a descriptor
 * or a negated errno, and the functions that hand out no descriptor turn the sign back. Two
 * atomics shared by all threads pick the route.
 */
#include "platform/no_link_open.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

namespace linvo::platform {

namespace {

std::atomic<bool> g_force_walk{false};
// Cleared the first time the kernel answers ENOSYS (older than 5.6, or a filter that hides it).
std::atomic<bool> g_have_openat2{true};

// Empty pieces are dropped, so "/srv//a/" gives "srv" and "a", and "/" gives an empty list.
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (slash > at) out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// ELOOP when `name` in `dir` is a link, else `e`: O_NOFOLLOW reports a link as ENOTDIR or ELOOP
// depending on the other flags, and callers should see one answer.
int link_or(int dir, const std::string& name, int e) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return e;
}

// Opens "/" and then each of the first `count` parts as a directory, never through a link.
int open_dir_chain(const std::vector<std::string>& parts, std::size_t count, bool create, mode_t mode) {
  // O_PATH is enough for a descriptor that only serves as the base of the next *at call, and it
  // needs no read permission on the directory.
  int dir = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -errno;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = parts[i];
    if (name == ".") continue;
    if (name == "..") {  // a resolved path holds none; refusing keeps the walk beneath its start
      ::close(dir);
      return -EXDEV;
    }
    // A single name is looked up relative to the directory already held, so swapping an earlier
    // component cannot redirect the rest of the walk.
    int next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means another process made the name in between; the second openat then decides
      // whether it is a real directory.
      if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) {
        const int e = errno;
        ::close(dir);
        return -e;
      }
      next = ::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) {
      const int e = link_or(dir, name, errno);
      ::close(dir);
      return -e;
    }
    ::close(dir);
    dir = next;
  }
  return dir;
}

int open_by_walk(const std::string& path, int flags, mode_t mode) {
  const auto parts = components(path);
  if (parts.empty()) {
    const int fd = ::open("/", flags, mode);
    return fd < 0 ? -errno : fd;
  }
  // Only the parents are walked here: for "/a/b/c" that is a and b, and c is then opened with the
  // caller's flags.
  const int dir = open_dir_chain(parts, parts.size() - 1, false, 0);
  if (dir < 0) return dir;
  int fd = ::openat(dir, parts.back().c_str(), flags, mode);
  // Runs before the close, which could overwrite errno and would take away the directory link_or
  // looks in.
  const int e = fd < 0 ? link_or(dir, parts.back(), errno) : 0;
  ::close(dir);
  return fd < 0 ? -e : fd;
}

}  // namespace

int open_without_links(const std::string& absolute_path, int flags, mode_t mode) {
  if (absolute_path.empty() || absolute_path.front() != '/') return -EINVAL;
  flags |= O_CLOEXEC | O_NOFOLLOW;
  if (!(flags & (O_CREAT | O_TMPFILE))) mode = 0;
  if (!g_force_walk.load() && g_have_openat2.load()) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = mode;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, AT_FDCWD, absolute_path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      if (errno == EINTR) continue;
      // Any errno but ENOSYS is the final answer, so a path the kernel refused is not tried again
      // by the walk.
      if (errno != ENOSYS) return -errno;
      g_have_openat2.store(false);
      break;
    }
  }
  return open_by_walk(absolute_path, flags, mode);
}

int make_directories_without_links(const std::string& absolute_path, mode_t mode) {
  if (absolute_path.empty() || absolute_path.front() != '/') return EINVAL;
  const auto parts = components(absolute_path);
  const int dir = open_dir_chain(parts, parts.size(), true, mode);
  if (dir < 0) return -dir;
  ::close(dir);
  return 0;
}

// Appends to `out` without clearing it; after a failed read, the bytes read so far stay there.
int read_file_without_links(const std::string& absolute_path, std::string& out) {
  const int fd = open_without_links(absolute_path, O_RDONLY);
  if (fd < 0) return -fd;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    return e;
  }
  ::close(fd);
  return 0;
}

void TEST_force_component_walk(bool on) { g_force_walk.store(on); }

}  // namespace linvo::platform
