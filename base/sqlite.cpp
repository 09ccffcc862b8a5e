/*
 * Wraps SQLite's C handles in owning connection, statement and transaction objects, and turns
 * result codes into Result errors. A connection prepares statements; a statement is bound, stepped
 * and read, then handed back or finalized when its holder lets go. Once keep_prepared_statements
 * has been called, released statements wait on a shelf shared by the connection and its
 * statements, and prepare takes them from there by exact text. Errors must be built before the
 * next call on the same connection, because code and message are read from its handle.
 */
#include "base/sqlite.hpp"

#include <sqlite3.h>

#include <cctype>
#include <climits>
#include <unordered_map>

namespace linvo::base {

namespace {

// The code a failure carries beside SQLite's message: the duplicates, whose message is SQLite's
// own, while a trigger's RAISE text keeps whatever code it writes at its head; and the failures
// of the file itself, which callers tell their users of in their own words.
std::string_view code_of(int extended) {
  // The exact code is tested before the masked one, since masking loses the difference: 2067
  // (unique) and 1555 (primary key) both become 19, a plain constraint failure.
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE: return kSqliteConstraintUnique;
    case SQLITE_CONSTRAINT_PRIMARYKEY: return kSqliteConstraintPrimaryKey;
    case SQLITE_CORRUPT_VTAB: return kSqliteCorruptVtab;
    default: break;
  }
  // The low byte is the primary code, so all variants of one failure meet here: a read error, 266,
  // masks to 10, SQLITE_IOERR.
  switch (extended & 0xff) {
    case SQLITE_NOTADB: return kSqliteNotADatabase;
    case SQLITE_CORRUPT: return kSqliteCorrupt;
    case SQLITE_READONLY: return kSqliteReadOnly;
    case SQLITE_CANTOPEN: return kSqliteCantOpen;
    case SQLITE_FULL: return kSqliteFull;
    case SQLITE_IOERR: return kSqliteIoErr;
    default: return {};
  }
}

// Without a code of its own, the text goes through Error's parsing constructor, so a trigger
// raising "SOME_CODE:detail" yields SOME_CODE. with_code skips that parsing and leaves the whole
// message as the detail.
Error coded_error(int rc, std::string text) {
  const std::string_view code = code_of(rc);
  return code.empty() ? Error{std::move(text)} : Error::with_code(code, std::move(text));
}

// Prefers the connection's message over the generic one for rc. The extended code replaces rc only
// when both share a primary code, so a leftover error of another kind cannot change the code. A
// null db leaves just the generic text.
Error db_error(sqlite3* db, int rc) {
  std::string text = sqlite3_errstr(rc);
  if (db != nullptr) {
    // A primary code (sqlite3_errcode) is made exact by the connection's extended one.
    if (const int extended = sqlite3_extended_errcode(db); rc == (rc & 0xff) && (extended & 0xff) == rc)
      rc = extended;
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0') text = msg;
  }
  return coded_error(rc, std::move(text));
}

}  // namespace

Error sqlite_error(sqlite3* db, int rc) { return db_error(db, rc); }

// ---- connection ----

// The idle kept statements of one connection, by their text. A statement out with its holder
// points at its text's list here; the lists are never removed, so that place stays valid for as
// long as the holder keeps the shelf alive, also past the connection's close.
struct SqliteConnection::StatementShelf {
  // Limits distinct texts, not statements: one text may have several idle statements if several
  // were out at once.
  static constexpr std::size_t kMaxTexts = 64;
  bool open = true;  // false once the connection closed: returned statements are finalized
  // Rehashing an unordered_map does not move its elements, so a pointer to a list stays good while
  // other texts are added.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>> idle;

  // Empties the lists but keeps the map entries, because statements still out point at them.
  void finalize_idle() {
    for (auto& [text, list] : idle) {
      for (sqlite3_stmt* s : list) sqlite3_finalize(s);
      list.clear();
    }
  }
  ~StatementShelf() { finalize_idle(); }
};

