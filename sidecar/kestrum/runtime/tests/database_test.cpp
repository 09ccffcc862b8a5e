#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "base/sqlite.hpp"
#include "sidecar/kestrum/runtime/run_repository.hpp"
#include "sidecar/kestrum/runtime/sql_util.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using ::testing::HasSubstr;

std::string schema_listing(const Database& db) {
  auto conn = db.connect();
  EXPECT_TRUE(conn.ok());
  auto st = conn->prepare(
      "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
      "type, name");
  std::ostringstream out;
  while (*st->step()) out << st->column_text(0) << " " << st->column_text(1) << " " << st->column_text(2) << "\n";
  return out.str();
}

std::string stamped(const Database& db) {
  auto conn = db.connect();
  auto st = conn->prepare("SELECT version_num FROM kestrum_schema_version");
  return st.ok() && *st->step() ? st->column_text(0) : "";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Bootstrap, NewDatabaseMatchesTheSchemaListingAndRerunsCleanly) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->bootstrap_branch(), BootstrapBranch::empty);
  EXPECT_EQ(stamped(*db), schema_revisions().back());
  const std::string listing = schema_listing(*db);
  EXPECT_EQ(listing, read_file(LINVO_FIXTURES_DIR "/sqlite_master.txt"));
  // The revisions are safe to run again, and an up-to-date database is left as it is.
  auto again = db->bootstrap_schema();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, BootstrapBranch::versioned);
  EXPECT_EQ(schema_listing(*db), listing);
}

// kestrum.db holds every message: owner-only, with its journal files, also when an earlier build
// left the file readable to everyone.
TEST(Bootstrap, DatabaseFileIsOwnerOnly) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  { std::ofstream(data / "kestrum.db"); }
  std::filesystem::permissions(data / "kestrum.db", std::filesystem::perms(0644));
  auto db = testing::open_db(dir);
  ASSERT_TRUE(db);
  auto conn = db->connect();
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn->exec("CREATE TABLE IF NOT EXISTS t(x); INSERT INTO t VALUES (1);").ok());
  for (const char* name : {"kestrum.db", "kestrum.db-wal", "kestrum.db-shm"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(std::filesystem::exists(data / name));
    EXPECT_EQ(std::filesystem::status(data / name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0600));
  }
}

TEST(Bootstrap, BranchesFollowTheVersionTableAndRegisteredTables) {
  struct Case {
    const char* name;
    const char* setup;
    BootstrapBranch branch;
  };
  const Case cases[] = {
      {"only the checkpointer's tables", "CREATE TABLE checkpoints (x)", BootstrapBranch::empty},
      {"threads_meta without a version table",
       "CREATE TABLE threads_meta (thread_id VARCHAR(64) PRIMARY KEY, assistant_id VARCHAR(128), "
       "user_id VARCHAR(64), display_name VARCHAR(256), status VARCHAR(20) NOT NULL, "
       "metadata_json JSON NOT NULL, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)",
       BootstrapBranch::legacy},
      {"a version table and nothing else",
       "CREATE TABLE kestrum_schema_version (version_num VARCHAR(64) NOT NULL PRIMARY KEY); "
       "INSERT INTO kestrum_schema_version VALUES ('0001_baseline')",
       BootstrapBranch::versioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::string path = (dir.path() / "kestrum.db").string();
    {
      auto conn = linvo::base::SqliteConnection::open(path);
      ASSERT_TRUE(conn.ok());
      ASSERT_TRUE(conn->exec(c.setup).ok());
    }
    auto db = Database::TEST_unbootstrapped(path);
    auto r = db->bootstrap_schema();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.branch);
    EXPECT_EQ(stamped(*db), schema_revisions().back());
    const std::string listing = schema_listing(*db);
    if (c.branch == BootstrapBranch::legacy) {
      // The baseline is backfilled, then the later revisions add the rest.
      EXPECT_THAT(listing, HasSubstr("table runs runs"));
      EXPECT_THAT(listing, HasSubstr("table scheduled_tasks scheduled_tasks"));
      EXPECT_THAT(listing, HasSubstr("index uq_runs_thread_active runs"));
    }
    if (c.branch == BootstrapBranch::versioned) {
      // Versioned databases only run revisions: baseline tables are not re-created.
      EXPECT_THAT(listing, Not(HasSubstr("table runs runs")));
      EXPECT_THAT(listing, HasSubstr("table scheduled_tasks scheduled_tasks"));
    }
  }
}

