#include "sidecar/linvo_kestrum/surface_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fs.hpp"

namespace linvo_kestrum {

using linvo::base::Error;
using linvo::base::Result;

namespace {

class RealSurfaceFs final : public SurfaceFs {
 public:
  Stat lstat(const std::string& path) override {
    struct stat st {};
    Stat out;
    if (::lstat(path.c_str(), &st) != 0) {
      out.error = errno;
      return out;
    }
    out.mode = st.st_mode & 07777;
    out.kind = S_ISDIR(st.st_mode)   ? Kind::directory
               : S_ISREG(st.st_mode) ? Kind::regular
               : S_ISLNK(st.st_mode) ? Kind::symlink
                                     : Kind::other;
    return out;
  }

  int mkdirs(const std::string& path) override {
    std::filesystem::path p(path);
    std::filesystem::path cur;
    for (const auto& part : p) {
      cur /= part;
      if (::mkdir(cur.c_str(), 0755) != 0) {
        int err = errno;
        if (err != EEXIST) return err;
        struct stat st {};
        if (::stat(cur.c_str(), &st) != 0) return errno;
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      }
    }
    return 0;
  }

  int unlink(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
  int rmdir(const std::string& path) override { return ::rmdir(path.c_str()) == 0 ? 0 : errno; }
  int chmod(const std::string& path, unsigned mode) override {
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  }

  // What a chmod checks before it changes anything: a mount that is read-only, an immutable or
  // append-only flag, a caller that does not own the file. Whatever cannot be told from the
  // stamps (a foreign owner, which a privileged caller may still change; a file system that does
  // not report its flags) is asked of chmod itself, to the mode the path has.
  int mode_change_refusal(const std::string& path) override {
    struct statx sx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_UID, &sx) != 0) {
      const int err = errno;
      if (err != ENOSYS) return err;
      struct stat st {};  // a kernel without statx: only chmod can tell
      if (::lstat(path.c_str(), &st) != 0) return errno;
      return chmod(path, st.st_mode & 07777);
    }
    constexpr auto kFlags = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if (sx.stx_attributes & sx.stx_attributes_mask & kFlags) return EPERM;
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return errno;
    if (vfs.f_flag & ST_RDONLY) return EROFS;
    const bool flags_known = (sx.stx_attributes_mask & kFlags) == kFlags;
    if (flags_known && sx.stx_uid == ::geteuid()) return 0;
    return chmod(path, sx.stx_mode & 07777);
  }

  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> out;
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return out;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return out;
    }
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(std::move(n));
    }
    ::closedir(d);
    return out;
  }

  Result<std::string> read(const std::string& path) override {
    linvo::base::ReadOptions o;
    o.no_final_link = true;
    return linvo::base::read_file(path, o);
  }

  int write_new(const std::string& path, const std::string& bytes, unsigned mode) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno;
    // An existing file keeps its old bits on open: set them before any byte is written.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    auto w = linvo::base::write_all(fd, bytes);
    int err = w ? 0 : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    return err;
  }

  int rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
};

std::atomic<SurfaceFs*> g_fs{nullptr};

}  // namespace

SurfaceFs& real_surface_fs() {
  static RealSurfaceFs fs;
  return fs;
}

SurfaceFs* TEST_set_surface_fs(SurfaceFs* fs) { return g_fs.exchange(fs); }

namespace detail {

SurfaceFs& surface_fs() {
  SurfaceFs* f = g_fs.load();
  return f ? *f : real_surface_fs();
}

std::shared_mutex& restoration_mutex() {
  static std::shared_mutex mu;
  return mu;
}

std::string error_text(int err) { return std::strerror(err); }

Error file_call_failure(std::string_view verb, const std::string& path, std::string_view path_field,
                        std::string reason) {
  std::string text = "cannot ";
  text.append(verb).append(" ").append(path).append(": ").append(reason);
  return Error::with_code(kFileSystemError, std::move(text))
      .with_field(path_field, path)
      .with_field(kFailureReason, std::move(reason));
}

std::string temp_path_for(const std::string& target) {
  std::filesystem::path t(target);
  return (t.parent_path() / ("." + t.filename().string() + ".tmp-" + std::to_string(::getpid()))).string();
}

Result<void> replace_through_temp(SurfaceFs& fs, const std::string& target, const std::string& bytes, unsigned mode) {
  std::string tmp = temp_path_for(target);
  // A leftover of an interrupted restoration (or a link planted at the name) goes first: the
  // temporary file is created fresh, never written through a link.
  if (fs.lstat(tmp).kind != SurfaceFs::Kind::missing) fs.unlink(tmp);
  if (int err = fs.write_new(tmp, bytes, mode); err != 0) {
    fs.unlink(tmp);
    return file_call_failure("write", tmp, kFailedPath, error_text(err));
  }
  if (int err = fs.rename(tmp, target); err != 0) {
    fs.unlink(tmp);
    return file_call_failure("replace", target, kFailedDestination, error_text(err));
  }
  return {};
}

}  // namespace detail

}  // namespace linvo_kestrum
