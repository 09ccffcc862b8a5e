#include "desktop/src/agent/db/connection.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include <sqlite3.h>

#include "desktop/src/agent/db/migrate.hpp"
#include "platform/file_lock.hpp"

namespace linvo::app::agent {

namespace {

base::Result<base::SqliteConnection> open_file(const std::filesystem::path& path) {
  base::SqliteOpenOptions opts;
  opts.read_only = false;
  opts.create = true;
  opts.uri = true;
  // The settings batch turns foreign keys on and sets the timeout itself; the timeout is also set
  // here so that the batch's own journal-mode switch waits for a concurrent opener.
  opts.foreign_keys = false;
  opts.busy_timeout_ms = 5000;
  return base::SqliteConnection::open(path.string(), opts);
}

constexpr std::chrono::milliseconds kBusyWait{5000};
constexpr std::chrono::milliseconds kBusyPoll{10};

// The first switch of a file to write-ahead logging takes a write lock from inside a read, and
// SQLite then answers SQLITE_BUSY at once instead of calling the busy handler. Openers of a new
// file therefore take turns through a lock file beside it; a holder that does not use that file
// (another build, the sqlite3 tool) is waited out by retrying the pragma up to the busy timeout.
base::Result<platform::FileLock> first_open_lock(const std::filesystem::path& path) {
  platform::FileLock lock;
  const auto lock_path = std::filesystem::path(path.native() + ".open-lock");
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    auto a = lock.try_acquire(lock_path);
    if (a.outcome == platform::FileLock::Outcome::acquired) return lock;
    if (a.outcome != platform::FileLock::Outcome::busy) return AgentDbError{"AGENT_DB_OPEN_LOCK:" + a.error};
    if (std::chrono::steady_clock::now() >= deadline) return AgentDbError{"AGENT_DB_OPEN_LOCK:busy"};
    std::this_thread::sleep_for(kBusyPoll);
  }
}

base::Result<void> switch_to_wal(base::SqliteConnection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
  for (;;) {
    auto r = conn.exec("PRAGMA journal_mode = WAL;");
    if (r || (conn.last_error_code() & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return r;
    std::this_thread::sleep_for(kBusyPoll);
  }
}

// Opens and configures; `then` runs on the configured connection. While the file is not yet in
// write-ahead logging (a new file, or one of an older build) all of it happens under the
// first-open lock. The mode is asked of SQLite, never read from the file: opening and closing the
// database file outside SQLite would drop the POSIX locks its connections in this process hold.
template <class Then>
base::Result<AgentDbConnection> connect_and_configure(const std::filesystem::path& path, Then then) {
  LINVO_ASSIGN_OR_RETURN(auto conn, open_file(path));
  // On failure `conn` is dropped, which closes it.
  LINVO_ASSIGN_OR_RETURN(auto mode, base::sql::text(conn, "PRAGMA journal_mode"));
  std::optional<platform::FileLock> lock;
  if (mode.value_or("") != "wal") {
    LINVO_ASSIGN_OR_RETURN(auto held, first_open_lock(path));
    lock = std::move(held);
  }
  LINVO_TRY(agent_db_apply_pragmas(conn));
  AgentDbConnection out(std::move(conn));
  LINVO_TRY(then(out));
  return out;
}

// The schema version of an existing file, read on a read-only connection before anything else
// touches it: the pragmas of a normal open already rewrite the file (its journal mode), and a
// file of a newer build must be left byte for byte for that build. None when the file is missing
// or cannot be read that way (the normal open then reports what is wrong).
std::optional<std::int64_t> existing_version(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  base::SqliteOpenOptions opts;
  opts.read_only = true;
  opts.uri = true;
  opts.busy_timeout_ms = 5000;
  auto conn = base::SqliteConnection::open(path.string(), opts);
  if (!conn) return std::nullopt;
  auto has_table = base::sqlite_query_int64(
      *conn, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migration'");
  if (!has_table) return std::nullopt;
  if (*has_table == 0) return 0;
  auto v = agent_db_current_version(*conn);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

base::Result<void> agent_db_apply_pragmas(base::SqliteConnection& conn) {
  LINVO_TRY(switch_to_wal(conn));
  return conn.exec(
      "PRAGMA busy_timeout = 5000;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA synchronous = FULL;"
      "PRAGMA secure_delete = ON;");
}

base::Result<AgentDbConnection> agent_db_connect(const std::filesystem::path& path) {
  return connect_and_configure(path, [](AgentDbConnection&) -> base::Result<void> { return {}; });
}

base::Result<AgentDbConnection> agent_db_open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return AgentDbError{ec.message()};
  }
  if (auto v = existing_version(path); v && *v > kAgentSchemaVersion)
    return AgentDbError{"AGENT_DB_SCHEMA_TOO_NEW:version=" + std::to_string(*v) +
                        ",supported=" + std::to_string(kAgentSchemaVersion)};
  return connect_and_configure(path, [](AgentDbConnection& conn) { return agent_db_migrate(conn); });
}

std::int64_t agent_unix_ms_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

std::int64_t agent_now_unix_ms() { return agent_unix_ms_at(std::chrono::system_clock::now()); }

}  // namespace linvo::app::agent
