#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace linvo::base {

namespace fs = std::filesystem;

namespace {

std::string why(int err) { return std::strerror(err); }

// Closes the descriptor it holds when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() { close(); }
  int close() {
    int rc = fd >= 0 ? ::close(fd) : 0;
    fd = -1;
    return rc;
  }
};

fs::path folder_of(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

Result<std::string> read_file(const fs::path& path) { return read_file_at_most(path, std::string().max_size()); }

Result<std::string> read_file_at_most(const fs::path& path, std::size_t max_bytes) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return make_error("READ_FAILED", path.string() + ": " + why(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("READ_FAILED", path.string() + ": " + why(errno));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size())
      return make_error("FILE_TOO_LARGE", path.string() + ": more than " + std::to_string(max_bytes) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<void> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{why(errno)};
    }
    if (n == 0) return Error{"failed to write whole buffer"};
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<void> sync_directory(const fs::path& dir) {
  Fd fd{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return Error{why(errno)};
  if (::fsync(fd.fd) != 0) return Error{why(errno)};
  return {};
}

Result<void> durable_write(const fs::path& target, const FillFile& fill, const DurableWrite& how) {
  auto fail = [&how](WriteStep step, const std::string& reason) {
    return Error{how.describe ? how.describe(step, reason) : reason};
  };

  fs::path tmp;
  Fd fd;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how.exclusive ? O_EXCL : O_TRUNC);
  for (int attempt = 0; attempt < std::max(how.attempts, 1) && fd.fd < 0; ++attempt) {
    tmp = how.temp_path(attempt);
    fd.fd = ::open(tmp.c_str(), flags, static_cast<mode_t>(how.create_mode));
    if (fd.fd < 0 && !(how.exclusive && errno == EEXIST && attempt + 1 < how.attempts))
      return fail(WriteStep::create, how.attempts > 1 && errno == EEXIST ? "unique temp name exhausted" : why(errno));
  }

  // From here on the temporary file is ours: every failure removes it.
  auto drop = [&](WriteStep step, const std::string& reason) {
    fd.close();
    ::unlink(tmp.c_str());
    return fail(step, reason);
  };
  if (auto r = fill(fd.fd); !r) return drop(WriteStep::write, r.error());
  if (how.final_mode && ::fchmod(fd.fd, static_cast<mode_t>(*how.final_mode)) != 0)
    return drop(WriteStep::flush, why(errno));
  // Flushed before the install: after a crash the target is the old file or the whole new one.
  if (::fsync(fd.fd) != 0) return drop(WriteStep::flush, why(errno));
  if (fd.close() != 0) return drop(WriteStep::flush, why(errno));

  switch (how.install) {
    case DurableWrite::Install::none:
      return {};
    case DurableWrite::Install::keep_existing:
      if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        // Somebody else installed theirs meanwhile: theirs stays, ours goes.
        if (errno == EEXIST) {
          ::unlink(tmp.c_str());
          return {};
        }
        return drop(WriteStep::install, why(errno));
      }
      break;
    case DurableWrite::Install::replace:
      if (::rename(tmp.c_str(), target.c_str()) != 0) return drop(WriteStep::install, why(errno));
      break;
  }

  if (how.flush_target) {
    Fd installed{::open(target.c_str(), O_RDWR | O_CLOEXEC)};
    if (installed.fd < 0) return fail(WriteStep::target_open, why(errno));
    if (::fsync(installed.fd) != 0) return fail(WriteStep::target_flush, why(errno));
  }
  if (how.flush_parent) {
    auto s = sync_directory(folder_of(target));
    if (!s && how.parent_flush_required) return fail(WriteStep::parent_flush, s.error());
  }
  return {};
}

Result<void> durable_write(const fs::path& target, std::string_view data, const DurableWrite& how) {
  return durable_write(target, [data](int fd) { return write_all(fd, data); }, how);
}

}  // namespace linvo::base
