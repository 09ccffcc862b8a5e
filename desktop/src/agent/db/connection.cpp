#include "desktop/src/agent/db/connection.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <sys/stat.h>

#include "desktop/src/agent/db/migrate.hpp"
#include "platform/file_lock.hpp"

namespace linvo::app::agent {

struct AgentDbConnection::Origin {
  std::string key;  // the path as opened
  dev_t device = 0;
  ino_t inode = 0;
  std::thread::id thread;
  // The connection's settings as read right after it was configured (see `settings_of`).
  std::string settings;
  // "PRAGMA schema_version" when `agent_db_open` last found the file at the current version on
  // this connection; none until then.
  std::optional<std::int64_t> checked_schema_version;
  std::uint64_t serial = 0;
};

namespace {

std::atomic<bool> g_keep_on{true};
// A kept connection idle for this long closes at its thread's next open, and every kept one
// closes when its thread ends, so that a thread gone quiet does not go on holding the database,
// its log and its shared-memory file open (and its log unmerged): a removal of the data folder or
// another build replacing the file expects them let go. The page's reads (four a second after a
// turn, one at every turn's end) are answered on the blocking pool, whose fifteen-odd threads take
// them in turn, so a thread sees the next one seconds later: half a minute keeps every pool
// thread's connection over a conversation's turns, where two seconds had each read load the
// whole schema again on a new one.
std::atomic<std::int64_t> g_idle_close_ms{kAgentDbKeptIdleClose.count()};
std::atomic<std::uint64_t> g_serial{0};
constexpr std::size_t kMaxKeptPerThread = 4;
constexpr std::ptrdiff_t kMaxKeptPerFile = 2;

struct ThreadKeep {
  struct Entry {
    base::SqliteConnection conn;
    std::unique_ptr<AgentDbConnection::Origin> origin;
    std::chrono::steady_clock::time_point idle_since;
  };
  // At most two per file: a second connection to a file is made while the first is out, by an
  // open nested in another, as a turn's task reads its run's binding on one while its ledger
  // writes go through the other, at every turn.
  std::vector<Entry> entries;
  ~ThreadKeep();
};

// Trivially destructible, so that it can still be read while the thread's other thread-local
// objects end: a connection dropped after the keep has gone then simply closes.
thread_local bool t_keep_ended = false;

ThreadKeep* thread_keep() {
  if (t_keep_ended) return nullptr;
  thread_local ThreadKeep keep;
  return &keep;
}

ThreadKeep::~ThreadKeep() {
  t_keep_ended = true;
  entries.clear();
}

std::optional<std::pair<dev_t, ino_t>> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(st.st_dev, st.st_ino);
}

// The settings a caller could have changed with a pragma, and whether the connection holds a
// temporary object; compared with the fresh connection's before it is kept. Every pragma here is
// read at run time (its table-valued form), so the statement can stay compiled. The log's
// checkpoint hook is read with "PRAGMA wal_autocheckpoint" (0 once another hook replaced
// SQLite's), which is compiled with the value it reads and is therefore prepared each time.
constexpr std::string_view kSettingsQuery =
    "SELECT (SELECT foreign_keys FROM pragma_foreign_keys),"
    " (SELECT defer_foreign_keys FROM pragma_defer_foreign_keys),"
    " (SELECT query_only FROM pragma_query_only),"
    " (SELECT timeout FROM pragma_busy_timeout),"
    " (SELECT synchronous FROM pragma_synchronous),"
    " (SELECT secure_delete FROM pragma_secure_delete),"
    " (SELECT journal_mode FROM pragma_journal_mode),"
    " (SELECT locking_mode FROM pragma_locking_mode),"
    " (SELECT recursive_triggers FROM pragma_recursive_triggers),"
    " (SELECT cache_size FROM pragma_cache_size),"
    " (SELECT temp_store FROM pragma_temp_store),"
    " (SELECT automatic_index FROM pragma_automatic_index),"
    " (SELECT trusted_schema FROM pragma_trusted_schema),"
    " (SELECT ignore_check_constraints FROM pragma_ignore_check_constraints),"
    " (SELECT reverse_unordered_selects FROM pragma_reverse_unordered_selects),"
    " (SELECT count(*) FROM temp.sqlite_master)";

std::optional<std::string> settings_of(base::SqliteConnection& conn) {
  // An attached database is not in the list above: it has a name of its own after "temp".
  if (sqlite3_db_name(conn.handle(), 2) != nullptr) return std::nullopt;
  auto st = conn.prepare(kSettingsQuery);
  if (!st) return std::nullopt;
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  std::string out;
  for (int i = 0; i < st->column_count(); ++i) {
    out += st->column_text(i);
    out += ',';
  }
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), "PRAGMA wal_autocheckpoint", -1, &raw, nullptr) != SQLITE_OK) return std::nullopt;
  if (sqlite3_step(raw) == SQLITE_ROW) out += std::to_string(sqlite3_column_int64(raw, 0));
  sqlite3_finalize(raw);
  return out;
}