Result<SqliteConnection> SqliteConnection::open(const std::string& path,
                                                const SqliteOpenOptions& opts) {
  // NOMUTEX means SQLite does not serialize calls on this connection; two threads must not use it,
  // or its statements, at the same time.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (opts.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    // The create option counts only for a writable open; with read_only it is ignored.
    if (opts.create) flags |= SQLITE_OPEN_CREATE;
  }
  if (opts.uri) flags |= SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle. Its message lives there, so the error is built
    // before the handle is closed.
    Error e = db_error(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  // Makes later calls return extended codes directly. exec relies on this: it passes rc straight
  // to coded_error, without the refinement in db_error.
  sqlite3_extended_result_codes(db, 1);
  // From here conn owns the handle, so the early return below closes it.
  SqliteConnection conn(db);
  // Set before the first statement runs, so that one waits for locks too. With zero or less no
  // wait is installed, and a locked database fails at once.
  if (opts.busy_timeout_ms > 0) sqlite3_busy_timeout(db, opts.busy_timeout_ms);
  if (opts.foreign_keys) {
    if (auto r = conn.exec("PRAGMA foreign_keys=ON"); !r) return std::move(r).take_error();
  }
  return conn;
}

// The shelf object itself stays where it is and only its ownership moves, so statements already
// out still return to the right lists.
SqliteConnection& SqliteConnection::operator=(SqliteConnection&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    shelf_ = std::move(o.shelf_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

// May be called repeatedly. Idle statements are finalized first; then the flag tells holders of
// the others to finalize theirs instead of shelving them on a closed connection.
void SqliteConnection::close() {
  if (shelf_) {
    shelf_->finalize_idle();
    shelf_->open = false;
    shelf_.reset();
  }
  if (db_ != nullptr) {
    // close_v2 defers the close until stray statements are finalized, so no handle leaks.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// The copy supplies the terminating zero that sqlite3_exec needs. The text may hold several
// statements; rows they produce are dropped, as no callback is given.
Result<void> SqliteConnection::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = coded_error(rc, err != nullptr ? std::string(err) : std::string(sqlite3_errstr(rc)));
    sqlite3_free(err);
    return e;
  }
  return {};
}

// Statements prepared before this call have no shelf and are finalized on release. A second call
// keeps the existing shelf.
void SqliteConnection::keep_prepared_statements() {
  if (db_ != nullptr && !shelf_) shelf_ = std::make_shared<StatementShelf>();
}

Result<SqliteStatement> SqliteConnection::prepare(std::string_view sql) {
  // Set when the text is already known but all its statements are out; the new one then joins that
  // list without counting against the text limit.
  std::vector<sqlite3_stmt*>* slot = nullptr;
  if (shelf_) {
    auto it = shelf_->idle.find(std::string(sql));
    if (it != shelf_->idle.end() && !it->second.empty()) {
      SqliteStatement kept(it->second.back(), db_);
      // Taken off the list, so a statement has one holder at a time; a second prepare of the same
      // text meanwhile compiles another.
      it->second.pop_back();
      kept.shelf_ = shelf_;
      kept.slot_ = &it->second;
      return kept;
    }
    if (it != shelf_->idle.end()) slot = &it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  // The length is passed as an int below, so a larger size would be cut to a wrong value.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return Error{"statement too long"};
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) return db_error(db_, rc);
  // Blank text or a lone comment compiles successfully to no statement at all.
  if (stmt == nullptr) return Error{"empty statement"};
  SqliteStatement made(stmt, db_);
  // Leaving shelf_ unset makes release finalize the statement. Below, tail is the first byte
  // SQLite did not read: "SELECT 1; " has only a space left and is kept, while "SELECT 1; SELECT
  // 2" is not.
  if (!shelf_) return made;
  // Only a text that is one whole statement is kept: the statement made of a longer text is only
  // its first part, and another text could have the same first part.
  for (const char* end = sql.data() + sql.size(); tail != nullptr && tail < end; ++tail)
    if (!std::isspace(static_cast<unsigned char>(*tail))) return made;
  if (slot == nullptr) {
    // Nothing is evicted: the first 64 texts keep their places, and a 65th is compiled anew on
    // each prepare.
    if (shelf_->idle.size() >= StatementShelf::kMaxTexts) return made;
    slot = &shelf_->idle[std::string(sql)];
  }
  made.shelf_ = shelf_;
  made.slot_ = slot;
  return made;
}

std::int64_t SqliteConnection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }
// Autocommit is off from BEGIN until COMMIT or ROLLBACK. Needs an open connection, so
// ~SqliteTransaction asks is_open() first.
bool SqliteConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
std::string SqliteConnection::error_message() const {
  return db_ != nullptr ? std::string(sqlite3_errmsg(db_)) : std::string();
}
int SqliteConnection::last_error_code() const {
  return db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
}
// Returns the previous value; a negative value changes nothing and so just reads the limit.
int SqliteConnection::set_limit(int limit_id, int value) {
  return sqlite3_limit(db_, limit_id, value);
}

// ---- statement ----

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& o) noexcept {
  if (this != &o) {
    release();
    stmt_ = std::exchange(o.stmt_, nullptr);
    db_ = std::exchange(o.db_, nullptr);
    shelf_ = std::move(o.shelf_);
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

SqliteStatement::~SqliteStatement() { release(); }

void SqliteStatement::release() {
  if (stmt_ == nullptr) return;
  if (shelf_ && shelf_->open) {
    // The reset ends the statement's read of the database; its result repeats the step's error.
    sqlite3_reset(stmt_);
    // A reset keeps the bindings. Without this the next holder would inherit old values, including
    // pointers from bind_lent to text that may be gone.
    sqlite3_clear_bindings(stmt_);
    // slot_ is valid here because shelf_ keeps the map alive; it must not be used after shelf_ is
    // reset below.
    slot_->push_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  shelf_.reset();
  slot_ = nullptr;
}

// Describes the connection's most recent call, which may have been made through another statement.
Error SqliteStatement::last_error() const { return db_error(db_, sqlite3_errcode(db_)); }

// Gives texts such as "column age holds text, expected integer". kNames is indexed by SQLite's
// type numbers, 1 to 5; anything else reads "?".
Error SqliteStatement::type_error(int col, const char* expected) const {
  const char* name = sqlite3_column_name(stmt_, col);
  static constexpr const char* kNames[] = {"?", "integer", "real", "text", "blob", "null"};
  int t = sqlite3_column_type(stmt_, col);
  return Error{std::string("column ") + (name != nullptr ? name : "?") + " holds " +
               kNames[(t >= 1 && t <= 5) ? t : 0] + ", expected " + expected};
}

#define LINVO_BIND_CHECK(expr)                        \
  do {                                                \
    int rc_ = (expr);                                 \
    if (rc_ != SQLITE_OK) return db_error(db_, rc_);  \
  } while (0)

// Parameters count from 1, columns from 0. A statement that has been stepped must be reset before
// it is bound again.
Result<void> SqliteStatement::bind(int index, std::int64_t value) {
  LINVO_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
  return {};
}
Result<void> SqliteStatement::bind(int index, double value) {
  LINVO_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
  return {};
}
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text may go away
// right after.
Result<void> SqliteStatement::bind(int index, std::string_view text) {
  LINVO_BIND_CHECK(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                       SQLITE_UTF8));
  return {};
}
// SQLITE_STATIC makes no copy: the text must stay alive and unchanged until the parameter is
// rebound or cleared, or the statement is released.
Result<void> SqliteStatement::bind_lent(int index, std::string_view text) {
  LINVO_BIND_CHECK(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
  return {};
}
Result<void> SqliteStatement::bind_blob(int index, std::string_view bytes) {
  LINVO_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  return {};
}
Result<void> SqliteStatement::bind_null(int index) {
  LINVO_BIND_CHECK(sqlite3_bind_null(stmt_, index));
  return {};
}
// Keeps absent and empty apart: nullopt becomes NULL, an empty string becomes empty text.
Result<void> SqliteStatement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}
#undef LINVO_BIND_CHECK

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// True means a row is ready to read, false that the statement has finished.
Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = db_error(db_, rc);
  // Leaves the statement reusable; the error text was taken before the reset.
  sqlite3_reset(stmt_);
  return e;
}

// Steps to the end and discards any rows. It does not reset after success, so call reset() before
// binding new values.
Result<void> SqliteStatement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).take_error();
    if (!*r) return {};
  }
}

