/*
 * Keeps the runtime's relational tables in one SQLite file: it restricts the file's modes, brings
 * the schema to the newest revision and lends out connections. open_sqlite prepares the directory
 * and file, then bootstrap_schema picks one of three paths from the tables it finds; each
 * successful path ends with the version table stamped at the head revision. The table and index
 * definitions are shared by new files and upgrades. connect takes an idle connection from a
 * thread-local list or opens one, and the destructor of DatabaseConnection puts it back on the
 * list of the thread it runs on.
 */
#include "sidecar/kestrum/runtime/database.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "base/diagnostic.hpp"
#include "base/fs.hpp"
#include "sidecar/kestrum/graph/log_checkpoints.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"

namespace kestrum::runtime {

using linvo::base::make_error;
using linvo::base::Result;
using linvo::base::SqliteConnection;
using linvo::base::SqliteTransaction;

namespace {

// The name is kept beside the statement so that a failed backfill can say which index it was.
struct IndexDef {
  std::string name;
  std::string sql;
};
struct TableDef {
  std::string name;
  std::string sql;
  std::vector<IndexDef> indexes;
  // True for tables of the first revision. The legacy path creates just these; the others come
  // from revision_0002, or directly when the file is new.
  bool baseline;
};

// Builds a one-column index with a derived name: ix("runs", "thread_id") gives ix_runs_thread_id
// on runs (thread_id). Both parts go into the SQL as they are, so they must be plain identifiers.
IndexDef ix(const std::string& table, const std::string& column) {
  const std::string name = "ix_" + table + "_" + column;
  return {name, "CREATE INDEX IF NOT EXISTS " + name + " ON " + table + " (" + column + ")"};
}
// For indexes with a fixed name. `rest` is everything after ON: the table, its columns and, for a
// partial index, the WHERE clause.
IndexDef named(const std::string& name, const std::string& rest, bool unique = false) {
  return {name, std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " + name +
                    " ON " + rest};
}

// Column order and names are part of the stored format: other processes and later revisions
// read these tables.
const std::vector<TableDef>& tables() {
  // IF NOT EXISTS leaves an existing table untouched, so an edit to a column here reaches newly
  // created tables only. Changing a table that is already stored takes a new revision as well.
  static const std::vector<TableDef> defs = {
      {"runs",
       "CREATE TABLE IF NOT EXISTS runs (run_id VARCHAR(64) NOT NULL PRIMARY KEY, thread_id "
       "VARCHAR(64) NOT NULL, assistant_id VARCHAR(128), user_id VARCHAR(64), status VARCHAR(20) "
       "NOT NULL, model_name VARCHAR(128), multitask_strategy VARCHAR(20) NOT NULL, metadata_json "
       "JSON NOT NULL, kwargs_json JSON NOT NULL, error TEXT, stop_reason VARCHAR(50), "
       "message_count INTEGER NOT NULL, first_human_message TEXT, last_ai_message TEXT, "
       "total_input_tokens INTEGER NOT NULL, total_output_tokens INTEGER NOT NULL, total_tokens "
       "INTEGER NOT NULL, llm_call_count INTEGER NOT NULL, lead_agent_tokens INTEGER NOT NULL, "
       "subagent_tokens INTEGER NOT NULL, middleware_tokens INTEGER NOT NULL, "
       "token_usage_by_model JSON DEFAULT '{}' NOT NULL, follow_up_to_run_id VARCHAR(64), "
       "owner_worker_id VARCHAR(128), lease_expires_at DATETIME, created_at DATETIME NOT NULL, "
       "updated_at DATETIME NOT NULL)",
       {ix("runs", "thread_id"), ix("runs", "user_id"),
        named("ix_runs_thread_status", "runs (thread_id, status)")},
       true},
      {"users",
       "CREATE TABLE IF NOT EXISTS users (id VARCHAR(36) NOT NULL PRIMARY KEY, email VARCHAR(320) "
       "NOT NULL, password_hash VARCHAR(128), system_role VARCHAR(16) NOT NULL, created_at "
       "DATETIME NOT NULL, oauth_provider VARCHAR(32), oauth_id VARCHAR(128), needs_setup BOOLEAN "
       "NOT NULL, token_version INTEGER NOT NULL)",
       {named("ix_users_email", "users (email)", true),
        named("idx_users_oauth_identity",
              "users (oauth_provider, oauth_id) WHERE oauth_provider IS NOT NULL AND oauth_id IS "
              "NOT NULL",
              true)},
       true},
      {"feedback",
       "CREATE TABLE IF NOT EXISTS feedback (feedback_id VARCHAR(64) NOT NULL PRIMARY KEY, run_id "
       "VARCHAR(64) NOT NULL, thread_id VARCHAR(64) NOT NULL, user_id VARCHAR(64), message_id "
       "VARCHAR(64), rating INTEGER NOT NULL, comment TEXT, created_at DATETIME NOT NULL, "
       "CONSTRAINT uq_feedback_thread_run_user UNIQUE (thread_id, run_id, user_id))",
       {ix("feedback", "run_id"), ix("feedback", "thread_id"), ix("feedback", "user_id")},
       true},
      {"run_events",
       "CREATE TABLE IF NOT EXISTS run_events (id INTEGER PRIMARY KEY AUTOINCREMENT, thread_id "
       "VARCHAR(64) NOT NULL, run_id VARCHAR(64) NOT NULL, user_id VARCHAR(64), event_type "
       "VARCHAR(32) NOT NULL, category VARCHAR(16) NOT NULL, content TEXT, event_metadata JSON, "
       "seq INTEGER NOT NULL, created_at DATETIME NOT NULL, CONSTRAINT uq_events_thread_seq "
       "UNIQUE (thread_id, seq))",
       {ix("run_events", "user_id"),
        named("ix_events_thread_cat_seq", "run_events (thread_id, category, seq)"),
        named("ix_events_run", "run_events (thread_id, run_id, seq)")},
       true},
      {"threads_meta",
       "CREATE TABLE IF NOT EXISTS threads_meta (thread_id VARCHAR(64) NOT NULL PRIMARY KEY, "
       "assistant_id VARCHAR(128), user_id VARCHAR(64), display_name VARCHAR(256), status "
       "VARCHAR(20) NOT NULL, metadata_json JSON NOT NULL, created_at DATETIME NOT NULL, "
       "updated_at DATETIME NOT NULL)",
       {ix("threads_meta", "assistant_id"), ix("threads_meta", "user_id")},
       true},
      {"channel_connections",
       "CREATE TABLE IF NOT EXISTS channel_connections (id VARCHAR(64) NOT NULL PRIMARY KEY, "
       "owner_user_id VARCHAR(64) NOT NULL, provider VARCHAR(32) NOT NULL, status VARCHAR(32) NOT "
       "NULL, external_account_id VARCHAR(128) NOT NULL, external_account_name VARCHAR(256), "
       "workspace_id VARCHAR(128) NOT NULL, workspace_name VARCHAR(256), bot_user_id "
       "VARCHAR(128), scopes_json JSON NOT NULL, capabilities_json JSON NOT NULL, metadata_json "
       "JSON NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL, last_seen_at "
       "DATETIME, last_error_at DATETIME, CONSTRAINT "
       "uq_channel_connection_owner_provider_identity UNIQUE (owner_user_id, provider, "
       "external_account_id, workspace_id))",
       {ix("channel_connections", "owner_user_id"), ix("channel_connections", "provider"),
        named("idx_channel_connections_event_lookup",
              "channel_connections (provider, workspace_id, bot_user_id)"),
        named("uq_channel_connection_active_identity",
              "channel_connections (provider, external_account_id, workspace_id) WHERE status != "
              "'revoked'",
              true)},
       true},
      {"channel_credentials",
       "CREATE TABLE IF NOT EXISTS channel_credentials (connection_id VARCHAR(64) NOT NULL "
       "PRIMARY KEY REFERENCES channel_connections (id) ON DELETE CASCADE, "
       "encrypted_access_token TEXT, encrypted_refresh_token TEXT, token_type VARCHAR(32), "
       "expires_at DATETIME, refresh_expires_at DATETIME, encrypted_extra_json TEXT, version "
       "INTEGER NOT NULL, updated_at DATETIME NOT NULL)",
       {},
       true},
      {"channel_oauth_states",
       "CREATE TABLE IF NOT EXISTS channel_oauth_states (state_hash VARCHAR(128) NOT NULL PRIMARY "
       "KEY, owner_user_id VARCHAR(64) NOT NULL, provider VARCHAR(32) NOT NULL, "
       "code_verifier_encrypted TEXT, nonce_hash VARCHAR(128), redirect_after TEXT, "
       "requested_scopes_json JSON NOT NULL, metadata_json JSON NOT NULL, expires_at DATETIME NOT "
       "NULL, consumed_at DATETIME, created_at DATETIME NOT NULL)",
       {ix("channel_oauth_states", "owner_user_id"), ix("channel_oauth_states", "provider")},
       true},
      {"channel_conversations",
       "CREATE TABLE IF NOT EXISTS channel_conversations (id VARCHAR(64) NOT NULL PRIMARY KEY, "
       "connection_id VARCHAR(64) NOT NULL REFERENCES channel_connections (id) ON DELETE "
       "CASCADE, owner_user_id VARCHAR(64) NOT NULL, provider VARCHAR(32) NOT NULL, "
       "external_conversation_id VARCHAR(128) NOT NULL, external_topic_id VARCHAR(128) NOT NULL, "
       "thread_id VARCHAR(64) NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT "
       "NULL, CONSTRAINT uq_channel_conversation_connection_external UNIQUE (connection_id, "
       "external_conversation_id, external_topic_id))",
       {ix("channel_conversations", "connection_id"), ix("channel_conversations", "owner_user_id"),
        ix("channel_conversations", "provider"), ix("channel_conversations", "thread_id")},
       true},
      {"scheduled_tasks",
       "CREATE TABLE IF NOT EXISTS scheduled_tasks (id VARCHAR(64) NOT NULL PRIMARY KEY, user_id "
       "VARCHAR(64) NOT NULL, thread_id VARCHAR(64), context_mode VARCHAR(32) NOT NULL, "
       "assistant_id VARCHAR(128), title VARCHAR(255) NOT NULL, prompt TEXT NOT NULL, "
       "schedule_type VARCHAR(16) NOT NULL, schedule_spec JSON NOT NULL, timezone VARCHAR(64) NOT "
       "NULL, status VARCHAR(16) NOT NULL, overlap_policy VARCHAR(16) NOT NULL, next_run_at "
       "DATETIME, last_run_at DATETIME, last_run_id VARCHAR(64), last_thread_id VARCHAR(64), "
       "last_error TEXT, lease_owner VARCHAR(128), lease_expires_at DATETIME, run_count INTEGER "
       "NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)",
       {ix("scheduled_tasks", "user_id"), ix("scheduled_tasks", "thread_id"),
        ix("scheduled_tasks", "status"), ix("scheduled_tasks", "next_run_at")},
       false},
      {"scheduled_task_runs",
       "CREATE TABLE IF NOT EXISTS scheduled_task_runs (id VARCHAR(64) NOT NULL PRIMARY KEY, "
       "task_id VARCHAR(64) NOT NULL, thread_id VARCHAR(64) NOT NULL, run_id VARCHAR(64), "
       "scheduled_for DATETIME NOT NULL, \"trigger\" VARCHAR(16) NOT NULL, status VARCHAR(16) NOT "
       "NULL, error TEXT, started_at DATETIME, finished_at DATETIME, created_at DATETIME NOT NULL)",
       {ix("scheduled_task_runs", "task_id"), ix("scheduled_task_runs", "thread_id"),
        ix("scheduled_task_runs", "status")},
       false},
  };
  return defs;
}

// Indexes of `runs` that came after the baseline.
const std::vector<IndexDef>& runs_late_indexes() {
  // The second index is unique over pending and running rows only. A thread with a running run
  // cannot get a second pending one, while its rows with other statuses are not limited. Both are
  // kept out of the index list of `runs` so that the legacy backfill leaves them to revision_0002.
  static const std::vector<IndexDef> defs = {
      named("ix_runs_lease", "runs (lease_expires_at)"),
      named("uq_runs_thread_active", "runs (thread_id) WHERE status IN ('pending', 'running')",
            true)};
  return defs;
}

// The presence of this table alone marks a database as versioned, even if it has no row.
constexpr const char* kVersionTable = "kestrum_schema_version";

Result<void> exec(SqliteConnection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  if (!r) return sql_error(conn, std::move(r).take_error());
  return {};
}

// Creates a table in its newest form. The table comes before its indexes, which need it, and
// `runs` also gets its late indexes, so a new file does not have to run the later revisions.
Result<void> create_table_full(SqliteConnection& conn, const TableDef& t) {
  LINVO_TRY(exec(conn, t.sql));
  for (const auto& i : t.indexes) LINVO_TRY(exec(conn, i.sql));
  if (t.name == "runs")
    for (const auto& i : runs_late_indexes()) LINVO_TRY(exec(conn, i.sql));
  return {};
}

// Revisions after the baseline; each is safe to run on a schema that already has its objects.
Result<void> revision_0002(SqliteConnection& conn) {
  for (const auto& t : tables())
    if (t.name == "scheduled_tasks" || t.name == "scheduled_task_runs")
      LINVO_TRY(create_table_full(conn, t));
  // A versioned database may lack the runs table (only the version table survived); the table,
  // when it is created later, gets these indexes with it.
  LINVO_ASSIGN_OR_RETURN(auto has_runs, linvo::base::sqlite_query_int64(
      conn, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='runs'"));
  // An index that cannot be created here fails the whole upgrade, unlike an index of the baseline
  // backfill, which is reported and skipped.
  if (has_runs)
    for (const auto& i : runs_late_indexes()) LINVO_TRY(exec(conn, i.sql));
  return {};
}

// Reads all names of one kind from sqlite_master. The result can include tables that this code
// does not define, so callers look up the names they know instead of counting entries.
Result<std::set<std::string>> existing_names(SqliteConnection& conn, const char* type) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT name FROM sqlite_master WHERE type=?1"));
  LINVO_TRY(st.bind(1, type));
  std::set<std::string> out;
  while (true) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    out.insert(st.column_text(0));
  }
  return out;
}

// Leaves exactly one row that names the revision. The callers run it in the same transaction as
// the schema change, so the version and the objects it stands for are committed together.
Result<void> stamp(SqliteConnection& conn, const std::string& revision) {
  LINVO_TRY(exec(conn, std::string("CREATE TABLE IF NOT EXISTS ") + kVersionTable +
                           " (version_num VARCHAR(64) NOT NULL PRIMARY KEY)"));
  // The primary key would allow several different revisions side by side, and upgrade_to_head
  // reads just one row, so the old one has to go first.
  LINVO_TRY(exec(conn, std::string("DELETE FROM ") + kVersionTable));
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string("INSERT INTO ") + kVersionTable +
                                               " (version_num) VALUES (?1)"));
  LINVO_TRY(st.bind(1, revision));
  return st.run();
}

