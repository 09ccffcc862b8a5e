#include "sidecar/kestrum/graph/log_checkpoints.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <sqlite3.h>

#include "sidecar/kestrum/graph/run_trace.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"

namespace kestrum::graph {

namespace {

// SQLite's own threshold for copying the log back, kept: the log grows as long as it did before
// it is copied, only the copy happens elsewhere.
constexpr int kLogCopyFrames = 1000;
// A log this long is started over (see LogCopier::copy); the few frames left for the write turn;
// the passes made before the turn is taken in any case. The start over holds the file's one write
// turn across two flushes of the disk (the log's and the file's), which every writer of the
// process waits out: tens of milliseconds on a busy disk. So it comes once in 16000 frames (some
// 64 MiB of log), not once in 4000: while commits keep coming the log grows to about that, and a
// pause in them lets the next commit start it over as before, without the turn.
constexpr int kRestartFrames = 16 * kLogCopyFrames;
constexpr int kTailFrames = 64;
constexpr int kPassesBeforeTurn = 6;
// How long the copies' connection is kept once no copy is asked for. Copies come every few
// hundred commits while runs write; a connection opened for each read the schema and opened the
// file anew every time (4% of a busy sidecar's CPU).
constexpr auto kIdleClose = std::chrono::seconds(2);

// The process's background copier. It is never destroyed: a commit's hook may reach it at any time
// until the process ends, from any thread, and a copy cut short by the exit loses nothing (the
// log keeps every commit until a copy completes).
class LogCopier {
 public:
  explicit LogCopier(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  void start() { std::thread([this] { run(); }).detach(); }

  // After a commit left the log of `file` at least kLogCopyFrames long.
  void ask(const std::string& file) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& a : asked_)
      if (a.file == file) return;
    // The turns are found here, in a commit, and not by the copy, which may still run while the
    // process exits and the registry of turns is gone.
    asked_.push_back(Asked{file, FileWriteTurns::of(file)});
    wake_.notify_one();
  }

  std::uint64_t made() const { return made_.load(); }

