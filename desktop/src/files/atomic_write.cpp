#include "desktop/src/files/atomic_write.hpp"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/fs.hpp"
#include "base/random.hpp"

namespace linvo::app::files {

namespace fs = std::filesystem;

namespace {

// The parent folder of a path that names a file; none for a root or an empty path.
std::optional<fs::path> parent_folder(const fs::path& target) {
  if (!target.has_filename()) return std::nullopt;
  fs::path p = target.parent_path();
  if (p.empty() && target.is_absolute()) return std::nullopt;
  return p.empty() ? fs::path(".") : p;
}

// The rest of `src` appended to `dst`, both at their file offsets. A document's pristine copy is
// made on its first save, some 100 MB read and written while the user waits: the kernel copies
// between the files itself where it can (no pass through our buffers), and every few megabytes
// written are handed to the disk at once, so that the closing flush does not start on all of them.
base::Result<void> copy_contents(int src, int dst) {
  constexpr std::size_t kStep = std::size_t{8} << 20;
  std::uint64_t written = 0;
  std::uint64_t handed = 0;  // the bytes already handed to the disk
  auto wrote = [&](std::size_t n) {
    written += n;
    if (written - handed >= kStep) {
      base::start_writeback(dst, handed, written - handed);
      handed = written;
    }
  };
  bool in_kernel = true;
  while (in_kernel) {
    const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, kStep, 0);
    if (n < 0 && errno == EINTR) continue;
    // The end as the kernel sees it; a file whose size says nothing of its contents (as some
    // kernels' in-kernel copy of a file of /proc) reads on below, and a true end reads nothing.
    if (n == 0) break;
    if (n > 0) {
      wrote(static_cast<std::size_t>(n));
      continue;
    }
    // Not between these files (another file system, an old kernel, a file system that will
    // not): our own reads and writes go on from where the kernel stopped.
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EBADF)
      return base::Error{base::errno_text(errno)};
    in_kernel = false;
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error{base::errno_text(errno)};
    }
    if (n == 0) return {};
    LINVO_TRY(base::write_all(dst, std::string_view(buf, static_cast<std::size_t>(n))));
    wrote(static_cast<std::size_t>(n));
  }
}

// "<parent>/<prefix><uuid>.tmp", created exclusively; the uuid is drawn anew for each write, so
// a stray file of an earlier run never makes a later write fail.
base::DurableWrite exclusive_random_name(const fs::path& parent, std::string_view prefix) {
  base::DurableWrite how;
  how.temp_path = [parent, prefix = std::string(prefix)](int) {
    return parent / (prefix + base::uuid_v4() + ".tmp");
  };
  return how;
}

// "<folder>/<prefix><pid>.<nanos>.tmp": the process and the moment name the temporary file; a
// leftover of that name is truncated.
base::DurableWrite process_and_time_name(const fs::path& folder, std::string prefix) {
  base::DurableWrite how;
  how.exclusive = false;
  how.temp_path = [folder, prefix = std::move(prefix)](int) {
    return folder / (prefix + std::to_string(::getpid()) + "." + std::to_string(unix_nanos_now()) + ".tmp");
  };
  return how;
}

}  // namespace

unsigned long long unix_nanos_now() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n < 0 ? 0ULL : static_cast<unsigned long long>(n);
}

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The lowercase hyphenated form base::uuid_v4 draws.
bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "<head><pid>.<nanos>" split at its last two numbers: the head, or none.
std::optional<std::string_view> process_and_time_head(std::string_view stem) {
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || !all_digits(stem.substr(dot + 1))) return std::nullopt;
  std::string_view rest = stem.substr(0, dot);
  std::size_t start = rest.size();
  while (start > 0 && rest[start - 1] >= '0' && rest[start - 1] <= '9') --start;
  if (start == rest.size()) return std::nullopt;
  return rest.substr(0, start);
}

}  // namespace

bool is_abandonable_temp_name(std::string_view name, TempFolder where) {
  constexpr std::string_view kTmp = ".tmp";
  if (name.size() <= kTmp.size() || name.substr(name.size() - kTmp.size()) != kTmp) return false;
  const std::string_view stem = name.substr(0, name.size() - kTmp.size());
  if (stem.size() > 36 && is_uuid_text(stem.substr(stem.size() - 36))) {
    const std::string_view head = stem.substr(0, stem.size() - 36);
    if (head.size() > 8 && head.substr(0, 7) == ".linvo-" && head.back() == '-') return true;
    return where == TempFolder::app_data && head.size() > 5 && head.substr(head.size() - 5) == ".tmp.";
  }
  const auto head = process_and_time_head(stem);
  if (!head) return false;
  if (*head == ".draft-") return true;
  return where == TempFolder::app_data && head->size() > 1 && head->back() == '.';
}

std::vector<std::string> remove_abandoned_writes(const fs::path& dir, TempFolder where) {
  return base::remove_abandoned_temp_files(dir, [where](std::string_view name) { return is_abandonable_temp_name(name, where); });
}

base::Result<fs::path> move_aside_corrupt(const fs::path& file) {
  const unsigned long long first = unix_nanos_now();
  for (unsigned long long n = first; n < first + 1000; ++n) {
    fs::path aside(file.native() + ".corrupt." + std::to_string(n));
    LINVO_ASSIGN_OR_RETURN(auto moved, base::rename_no_replace(file, aside));
    if (moved == base::NoReplace::moved) return aside;
  }
  return base::Error{"no free name beside " + file.native()};
}