// Runs the revisions after the stored one and stamps the head, all in one transaction. The version
// table must already exist: the versioned path has found it and the legacy path has just stamped
// it.
Result<void> upgrade_to_head(SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
  std::string current;
  {
    // The inner scope ends this SELECT before the revisions run and the same table is rewritten.
    LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(std::string("SELECT version_num FROM ") +
                                                 kVersionTable + " LIMIT 1"));
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (row) current = st.column_text(0);
  }
  const auto& chain = schema_revisions();
  std::size_t start = 0;
  // With the baseline stored (index 0), start becomes 1 and revision 0002 runs. With 0002 stored,
  // start is 2 and no revision runs. An empty version table leaves start at 0, and the chain runs
  // from the beginning.
  for (std::size_t i = 0; i < chain.size(); ++i)
    if (chain[i] == current) start = i + 1;
  for (std::size_t i = start; i < chain.size(); ++i) {
    // The baseline has no step here, because its objects come from the empty or legacy path. A new
    // revision needs an entry at the end of schema_revisions and a matching case in this loop.
    if (chain[i] == "0002_scheduled_tasks_and_run_leases") LINVO_TRY(revision_0002(conn));
  }
  LINVO_TRY(stamp(conn, chain.back()));
  return tx.commit();
}

// Gives one mutex per path text, so bootstraps of different files do not wait for each other.
// `guard` protects only the map lookup. Entries are never removed, so the returned reference stays
// valid after `guard` is released.
std::mutex& bootstrap_mutex(const std::string& path) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& m = locks[path];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