TEST(Bootstrap, LegacyRowsThatBreakAUniqueIndexLeaveAWarningNotAFailure) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "kestrum.db").string();
  {
    auto conn = linvo::base::SqliteConnection::open(path);
    ASSERT_TRUE(conn->exec(
        "CREATE TABLE users (id VARCHAR(36) PRIMARY KEY, email VARCHAR(320) NOT NULL, "
        "password_hash VARCHAR(128), system_role VARCHAR(16) NOT NULL, created_at DATETIME NOT "
        "NULL, oauth_provider VARCHAR(32), oauth_id VARCHAR(128), needs_setup BOOLEAN NOT NULL, "
        "token_version INTEGER NOT NULL);"
        "INSERT INTO users VALUES ('1', 'a@x', NULL, 'user', '2026-01-01', NULL, NULL, 0, 0);"
        "INSERT INTO users VALUES ('2', 'a@x', NULL, 'user', '2026-01-01', NULL, NULL, 0, 0);").ok());
  }
  auto db = Database::TEST_unbootstrapped(path);
  auto r = db->bootstrap_schema();
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string listing = schema_listing(*db);
  EXPECT_THAT(listing, Not(HasSubstr("index ix_users_email")));
  EXPECT_THAT(listing, HasSubstr("index idx_users_oauth_identity"));
}

TEST(Bootstrap, EveryConnectionGetsItsPragmas) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  for (int i = 0; i < 3; ++i) {
    auto conn = db->connect();
    ASSERT_TRUE(conn.ok());
    auto mode = conn->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(mode->column_text(0), "wal");
    EXPECT_EQ(*linvo::base::sqlite_query_int64(*conn, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(*linvo::base::sqlite_query_int64(*conn, "PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(*linvo::base::sqlite_query_int64(*conn, "PRAGMA synchronous"), 1);
  }
}

// A thread's next call gets the connection its last one gave back, with its settings; a call
// made while another holds a connection gets one of its own; a connection given back inside a
// transaction is not lent again, and one of a database that is gone never reaches a new one.
TEST(Bootstrap, ConnectionsAreKeptPerThreadAndLentToOneHolderAtATime) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  sqlite3* first = nullptr;
  {
    auto conn = db->connect();
    ASSERT_TRUE(conn.ok());
    first = conn->handle();
    ASSERT_TRUE(conn->exec("CREATE TABLE kept_probe (x); INSERT INTO kept_probe VALUES (1)").ok());
  }
  {
    auto again = db->connect();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->handle(), first);
    EXPECT_EQ(*linvo::base::sqlite_query_int64(*again, "PRAGMA foreign_keys"), 1);
    auto nested = db->connect();
    ASSERT_TRUE(nested.ok());
    EXPECT_NE(nested->handle(), first);
    // Both hold a transaction of their own, as two connections do.
    ASSERT_TRUE(again->exec("BEGIN").ok());
    ASSERT_TRUE(nested->exec("BEGIN").ok());
    EXPECT_EQ(*linvo::base::sqlite_query_int64(*nested, "SELECT COUNT(*) FROM kept_probe"), 1);
    ASSERT_TRUE(nested->exec("COMMIT").ok());
  }  // `again` goes with its transaction open: closed, which rolls it back
  {
    auto conn = db->connect();
    ASSERT_TRUE(conn.ok());
    EXPECT_FALSE(conn->in_transaction());
    auto writer = db->connect();
    ASSERT_TRUE(writer.ok());
    // No transaction of a closed connection holds the write lock.
    EXPECT_TRUE(writer->exec("BEGIN IMMEDIATE; INSERT INTO kept_probe VALUES (2); COMMIT").ok());
  }
  const auto path = db->path();
  db.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto fresh = Database::open_sqlite(std::filesystem::path(path).parent_path().string());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  auto conn = (*fresh)->connect();
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(linvo::base::sqlite_query_int64(*conn, "SELECT COUNT(*) FROM kept_probe").ok());
}

// A lent connection keeps the statements it compiled for its next holder, and a kept statement
// reads the file as a new one would: rows and columns another connection added since, no snapshot
// of its last use.
TEST(Bootstrap, KeptConnectionsKeepTheirStatementsAndReadWhatIsThereNow) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  const std::string select = "SELECT * FROM kept_probe ORDER BY x";
  auto read_rows = [&](sqlite3** handle) {
    auto conn = db->connect();
    EXPECT_TRUE(conn.ok());
    *handle = conn->handle();
    auto st = conn->prepare(select);
    EXPECT_TRUE(st.ok());
    std::string rows;
    while (*st->step()) {
      for (int c = 0; c < st->column_count(); ++c) rows += st->column_text(c) + ",";
      rows += ";";
    }
    return rows;
  };
  {
    auto conn = db->connect();
    ASSERT_TRUE(conn->exec("CREATE TABLE kept_probe (x); INSERT INTO kept_probe VALUES (1)").ok());
  }
  sqlite3* handle = nullptr;
  EXPECT_EQ(read_rows(&handle), "1,;");
  // Given back with its statement still compiled, for the next holder.
  EXPECT_NE(sqlite3_next_stmt(handle, nullptr), nullptr);
  {
    auto other = Database::open_sqlite(std::filesystem::path(db->path()).parent_path().string());
    ASSERT_TRUE(other.ok()) << other.error();
    auto writer = (*other)->connect();
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(writer->exec("ALTER TABLE kept_probe ADD COLUMN y; INSERT INTO kept_probe VALUES (2, 'b')").ok());
  }
  sqlite3* again = nullptr;
  EXPECT_EQ(read_rows(&again), "1,,;2,b,;");
  EXPECT_EQ(again, handle);
}

