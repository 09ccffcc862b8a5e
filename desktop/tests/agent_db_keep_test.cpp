// A thread's connections to the agent database, kept between its operations.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/db/migrate.hpp"
#include "desktop/src/agent/store/conversations.hpp"
#include "desktop/src/agent/store/messages.hpp"
#include "desktop/tests/agent_db_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::agent_db_connect;
using agent::agent_db_open;
namespace fs = std::filesystem;

// The serial of the connection an open hands out, dropped again at once.
std::uint64_t serial_of_connect(const fs::path& path) {
  auto c = agent_db_connect(path);
  EXPECT_TRUE(c.ok()) << err(c);
  return c.ok() ? c->TEST_serial() : 0;
}

// Idle closing after `after` for the scope, then back to its normal time: a test that expects a
// connection kept does not depend on how fast a loaded machine runs it.
struct IdleCloseAfter {
  explicit IdleCloseAfter(std::chrono::milliseconds after) { agent::TEST_agent_db_set_idle_close(after); }
  ~IdleCloseAfter() { agent::TEST_agent_db_set_idle_close(agent::kAgentDbKeptIdleClose); }
};
constexpr std::chrono::hours kNeverIdle{1};

TEST(AgentDbKeep, ReusedOnItsThreadOnlyAndOneAtATime) {
  IdleCloseAfter idle(kNeverIdle);
  AgentDbDir dir;
  { dir.open(); }
  const auto first = serial_of_connect(dir.path);
  ASSERT_NE(first, 0u);
  EXPECT_EQ(serial_of_connect(dir.path), first);

  std::uint64_t other = 0, other_again = 0;
  std::thread([&] {
    other = serial_of_connect(dir.path);
    other_again = serial_of_connect(dir.path);
  }).join();
  EXPECT_NE(other, first);
  EXPECT_EQ(other_again, other);  // that thread keeps its own

  // A nested open while the kept one is out gets one of its own; both go back, and a third one
  // nested in those two is made afresh and closed.
  std::uint64_t nested = 0;
  {
    auto outer = agent_db_connect(dir.path);
    ASSERT_OK(outer);
    EXPECT_EQ(outer->TEST_serial(), first);
    auto inner = agent_db_connect(dir.path);
    ASSERT_OK(inner);
    nested = inner->TEST_serial();
    EXPECT_NE(nested, first);
  }
  std::uint64_t third = 0;
  {
    auto one = agent_db_connect(dir.path);
    ASSERT_OK(one);
    auto two = agent_db_connect(dir.path);
    ASSERT_OK(two);
    EXPECT_EQ(std::set<std::uint64_t>({one->TEST_serial(), two->TEST_serial()}), std::set<std::uint64_t>({first, nested}));
    auto three = agent_db_connect(dir.path);
    ASSERT_OK(three);
    third = three->TEST_serial();
    EXPECT_NE(third, first);
    EXPECT_NE(third, nested);
  }
  {
    // Of the three that went back two were kept: two opens take them, a third gets a new one.
    const std::set<std::uint64_t> made = {first, nested, third};
    auto one = agent_db_connect(dir.path);
    auto two = agent_db_connect(dir.path);
    auto three = agent_db_connect(dir.path);
    ASSERT_OK(one);
    ASSERT_OK(two);
    ASSERT_OK(three);
    EXPECT_EQ(made.count(one->TEST_serial()) + made.count(two->TEST_serial()), 2u);
    EXPECT_NE(one->TEST_serial(), two->TEST_serial());
    EXPECT_EQ(made.count(three->TEST_serial()), 0u);
  }
}

