/*
 * Hands out locks for library and asset files, and replaces an asset's content under such a lock.
 * The two library functions return a mutex per key, for the caller to lock. An asset lock has two
 * layers taken in order: an in-process hold per path, then a lock file beside the target, both
 * within one time budget. Acquiring it also clears temporary files left by interrupted writes. The
 * guard it returns must stay alive across the write that is given it, and dropping it releases
 * both layers.
 */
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

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace linvo::app::files {

namespace fs = std::filesystem;

namespace {

struct MutexTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  // Entries are never erased, so one key gives the same mutex for the life of the table. `mu`
  // covers only the lookup; the returned mutex is not locked here.
  std::shared_ptr<std::mutex> get(std::string_view key) {
    std::lock_guard lk(mu);
    auto it = locks.find(key);
    if (it == locks.end()) it = locks.emplace(std::string(key), std::make_shared<std::mutex>()).first;
    return it->second;
  }
};

}  // namespace

std::shared_ptr<std::mutex> rulelib_file_lock(std::string_view key) {
  static MutexTable table;
  return table.get(key);
}

// Has its own table, so a key used here and in rulelib_file_lock gives two unrelated mutexes.
std::shared_ptr<std::mutex> promptlib_file_lock(std::string_view key) {
  static MutexTable table;
  return table.get(key);
}

// The hold is a flag, not a locked mutex: a mutex must be unlocked by the thread that locked it,
// while a guard may be moved to another thread. The condition variable also allows a wait with a
// deadline.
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
  // The file lock goes first: were `held` cleared before it, the next waiter could find the lock
  // file still busy and fall into the 20 ms polling.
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

base::Result<bool> pet_lock_try_acquire(const fs::path& target, platform::FileLock& lock) {
  // The lock sits on a sibling file because a write renames a new file over the target, and a lock
  // on the old one would no longer guard that path.
  auto attempt = lock.try_acquire(fs::path(target.native() + ".pet-lock"));
  using O = platform::FileLock::Outcome;
  switch (attempt.outcome) {
    case O::acquired: return true;
    case O::busy: return false;
    case O::open_failed: return base::Error{"ASSET_LOCK_OPEN: " + attempt.error};
    case O::lock_failed: return base::Error{"ASSET_LOCK: " + attempt.error};
  }
  return false;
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
    // Keyed by the path text as given: two spellings of one file get separate entries.
    auto& slot = registry.entries[target.native()];
    if (!slot) slot = std::make_shared<AssetLockGuard::Entry>();
    entry = slot;
  }
  {
    const auto deadline = clock::now() + budget;
    std::unique_lock lk(entry->mu);
    while (entry->held) {
      if (clock::now() >= deadline) return base::Error{std::string(kAssetLockTimeout)};
      // A timeout that coincides with a release still succeeds, since `held` is checked again.
      if (entry->cv.wait_until(lk, deadline) == std::cv_status::timeout && entry->held)
        return base::Error{std::string(kAssetLockTimeout)};
    }
    entry->held = true;
  }
  AssetLockGuard guard;
  guard.target_ = target;
  guard.entry_ = entry;  // from here on, dropping the guard releases the in-process hold

  auto elapsed = clock::now() - start;
  // The file lock gets what the first wait left: of 500 ms, 180 spent waiting leaves 320. Even
  // with 0 left, one attempt is made before the deadline is checked.
  auto remaining = budget - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  if (remaining.count() < 0) remaining = std::chrono::milliseconds(0);
  const auto deadline = clock::now() + remaining;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool acquired, pet_lock_try_acquire(target, guard.file_lock_));
    if (acquired) break;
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
    if (ec) break;  // the listing itself failed further on: what was read is removed
    const std::string name = it->path().filename().native();
    // For "a.json" this matches "a.json.pet-tmp.4120.7" but not "a.json.pet-lock". Both layers are
    // held by now, so no other holder of this lock is still writing such a file.
    if (base::utf8_valid(name) && name.rfind(prefix, 0) == 0) stale.push_back(it->path());
  }
  std::sort(stale.begin(), stale.end());
  for (const auto& p : stale) {
    // A file already gone is no error. A real failure drops the guard, which releases both layers.
    if (!fs::remove(p, ec) && ec) return base::Error{"TEMP_RECOVER_REMOVE: " + ec.message()};
  }
  if (!stale.empty()) {
    if (auto s = base::sync_directory(dir); !s) return base::Error{"PARENT_FLUSH: " + s.error()};
  }
  return guard;
}

base::Result<void> asset_atomic_write(const AssetLockGuard& guard, std::string_view content) {
  static std::atomic<unsigned long long> counter{0};
  const fs::path& target = guard.target();
  // The target must exist: this replaces a library's content, it never creates one.
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return base::Error{"REPLACE_FILE: " + base::errno_text(errno)};
  base::DurableWrite how;
  how.temp_path = [&target](int) {
    // The counter advances on every call, so a repeated attempt gets a new name, and writes to
    // different targets may run at once.
    return fs::path(target.native() + ".pet-tmp." + std::to_string(::getpid()) + "." + std::to_string(++counter));
  };
  how.attempts = 128;
  how.create_mode = 0644;
  how.final_mode = st.st_mode & 07777;
  how.flush_target = true;
  how.parent_flush_required = true;
  how.describe = [](base::WriteStep step, const std::string& reason) -> std::string {
    switch (step) {
      case base::WriteStep::create: return "TMP_CREATE: " + reason;
      case base::WriteStep::write: return "TMP_WRITE: " + reason;
      case base::WriteStep::flush: return "TMP_FLUSH: " + reason;
      case base::WriteStep::install: return "REPLACE_FILE: " + reason;
      case base::WriteStep::target_open: return "TARGET_OPEN: " + reason;
      case base::WriteStep::target_flush: return "TARGET_FLUSH: " + reason;
      case base::WriteStep::parent_flush: return "PARENT_FLUSH: " + reason;
    }
    return reason;
  };
  return base::durable_write(target, content, how);
}

}  // namespace linvo::app::files