const std::vector<std::string>& schema_revisions() {
  // Ordered from oldest to newest: upgrade_to_head relies on positions in this list, and its last
  // entry is taken as the head everywhere.
  static const std::vector<std::string> chain = {kBaselineRevision,
                                                 "0002_scheduled_tasks_and_run_leases"};
  return chain;
}

const std::vector<std::string>& registered_tables() {
  // Derived from tables(), so a table added there is also recognised by bootstrap_schema. The
  // version table is not among the names, which lets bootstrap tell a legacy file from a versioned
  // one.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& t : tables()) n.push_back(t.name);
    return n;
  }();
  return names;
}

namespace {

// The connections this thread keeps, each with the database it belongs to. A few per database at
// most: as many as a thread's store calls hold at once.
struct KeptDatabaseConnection {
  // Weak, so an idle connection does not keep its database's identity alive. Once that has
  // expired, the next connect on this thread drops the entry.
  std::weak_ptr<char> owner;
  SqliteConnection conn;
};
constexpr std::size_t kKeptPerDatabase = 2;
// Being thread-local, the list needs no lock, and an idle connection is lent again only on the
// thread that put it here.
thread_local std::vector<KeptDatabaseConnection> t_kept;
// Set as the thread's kept connections are closed at its end: a connection that goes after
// them (one held by a static object) is closed, not kept.
thread_local bool t_kept_gone = false;
// The flag it sets is a plain bool without a destructor, so it can still be read after the list
// itself is gone.
struct KeptEnd {
  ~KeptEnd() { t_kept_gone = true; }
};

}  // namespace