// Store calls on several threads each get connections of their own and all their writes land.
TEST(Bootstrap, ThreadsStoreThroughTheirKeptConnections) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  {
    auto conn = db->connect();
    ASSERT_TRUE(conn->exec("CREATE TABLE kept_probe (t, i)").ok());
  }
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto conn = db->connect();
        if (!conn) {
          ++failures;
          return;
        }
        auto tx = linvo::base::SqliteTransaction::begin(*conn);
        if (!tx || !conn->exec("INSERT INTO kept_probe VALUES (" + std::to_string(t) + ", " + std::to_string(i) + ")") ||
            !tx->commit()) {
          ++failures;
          return;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto conn = db->connect();
  EXPECT_EQ(*linvo::base::sqlite_query_int64(*conn, "SELECT COUNT(DISTINCT t || '-' || i) FROM kept_probe"), 100);
}

TEST(Engine, BackendChoice) {
  testing::TempDir dir;
  DatabaseSettings s;
  s.backend = "memory";
  s.sqlite_dir = (dir.path() / "never").string();
  auto mem = init_engine_from_config(s);
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(*mem, nullptr);
  EXPECT_FALSE(std::filesystem::exists(s.sqlite_dir));

  s.backend = "postgres";
  EXPECT_EQ(init_engine_from_config(s).error(),
            "DATABASE_CONFIG:database.postgres_url is required for the postgres backend");
  s.postgres_url = "postgresql://kes:s3cret@127.0.0.1/kestrum";
  auto pg = init_engine_from_config(s);
  ASSERT_FALSE(pg.ok());
  EXPECT_THAT(pg.error(), HasSubstr("'sqlite'"));
  EXPECT_THAT(pg.error(), Not(HasSubstr("s3cret")));

  s.backend = "oracle";
  EXPECT_EQ(init_engine_from_config(s).error(),
            "DATABASE_CONFIG:Unknown persistence backend: 'oracle'");
  EXPECT_EQ(quote_identifier("we\"ird"), "\"we\"\"ird\"");
}

// Two processes admit a run on one thread at the same moment: the partial unique index lets
// exactly one of them in.
TEST(RunRepository, TwoProcessesRacingOnAThreadLeaveOneActiveRow) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    kids[i] = fork();
    ASSERT_GE(kids[i], 0);
    if (kids[i] == 0) {
      close(gate[1]);
      char c;
      (void)!read(gate[0], &c, 1);  // returns when the parent closes the pipe
      auto child_db = Database::TEST_unbootstrapped(db->path());
      RunRepository repo(child_db);
      CreateRunRequest q;
      q.run_id = "run-" + std::to_string(i);
      q.thread_id = "shared";
      q.user_id = "default";
      auto r = repo.create_run_atomic(q);
      _exit(r.ok() ? 0 : (linvo::base::is_sqlite_duplicate(r) ? 3 : 4));
    }
  }
  close(gate[0]);
  close(gate[1]);
  int codes[2];
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    ASSERT_EQ(waitpid(kids[i], &status, 0), kids[i]);
    ASSERT_TRUE(WIFEXITED(status));
    codes[i] = WEXITSTATUS(status);
  }
  EXPECT_EQ(std::min(codes[0], codes[1]), 0);
  EXPECT_EQ(std::max(codes[0], codes[1]), 3);
  auto conn = db->connect();
  EXPECT_EQ(*linvo::base::sqlite_query_int64(
                *conn, "SELECT COUNT(*) FROM runs WHERE thread_id='shared' AND status IN ('pending', 'running')"),
            1);
}

}  // namespace
}  // namespace kestrum::runtime
