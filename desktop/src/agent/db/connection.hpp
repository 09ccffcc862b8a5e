#pragma once
// The agent database "agent.sqlite": how every connection to it is opened and set up, and the
// clock that stamps its rows.
//
// Two ways in:
// - `agent_db_open` creates the parent directory, opens, applies the connection settings and
//   migrates the schema to the current version. The first component of a process to touch the
//   database calls it (start-up, the run ledger when its handle is created, start-up recovery).
// - `agent_db_connect` opens and applies the settings only; it creates a missing file but no
//   directory and no table. Store operations open their own connection this way, per operation.
//
// A connection belongs to the operation (and thread) that opened it and closes when dropped.
// Locking between processes and threads is SQLite's (write-ahead logging, a busy timeout of
// 5000 ms, writers that begin IMMEDIATE), except the first switch of a new file to write-ahead
// logging, which SQLite refuses at once under a concurrent writer: openers of a file not yet in
// that mode take turns through the lock file "<file>.open-lock" and retry the switch.
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

// Failures of the agent database are plain texts: the database's or the operating system's own
// message, or one of the migration's codes.
using AgentDbError = base::Error;

class AgentDbConnection {
 public:
  explicit AgentDbConnection(base::SqliteConnection conn) : conn_(std::move(conn)) {}
  AgentDbConnection(AgentDbConnection&&) noexcept = default;
  AgentDbConnection& operator=(AgentDbConnection&&) noexcept = default;

  base::SqliteConnection& sql() { return conn_; }
  const base::SqliteConnection& sql() const { return conn_; }

 private:
  base::SqliteConnection conn_;
};

// Opens (creating directory and file when missing), applies the settings and migrates.
base::Result<AgentDbConnection> agent_db_open(const std::filesystem::path& path);
// Opens (creating the file, not its directory) and applies the settings; never migrates.
base::Result<AgentDbConnection> agent_db_connect(const std::filesystem::path& path);
// journal_mode WAL, busy_timeout 5000, foreign_keys ON, synchronous FULL, secure_delete ON, as one
// batch in that order.
base::Result<void> agent_db_apply_pragmas(base::SqliteConnection& conn);

// Unix time in milliseconds of the wall clock; 0 when the clock reads a time before 1970.
std::int64_t agent_now_unix_ms();
// The same conversion for a given instant.
std::int64_t agent_unix_ms_at(std::chrono::system_clock::time_point t);

}  // namespace linvo::app::agent