namespace {
base::Result<base::DurableWrite> exclusive_write_of(const fs::path& target, std::string_view prefix,
                                                   bool keep_mode_of_target) {
  auto parent = parent_folder(target);
  if (!parent) return base::Error{"HOST_PATH_NO_PARENT: 写入目标没有父目录"};
  auto how = exclusive_random_name(*parent, prefix);
  if (keep_mode_of_target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && (st.st_mode & 07777) != 0) how.final_mode = st.st_mode & 07777;
  }
  return how;
}
}  // namespace

base::Result<void> write_file_atomic(const fs::path& target, std::string_view prefix, std::string_view content,
                                     bool keep_mode_of_target) {
  LINVO_ASSIGN_OR_RETURN(base::DurableWrite how, exclusive_write_of(target, prefix, keep_mode_of_target));
  return base::durable_write(target, content, how);
}

base::Result<void> write_file_atomic(const fs::path& target, std::string_view prefix, const base::FillFile& fill,
                                     bool keep_mode_of_target) {
  LINVO_ASSIGN_OR_RETURN(base::DurableWrite how, exclusive_write_of(target, prefix, keep_mode_of_target));
  return base::durable_write(target, fill, how);
}

base::Result<void> copy_file_atomic(const fs::path& target, std::string_view prefix, const fs::path& source,
                                    bool no_replace, bool keep_mode_of_target) {
  // Never through a final link, and never blocking on a FIFO: only a regular file is copied.
  int src = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (src < 0) return base::Error{base::errno_text(errno)};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{src};
  struct stat st {};
  if (::fstat(src, &st) != 0) return base::Error{base::errno_text(errno)};
  if (!S_ISREG(st.st_mode)) return base::Error{"not a regular file"};
  ::fcntl(src, F_SETFL, ::fcntl(src, F_GETFL) & ~O_NONBLOCK);
  auto parent = parent_folder(target);
  if (!parent) return base::Error{"HOST_PATH_NO_PARENT: 写入目标没有父目录"};
  auto how = exclusive_random_name(*parent, prefix);
  // The copy takes the source's permission bits (a read-only source gives a read-only copy).
  const unsigned mode = st.st_mode & 07777;
  how.final_mode = mode == 0 ? 0400 : mode;
  if (struct stat t {}; keep_mode_of_target && ::stat(target.c_str(), &t) == 0 && (t.st_mode & 07777) != 0)
    how.final_mode = t.st_mode & 07777;
  if (no_replace) how.install = base::DurableWrite::Install::keep_existing;
  return base::durable_write(target, [src](int fd) -> base::Result<void> { return copy_contents(src, fd); }, how);
}

base::Result<void> write_side_file_atomic(const fs::path& target, std::string_view bytes) {
  return write_file_atomic(target, ".linvo-sidecar-", bytes);
}

fs::path fixed_sibling_path(const fs::path& path, std::string_view sibling_ext) {
  fs::path p = path;
  if (p.has_extension()) return p.replace_extension(std::string(sibling_ext));
  return fs::path(p.native() + "." + std::string(sibling_ext));
}

base::Result<void> write_json_atomic(const fs::path& path, std::string_view text, std::string_view sibling_ext,
                                     bool private_file) {
  std::error_code ec;
  if (path.has_parent_path()) {
    ec = base::create_private_directories(path.parent_path());
    if (ec) return base::Error{ec.message()};
  }
  auto parent = parent_folder(path);
  if (!parent) return base::Error{"HOST_PATH_NO_PARENT: 写入目标没有父目录"};
  // The sibling's name plus a random part: two writers of one target at the same moment never
  // share (and truncate) one temporary file.
  std::string prefix = fixed_sibling_path(path, sibling_ext).filename().native() + ".";
  auto how = exclusive_random_name(*parent, prefix);
  if (private_file) {
    how.create_mode = 0600;
    how.final_mode = 0600;
  }
  return base::durable_write(path, text, how);
}

base::Result<void> write_draft_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::symlink) return base::Error{"拒绝写入 symlink 草稿路径"};
  auto parent = parent_folder(path);
  if (!parent) return base::Error{"草稿路径无父目录"};
  fs::create_directories(*parent, ec);
  if (ec) return base::Error{"建草稿目录失败: " + ec.message()};
  auto how = process_and_time_name(*parent, ".draft-");
  how.describe = [](base::WriteStep step, const std::string& reason) -> std::string {
    switch (step) {
      case base::WriteStep::create: return "创建草稿 tmp 失败: " + reason;
      case base::WriteStep::write: return "写草稿失败: " + reason;
      case base::WriteStep::flush: return "fsync 草稿失败: " + reason;
      default: return "rename 草稿失败: " + reason;
    }
  };
  return base::durable_write(path, bytes, how);
}

base::Result<void> write_library_file(const fs::path& dir, std::string_view id, std::string_view text) {
  if (std::error_code ec = base::create_private_directories(dir)) return base::Error{ec.message()};
  auto how = process_and_time_name(dir, std::string(id) + ".");
  how.flush_parent = false;
  return base::durable_write(dir / (std::string(id) + ".json"), text, how);
}

}  // namespace linvo::app::files
