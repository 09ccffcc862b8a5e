#pragma once
// The sidecar database: one SQLite file, "kestrum.db", holding the application tables (runs,
// run events, thread metadata, feedback, users, scheduled tasks, messaging channels).
//
// Every connection is opened through `Database::connect`, which applies the settings each
// connection needs before first use: write-ahead logging, normal synchronisation, foreign keys
// and a 30000 ms busy wait. The schema is brought to the newest revision by `bootstrap_schema`
// when the database is opened.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/write_turn.hpp"

namespace kestrum::graph {
class FileWriteTurns;
}

namespace kestrum::runtime {

// The `database` section of the configuration, as far as the engine reads it.
struct DatabaseSettings {
  std::string backend = "sqlite";  // "memory", "sqlite" or "postgres"
  std::string sqlite_dir;          // absolute; the directory of kestrum.db
  std::string postgres_url;
  bool echo_sql = false;
  int pool_size = 5;
};

enum class BootstrapBranch { empty, legacy, versioned };

// A connection to one database, lent by `Database::connect` from the connections the calling
// thread keeps for that database (or opened with the settings when none is free), and kept
// again for the thread's next call when it goes: a store call then neither opens the file nor
// reads its schema and applies the settings each time, and its prepared statements are kept with it
// (see SqliteConnection::keep_prepared_statements). One that goes with a transaction still
// open, or beyond the few a thread keeps, is closed instead; so is every one of a database that
// is gone. While lent it is its holder's alone, so a call made while another one holds a
// connection gets a second one, as before.
class DatabaseConnection : public linvo::base::SqliteConnection {
 public:
  DatabaseConnection(DatabaseConnection&&) noexcept = default;
  DatabaseConnection& operator=(DatabaseConnection&&) = delete;
  ~DatabaseConnection();

 private:
  friend class Database;
  DatabaseConnection(linvo::base::SqliteConnection conn, std::weak_ptr<char> owner)
      : linvo::base::SqliteConnection(std::move(conn)), owner_(std::move(owner)) {}
  std::weak_ptr<char> owner_;
};

class Database {
 public:
  // Creates `sqlite_dir` (with parents), opens kestrum.db there and bootstraps the schema.
  static linvo::base::Result<std::shared_ptr<Database>> open_sqlite(const std::string& sqlite_dir);

  const std::string& path() const { return path_; }
  // A connection with the per-connection settings applied (see DatabaseConnection).
  linvo::base::Result<DatabaseConnection> connect() const;
  // This process's turn to write the file (shared with the checkpoint saver on the same file),
  // taken before a write or a write transaction begins and held until it is committed or rolled
  // back: writers then wait on each other in the process instead of in SQLite's busy wait. Never
  // taken twice on one thread.
  graph::HeldWriteTurn write_turn() const;
  // The branch the last bootstrap took.
  BootstrapBranch bootstrap_branch() const { return branch_; }

  // Brings the schema to the head revision (serialised within the process per file).
  linvo::base::Result<BootstrapBranch> bootstrap_schema();

  // Test seam: a database on `path` that has not been bootstrapped.
  static std::shared_ptr<Database> TEST_unbootstrapped(const std::string& path);

 private:
  explicit Database(std::string path);
  // A new connection with the per-connection settings applied.
  linvo::base::Result<linvo::base::SqliteConnection> open_connection() const;

  std::string path_;
  BootstrapBranch branch_ = BootstrapBranch::empty;
  // Names this database in the connections threads keep; they outlive it until they notice.
  std::shared_ptr<char> identity_ = std::make_shared<char>();
  std::shared_ptr<graph::FileWriteTurns> turns_;
};

// The engine for the `database` section: null for "memory"; an error naming the missing driver
// for "postgres", which this build does not include; an error for any other backend.
linvo::base::Result<std::shared_ptr<Database>> init_engine_from_config(const DatabaseSettings& s);

// The application database file of a settings section: sqlite_dir/kestrum.db.
std::string sqlite_database_path(const DatabaseSettings& s);

// The revision chain, oldest first; the last is the head.
const std::vector<std::string>& schema_revisions();
inline constexpr const char* kBaselineRevision = "0001_baseline";
// The tables the schema registers (the checkpointer's tables are not among them).
const std::vector<std::string>& registered_tables();

// A URL with its password replaced by "***", for log lines and error texts.
std::string redact_url_password(const std::string& url);
// An SQL identifier in double quotes, inner quotes doubled.
std::string quote_identifier(const std::string& name);

}  // namespace kestrum::runtime