DatabaseConnection::~DatabaseConnection() {
  // A connection still inside a transaction must not be kept, because the next borrower would
  // continue that transaction. A wrapper that has been moved from is not open and has nothing to
  // return.
  if (!is_open() || t_kept_gone || in_transaction()) return;
  auto owner = owner_.lock();
  // When the database is gone nobody can borrow the connection again, so it is not kept.
  if (!owner) return;
  // Counts only this database's entries, so idle connections of other databases do not use up its
  // places. With two already kept, a third is not added.
  std::size_t kept = 0;
  for (const auto& k : t_kept)
    if (k.owner.lock() == owner) ++kept;
  if (kept >= kKeptPerDatabase) return;
  // Moves just the SqliteConnection part into the list; the wrapper being destroyed gives up its
  // handle.
  t_kept.push_back({owner_, std::move(static_cast<SqliteConnection&>(*this))});
}

// turns_ is built from path_, and members are initialised in the order of their declaration, so
// path_ has to stay declared before turns_.
Database::Database(std::string path) : path_(std::move(path)), turns_(graph::FileWriteTurns::of(path_)) {}

graph::HeldWriteTurn Database::write_turn() const { return turns_->take(); }

// Lends a connection that returns to the thread's list when the wrapper is destroyed. Expired
// entries are dropped first, then an idle connection of this database is preferred over opening a
// new one.
Result<DatabaseConnection> Database::connect() const {
  std::erase_if(t_kept, [](const KeptDatabaseConnection& k) { return k.owner.expired(); });
  // Constructed after the list, so destroyed before it: the flag is set as the list goes.
  thread_local KeptEnd end;
  (void)end;
  for (auto it = t_kept.begin(); it != t_kept.end(); ++it) {
    // Entries are matched by the shared identity object, not by path.
    if (it->owner.lock() != identity_) continue;
    // The connection is moved out before erase, which invalidates the iterator; returning at once
    // means the loop does not use it again.
    SqliteConnection conn = std::move(it->conn);
    t_kept.erase(it);
    return DatabaseConnection(std::move(conn), identity_);
  }
  LINVO_ASSIGN_OR_RETURN(auto conn, open_connection());
  // A lent connection runs the same few statements of the stores at every call (a run writes its
  // row several times a turn); compiled once per connection, they are kept with it.
  conn.keep_prepared_statements();
  return DatabaseConnection(std::move(conn), identity_);
}