// Bindings survive a reset; use clear_bindings to drop them.
void SqliteStatement::reset() { sqlite3_reset(stmt_); }
void SqliteStatement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

int SqliteStatement::column_count() const { return sqlite3_column_count(stmt_); }

SqliteType SqliteStatement::column_type(int col) const {
  switch (sqlite3_column_type(stmt_, col)) {
    case SQLITE_INTEGER: return SqliteType::integer;
    case SQLITE_FLOAT: return SqliteType::real;
    case SQLITE_TEXT: return SqliteType::text;
    case SQLITE_BLOB: return SqliteType::blob;
    default: return SqliteType::null;
  }
}

// The plain column readers convert instead of failing: NULL reads as 0 and the text '12' as 12.
// The get_ forms check the stored type first.
std::int64_t SqliteStatement::column_int64(int col) const {
  return sqlite3_column_int64(stmt_, col);
}
double SqliteStatement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }
std::string SqliteStatement::column_text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Asked after the text, because fetching it may convert the value, and the length must be that
  // of the converted bytes.
  int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

// The view points into SQLite's memory and ends with the next step, reset or release, so copy what
// must last longer.
std::string_view SqliteStatement::column_text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p != nullptr ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view();
}

Result<std::int64_t> SqliteStatement::get_int64(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) return type_error(col, "integer");
  return sqlite3_column_int64(stmt_, col);
}
Result<std::optional<std::int64_t>> SqliteStatement::get_optional_int64(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>();
  if (t != SQLITE_INTEGER) return type_error(col, "integer or null");
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, col));
}
Result<double> SqliteStatement::get_double(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  // Integers are accepted as well: a stored 3 reads as 3.0.
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return type_error(col, "real");
  return sqlite3_column_double(stmt_, col);
}
Result<std::string> SqliteStatement::get_text(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col, "text");
  return column_text(col);
}
Result<std::string_view> SqliteStatement::get_text_view(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) return type_error(col, "text");
  return column_text_view(col);
}
Result<std::optional<std::string>> SqliteStatement::get_optional_text(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_TEXT) return type_error(col, "text or null");
  return std::optional<std::string>(column_text(col));
}

