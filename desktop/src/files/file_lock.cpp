#include "desktop/src/files/file_lock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/utf8.hpp"

namespace linvo::app {

namespace fs = std::filesystem;

namespace {

struct MutexTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  std::shared_ptr<std::mutex> get(std::string_view key) {
    std::lock_guard lk(mu);
    auto it = locks.find(key);
    if (it == locks.end()) it = locks.emplace(std::string(key), std::make_shared<std::mutex>()).first;
    return it->second;
  }
};

std::string sys_error(int e) { return std::strerror(e); }

}  // namespace

std::shared_ptr<std::mutex> rulelib_file_lock(std::string_view key) {
  static MutexTable table;
  return table.get(key);
}

std::shared_ptr<std::mutex> promptlib_file_lock(std::string_view key) {
  static MutexTable table;
  return table.get(key);
}

struct AssetLockGuard::Entry {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};

namespace {

struct EntryRegistry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<AssetLockGuard::Entry>> entries;
};

}  // namespace

AssetLockGuard& AssetLockGuard::operator=(AssetLockGuard&& other) noexcept {
  if (this != &other) {
    release();
    target_ = std::move(other.target_);
    entry_ = std::move(other.entry_);
    file_lock_ = std::move(other.file_lock_);
  }
  return *this;
}

AssetLockGuard::~AssetLockGuard() { release(); }

void AssetLockGuard::release() {
  file_lock_.release();
  if (entry_) {
    {
      std::lock_guard lk(entry_->mu);
      entry_->held = false;
    }
    entry_->cv.notify_one();
    entry_.reset();
  }
}

base::Result<AssetLockGuard> asset_lock_acquire(const fs::path& target, std::chrono::milliseconds budget) {
  using clock = std::chrono::steady_clock;
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return base::Error{"ASSET_LOCK_PARENT: " + ec.message()};
  }
  const auto start = clock::now();
  static EntryRegistry registry;
  std::shared_ptr<AssetLockGuard::Entry> entry;
  {
    std::lock_guard lk(registry.mu);
    auto& slot = registry.entries[target.native()];
    if (!slot) slot = std::make_shared<AssetLockGuard::Entry>();
    entry = slot;
  }
  {
    const auto deadline = clock::now() + budget;
    std::unique_lock lk(entry->mu);
    while (entry->held) {
      if (clock::now() >= deadline) return base::Error{std::string(kAssetLockTimeout)};
      if (entry->cv.wait_until(lk, deadline) == std::cv_status::timeout && entry->held)
        return base::Error{std::string(kAssetLockTimeout)};
    }
    entry->held = true;
  }
  AssetLockGuard guard;
  guard.target_ = target;
  guard.entry_ = entry;  // from here on, dropping the guard releases the in-process hold

  auto elapsed = clock::now() - start;
  auto remaining = budget - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  if (remaining.count() < 0) remaining = std::chrono::milliseconds(0);
  const auto deadline = clock::now() + remaining;
  const fs::path lock_path = fs::path(target.native() + ".pet-lock");
  for (;;) {
    auto attempt = guard.file_lock_.try_acquire(lock_path);
    using O = platform::FileLock::Outcome;
    if (attempt.outcome == O::acquired) break;
    if (attempt.outcome == O::open_failed) return base::Error{"ASSET_LOCK_OPEN: " + attempt.error};
    if (attempt.outcome == O::lock_failed) return base::Error{"ASSET_LOCK: " + attempt.error};
    if (clock::now() >= deadline) return base::Error{std::string(kAssetLockTimeout)};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Leftovers of a write that died between creating its temporary file and the rename.
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string fname = target.filename().native();
  std::string prefix = (base::utf8_valid(fname) ? fname : std::string()) + ".pet-tmp.";
  std::vector<fs::path> stale;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return base::Error{"TEMP_SCAN: " + ec.message()};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    if (base::utf8_valid(name) && name.rfind(prefix, 0) == 0) stale.push_back(it->path());
  }
  std::sort(stale.begin(), stale.end());
  for (const auto& p : stale) {
    if (!fs::remove(p, ec) && ec) return base::Error{"TEMP_RECOVER_REMOVE: " + ec.message()};
  }
  if (!stale.empty()) {
    if (auto s = platform::sync_directory(dir); !s) return base::Error{"PARENT_FLUSH: " + s.error()};
  }
  return guard;
}

base::Result<void> asset_atomic_write(const AssetLockGuard& guard, std::string_view content) {
  static std::atomic<unsigned long long> counter{0};
  const fs::path& target = guard.target();
  fs::path tmp;
  int fd = -1;
  for (int i = 0; i < 128 && fd < 0; ++i) {
    tmp = fs::path(target.native() + ".pet-tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return base::Error{"TMP_CREATE: " + sys_error(errno)};
  }
  if (fd < 0) return base::Error{"TMP_CREATE: unique temp name exhausted"};
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = n < 0 ? sys_error(errno) : std::string("failed to write whole buffer");
      ::close(fd);
      return base::Error{"TMP_WRITE: " + e};
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    std::string e = sys_error(errno);
    ::close(fd);
    return base::Error{"TMP_FLUSH: " + e};
  }
  ::close(fd);
  // The target must exist: this replaces a library's content, it never creates one.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return base::Error{"REPLACE_FILE: " + sys_error(errno)};
  (void)::chmod(tmp.c_str(), st.st_mode & 07777);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return base::Error{"REPLACE_FILE: " + sys_error(errno)};
  int tfd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (tfd < 0) return base::Error{"TARGET_OPEN: " + sys_error(errno)};
  int rc = ::fsync(tfd);
  int e = errno;
  ::close(tfd);
  if (rc != 0) return base::Error{"TARGET_FLUSH: " + sys_error(e)};
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  if (auto s = platform::sync_directory(dir); !s) return base::Error{"PARENT_FLUSH: " + s.error()};
  return {};
}

}  // namespace linvo::app