// Opens a new connection with the settings the stores rely on, without looking at the kept ones.
Result<SqliteConnection> Database::open_connection() const {
  linvo::base::SqliteOpenOptions o;
  o.busy_timeout_ms = 30000;
  LINVO_ASSIGN_OR_RETURN(auto conn, SqliteConnection::open(path_, o));
  // WAL lets readers go on while one connection writes, and with it synchronous=NORMAL syncs the
  // log at checkpoints instead of at each commit, so a power loss may undo the last commits.
  // Foreign keys are a per-connection setting in SQLite; without it the ON DELETE CASCADE clauses
  // of the channel tables have no effect.
  for (const char* p : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;",
                        "PRAGMA foreign_keys=ON;", "PRAGMA busy_timeout=30000;"}) {
    auto r = conn.exec(p);
    if (!r) return sql_error(conn, std::move(r).take_error());
  }
  // The rows share the file with the checkpoints: a row's commit must not copy the log back while
  // it holds the file's write turn.
  graph::checkpoint_log_in_background(conn, path_);
  return conn;
}

// Finds out what state the file is in and brings it to the head revision. The mutex is held to the
// end, so two threads of this process that open the same path do not bootstrap it at once.
Result<BootstrapBranch> Database::bootstrap_schema() {
  std::lock_guard<std::mutex> lock(bootstrap_mutex(path_));
  LINVO_ASSIGN_OR_RETURN(auto conn, connect());
  LINVO_ASSIGN_OR_RETURN(auto names, existing_names(conn, "table"));
  bool any_registered = false;
  for (const auto& t : registered_tables()) any_registered |= names.count(t) > 0;
  // The version table decides first. Without it, one known table such as `runs` makes the file
  // legacy. A file with neither counts as empty, even if it holds other tables, such as those of
  // the checkpoints that share it.
  const BootstrapBranch branch = names.count(kVersionTable)
                                     ? BootstrapBranch::versioned
                                     : (any_registered ? BootstrapBranch::legacy
                                                       : BootstrapBranch::empty);
  const std::string head = schema_revisions().back();
  if (branch == BootstrapBranch::empty) {
    linvo::base::diagnostic_line("bootstrap: empty database, creating schema at " + head);
    // Tables, indexes and version are committed together. A failure part-way commits none of them,
    // so the next start sees an empty database again instead of a half-built legacy one.
    LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
    for (const auto& t : tables()) LINVO_TRY(create_table_full(conn, t));
    LINVO_TRY(stamp(conn, head));
    LINVO_TRY(tx.commit());
  } else if (branch == BootstrapBranch::legacy) {
    linvo::base::diagnostic_line("bootstrap: legacy database, backfilling baseline before upgrading to " + head);
    {
      // The scope ends this transaction before upgrade_to_head begins its own.
      LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn));
      for (const auto& t : tables()) {
        // Later tables are left to revision_0002, which runs right after this block.
        if (!t.baseline) continue;
        // `names` was read before the transaction, so this skips tables that were already there.
        // Their indexes are still tried below, since an old table may lack some of them.
        if (!names.count(t.name)) LINVO_TRY(exec(conn, t.sql));
        for (const auto& i : t.indexes) {
          // Existing rows may break a unique index; the data needs fixing by hand, and start-up
          // goes on without that index.
          if (!exec(conn, "SAVEPOINT backfill_index").ok()) continue;
          auto r = exec(conn, i.sql);
          // The savepoint confines the failure to this one index, so the tables and indexes made
          // before it stay in the transaction. ROLLBACK TO undoes the work but leaves the
          // savepoint open, which is why the RELEASE below runs in both cases.
          if (!r) {
            (void)exec(conn, "ROLLBACK TO backfill_index");
            linvo::base::diagnostic_line("bootstrap: failed to create baseline index '" + i.name + "' on '" + t.name +
                                            "' -- the DB may contain rows that violate the index constraint. Address "
                                            "the duplicate data, then re-run bootstrap.");
          }
          (void)exec(conn, "RELEASE backfill_index");
        }
      }
      // Stamps the baseline and not the head, so that upgrade_to_head starts at index 1 and runs
      // revision 0002. If that upgrade fails, the baseline is already committed and the next start
      // takes the versioned path.
      LINVO_TRY(stamp(conn, kBaselineRevision));
      LINVO_TRY(tx.commit());
    }
    LINVO_TRY(upgrade_to_head(conn));
  } else {
    linvo::base::diagnostic_line("bootstrap: versioned database, upgrading to " + head);
    LINVO_TRY(upgrade_to_head(conn));
  }
  linvo::base::diagnostic_line("bootstrap: complete (backend=sqlite)");
  // Recorded only after success; a failed bootstrap returns earlier and leaves the old value.
  branch_ = branch;
  return branch;
}