// SQLite closes a connection to a file that was moved or replaced without checkpointing and
// leaves its log behind under the path's name, where the next opener of the file now at the path
// would replay it into that file. The log is emptied first (its pages go to the moved file, where
// they belong). Not waited for: a log that others are busy with is left as it is.
void empty_the_log_of_a_moved_file(base::SqliteConnection& conn) {
  sqlite3_busy_timeout(conn.handle(), 0);
  (void)conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

bool has_stepping_statement(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
    if (sqlite3_stmt_busy(s)) return true;
  return false;
}

}  // namespace

// The thread keeping, on AgentDbConnection's private side.
struct AgentDbKeeping {
  // A connection just opened and configured, made keepable when the file has an identity.
  static AgentDbConnection made(base::SqliteConnection conn, const std::filesystem::path& path) {
    if (!g_keep_on.load(std::memory_order_relaxed)) return AgentDbConnection(std::move(conn));
    auto id = file_identity(path);
    if (!id) return AgentDbConnection(std::move(conn));
    // A kept connection runs the same store statements at every operation of its thread.
    conn.keep_prepared_statements();
    auto settings = settings_of(conn);
    if (!settings) return AgentDbConnection(std::move(conn));
    auto origin = std::make_unique<AgentDbConnection::Origin>();
    origin->key = path.native();
    origin->device = id->first;
    origin->inode = id->second;
    origin->thread = std::this_thread::get_id();
    origin->settings = std::move(*settings);
    origin->serial = ++g_serial;
    return AgentDbConnection(std::move(conn), std::move(origin));
  }

  // The thread's kept connection to the file at `path`, when it is still that file. Idle ones
  // close first, and a stale one closes here.
  static std::optional<AgentDbConnection> take(const std::filesystem::path& path) {
    if (!g_keep_on.load(std::memory_order_relaxed)) return std::nullopt;
    ThreadKeep* keep = thread_keep();
    if (keep == nullptr) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::milliseconds idle{g_idle_close_ms.load(std::memory_order_relaxed)};
    std::erase_if(keep->entries, [&](const ThreadKeep::Entry& e) { return now - e.idle_since >= idle; });
    for (auto it = keep->entries.begin(); it != keep->entries.end(); ++it) {
      if (it->origin->key != path.native()) continue;
      ThreadKeep::Entry e = std::move(*it);
      keep->entries.erase(it);
      auto id = file_identity(path);
      if (id && id->first == e.origin->device && id->second == e.origin->inode)
        return AgentDbConnection(std::move(e.conn), std::move(e.origin));
      if (id) empty_the_log_of_a_moved_file(e.conn);
      return std::nullopt;  // `e` closes the stale connection
    }
    return std::nullopt;
  }

