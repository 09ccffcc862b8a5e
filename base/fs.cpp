#include "base/fs.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace linvo::base {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor it holds when it goes out of scope.

fs::path folder_of(const fs::path& p) {
  // A bare name such as "notes.txt" has an empty parent path, which means the current folder.
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

// On failure only the error is returned; the bytes read so far go with the local string.
Result<std::string> read_file(const fs::path& path, ReadOptions options) {
  std::string out;
  LINVO_TRY(read_file_into(path, out, options));
  return out;
}

Result<void> read_file_into(const fs::path& path, std::string& out, ReadOptions options) {
  out.clear();
  // O_NONBLOCK: opening a FIFO without a writer would wait for one forever.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (options.no_final_link) flags |= O_NOFOLLOW;
  UniqueFd fd{::open(path.c_str(), flags)};
  if (fd.fd < 0) {
    const int e = errno;
    return make_error("READ_FAILED", path.string() + ": " + (e == ELOOP && options.no_final_link ? "is a symbolic link" : errno_text(e)));
  }
  struct stat st {};
  // Checks the descriptor and not the path, so the file judged here is the very one that is read,
  // even if the name is given to another file meanwhile.
  if (::fstat(fd.fd, &st) != 0) return make_error("READ_FAILED", path.string() + ": " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("READ_FAILED", path.string() + ": not a regular file");
  // A limit of 10 admits a file of 10 bytes and refuses one of 11 before reading anything. With
  // head_only the longer file goes on and the read loop stops at the limit.
  if (static_cast<std::uintmax_t>(st.st_size) > options.max_bytes && !options.head_only)
    return make_error("FILE_TOO_LARGE", path.string() + ": more than " + std::to_string(options.max_bytes) + " bytes");
  // Regular files never block; reads below are the plain blocking kind.
  ::fcntl(fd.fd, F_SETFL, ::fcntl(fd.fd, F_GETFL) & ~O_NONBLOCK);
  return read_fd_into(fd.fd, path, out, options, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
}

Result<void> read_fd_into(int fd, const fs::path& path, std::string& out, ReadOptions options, std::size_t expected) {
  out.clear();
  // `expected` is only a hint for the allocation; capping it at max_bytes keeps a huge file from
  // reserving more than may be kept.
  if (expected > 0) out.reserve(std::min(expected, options.max_bytes));
  char buf[65536];
  for (;;) {
    // With head_only and max_bytes 100000, the first read asks for 65536 bytes and the next for at
    // most 34464; once the limit is reached the room is 0 and the loop ends. The subtraction
    // cannot wrap, since out.size() stays within max_bytes.
    const std::size_t room = options.head_only ? std::min(sizeof buf, options.max_bytes - out.size()) : sizeof buf;
    if (room == 0) break;
    const ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("READ_FAILED", path.string() + ": " + errno_text(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<std::size_t>(n) > options.max_bytes - out.size())
      return make_error("FILE_TOO_LARGE", path.string() + ": more than " + std::to_string(options.max_bytes) + " bytes");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

// Keeps writing from where the last write stopped, because write() may accept only part of the
// data. `written` is updated after each part, so it is right whichever return is taken.
Result<void> write_all(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  if (written) *written = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{errno_text(errno)};
    }
    // Without this, a write that accepts nothing would repeat forever.
    if (n == 0) return Error{"failed to write whole buffer"};
    done += static_cast<std::size_t>(n);
    if (written) *written = done;
  }
  return {};
}

Result<void> append_file(const fs::path& path, std::string_view data, std::size_t* written, unsigned create_mode) {
  // Set before the open, so that a failed open also reports 0 bytes.
  if (written) *written = 0;
  UniqueFd fd{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode))};
  if (fd.fd < 0) return make_error("APPEND_FAILED", path.string() + ": " + errno_text(errno));
  if (auto r = write_all(fd.fd, data, written); !r) return make_error("APPEND_FAILED", path.string() + ": " + r.error());
  // Closed by hand because some file systems report a write error only at close, and a destructor
  // could not pass it on.
  if (fd.close() != 0) return make_error("APPEND_FAILED", path.string() + ": " + errno_text(errno));
  return {};
}

std::error_code create_private_directories(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return {};
  // Parents come first, since mkdir creates one level only. The comparison with `dir` ends the
  // recursion at the root, whose parent is itself.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto e = create_private_directories(parent)) return e;
  }
  // EEXIST is accepted because another process may have created the folder since the check above.
  // The test that follows tells such a folder from a file of that name.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::error_code create_owner_only_directory(const fs::path& dir) {
  if (auto ec = create_private_directories(dir)) return ec;
  std::error_code ec;
  // chmod follows links, so a link is refused before it could change the mode of a folder
  // elsewhere.
  if (fs::is_symlink(dir, ec)) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (::chmod(dir.c_str(), 0700) != 0) return std::error_code(errno, std::generic_category());
  return {};
}

void restrict_to_owner(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
  // Masking with 0700 only takes bits away: 0644 becomes 0600 and 0555 becomes 0500.
  if ((st.st_mode & 077) != 0) ::chmod(path.c_str(), st.st_mode & 0700);
}

Result<void> make_owner_only_file(const fs::path& path) {
  // O_NOFOLLOW makes a final link fail, and O_NONBLOCK keeps the open from waiting on a FIFO that
  // has no reader. There is no O_TRUNC, so existing content stays.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return make_error("CREATE_FAILED", path.string() + ": " + errno_text(errno));
  // The mode given to open applies only to a file it creates, and the umask can reduce it; fchmod
  // sets 0600 in both cases.
  const int rc = ::fchmod(fd, 0600);
  // Saved now because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return make_error("CREATE_FAILED", path.string() + ": " + errno_text(err));
  return {};
}

Result<void> sync_directory(const fs::path& dir) {
  UniqueFd fd{::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (fd.fd < 0) return Error{errno_text(errno)};
  if (::fsync(fd.fd) != 0) return Error{errno_text(errno)};
  return {};
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
  // Only starts the write-out; a failure costs the closing flush its head start and nothing else.
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

std::string errno_text(int err) { return std::strerror(err); }

// The order carries the guarantee: create, lock, fill, set the mode, flush, close, install, flush
// the folder. Failures before the install go through `drop`, which removes the temporary file.
// Later ones use `fail`, since by then the target has its new content and no temporary name is
// left.
Result<void> durable_write(const fs::path& target, const FillFile& fill, const DurableWrite& how) {
  auto fail = [&how](WriteStep step, const std::string& reason) {
    return Error{how.describe ? how.describe(step, reason) : reason};
  };

  fs::path tmp;
  UniqueFd fd;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (how.exclusive ? O_EXCL : O_TRUNC);
  // At least one attempt is made, even when `attempts` is zero or negative.
  for (int attempt = 0; attempt < std::max(how.attempts, 1) && fd.fd < 0; ++attempt) {
    tmp = how.temp_path(attempt);
    fd.fd = ::open(tmp.c_str(), flags, static_cast<mode_t>(how.create_mode));
    // Only a name collision in exclusive mode is worth another try. With 3 attempts, collisions on
    // 0 and 1 draw a new name, and one on 2 reports the exhausted names; any other error ends at
    // once.
    if (fd.fd < 0 && !(how.exclusive && errno == EEXIST && attempt + 1 < how.attempts))
      return fail(WriteStep::create, how.attempts > 1 && errno == EEXIST ? "unique temp name exhausted" : errno_text(errno));
  }

  // Held until the close below: a sweep never takes a file that is still being written. Where the
  // lock cannot be taken (a file system without such locks) the sweep takes nothing.
  (void)::flock(fd.fd, LOCK_EX | LOCK_NB);
  // From here on the temporary file is ours: every failure removes it.
  auto drop = [&](WriteStep step, const std::string& reason) {
    // The callers have already turned errno into `reason`, so it does not matter that close and
    // unlink can change it.
    fd.close();
    ::unlink(tmp.c_str());
    return fail(step, reason);
  };
  // A fill that throws (out of memory, say) leaves no temporary file behind either.
  Result<void> filled;
  try {
    filled = fill(fd.fd);
  } catch (...) {
    fd.close();
    ::unlink(tmp.c_str());
    throw;
  }
  if (!filled) return drop(WriteStep::write, filled.error());
  // fchmod ignores the umask, so the file gets exactly this mode, and gets it before the install
  // makes it visible under the target's name.
  if (how.final_mode && ::fchmod(fd.fd, static_cast<mode_t>(*how.final_mode)) != 0)
    return drop(WriteStep::flush, errno_text(errno));
  // Flushed before the install: after a crash the target is the old file or the whole new one.
  if (::fsync(fd.fd) != 0) return drop(WriteStep::flush, errno_text(errno));
  // This also releases the lock, as the descriptor is done with before the file is renamed.
  if (fd.close() != 0) return drop(WriteStep::flush, errno_text(errno));

  switch (how.install) {
    // The temporary path is the result here, so nothing is renamed, and the target and folder
    // flushes below are skipped.
    case DurableWrite::Install::none:
      return {};
    case DurableWrite::Install::keep_existing:
      {
        // A plain rename would silently replace a target that appeared in the meantime.
        auto moved = rename_no_replace(tmp, target);
        if (!moved) return drop(WriteStep::install, moved.error());
        if (*moved == NoReplace::target_exists) {
          // Somebody else installed theirs meanwhile: theirs stays, ours goes.
          ::unlink(tmp.c_str());
          return {};
        }
      }
      break;
    case DurableWrite::Install::replace:
      if (::rename(tmp.c_str(), target.c_str()) != 0) return drop(WriteStep::install, errno_text(errno));
      break;
  }

  // Past this point the new content is in place, so an error tells of doubtful durability and does
  // not undo the install.
  if (how.flush_target) {
    UniqueFd installed{::open(target.c_str(), O_RDWR | O_CLOEXEC)};
    if (installed.fd < 0) return fail(WriteStep::target_open, errno_text(errno));
    if (::fsync(installed.fd) != 0) return fail(WriteStep::target_flush, errno_text(errno));
  }
  if (how.flush_parent) {
    auto s = sync_directory(folder_of(target));
    // A failed folder flush is ignored unless the caller required it; the rename has happened, but
    // it might not survive a crash.
    if (!s && how.parent_flush_required) return fail(WriteStep::parent_flush, s.error());
  }
  return {};
}

Result<void> durable_write(const fs::path& target, std::string_view data, const DurableWrite& how) {
  // The lambda holds only a view of `data`, which is enough because the fill runs before this call
  // returns.
  return durable_write(target, [data](int fd) { return write_all(fd, data); }, how);
}

std::vector<std::string> remove_abandoned_temp_files(const fs::path& dir,
                                                     const std::function<bool(std::string_view name)>& ours,
                                                     std::chrono::seconds quiet_for) {
  std::vector<std::string> removed;
  // The open folder anchors the calls by name below, so they act on this same directory even if
  // its path is changed during the sweep.
  UniqueFd folder{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return removed;
  std::error_code ec;
  // The error-code forms do not throw: a failing listing ends the loop, and the names removed so
  // far are still returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!ours(name)) continue;
    // O_NOFOLLOW passes over links and O_NONBLOCK avoids waiting on a FIFO, which the regular-file
    // test then rejects.
    UniqueFd f{::openat(folder.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    struct stat st {};
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The age first: a fresh file is never locked by the sweep, so its writer's own lock, taken
    // just after it created the file, cannot fail for the sweep's sake.
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time stamp in the future gives a negative age, which is below `quiet_for` too, so such a
    // file stays.
    if (std::chrono::system_clock::now() - written < quiet_for) continue;
    if (::flock(f.fd, LOCK_EX | LOCK_NB) != 0) continue;  // its writer is still at it
    // The name must still be the file checked: another may have been moved onto it meanwhile.
    struct stat now {};
    if (::fstatat(folder.fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != st.st_ino ||
        now.st_dev != st.st_dev)
      continue;
    // The lock is still held here, as `f` closes only at the end of this turn. A name that could
    // not be removed is left out of the answer.
    if (::unlinkat(folder.fd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  return removed;
}

namespace no_replace_detail {

int system_rename_noreplace(const char* from, const char* to) {
  // RENAME_NOREPLACE makes the kernel check and rename in one step, failing with EEXIST when the
  // target is there.
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int system_link(const char* from, const char* to) { return ::link(from, to); }

// Null means the system call; rename_call and link_call make that choice on each use.
std::atomic<PathPairCall> g_rename_noreplace{nullptr};
std::atomic<PathPairCall> g_link{nullptr};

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

Error sys_error(int e) { return Error{errno_text(e)}; }

// Copies `from` into a new `to` (exclusive creation) and removes `from`.
Result<NoReplace> copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (src < 0) return sys_error(errno);
  struct stat st {};
  if (::fstat(src, &st) != 0) {
    const int e = errno;
    ::close(src);
    return sys_error(e);
  }
  int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (dst < 0) {
    const int e = errno;
    ::close(src);
    // O_EXCL decides who owns the name: when it is taken, nothing has been written and the source
    // is untouched.
    if (e == EEXIST) return NoReplace::target_exists;
    return sys_error(e);
  }
  // Takes the error number by value, so the closes and the unlink cannot change what is reported.
  auto fail = [&](int e) -> Result<NoReplace> {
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
    // One write may take only part of the buffer, so `done` advances until the whole block of n
    // bytes is out.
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
  // The umask may have reduced the mode given at creation; fchmod restores the source's permission
  // bits before the flush.
  if (::fchmod(dst, st.st_mode & 07777) != 0 || ::fsync(dst) != 0) return fail(errno);
  ::close(src);
  // A failing close can mean lost data, so the copy is removed and the source kept. `fail` is not
  // used, as it would close both descriptors again.
  if (::close(dst) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return sys_error(e);
  }
  ::unlink(from.c_str());
  return NoReplace::moved;
}

}  // namespace no_replace_detail

// Tries the ways from strongest to weakest: the single-step rename, then link and unlink, then an
// exclusive copy. An existing target ends the search at once, and so does an error that concerns
// this particular move and not the operation itself.
Result<NoReplace> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  using namespace no_replace_detail;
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
  // Besides missing support, link can fail with EPERM where hard links are not allowed, with
  // EMLINK when the file has too many, and with EXDEV across file systems; a copy can still
  // succeed in these cases.
  if (!unsupported(e) && e != EPERM && e != EMLINK && e != EXDEV) return sys_error(e);
  return copy_exclusive(from, to);
}

void TEST_set_rename_noreplace_call(PathPairCall call) { no_replace_detail::g_rename_noreplace.store(call); }
void TEST_set_link_call(PathPairCall call) { no_replace_detail::g_link.store(call); }

}  // namespace linvo::base