Result<std::optional<std::string>> SqliteStatement::get_optional_blob(int col) const {
  int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_NULL) return std::optional<std::string>();
  if (t != SQLITE_BLOB) return type_error(col, "blob or null");
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  // A zero-length blob comes back as a null pointer; it becomes an empty string, distinct from the
  // nullopt of a NULL column.
  return std::optional<std::string>(p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string());
}

std::string SqliteStatement::expanded_sql() const {
  char* s = sqlite3_expanded_sql(stmt_);
  // SQLite returns null when it cannot build the text, which reads as empty here. The copy is made
  // before the buffer is freed.
  std::string out = s != nullptr ? s : "";
  sqlite3_free(s);
  return out;
}

// ---- transaction ----

Result<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& conn, SqliteTxMode mode) {
  // Immediate takes the write lock at BEGIN; deferred takes no lock until the first statement that
  // needs one.
  const char* sql = mode == SqliteTxMode::immediate   ? "BEGIN IMMEDIATE"
                    : mode == SqliteTxMode::exclusive ? "BEGIN EXCLUSIVE"
                                                      : "BEGIN DEFERRED";
  if (auto r = conn.exec(sql); !r) return std::move(r).take_error();
  // Only the address is kept, so the connection must outlive the transaction and must not be moved
  // meanwhile.
  return SqliteTransaction(&conn);
}

// BEGIN does not nest, so inside an open transaction the result is an empty optional and the
// caller reads under the outer one. Otherwise the snapshot is fixed by the first read, not by
// BEGIN.
Result<std::optional<SqliteTransaction>> sqlite_read_snapshot(SqliteConnection& conn) {
  if (conn.in_transaction()) return std::optional<SqliteTransaction>();
  auto begun = SqliteTransaction::begin(conn, SqliteTxMode::deferred);
  if (!begun) return std::move(begun).take_error();
  return std::optional<SqliteTransaction>(std::move(begun).value());
}

SqliteTransaction::~SqliteTransaction() {
  // conn_ is null after a commit or rollback, and the connection may have been closed or rolled
  // back by SQLite itself; only a transaction still open is undone.
  if (conn_ != nullptr && conn_->is_open() && conn_->in_transaction()) {
    (void)conn_->exec("ROLLBACK");
  }
}

Result<void> SqliteTransaction::commit() {
  if (conn_ == nullptr) return Error{"transaction is no longer active"};
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT (SQLITE_BUSY) leaves the transaction open; the destructor rolls it back.
    return r;
  }
  // Cleared only on success, so a commit that failed as busy can be tried again.
  conn_ = nullptr;
  return {};
}

Result<void> SqliteTransaction::rollback() {
  if (conn_ == nullptr) return Error{"transaction is no longer active"};
  // Let go before the ROLLBACK runs: even if that fails, this object is finished and its
  // destructor does nothing more.
  SqliteConnection* c = std::exchange(conn_, nullptr);
  if (!c->in_transaction()) return {};  // SQLite already rolled back (e.g. after an I/O error)
  return c->exec("ROLLBACK");
}

// Reads the first column of the first row and ignores further rows. No row is an error, and so is
// a NULL, as from max() over an empty table.
Result<std::int64_t> sqlite_query_int64(SqliteConnection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::move(st).take_error();
  auto row = st->step();
  if (!row) return std::move(row).take_error();
  if (!*row) return Error{"query returned no row"};
  return st->get_int64(0);
}

}  // namespace linvo::base
