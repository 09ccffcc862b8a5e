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
// - `sql::` statement helpers: prepare with positional binds, run a write and count its changed
//   rows, read the first or every row.
//
// Errors are `Result` values whose text is SQLite's own message for the failure (the stores
// show it as is); the failing result code stays available through `last_error_code()`, and a
// refused duplicate carries a code of its own (`is_sqlite_duplicate`) that `is()` sees.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace linvo::base {

// Codes of a refused duplicate, named after SQLite's extended result codes: a UNIQUE index and a
// PRIMARY KEY each refuse one with "UNIQUE constraint failed: ...".
inline constexpr std::string_view kSqliteConstraintUnique = "SQLITE_CONSTRAINT_UNIQUE";
inline constexpr std::string_view kSqliteConstraintPrimaryKey = "SQLITE_CONSTRAINT_PRIMARYKEY";

// Codes of a failure that lies in the database file itself rather than in a statement, named
// after SQLite's primary result codes and carried for any of their extended ones: not a database,
// damaged, read-only (the file, its folder or its disk), not openable, its disk full, or a failed
// read or write. The text stays SQLite's message.
inline constexpr std::string_view kSqliteNotADatabase = "SQLITE_NOTADB";
inline constexpr std::string_view kSqliteCorrupt = "SQLITE_CORRUPT";
inline constexpr std::string_view kSqliteReadOnly = "SQLITE_READONLY";
inline constexpr std::string_view kSqliteCantOpen = "SQLITE_CANTOPEN";
inline constexpr std::string_view kSqliteFull = "SQLITE_FULL";
// A read or write of the file that the system failed (a disk error, a file cut short under an
// open connection).
inline constexpr std::string_view kSqliteIoErr = "SQLITE_IOERR";
// Damage that a virtual table found in its own data (an FTS5 index), not in the database file:
// carried apart from kSqliteCorrupt, since the rows the table indexes are whole.
inline constexpr std::string_view kSqliteCorruptVtab = "SQLITE_CORRUPT_VTAB";

// True for an error (an Error or a failed Result) of a duplicate refused by a UNIQUE index or a
// PRIMARY KEY.
template <class E>
bool is_sqlite_duplicate(const E& e) {
  return e.is(kSqliteConstraintUnique) || e.is(kSqliteConstraintPrimaryKey);
}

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
  SqliteConnection(SqliteConnection&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), shelf_(std::move(o.shelf_)) {}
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
  // From now on a statement of `prepare` is kept when its holder drops it (reset, its bindings
  // cleared) and handed out again for the same text, instead of being compiled anew: for a
  // connection that is kept to run the same few statements many times. Up to 64 texts are kept;
  // others are prepared as before. Only the connection's own thread may hold its statements.
  void keep_prepared_statements();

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
  struct StatementShelf;
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementShelf> shelf_;  // set by keep_prepared_statements
  friend class SqliteStatement;
};

enum class SqliteType { integer, real, text, blob, null };

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(SqliteStatement&& o) noexcept
      : stmt_(std::exchange(o.stmt_, nullptr)),
        db_(std::exchange(o.db_, nullptr)),
        shelf_(std::move(o.shelf_)),
        slot_(std::exchange(o.slot_, nullptr)) {}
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
  // Lends `text` to the statement instead of giving it a copy (a long text written at every
  // step, where the copy is a visible part of the write). The caller keeps the bytes alive and
  // unchanged until the parameter is bound again, the bindings are cleared or the statement goes.
  Result<void> bind_lent(int index, std::string_view text);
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
  // The column's text in the statement's own buffer, no copy: valid until the next step, reset
  // or read of the same column as another type.
  std::string_view column_text_view(int col) const;
  // Checked reads: an error value when the stored class is not the expected one.
  Result<std::int64_t> get_int64(int col) const;
  Result<std::optional<std::int64_t>> get_optional_int64(int col) const;
  Result<double> get_double(int col) const;  // accepts integer values too
  Result<std::string> get_text(int col) const;
  // The text without a copy, valid as long as `column_text_view`'s.
  Result<std::string_view> get_text_view(int col) const;
  Result<std::optional<std::string>> get_optional_text(int col) const;
  // The bytes of a BLOB column, or nullopt for NULL; any other class is an error value.
  Result<std::optional<std::string>> get_optional_blob(int col) const;

  // The SQL text with bound parameters expanded (diagnostics only).
  std::string expanded_sql() const;

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  // Finalizes the statement, or puts it back on its connection's shelf while that is open.
  void release();
  Error last_error() const;
  Error type_error(int col, const char* expected) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // The shelf a kept statement goes back to, and its place there (the statements of its text).
  std::shared_ptr<SqliteConnection::StatementShelf> shelf_;
  std::vector<sqlite3_stmt*>* slot_ = nullptr;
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

