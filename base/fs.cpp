#include "base/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.hpp"

namespace linvo::base {

namespace fs = std::filesystem;

fs::path unique_temp_path(const fs::path& path) {
  fs::path dir = path.parent_path();
  std::string name = "." + path.filename().string() + "." + random_hex(8) + ".tmp";
  return dir.empty() ? fs::path(name) : dir / name;
}

namespace {
std::string why(int err) { return std::strerror(err); }
}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view data) {
  const fs::path tmp = unique_temp_path(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return make_error("WRITE_FAILED", path.string() + ": " + why(errno));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return make_error("WRITE_FAILED", path.string() + ": " + why(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return make_error("WRITE_FAILED", path.string() + ": " + why(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return make_error("WRITE_FAILED", path.string() + ": " + why(e));
  }
  // Make the rename itself durable.
  fs::path dir = path.parent_path();
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const fs::path& path) { return read_file_at_most(path, std::string().max_size()); }

Result<std::string> read_file_at_most(const fs::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_error("READ_FAILED", path.string() + ": " + why(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return make_error("READ_FAILED", path.string() + ": " + why(e));
    }
    if (n == 0) break;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      ::close(fd);
      return make_error("FILE_TOO_LARGE", path.string() + ": more than " + std::to_string(max_bytes) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace linvo::base
