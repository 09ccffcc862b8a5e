#pragma once
// Locks around the read-check-write cycles of library files.
//
// `rulelib_file_lock` / `promptlib_file_lock`: process-wide tables from a library id to a plain
// mutex, created on first use and never removed. The caller locks the returned mutex for its whole
// read, revision check and write. The rule-library table is also taken by the companion agent's
// commits to termbases, so a rule library and a termbase of the same id wait for each other.
//
// `asset_lock_acquire`: the lock of a commit into a library file that other processes may write
// too: an in-process hold per target path, then an exclusive lock on byte 0 of the lock file
// "<target>.pet-lock" (platform::FileLock), polled every 20 ms. The whole acquisition gives up
// after 10 s with ASSET_LOCK_TIMEOUT. The kernel releases the file lock of a process that dies, so
// a lock file left behind never blocks. Holding the guard, `asset_atomic_write` replaces the
// target's content; leftovers of an interrupted write are removed at the next acquisition.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/file_lock.hpp"

namespace linvo::app::files {

std::shared_ptr<std::mutex> rulelib_file_lock(std::string_view key);
std::shared_ptr<std::mutex> promptlib_file_lock(std::string_view key);

inline constexpr std::string_view kAssetLockTimeout = "ASSET_LOCK_TIMEOUT: 目标库正被其他灵沃实例写入,请稍后重试";

class AssetLockGuard {
 public:
  AssetLockGuard() = default;
  AssetLockGuard(AssetLockGuard&&) noexcept = default;
  AssetLockGuard& operator=(AssetLockGuard&&) noexcept;
  ~AssetLockGuard();
  const std::filesystem::path& target() const { return target_; }
  struct Entry;

 private:
  friend base::Result<AssetLockGuard> asset_lock_acquire(const std::filesystem::path&, std::chrono::milliseconds);
  void release();
  std::filesystem::path target_;
  std::shared_ptr<Entry> entry_;
  platform::FileLock file_lock_;
};

// One try, without waiting, at the cross-process lock of `target`: opens (creating it when missing)
// "<target>.pet-lock" and locks its first byte exclusively into `lock`. True when acquired, false
// when another holder has it (the file is closed again); "ASSET_LOCK_OPEN: " or "ASSET_LOCK: " and
// the system's text when the file cannot be opened or the lock fails otherwise.
base::Result<bool> pet_lock_try_acquire(const std::filesystem::path& target, platform::FileLock& lock);

// Errors: "ASSET_LOCK_PARENT: ", "ASSET_LOCK_OPEN: ", "ASSET_LOCK: ", "TEMP_SCAN: ",
// "TEMP_RECOVER_REMOVE: " (each + the system's text) and kAssetLockTimeout. `budget` is 10 s
// in the program; tests pass less.
base::Result<AssetLockGuard> asset_lock_acquire(const std::filesystem::path& target,
                                                std::chrono::milliseconds budget = std::chrono::seconds(10));

// Replaces the content of the (existing) target through "<target>.pet-tmp.<pid>.<n>", flushed
// before and after the rename. Errors: "TMP_CREATE: ", "TMP_WRITE: ", "TMP_FLUSH: ",
// "REPLACE_FILE: ", "TARGET_FLUSH: ", "PARENT_FLUSH: " + the system's text.
base::Result<void> asset_atomic_write(const AssetLockGuard& guard, std::string_view content);

}  // namespace linvo::app::files
