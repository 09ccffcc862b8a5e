#pragma once
// A thread of its own that checkpoints the agent database's write-ahead log for connections that
// hand their checkpoints over to it, so that none of their commits waits for one.
//
// A connection left to itself checkpoints inside the commit that finds the log past 1000 pages:
// that commit then also writes the logged pages into the database file and waits for two more
// flushes to disk (the log's and the file's). A model call's three ledger steps are on the
// road of the agent's reply, so the connector's kept connections hand that work over to this
// thread. Their commits stay as durable as before: a commit is on disk once its own flush of
// the log returns, and the checkpoint only copies what is already durable there.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent {

class LedgerCheckpointer {
 public:
  // Log pages from which a commit asks for a checkpoint: SQLite's own auto-checkpoint mark.
  static constexpr int kLogPages = 1000;
  // The log's length at which a commit checkpoints on its own road all the same.
  static constexpr int kLogPagesBound = 4 * kLogPages;

  // Starts the thread; its connection to the store's file is opened at the first checkpoint.
  explicit LedgerCheckpointer(RuntimeStore store);
  // Ends the thread; a checkpoint under way finishes first.
  ~LedgerCheckpointer();
  LedgerCheckpointer(const LedgerCheckpointer&) = delete;
  LedgerCheckpointer& operator=(const LedgerCheckpointer&) = delete;

  // From now on `conn` leaves its checkpoints to this thread instead of running them in its own
  // commits. The checkpointer must outlive the connection's last commit. When the thread cannot
  // open a connection of its own, the commits checkpoint for themselves again, as before.
  void take_over(base::SqliteConnection& conn);

  // The checkpointer of `store`'s file that the process's tasks share: the one still held by a
  // task when there is one, else a new one. It ends once the last task holding it lets it go, so
  // a task holds it for as long as its kept connections may commit.
  static std::shared_ptr<LedgerCheckpointer> shared_for(const RuntimeStore& store);

  // Test seams. While held, asked-for checkpoints wait (and are then run once).
  void TEST_hold(bool held);
  // Waits until the thread has run `n` checkpoints in all, and returns the result code of the
  // last one.
  int TEST_wait_for_checkpoints(std::uint64_t n);

 private:
  static int on_commit(void* self, sqlite3* db, const char* db_name, int log_pages);
  void ask();
  void run();

  RuntimeStore store_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool held_ = false;
  bool stopping_ = false;
  bool failed_ = false;  // the thread has no connection: commits checkpoint for themselves
  std::uint64_t done_ = 0;
  int last_rc_ = 0;
  std::thread thread_;  // last: it starts once the members above are made
};

}  // namespace linvo::app::agent
