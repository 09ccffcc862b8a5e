/*
 * Wraps the default VFS in a copy of itself that differs in how it opens files. SQLite allocates
 * one block per file; open puts a File at its start and lets the VFS below build its own file
 * object right behind it. The I/O methods then pass each call on to that second object, and sync
 * adds to the shared count on the way. Files point back to the counter, so it has to outlive the
 * connections opened through it.
 */
#pragma once
// Counts the flushes to disk of SQLite's write-ahead logs: while one lives, it is the default VFS
// of the process, laid over the one before, and every connection opened meanwhile reads and
// writes through it. Connections opened before it stay on the VFS they were opened with.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace linvo::app::testing {

class LogFlushCounter {
 public:
  LogFlushCounter() : below_(sqlite3_vfs_find(nullptr)) {
    vfs_ = *below_;
    // The copied link belongs to the list entry of the VFS below; registering gives this one its
    // own.
    vfs_.pNext = nullptr;
    vfs_.zName = "log-flush-counter";
    // SQLite allocates this many bytes for each file: with a File of 32 bytes over a lower object
    // of 120, it is 152.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + below_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Registering the lower VFS again with 1 makes it the default once more.
  ~LogFlushCounter() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(below_, 1);
  }
  // SQLite holds the address of vfs_, and pAppData holds this, so the object must stay where it
  // was built.
  LogFlushCounter(const LogFlushCounter&) = delete;
  LogFlushCounter& operator=(const LogFlushCounter&) = delete;

  // The flushes of log files so far.
  std::uint64_t flushes() const { return flushes_.load(); }

 private:
  struct File {
    sqlite3_file base;  // first: SQLite sees this
    sqlite3_file* below;
    LogFlushCounter* counter;
    bool log;
  };
  static sqlite3_file* below(sqlite3_file* f) { return reinterpret_cast<File*>(f)->below; }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* out, int flags, int* out_flags) {
    auto* self = static_cast<LogFlushCounter*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(out);
    std::memset(file, 0, sizeof(File));
    file->below = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(out) + sizeof(File));
    file->counter = self;
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    // The lower open is given its own VFS, not the copy, whose pAppData now holds the counter.
    const int rc = self->below_->xOpen(self->below_, name, file->below, flags, out_flags);
    // SQLite calls xClose after a failed open if pMethods is set, so the table is set only when
    // the lower file has one to close.
    file->base.pMethods = file->below->pMethods ? &kMethods : nullptr;
    return rc;
  }

  static int close(sqlite3_file* f) { return below(f)->pMethods->xClose(below(f)); }
  static int read(sqlite3_file* f, void* p, int n, sqlite3_int64 at) { return below(f)->pMethods->xRead(below(f), p, n, at); }
  static int write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    return below(f)->pMethods->xWrite(below(f), p, n, at);
  }
  static int truncate(sqlite3_file* f, sqlite3_int64 n) { return below(f)->pMethods->xTruncate(below(f), n); }
  static int sync(sqlite3_file* f, int flags) {
    auto* file = reinterpret_cast<File*>(f);
    // Counted before the call, so a sync that fails counts too.
    if (file->log) ++file->counter->flushes_;
    return below(f)->pMethods->xSync(below(f), flags);
  }
  static int size(sqlite3_file* f, sqlite3_int64* n) { return below(f)->pMethods->xFileSize(below(f), n); }
  static int lock(sqlite3_file* f, int level) { return below(f)->pMethods->xLock(below(f), level); }
  static int unlock(sqlite3_file* f, int level) { return below(f)->pMethods->xUnlock(below(f), level); }
  static int reserved(sqlite3_file* f, int* out) { return below(f)->pMethods->xCheckReservedLock(below(f), out); }
  static int control(sqlite3_file* f, int op, void* arg) { return below(f)->pMethods->xFileControl(below(f), op, arg); }
  static int sector(sqlite3_file* f) { return below(f)->pMethods->xSectorSize(below(f)); }
  static int device(sqlite3_file* f) { return below(f)->pMethods->xDeviceCharacteristics(below(f)); }
  static int shm_map(sqlite3_file* f, int region, int bytes, int extend, void volatile** out) {
    return below(f)->pMethods->xShmMap(below(f), region, bytes, extend, out);
  }
  static int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return below(f)->pMethods->xShmLock(below(f), offset, n, flags);
  }
  static void shm_barrier(sqlite3_file* f) { below(f)->pMethods->xShmBarrier(below(f)); }
  static int shm_unmap(sqlite3_file* f, int remove) { return below(f)->pMethods->xShmUnmap(below(f), remove); }
  static int fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    return below(f)->pMethods->xFetch(below(f), at, n, out);
  }
  static int unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) { return below(f)->pMethods->xUnfetch(below(f), at, p); }

  // Version 3 announces the shared-memory and fetch methods as well, which forward without
  // checking that the lower file has them.
  static constexpr sqlite3_io_methods kMethods = {
      3,       &close,       &read,    &write,  &truncate, &sync,      &size,  &lock,    &unlock, &reserved,
      &control, &sector,     &device,  &shm_map, &shm_lock, &shm_barrier, &shm_unmap, &fetch, &unfetch};

  sqlite3_vfs* below_;
  sqlite3_vfs vfs_{};
  std::atomic<std::uint64_t> flushes_{0};
};

}  // namespace linvo::app::testing
