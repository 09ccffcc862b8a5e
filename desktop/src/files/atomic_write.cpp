#include "desktop/src/files/atomic_write.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/random.hpp"
#include "platform/file_lock.hpp"
#include "platform/rename.hpp"

namespace linvo::app {

namespace fs = std::filesystem;

namespace {

std::string sys_error(int e) { return std::strerror(e); }

// Writes all bytes; EINTR is retried, a write that makes no progress is an error.
base::Result<void> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error{sys_error(errno)};
    }
    if (n == 0) return base::Error{"failed to write whole buffer"};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int take() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// The parent folder of a path that names a file; none for a root or an empty path.
std::optional<fs::path> parent_folder(const fs::path& target) {
  if (!target.has_filename()) return std::nullopt;
  fs::path p = target.parent_path();
  if (p.empty() && target.is_absolute()) return std::nullopt;
  return p.empty() ? fs::path(".") : p;
}

// Creates "<parent>/<prefix><uuid>.tmp" exclusively; the uuid is drawn anew for each call, so a
// stray file of an earlier run never makes a later write fail.
base::Result<std::pair<fs::path, int>> create_exclusive(const fs::path& parent, std::string_view prefix, mode_t mode) {
  fs::path tmp = parent / (std::string(prefix) + base::uuid_v4() + ".tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return base::Error{sys_error(errno)};
  return std::make_pair(tmp, fd);
}

template <class Fill>
base::Result<void> replace_via_temp(const fs::path& target, std::string_view prefix, mode_t mode, Fill&& fill,
                                    bool no_replace = false) {
  auto parent = parent_folder(target);
  if (!parent) return base::Error{"HOST_PATH_NO_PARENT: 写入目标没有父目录"};
  auto created = create_exclusive(*parent, prefix, 0666);
  if (!created) return std::move(created).take_error();
  auto [tmp, raw_fd] = std::move(created.value());
  Fd fd{raw_fd};
  auto fail = [&](std::string text) -> base::Result<void> {
    if (fd.fd >= 0) ::close(fd.take());
    ::unlink(tmp.c_str());
    return base::Error{std::move(text)};
  };
  if (auto r = fill(fd.fd); !r) return fail(r.error());
  if (mode != 0 && ::fchmod(fd.fd, mode) != 0) return fail(sys_error(errno));
  // Flushed before the rename: after a crash the target is the old file or the whole new one.
  if (::fsync(fd.fd) != 0) return fail(sys_error(errno));
  if (no_replace) {
    auto moved = platform::rename_no_replace(tmp, target);
    if (!moved) return fail(moved.error());
    if (*moved == platform::NoReplace::target_exists) {
      // Somebody else made the copy meanwhile: theirs stays, ours goes.
      (void)fail(std::string());
      return {};
    }
  } else if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return fail(sys_error(errno));
  }
  ::close(fd.take());
  (void)platform::sync_directory(*parent);
  return {};
}

}  // namespace

unsigned long long unix_nanos_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0ULL : static_cast<unsigned long long>(n);
}

base::Result<void> write_file_atomic(const fs::path& target, std::string_view prefix, std::string_view content,
                                     bool keep_mode_of_target) {
  mode_t mode = 0;
  if (keep_mode_of_target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  return replace_via_temp(target, prefix, mode, [&](int fd) { return write_all(fd, content); });
}

base::Result<void> copy_file_atomic(const fs::path& target, std::string_view prefix, const fs::path& source,
                                    bool no_replace) {
  // Never through a final link, and never blocking on a FIFO: only a regular file is copied.
  Fd src{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY)};
  if (src.fd < 0) return base::Error{sys_error(errno)};
  struct stat st {};
  if (::fstat(src.fd, &st) != 0) return base::Error{sys_error(errno)};
  if (!S_ISREG(st.st_mode)) return base::Error{"not a regular file"};
  ::fcntl(src.fd, F_SETFL, ::fcntl(src.fd, F_GETFL) & ~O_NONBLOCK);
  mode_t mode = st.st_mode & 07777;
  if (mode == 0) mode = 0400;
  return replace_via_temp(target, prefix, mode, [&](int fd) -> base::Result<void> {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(src.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error{sys_error(errno)};
      }
      if (n == 0) return {};
      if (auto w = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n))); !w) return w;
    }
  }, no_replace);
}

base::Result<void> write_side_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, ".linvo-sidecar-", bytes);
}

fs::path fixed_sibling_path(const fs::path& path, std::string_view sibling_ext) {
  fs::path p = path;
  if (p.has_extension()) return p.replace_extension(std::string(sibling_ext));
  return fs::path(p.native() + "." + std::string(sibling_ext));
}

base::Result<void> write_json_atomic(const fs::path& path, std::string_view text, std::string_view sibling_ext) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return base::Error{ec.message()};
  }
  // The sibling's name plus a random part: two writers of one target at the same moment never
  // share (and truncate) one temporary file.
  std::string prefix = fixed_sibling_path(path, sibling_ext).filename().native() + ".";
  return replace_via_temp(path, prefix, 0, [&](int fd) { return write_all(fd, text); });
}

base::Result<void> write_draft_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) return base::Error{"拒绝写入 symlink 草稿路径"};
  auto parent = parent_folder(path);
  if (!parent) return base::Error{"草稿路径无父目录"};
  fs::create_directories(*parent, ec);
  if (ec) return base::Error{"建草稿目录失败: " + ec.message()};
  fs::path tmp = *parent / (".draft-" + std::to_string(::getpid()) + "." + std::to_string(unix_nanos_now()) + ".tmp");
  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (fd.fd < 0) return base::Error{"创建草稿 tmp 失败: " + sys_error(errno)};
  auto fail = [&](std::string text) -> base::Result<void> {
    if (fd.fd >= 0) ::close(fd.take());
    ::unlink(tmp.c_str());
    return base::Error{std::move(text)};
  };
  if (auto w = write_all(fd.fd, bytes); !w) return fail("写草稿失败: " + w.error());
  if (::fsync(fd.fd) != 0) return fail("fsync 草稿失败: " + sys_error(errno));
  ::close(fd.take());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename 草稿失败: " + sys_error(errno));
  (void)platform::sync_directory(*parent);
  return {};
}

base::Result<void> write_library_file(const fs::path& dir, std::string_view id, std::string_view text) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Error{ec.message()};
  fs::path tmp = dir / (std::string(id) + "." + std::to_string(::getpid()) + "." + std::to_string(unix_nanos_now()) + ".tmp");
  fs::path target = dir / (std::string(id) + ".json");
  Fd fd{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (fd.fd < 0) return base::Error{sys_error(errno)};
  auto fail = [&](std::string t) -> base::Result<void> {
    if (fd.fd >= 0) ::close(fd.take());
    ::unlink(tmp.c_str());
    return base::Error{std::move(t)};
  };
  if (auto w = write_all(fd.fd, text); !w) return fail(w.error());
  if (::fsync(fd.fd) != 0) return fail(sys_error(errno));
  ::close(fd.take());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(sys_error(errno));
  return {};
}

}  // namespace linvo::app