  void wait_idle() {
    std::unique_lock<std::mutex> lock(mu_);
    idle_.wait(lock, [&] { return asked_.empty() && !busy_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    // Kept while copies follow one another; closed once none has been asked for a while, so
    // that this thread holds no file open between bursts of writing.
    std::string open_file;
    FileIdentity open_identity;
    linvo::base::SqliteConnection conn;
    for (;;) {
      if (asked_.empty() && !wake_.wait_for(lock, kIdleClose, [&] { return !asked_.empty(); })) {
        lock.unlock();
        conn.close();
        open_file.clear();
        lock.lock();
      }
      wake_.wait(lock, [&] { return !asked_.empty(); });
      const Asked asked = asked_.front();
      const std::string& file = asked.file;
      busy_ = true;
      lock.unlock();
      // A file removed and made again under the same name since the connection was opened is
      // another file: the kept connection would copy the old one's log and leave the new one's.
      const FileIdentity now = identity_of(file);
      if (file != open_file || !now.known || !(now == open_identity)) {
        conn = now.known ? open(file) : linvo::base::SqliteConnection();
        open_file = conn.is_open() ? file : std::string();
        open_identity = now;
      }
      if (conn.is_open()) copy(*asked.turns, conn);
      lock.lock();
      // A copy that could not be made (the file busy with another process's copy, or gone) is
      // asked for again by the next commit that finds the log long; so is one that left frames
      // a reader still needed, and a log copied whole that a reader kept from starting over.
      asked_.pop_front();
      busy_ = false;
      idle_.notify_all();
    }
  }

  struct FileIdentity {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileIdentity& o) const { return known == o.known && dev == o.dev && ino == o.ino; }
  };
  static FileIdentity identity_of(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return FileIdentity{true, st.st_dev, st.st_ino};
  }

  // The connection of the copies: its own, never creating the file, which may be gone since the
  // commit.
  static linvo::base::SqliteConnection open(const std::string& file) {
    linvo::base::SqliteOpenOptions o;
    o.create = false;
    o.uri = false;
    o.foreign_keys = false;
    o.busy_timeout_ms = 0;
    auto conn = linvo::base::SqliteConnection::open(file, o);
    if (!conn) return {};
    (void)conn->exec("PRAGMA synchronous=NORMAL;");
    return std::move(conn).value();
  }

  // Copies what no reader still needs of the log; with nothing new to copy it writes nothing.
  // Once the log is long, it is also started over: passes follow one another while each finds
  // the log copied whole, every one copying the commits made during the one before, until
  // those are few; the last few are copied holding the file's write turn, so that no commit
  // comes between, and the next commit finds the log copied whole and starts it over (unless a
  // reader still uses it). Without that, the log would grow for as long as commits keep coming;
  // the turn is held only for the last few frames and their flush.
  void copy(FileWriteTurns& turns, linvo::base::SqliteConnection& conn) {
    RunTraceSpan span("*", "log_checkpoint");
    int log = 0, done = 0, before = 0;
    for (int pass = 0; pass < kPassesBeforeTurn; ++pass) {
      ++made_;
      const int rc = sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
      if (rc != SQLITE_OK || log <= 0 || done != log || log < kRestartFrames) return;
      if (pass > 0 && log - before <= kTailFrames) break;
      before = log;
    }
    RunTraceSpan tail("*", "log_checkpoint_tail");
    auto turn = turns.take();
    ++made_;
    (void)sqlite3_wal_checkpoint_v2(conn.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  struct Asked {
    std::string file;
    std::shared_ptr<FileWriteTurns> turns;
  };
  std::deque<Asked> asked_;  // files whose log wants a copy, each once; the front is under way
  bool busy_ = false;
  std::atomic<std::uint64_t> made_{0};
};

std::atomic<LogCopier*> g_copier{nullptr};

// The copier of this process. A forked child finds its parent's, whose thread it does not have
// (and whose lock another thread of the parent may have held), and starts one of its own.
LogCopier& copier() {
  const pid_t me = ::getpid();
  LogCopier* c = g_copier.load(std::memory_order_acquire);
  while (!c || c->pid() != me) {
    auto* fresh = new LogCopier(me);
    if (g_copier.compare_exchange_strong(c, fresh, std::memory_order_acq_rel)) {
      fresh->start();
      return *fresh;
    }
    delete fresh;
  }
  return *c;
}

// `path` is the file's path as its connections name it (an interned text, see below): the copy
// opens it and takes its write turn by that name.
int on_commit(void* path, sqlite3* db, const char*, int frames) {
  // On the timeline, the log's length after each commit, inside the commit's write turn: its
  // difference from the one before is the frames the commit wrote (a fall: the log started over).
  // Then the pages this connection read from the file and found in its cache since its commit
  // before (the counts start again at each commit): a connection drops its cache whenever another
  // one committed, and reads each page anew.
  if (run_trace_on()) {
    int read = 0, cached = 0, highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_MISS, &read, &highest, 1);
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_HIT, &cached, &highest, 1);
    run_trace("*", "log_frames " + std::to_string(frames) + " " + std::to_string(read) + " " + std::to_string(cached));
  }
  if (frames >= kLogCopyFrames) copier().ask(*static_cast<const std::string*>(path));
  return SQLITE_OK;
}

// The paths named so far, each kept for the process's life: a connection's hook holds one.
const std::string* interned(const std::string& path) {
  static std::mutex mu;
  static auto* paths = new std::set<std::string>();
  std::lock_guard<std::mutex> lock(mu);
  return &*paths->insert(path).first;
}

}  // namespace

void checkpoint_log_in_background(linvo::base::SqliteConnection& conn, const std::string& path) {
  // The hook takes the place of SQLite's automatic copy, which is itself such a hook.
  sqlite3_wal_hook(conn.handle(), on_commit, const_cast<std::string*>(interned(path)));
}

std::uint64_t TEST_background_log_checkpoints() { return copier().made(); }

void TEST_wait_log_checkpoints_idle() { copier().wait_idle(); }

}  // namespace kestrum::graph