// The order matters: the directory first, then the modes of the file and its side files, and only
// then the first connection, which bootstrap_schema opens.
Result<std::shared_ptr<Database>> Database::open_sqlite(const std::string& sqlite_dir) {
  std::error_code ec;
  const std::filesystem::path dir =
      sqlite_dir.empty() ? std::filesystem::current_path() : std::filesystem::path(sqlite_dir);
  ec = linvo::base::create_private_directories(dir);
  if (ec) return make_error("DATABASE_DIR", dir.string() + ": " + ec.message());
  // Every message of every thread is in this file: owner-only, and SQLite gives its journal files
  // the database file's mode. Side files an earlier build left readable are tightened too.
  const std::filesystem::path file = dir / "kestrum.db";
  if (auto r = linvo::base::make_owner_only_file(file); !r) return make_error("DATABASE_DIR", r.error());
  // The result is ignored because the side files often do not exist yet.
  for (const char* side : {"-wal", "-shm"}) ::chmod((file.string() + side).c_str(), 0600);
  std::shared_ptr<Database> db(new Database(file.string()));
  // On failure the error is returned and the object is dropped, so callers get no database from
  // here without a finished schema.
  LINVO_TRY(db->bootstrap_schema());
  linvo::base::diagnostic_line("Persistence engine initialized: backend=sqlite");
  return db;
}