  // Into the thread's keep, when the connection is as fresh as it was made.
  static bool give_back(AgentDbConnection& c) {
    if (!c.origin_ || !g_keep_on.load(std::memory_order_relaxed)) return false;
    if (c.origin_->thread != std::this_thread::get_id()) return false;
    ThreadKeep* keep = thread_keep();
    if (keep == nullptr) return false;
    auto& conn = c.conn_;
    if (conn.in_transaction() || has_stepping_statement(conn.handle())) return false;
    if (std::count_if(keep->entries.begin(), keep->entries.end(),
                      [&](const ThreadKeep::Entry& e) { return e.origin->key == c.origin_->key; }) >= kMaxKeptPerFile)
      return false;
    auto settings = settings_of(conn);
    if (!settings || *settings != c.origin_->settings) return false;
    // A thread of the program opens one or two files; one that opens many (a test's folders, one
    // after another) keeps only its newest few, not a connection and its files for each.
    if (keep->entries.size() >= kMaxKeptPerThread) keep->entries.erase(keep->entries.begin());
    keep->entries.push_back({std::move(conn), std::move(c.origin_), std::chrono::steady_clock::now()});
    return true;
  }

  static std::optional<std::int64_t> schema_version(AgentDbConnection& c) {
    auto v = base::sqlite_query_int64(c.conn_, "PRAGMA schema_version");
    if (!v) return std::nullopt;
    return *v;
  }

  // Records that the file is at the current version as the connection sees it now.
  static void checked(AgentDbConnection& c) {
    if (c.origin_) c.origin_->checked_schema_version = schema_version(c);
  }

  // True when a check and migration on this connection found the file at the current version,
  // and neither its schema nor its recorded version has changed since: they would do nothing.
  static bool still_checked(AgentDbConnection& c) {
    if (!c.origin_ || !c.origin_->checked_schema_version) return false;
    if (schema_version(c) != c.origin_->checked_schema_version) return false;
    auto v = agent_db_current_version(c.conn_);
    return v && *v == kAgentSchemaVersion;
  }
};

AgentDbConnection::AgentDbConnection(base::SqliteConnection conn) : conn_(std::move(conn)) {}
AgentDbConnection::AgentDbConnection(base::SqliteConnection conn, std::unique_ptr<Origin> origin)
    : conn_(std::move(conn)), origin_(std::move(origin)) {}
AgentDbConnection::AgentDbConnection(AgentDbConnection&& o) noexcept
    : conn_(std::move(o.conn_)), origin_(std::move(o.origin_)) {}

AgentDbConnection& AgentDbConnection::operator=(AgentDbConnection&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    origin_ = std::move(o.origin_);
  }
  return *this;
}

AgentDbConnection::~AgentDbConnection() { release(); }

void AgentDbConnection::release() {
  if (conn_.is_open() && !AgentDbKeeping::give_back(*this)) conn_.close();
  origin_.reset();
}

void AgentDbConnection::keep_out() { origin_.reset(); }

std::uint64_t AgentDbConnection::TEST_serial() const { return origin_ ? origin_->serial : 0; }

void TEST_agent_db_keep_connections(bool on) { g_keep_on.store(on); }
void TEST_agent_db_set_idle_close(std::chrono::milliseconds after) { g_idle_close_ms.store(after.count()); }
std::size_t TEST_agent_db_kept_count() {
  ThreadKeep* keep = thread_keep();
  return keep != nullptr ? keep->entries.size() : 0;
}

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
  AgentDbConnection out = AgentDbKeeping::made(std::move(conn), path);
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
  if (auto kept = AgentDbKeeping::take(path)) return std::move(*kept);
  return connect_and_configure(path, [](AgentDbConnection&) -> base::Result<void> { return {}; });
}

base::Result<AgentDbConnection> agent_db_open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return AgentDbError{ec.message()};
  }
  std::optional<AgentDbConnection> kept = AgentDbKeeping::take(path);
  if (kept && AgentDbKeeping::still_checked(*kept)) return std::move(*kept);
  if (auto v = existing_version(path); v && *v > kAgentSchemaVersion)
    return AgentDbError{"AGENT_DB_SCHEMA_TOO_NEW:version=" + std::to_string(*v) +
                        ",supported=" + std::to_string(kAgentSchemaVersion)};
  auto migrate = [](AgentDbConnection& conn) -> base::Result<void> {
    LINVO_TRY(agent_db_migrate(conn));
    AgentDbKeeping::checked(conn);
    return {};
  };
  // The kept connection is configured already; only the check above and the migration run again.
  if (kept) {
    LINVO_TRY(migrate(*kept));
    return std::move(*kept);
  }
  return connect_and_configure(path, migrate);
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
