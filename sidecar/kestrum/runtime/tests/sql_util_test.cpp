/*
 * Checks how persistence failures are sorted into those worth retrying and those that are not. One
 * test feeds hand-written error texts to the classifier. The other provokes real constraint and
 * lock failures from two connections on one database file, so that the codes assumed in the first
 * are also seen coming from SQLite.
 */
#include "sidecar/kestrum/runtime/sql_util.hpp"

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using linvo::base::Error;
using linvo::base::SqliteConnection;
using linvo::base::SqliteOpenOptions;

// Retries are chosen by the code alone: a text that merely mentions a lock is no lock failure.
TEST(SqlUtil, RetryableFailuresAreTheBusyAndLockedCodes) {
  const struct {
    const char* text;
    bool retryable;
  } cases[] = {
      {"SQLITE_BUSY:database is locked", true},
      {"SQLITE_LOCKED:database table is locked", true},
      {"SQLITE_CONSTRAINT_UNIQUE:UNIQUE constraint failed: runs.thread_id", false},
      {"RUN_STORE:database is locked", false},
      {"database is locked", false},
      {"CONFLICT:Thread t1 already has an active run", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_retryable_persistence_error(Error(c.text)), c.retryable);
    EXPECT_EQ(is_retryable_persistence_error(linvo::base::Result<int>(Error(c.text))), c.retryable);
  }
  // A result that holds a value has no error to classify, so it must not ask for a retry.
  EXPECT_FALSE(is_retryable_persistence_error(linvo::base::Result<int>(1)));
}

// What SQLite itself raises reaches the callers with the codes they branch on.
TEST(SqlUtil, SqliteFailuresCarryTheirCodes) {
  linvo::testing::TempDir dir("sql-util");
  const std::string path = (dir.path() / "db").string();
  // With no wait, a blocked statement fails at once. Both connections run on this one thread, so
  // the lock could not be released while the second one waited.
  SqliteOpenOptions no_wait;
  no_wait.busy_timeout_ms = 0;
  auto a = SqliteConnection::open(path, no_wait);
  auto b = SqliteConnection::open(path, no_wait);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(exec_bound(*a, "CREATE TABLE t (id TEXT PRIMARY KEY, name TEXT UNIQUE)", {}).ok());
  ASSERT_TRUE(exec_bound(*a, "INSERT INTO t VALUES (?, ?)", {"1", "x"}).ok());

  auto same_name = exec_bound(*a, "INSERT INTO t VALUES (?, ?)", {"2", "x"});
  EXPECT_TRUE(linvo::base::is_sqlite_duplicate(same_name)) << same_name.error();
  EXPECT_TRUE(same_name.is(linvo::base::kSqliteConstraintUnique)) << same_name.error();
  // The name "y" is new, so only the primary key collides here, whereas the insert before it
  // collided only on the UNIQUE name. Both must count as duplicates, and a duplicate is not
  // retryable.
  auto same_id = exec_bound(*a, "INSERT INTO t VALUES (?, ?)", {"1", "y"});
  EXPECT_TRUE(linvo::base::is_sqlite_duplicate(same_id)) << same_id.error();
  EXPECT_FALSE(is_retryable_persistence_error(same_id));

  // BEGIN IMMEDIATE takes the write lock without writing anything, so the insert through the
  // second connection meets a held lock.
  ASSERT_TRUE(a->exec("BEGIN IMMEDIATE").ok());
  auto blocked = exec_bound(*b, "INSERT INTO t VALUES (?, ?)", {"3", "z"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.is(kSqliteBusy)) << blocked.error();
  EXPECT_TRUE(is_retryable_persistence_error(blocked));
  EXPECT_EQ(blocked.error(), "SQLITE_BUSY:database is locked");
  ASSERT_TRUE(a->exec("ROLLBACK").ok());
}

}  // namespace
}  // namespace kestrum::runtime