// Leaves out the directory, mode and schema steps of open_sqlite, so a test can prepare an old or
// partial file and then call bootstrap_schema itself.
std::shared_ptr<Database> Database::TEST_unbootstrapped(const std::string& path) {
  return std::shared_ptr<Database>(new Database(path));
}

// The file name has to match the one in open_sqlite. An empty directory gives a relative path,
// which names the same file as long as the working directory does not change.
std::string sqlite_database_path(const DatabaseSettings& s) {
  return (std::filesystem::path(s.sqlite_dir) / "kestrum.db").string();
}

Result<std::shared_ptr<Database>> init_engine_from_config(const DatabaseSettings& s) {
  // Success with a null pointer: callers have to check the pointer as well as the result before
  // using the database.
  if (s.backend == "memory") {
    linvo::base::diagnostic_line("Persistence backend=memory -- ORM engine not initialized");
    return std::shared_ptr<Database>{};
  }
  if (s.backend == "sqlite") return Database::open_sqlite(s.sqlite_dir);
  if (s.backend == "postgres") {
    // Checked first, so that a missing setting is reported as such and not as a missing driver.
    if (s.postgres_url.empty())
      return make_error("DATABASE_CONFIG", "database.postgres_url is required for the postgres backend");
    // The message may end up in logs or on screen, so the URL goes through redact_url_password
    // before it is added.
    return make_error("DATABASE_DRIVER",
                      "The PostgreSQL driver is not part of this build of kestrum-sidecar (url " +
                          redact_url_password(s.postgres_url) +
                          "). Install a build with PostgreSQL support, or set database.backend to "
                          "'sqlite'.");
  }
  return make_error("DATABASE_CONFIG", "Unknown persistence backend: '" + s.backend + "'");
}

// Replaces the password in a URL with three asterisks and keeps the rest, so u:p@q@h after the
// scheme becomes u:***@h. Text without a scheme, a user part or a password is returned unchanged.
std::string redact_url_password(const std::string& url) {
  const auto scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  // The user part ends at the last '@' before the query: a password may itself hold '@' or '/'.
  const auto query = url.find_first_of("?#", scheme + 3);
  // Searching backwards from the query start keeps an '@' inside a query value from being taken
  // for the end of the user part.
  const auto at = url.rfind('@', query == std::string::npos ? std::string::npos : query);
  if (at == std::string::npos || at < scheme + 3) return url;
  const auto colon = url.find(':', scheme + 3);
  // A colon after the '@' belongs to the port: in u@h:5432 there is no password to hide.
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// Wraps a name in double quotes for SQL and doubles each quote inside it, so a"b becomes "a""b".
// Identifiers need this because SQLite parameters can stand for values but not for names.
std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace kestrum::runtime
