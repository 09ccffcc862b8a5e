// The agent database's connection settings and migration runner: fresh files, upgrades from
// older versions, refused newer versions, rolled-back versions and concurrent openers.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>

#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/db/migrate.hpp"
#include "desktop/tests/agent_db_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::agent_db_connect;
using agent::agent_db_open;

TEST(AgentDbOpen, FreshFileInMissingFolderReachesCurrentVersion) {
  AgentDbDir dir;
  const auto path = dir.temp.path() / "a" / "b" / "agent.sqlite";
  EXPECT_FALSE(agent_db_connect(path).ok());  // connect creates no folder

  auto conn = agent_db_open(path);
  ASSERT_OK(conn);
  auto& c = conn->sql();
  EXPECT_EQ(query_rows(c, "SELECT group_concat(version) FROM schema_migration ORDER BY version"),
            std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11"});
  EXPECT_EQ(query_rows(c, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(query_int(c, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(query_int(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(c, "PRAGMA synchronous"), 2);  // FULL
  EXPECT_EQ(query_int(c, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(query_rows(c, "SELECT owner, epoch, admission FROM agent_runtime_control"),
            std::vector<std::string>{"KESTRUM2|2|ACTIVE"});
  EXPECT_EQ(query_rows(c, "SELECT event, owner, epoch, detail FROM runtime_cutover_audit"),
            std::vector<std::string>{"LEGACY_RUNTIME_RETIRED|LEGACY|1|v6 migration cancelled 0 segments"});
}

TEST(AgentDbOpen, CurrentDatabaseRunsNoVersionAgain) {
  AgentDbDir dir;
  { dir.open(); }
  auto c = dir.open();
  auto before = query_rows(c.sql(), "SELECT version, applied_at FROM schema_migration");
  { dir.open(); }
  EXPECT_EQ(query_rows(c.sql(), "SELECT version, applied_at FROM schema_migration"), before);
  EXPECT_EQ(before.size(), 11u);
}

TEST(AgentDbOpen, ConnectAppliesSettingsWithoutMigrating) {
  AgentDbDir dir;
  auto conn = agent_db_connect(dir.path);
  ASSERT_OK(conn);
  EXPECT_EQ(query_int(conn->sql(), "SELECT count(*) FROM sqlite_master"), 0);
  EXPECT_EQ(query_int(conn->sql(), "PRAGMA foreign_keys"), 1);
}

// Upgrading step by step from any older version gives exactly the schema of a new file.
TEST(AgentDbOpen, UpgradedSchemaEqualsFreshSchema) {
  AgentDbDir fresh;
  auto f = fresh.open();
  const auto expected = schema_of(f.sql());
  ASSERT_FALSE(expected.empty());
  // 11: a file as the builds before the count of purged bodies left it.
  for (std::int64_t start : {1, 2, 3, 8, 9, 10, 11}) {
    SCOPED_TRACE(start);
    AgentDbDir old;
    {
      auto c = old.at_version(start);
      EXPECT_EQ(query_int(c.sql(), "SELECT MAX(version) FROM schema_migration"), start);
    }
    auto c = old.open();
    EXPECT_EQ(schema_of(c.sql()), expected);
    EXPECT_EQ(query_int(c.sql(), "SELECT count(*) FROM schema_migration"), 11);
  }
}

TEST(AgentDbOpen, UpgradeRecordsEachLaterVersionInOrder) {
  AgentDbDir dir;
  { dir.at_version(2); }
  auto c = dir.open();
  EXPECT_EQ(query_rows(c.sql(),
                       "SELECT group_concat(version) FROM (SELECT version FROM schema_migration"
                       " WHERE version > 2 ORDER BY applied_at, version)"),
            std::vector<std::string>{"3,4,5,6,7,8,9,10,11"});
}

// A file written by a newer build is refused and left exactly as it was.
TEST(AgentDbOpen, NewerSchemaIsRefusedAndNotWritten) {
  AgentDbDir dir;
  {
    auto c = dir.at_version(4);
    exec_ok(c.sql(), "INSERT INTO schema_migration (version, applied_at) VALUES (12, 7)");
  }
  auto before = [&] {
    auto c = agent_db_connect(dir.path);
    return std::make_pair(schema_of(c->sql()),
                          query_rows(c->sql(), "SELECT * FROM schema_migration ORDER BY version"));
  }();
  auto opened = agent_db_open(dir.path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "AGENT_DB_SCHEMA_TOO_NEW:version=12,supported=11");
  auto c = agent_db_connect(dir.path);
  EXPECT_EQ(schema_of(c->sql()), before.first);
  EXPECT_EQ(query_rows(c->sql(), "SELECT * FROM schema_migration ORDER BY version"), before.second);
}

// A file of a newer build in its own journal mode: even the connection settings of a normal open
// (the switch to write-ahead logging) would rewrite it.
TEST(AgentDbOpen, AFutureDatabaseIsLeftByteForByte) {
  AgentDbDir dir;
  {
    auto raw = base::SqliteConnection::open(dir.path.string());
    ASSERT_TRUE(raw.ok()) << raw.error();
    exec_ok(*raw, "PRAGMA journal_mode = DELETE;"
                  "CREATE TABLE schema_migration (version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL);"
                  "INSERT INTO schema_migration VALUES (40, 1);"
                  "CREATE TABLE something_new (x);");
  }
  auto bytes = [&] {
    std::ifstream f(dir.path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  const std::string before = bytes();
  auto opened = agent_db_open(dir.path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "AGENT_DB_SCHEMA_TOO_NEW:version=40,supported=11");
  EXPECT_EQ(bytes(), before);
  EXPECT_FALSE(std::filesystem::exists(dir.path.string() + "-wal"));
}

// A version that fails half way leaves nothing of itself and the recorded version unchanged.
TEST(AgentDbOpen, FailedVersionLeavesNoTrace) {
  AgentDbDir dir;
  auto c = dir.at_version(10);
  auto r = agent::agent_db_apply_version(
      c, 11, "CREATE TABLE half_done (x INTEGER); CREATE INDEX i_half ON half_done(x);"
             " INSERT INTO no_such_table VALUES (1);");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no such table: no_such_table");
  EXPECT_EQ(query_int(c.sql(), "SELECT count(*) FROM sqlite_master WHERE name IN ('half_done', 'i_half')"), 0);
  EXPECT_EQ(query_int(c.sql(), "SELECT MAX(version) FROM schema_migration"), 10);
  EXPECT_FALSE(c.sql().in_transaction());
  // The next opening applies the real version.
  auto again = dir.open();
  EXPECT_EQ(query_int(again.sql(), "SELECT MAX(version) FROM schema_migration"), 11);
}

TEST(AgentDbOpen, VersionAlreadyAppliedByAnotherOpenerIsSkipped) {
  AgentDbDir dir;
  auto c = dir.at_version(10);
  // As if another process had committed version 11 between our read and our transaction.
  { dir.open(); }
  EXPECT_OK(agent::agent_db_apply_version(c, 11, "CREATE TABLE must_not_exist (x);"));
  EXPECT_EQ(query_int(c.sql(), "SELECT count(*) FROM sqlite_master WHERE name = 'must_not_exist'"), 0);
  EXPECT_EQ(query_int(c.sql(), "SELECT count(*) FROM schema_migration"), 11);
}

TEST(AgentDbClock, UnixMillisecondsAndTimesBefore1970) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(agent::agent_unix_ms_at(epoch + seconds(3) + nanoseconds(999'999)), 3000);
  EXPECT_EQ(agent::agent_unix_ms_at(epoch + milliseconds(1'700'000'000'123) + microseconds(999)),
            1'700'000'000'123);
  EXPECT_EQ(agent::agent_unix_ms_at(epoch - seconds(1)), 0);
  EXPECT_GT(agent::agent_now_unix_ms(), 1'700'000'000'000);
}

// A writer outside the program (the sqlite3 tool, another build) holds a write lock on a file not
// yet in write-ahead logging: SQLite refuses the journal-mode switch at once instead of waiting,
// and the open must wait the holder out rather than fail.
TEST(AgentDbOpen, FirstOpenWaitsOutAWriterOfARollbackJournalFile) {
  AgentDbDir dir;
  base::SqliteOpenOptions opts;
  opts.create = true;
  auto holder = base::SqliteConnection::open(dir.path.string(), opts);
  ASSERT_OK(holder);
  exec_ok(*holder, "CREATE TABLE held(x); BEGIN IMMEDIATE; INSERT INTO held VALUES (1);");
  auto opened = std::async(std::launch::async, [&] { return agent_db_open(dir.path); });
  // The holder keeps its lock a moment so that the opener meets it; the opener must still be
  // waiting then, and succeed once the lock is gone.
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  exec_ok(*holder, "COMMIT");
  auto conn = opened.get();
  ASSERT_OK(conn);
  EXPECT_EQ(query_rows(conn->sql(), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// Many processes opening one file at the same moment, fresh or old: all succeed and leave one
// schema. Children are forked so that each has its own SQLite state, as real processes do.
TEST(AgentDbOpen, ConcurrentOpenersAllSucceed) {
  AgentDbDir reference;
  auto ref = reference.open();
  const auto expected = schema_of(ref.sql());
  // Longer runs: LINVO_AGENT_DB_STRESS_ROUNDS=200.
  const char* stress = std::getenv("LINVO_AGENT_DB_STRESS_ROUNDS");
  const int kRounds = stress ? std::max(1, std::atoi(stress)) : 4;
  constexpr int kProcesses = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    AgentDbDir dir;
    if (round % 2 == 1) {
      dir.at_version(round % 4 == 1 ? 2 : 8);  // an old database; even rounds start from nothing
    }
    TempDir errors{"agentdb-errors"};
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        auto r = agent_db_open(dir.path);
        if (!r.ok()) write_text(errors.path() / std::to_string(p), r.error());
        ::_exit(r.ok() ? 0 : 1);
      }
      children.push_back(pid);
    }
    for (std::size_t p = 0; p < children.size(); ++p) {
      int status = 0;
      ASSERT_EQ(::waitpid(children[p], &status, 0), children[p]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "process " << p << ": " << read_text(errors.path() / std::to_string(p));
    }
    auto c = agent_db_connect(dir.path);
    ASSERT_OK(c);
    EXPECT_EQ(schema_of(c->sql()), expected);
    EXPECT_EQ(query_int(c->sql(), "SELECT count(*) FROM schema_migration"), 11);
    EXPECT_EQ(query_int(c->sql(), "SELECT count(*) FROM runtime_cutover_audit"), 1);
  }
}

}  // namespace
}  // namespace linvo::app::testing
