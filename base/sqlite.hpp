#pragma once
// The thin RAII layer over SQLite that every database of the program goes through.
//
// - `SqliteConnection::open` opens a connection, sets the busy time-out and turns foreign-key
//   enforcement on (Debian's library leaves it off by default, and our schemas rely on
//   ON DELETE CASCADE). A connection belongs to one thread from open to close.
// - `SqliteStatement` is a prepared statement with typed binds and typed column reads; reading a
//   column of an unexpected storage class is an error value, not a silent conversion.
// - `SqliteTransaction` begins (IMMEDIATE by default, so a writer takes the write lock up front
//   and waits under the busy time-out instead of failing mid-transaction on a lock upgrade) and
//   rolls back on destruction unless committed.
//
// Errors are `Result` values whose text is SQLite's own message for the failure (the stores
// show it as is); the failing result code stays available through `last_error_code()`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace linvo::base {

struct SqliteOpenOptions {
  bool read_only = false;
  bool create = true;         // ignored when read_only
  bool uri = true;            // accept "file:" URIs
  int busy_timeout_ms = 5000;
  bool foreign_keys = true;   // PRAGMA foreign_keys=ON on the new connection
};

class SqliteStatement;

class SqliteConnection {
 public:
  static Result<SqliteConnection> open(const std::string& path, const SqliteOpenOptions& opts = {});

  SqliteConnection() = default;
  SqliteConnection(SqliteConnection&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  SqliteConnection& operator=(SqliteConnection&& o) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }
  void close();

  // Runs one or more statements without results (a batch separated by ';').
  Result<void> exec(std::string_view sql);
  Result<SqliteStatement> prepare(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // SQLite's current error message and extended result code of this connection.
  std::string error_message() const;
  int last_error_code() const;

  // Sets one of SQLite's run-time limits (SQLITE_LIMIT_*); returns the previous value.
  int set_limit(int limit_id, int value);

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class SqliteType { integer, real, text, blob, null };

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)), db_(std::exchange(o.db_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&& o) noexcept;
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Parameters are 1-based, as in SQL (?1, ?2, ...).
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind_blob(int index, std::string_view bytes);
  Result<void> bind_null(int index);
  Result<void> bind(int index, const std::optional<std::string>& text);
  int parameter_count() const;

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows (for writes).
  Result<void> run();
  // Makes the statement ready to run again; bindings stay unless cleared.
  void reset();
  void clear_bindings();

  // Column reads of the current row (0-based, as in SQLite's C interface).
  int column_count() const;
  SqliteType column_type(int col) const;
  bool column_is_null(int col) const { return column_type(col) == SqliteType::null; }
  // Unchecked reads: SQLite's own conversions.
  std::int64_t column_int64(int col) const;
  double column_double(int col) const;
  std::string column_text(int col) const;
  // Checked reads: an error value when the stored class is not the expected one.
  Result<std::int64_t> get_int64(int col) const;
  Result<std::optional<std::int64_t>> get_optional_int64(int col) const;
  Result<double> get_double(int col) const;  // accepts integer values too
  Result<std::string> get_text(int col) const;
  Result<std::optional<std::string>> get_optional_text(int col) const;
  // The bytes of a BLOB column, or nullopt for NULL; any other class is an error value.
  Result<std::optional<std::string>> get_optional_blob(int col) const;

  // The SQL text with bound parameters expanded (diagnostics only).
  std::string expanded_sql() const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Error last_error() const;
  Error type_error(int col, const char* expected) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

enum class SqliteTxMode { deferred, immediate, exclusive };

// Rolls back on destruction unless `commit` succeeded.
class SqliteTransaction {
 public:
  static Result<SqliteTransaction> begin(SqliteConnection& conn,
                                         SqliteTxMode mode = SqliteTxMode::immediate);

  SqliteTransaction(SqliteTransaction&& o) noexcept
      : conn_(std::exchange(o.conn_, nullptr)) {}
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;
  ~SqliteTransaction();

  Result<void> commit();
  // Rolls back now (a failure to roll back is reported; the guard is spent either way).
  Result<void> rollback();
  bool active() const { return conn_ != nullptr; }

 private:
  explicit SqliteTransaction(SqliteConnection* conn) : conn_(conn) {}
  SqliteConnection* conn_ = nullptr;
};

// Runs `sql` and returns the first column of its first row as an integer; an error when the query
// returns no row.
Result<std::int64_t> sqlite_query_int64(SqliteConnection& conn, std::string_view sql);

}  // namespace linvo::base
