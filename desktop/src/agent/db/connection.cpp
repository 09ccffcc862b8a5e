#include "desktop/src/agent/db/connection.hpp"

#include <system_error>

#include "desktop/src/agent/db/migrate.hpp"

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

base::Result<AgentDbConnection> connect_and_configure(const std::filesystem::path& path) {
  LINVO_ASSIGN_OR_RETURN(auto conn, open_file(path));
  // On failure `conn` is dropped, which closes it.
  LINVO_TRY(agent_db_apply_pragmas(conn));
  return AgentDbConnection(std::move(conn));
}

}  // namespace

base::Result<void> agent_db_apply_pragmas(base::SqliteConnection& conn) {
  return conn.exec(
      "PRAGMA journal_mode = WAL;"
      "PRAGMA busy_timeout = 5000;"
      "PRAGMA foreign_keys = ON;"
      "PRAGMA synchronous = FULL;"
      "PRAGMA secure_delete = ON;");
}

base::Result<AgentDbConnection> agent_db_connect(const std::filesystem::path& path) {
  return connect_and_configure(path);
}

base::Result<AgentDbConnection> agent_db_open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return AgentDbError{ec.message()};
  }
  LINVO_ASSIGN_OR_RETURN(auto conn, connect_and_configure(path));
  LINVO_TRY(agent_db_migrate(conn));
  return conn;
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