// Another build replacing the file, or the data folder removed: the next open is a connection to
// what is there now.
TEST(AgentDbKeep, AReplacedOrRemovedFileGetsAFreshConnection) {
  IdleCloseAfter idle(kNeverIdle);  // the fresh connection is the file's, not the idle close's
  struct Case {
    const char* name;
    std::function<void(AgentDbDir&)> change;
    std::int64_t tables_after;  // user tables the fresh connection sees
  };
  const Case cases[] = {
      {"replaced",
       [](AgentDbDir& dir) {
         const auto other = dir.temp.path() / "other.sqlite";
         {
           auto raw = base::SqliteConnection::open(other.string());
           ASSERT_OK(raw);
           exec_ok(*raw, "PRAGMA journal_mode = WAL; CREATE TABLE marker (x);");
         }
         fs::rename(other, dir.path);
       },
       1},
      {"removed",
       [](AgentDbDir& dir) {
         fs::remove_all(dir.path.parent_path());
         fs::create_directories(dir.path.parent_path());
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDbDir dir;
    { dir.open(); }
    const auto before = serial_of_connect(dir.path);
    c.change(dir);
    auto conn = agent_db_connect(dir.path);
    ASSERT_OK(conn);
    EXPECT_NE(conn->TEST_serial(), before) << before;
    EXPECT_EQ(query_int(conn->sql(), "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), c.tables_after);
  }
}

// A connection whose state is not a fresh one's closes instead of going back.
TEST(AgentDbKeep, AChangedConnectionIsNotKept) {
  IdleCloseAfter idle(kNeverIdle);
  struct Case {
    const char* name;
    std::function<void(agent::AgentDbConnection&)> change;
  };
  const Case cases[] = {
      {"left in a transaction", [](auto& c) { exec_ok(c.sql(), "BEGIN IMMEDIATE"); }},
      {"foreign keys off", [](auto& c) { exec_ok(c.sql(), "PRAGMA foreign_keys = OFF"); }},
      {"query only", [](auto& c) { exec_ok(c.sql(), "PRAGMA query_only = ON"); }},
      {"busy timeout", [](auto& c) { exec_ok(c.sql(), "PRAGMA busy_timeout = 1"); }},
      {"synchronous", [](auto& c) { exec_ok(c.sql(), "PRAGMA synchronous = OFF"); }},
      {"temporary table", [](auto& c) { exec_ok(c.sql(), "CREATE TEMP TABLE scratch (x)"); }},
      {"attached", [](auto& c) { exec_ok(c.sql(), "ATTACH ':memory:' AS side"); }},
      {"checkpoint hook", [](auto& c) { sqlite3_wal_hook(c.sql().handle(), nullptr, nullptr); }},
      {"kept out", [](auto& c) { c.keep_out(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentDbDir dir;
    { dir.open(); }
    std::uint64_t changed = 0;
    {
      auto conn = agent_db_connect(dir.path);
      ASSERT_OK(conn);
      changed = conn->TEST_serial();
      c.change(*conn);
    }
    auto next = agent_db_connect(dir.path);
    ASSERT_OK(next);
    EXPECT_NE(next->TEST_serial(), changed);
    EXPECT_EQ(query_int(next->sql(), "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(next->sql(), "PRAGMA busy_timeout"), 5000);
    EXPECT_FALSE(next->sql().in_transaction());
  }
}

TEST(AgentDbKeep, AStatementStillSteppingKeepsItsConnectionOut) {
  IdleCloseAfter idle(kNeverIdle);
  AgentDbDir dir;
  { dir.open(); }
  std::uint64_t stepping = 0;
  {
    base::SqliteStatement st;
    {
      auto conn = agent_db_connect(dir.path);
      ASSERT_OK(conn);
      stepping = conn->TEST_serial();
      auto prepared = conn->sql().prepare("SELECT version FROM schema_migration");
      ASSERT_OK(prepared);
      st = std::move(*prepared);
      auto row = st.step();
      ASSERT_OK(row);
      ASSERT_TRUE(*row);
    }
  }
  EXPECT_NE(serial_of_connect(dir.path), stepping);
}

// The open that checks and migrates is skipped on a kept connection only while nothing it looks
// at has changed: a version row of a newer build is still refused, and a file of an older build
// put in the kept file's place is still migrated.
TEST(AgentDbKeep, OpenStillChecksAndMigratesAfterAKeptConnection) {
  IdleCloseAfter idle(kNeverIdle);
  {
    AgentDbDir dir;
    std::uint64_t kept = 0;
    { kept = dir.open().TEST_serial(); }
    {
      auto again = agent_db_open(dir.path);
      ASSERT_OK(again);
      EXPECT_EQ(again->TEST_serial(), kept);
    }
    {
      auto raw = base::SqliteConnection::open(dir.path.string());
      ASSERT_OK(raw);
      exec_ok(*raw, "INSERT INTO schema_migration (version, applied_at) VALUES (12, 7)");
    }
    auto opened = agent_db_open(dir.path);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "AGENT_DB_SCHEMA_TOO_NEW:version=12,supported=11");
  }
  {
    AgentDbDir dir;
    { dir.open(); }
    AgentDbDir older;
    // Closed before it moves: a file moves whole only without a log of its own beside it.
    agent::TEST_agent_db_keep_connections(false);
    { older.at_version(2); }
    agent::TEST_agent_db_keep_connections(true);
    fs::rename(older.path, dir.path);
    auto c = agent_db_open(dir.path);
    ASSERT_OK(c);
    EXPECT_EQ(query_rows(c->sql(), "SELECT group_concat(version) FROM schema_migration"),
              std::vector<std::string>{"1,2,3,4,5,6,7,8,9,10,11"});
  }
}

// Kept connections close once idle and when their thread ends: the last connection to a file
// closing removes its log.
TEST(AgentDbKeep, IdleConnectionsAndThoseOfAnEndedThreadClose) {
  IdleCloseAfter idle(kNeverIdle);
  AgentDbDir dir;
  AgentDbDir other;
  const fs::path log = dir.path.string() + "-wal";
  std::thread([&] {
    { dir.open(); }
    EXPECT_TRUE(fs::exists(log));
  }).join();
  EXPECT_FALSE(fs::exists(log));

  { dir.open(); }
  EXPECT_TRUE(fs::exists(log));
  serial_of_connect(other.path);  // not idle long enough
  EXPECT_TRUE(fs::exists(log));
  agent::TEST_agent_db_set_idle_close(std::chrono::milliseconds(0));
  serial_of_connect(other.path);  // closes every kept one, then keeps the one to `other` again
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(agent::TEST_agent_db_kept_count(), 1u);
}

// The same rows whether the reads run on kept connections or on fresh ones.
TEST(AgentDbKeep, StoreReadsAreTheSameWithAndWithoutTheKeep) {
  IdleCloseAfter idle(kNeverIdle);
  AgentDbDir dir;
  { dir.open(); }
  auto first = agent::store::conversation_create(dir.path, "一");
  ASSERT_OK(first);
  auto second = agent::store::conversation_create(dir.path, "二");
  ASSERT_OK(second);
  ASSERT_OK(agent::store::conversation_retitle(dir.path, first->id, "一号", "MANUAL"));
  ASSERT_OK(agent::store::conversation_archive(dir.path, second->id));
  auto read = [&] {
    auto one = agent::store::conversation_get(dir.path, first->id);
    EXPECT_OK(one);
    auto list = agent::store::conversation_list(dir.path);
    EXPECT_OK(list);
    return std::make_pair(one.ok() ? std::vector{*one} : std::vector<agent::store::ConversationRecord>{},
                          list.ok() ? *list : std::vector<agent::store::ConversationRecord>{});
  };
  const auto kept = read();
  const auto kept_again = read();
  agent::TEST_agent_db_keep_connections(false);
  const auto fresh = read();
  agent::TEST_agent_db_keep_connections(true);
  ASSERT_FALSE(kept.first.empty());
  EXPECT_EQ(kept, kept_again);
  EXPECT_EQ(kept, fresh);
}

}  // namespace
}  // namespace linvo::app::testing