// One state of the file for the statements that follow, as one statement would see it: a
// deferred transaction begun here (commit it when done; dropped, it ends too), or none when `conn`
// is inside a transaction already, whose snapshot they share.
Result<std::optional<SqliteTransaction>> sqlite_read_snapshot(SqliteConnection& conn);

// The failure of a call of SQLite's own C interface on `db` that answered `rc` (a statement a
// caller prepares and steps itself), as this layer's calls give theirs: SQLite's message with the
// code of a refused duplicate or of a failure of the file.
Error sqlite_error(sqlite3* db, int rc);

// Runs `sql` and returns the first column of its first row as an integer; an error when the query
// returns no row.
Result<std::int64_t> sqlite_query_int64(SqliteConnection& conn, std::string_view sql);

// ---- statement helpers ---------------------------------------------------------------------
namespace sql {


inline Result<void> bind_one(SqliteStatement& st, int i, std::int64_t v) { return st.bind(i, v); }
inline Result<void> bind_one(SqliteStatement& st, int i, int v) { return st.bind(i, v); }
inline Result<void> bind_one(SqliteStatement& st, int i, std::string_view v) { return st.bind(i, v); }
inline Result<void> bind_one(SqliteStatement& st, int i, const std::string& v) { return st.bind(i, v); }
inline Result<void> bind_one(SqliteStatement& st, int i, const char* v) { return st.bind(i, v); }
inline Result<void> bind_one(SqliteStatement& st, int i, std::nullptr_t) { return st.bind_null(i); }
inline Result<void> bind_one(SqliteStatement& st, int i, const std::optional<std::string>& v) {
  return v ? st.bind(i, *v) : st.bind_null(i);
}
inline Result<void> bind_one(SqliteStatement& st, int i, const std::optional<std::int64_t>& v) {
  return v ? st.bind(i, *v) : st.bind_null(i);
}

template <class... A>
Result<SqliteStatement> prepare(SqliteConnection& conn, std::string_view text,
                                            const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(text));
  int i = 0;
  Result<void> bound;
  ((bound.ok() ? (void)(bound = bind_one(st, ++i, args)) : (void)0), ...);
  if (!bound) return std::move(bound).take_error();
  return st;
}

// Runs a write and returns the number of rows it changed.
template <class... A>
Result<std::uint64_t> exec(SqliteConnection& conn, std::string_view text, const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn, text, args...));
  LINVO_TRY(st.run());
  return static_cast<std::uint64_t>(conn.changes());
}

// Calls `on_row(statement)` (returning Result<void>) for every row, in query order.
template <class F, class... A>
Result<void> each(SqliteConnection& conn, std::string_view text, F&& on_row, const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn, text, args...));
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return ok_result();
    LINVO_TRY(on_row(st));
  }
}

// Calls `on_row` for the first row only; false when the query returned none.
template <class F, class... A>
Result<bool> first(SqliteConnection& conn, std::string_view text, F&& on_row, const A&... args) {
  LINVO_ASSIGN_OR_RETURN(auto st, prepare(conn, text, args...));
  LINVO_ASSIGN_OR_RETURN(bool row, st.step());
  if (!row) return false;
  LINVO_TRY(on_row(st));
  return true;
}

// The first column of the first row as text / integer (NULL reads as none), or none without a row.
template <class... A>
Result<std::optional<std::string>> text(SqliteConnection& conn, std::string_view q, const A&... args) {
  std::optional<std::string> out;
  LINVO_TRY(first(conn, q, [&](SqliteStatement& st) -> Result<void> {
    LINVO_ASSIGN_OR_RETURN(out, st.get_optional_text(0));
    return ok_result();
  }, args...));
  return out;
}
template <class... A>
Result<std::optional<std::int64_t>> integer(SqliteConnection& conn, std::string_view q, const A&... args) {
  std::optional<std::int64_t> out;
  LINVO_TRY(first(conn, q, [&](SqliteStatement& st) -> Result<void> {
    LINVO_ASSIGN_OR_RETURN(out, st.get_optional_int64(0));
    return ok_result();
  }, args...));
  return out;
}

// The first column of every row as text, in query order.
template <class... A>
Result<std::vector<std::string>> texts(SqliteConnection& conn, std::string_view q, const A&... args) {
  std::vector<std::string> out;
  LINVO_TRY(each(conn, q, [&](SqliteStatement& st) -> Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto v, st.get_text(0));
    out.push_back(std::move(v));
    return ok_result();
  }, args...));
  return out;
}

// The text of a query that had to return a row and returned none.
inline constexpr std::string_view kMissingRowText = "Query returned no rows";

// A value that must be there: none becomes the missing-row text.
template <class T>
Result<T> required(std::optional<T> v) {
  if (!v) return Error{std::string(kMissingRowText)};
  return std::move(*v);
}

}  // namespace sql

}  // namespace linvo::base
