#pragma once
// The agent database "agent.sqlite": how every connection to it is opened and set up, and the
// clock that stamps its rows.
//
// Two ways in:
// - `agent_db_open` creates the parent directory, opens, applies the connection settings and
//   migrates the schema to the current version. The first component of a process to touch the
//   database calls it (start-up, the run ledger when its handle is created, start-up recovery).
//   On a kept connection (below) on which it already found the file at the current version, it
//   only checks that the schema and the recorded version are still those.
// - `agent_db_connect` opens and applies the settings only; it creates a missing file but no
//   directory and no table. Store operations take their connection this way, per operation.
//
// A connection belongs to the thread that opened it. When its holder drops it, it goes back to
// that thread's keep instead of closing, if it is still as a fresh one would be (open, outside any
// transaction, no statement stepping, the same settings, nothing attached, no temporary object),
// and the thread's next open of the same file takes it out again: a fresh connection first loads
// the whole schema, which costs more than most operations on it. A kept connection is never
// handed to another thread; one open while the thread's kept one is out gets a fresh one, as
// does an open of a file that is no longer the one the kept connection was opened on (removed,
// or replaced by another). Kept connections close after a short idle time, checked at the
// thread's next open, and when the thread ends.
//
// Locking between processes and threads is SQLite's (write-ahead logging, a busy timeout of
// 5000 ms, writers that begin IMMEDIATE), except the first switch of a new file to write-ahead
// logging, which SQLite refuses at once under a concurrent writer: openers of a file not yet in
// that mode take turns through the lock file "<file>.open-lock" and retry the switch.
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

// Failures of the agent database are plain texts: the database's or the operating system's own
// message, or one of the migration's codes.
using AgentDbError = base::Error;

class AgentDbConnection {
 public:
  // A connection of the caller's own making: never kept.
  explicit AgentDbConnection(base::SqliteConnection conn);
  AgentDbConnection(AgentDbConnection&&) noexcept;
  AgentDbConnection& operator=(AgentDbConnection&&) noexcept;
  AgentDbConnection(const AgentDbConnection&) = delete;
  AgentDbConnection& operator=(const AgentDbConnection&) = delete;
  // Back to the thread's keep when it may go there (see above), else closed.
  ~AgentDbConnection();

  base::SqliteConnection& sql() { return conn_; }
  const base::SqliteConnection& sql() const { return conn_; }

  // For a caller that changes the connection in a way no query shows (a hook of SQLite's): the
  // connection then closes when dropped instead of going back to the thread's keep.
  void keep_out();

  // Test seam: an id of the underlying connection, the same while it is kept and taken out again.
  std::uint64_t TEST_serial() const;

  struct Origin;

 private:
  friend struct AgentDbKeeping;
  AgentDbConnection(base::SqliteConnection conn, std::unique_ptr<Origin> origin);
  void release();

  base::SqliteConnection conn_;
  // Where and how the connection was made; none for a connection that is never kept.
  std::unique_ptr<Origin> origin_;
};

// Opens (creating directory and file when missing), applies the settings and migrates.
base::Result<AgentDbConnection> agent_db_open(const std::filesystem::path& path);
// Opens (creating the file, not its directory) and applies the settings; never migrates.
base::Result<AgentDbConnection> agent_db_connect(const std::filesystem::path& path);
// journal_mode WAL, busy_timeout 5000, foreign_keys ON, synchronous FULL, secure_delete ON, as one
// batch in that order.
base::Result<void> agent_db_apply_pragmas(base::SqliteConnection& conn);

// A connection kept idle on its thread for this long closes at the thread's next open.
inline constexpr std::chrono::milliseconds kAgentDbKeptIdleClose{30000};

// Test and bench seams, process-wide. Off: every open makes a fresh connection and every drop
// closes it, as before the thread keeping. The idle time after which a kept connection closes.
void TEST_agent_db_keep_connections(bool on);
void TEST_agent_db_set_idle_close(std::chrono::milliseconds after);
// The connections kept on the calling thread (to any file).
std::size_t TEST_agent_db_kept_count();

// Unix time in milliseconds of the wall clock; 0 when the clock reads a time before 1970.
std::int64_t agent_now_unix_ms();
// The same conversion for a given instant.
std::int64_t agent_unix_ms_at(std::chrono::system_clock::time_point t);

}  // namespace linvo::app::agent
