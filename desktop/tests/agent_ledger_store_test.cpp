// The ledger's storage discipline and its runtime control row.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "base/hash.hpp"
#include "base/canonical_json.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/src/agent/ledger/read_connection.hpp"
#include "desktop/src/agent/ledger/wal_checkpointer.hpp"
#include "desktop/tests/agent_ledger_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::RuntimeAdmission;
using agent::RuntimeOwner;
using ::testing::HasSubstr;

TEST(AgentLedgerStore, SingleRowCheckPassesOnlyForExactlyOne) {
  struct Case {
    std::uint64_t count;
    const char* error;  // empty: passes
  } cases[] = {{1, ""}, {0, "EXECUTION_START_CONFLICT:affected_rows=0"}, {2, "EXECUTION_START_CONFLICT:affected_rows=2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    auto r = agent::ledger_expect_single_row("EXECUTION_START_CONFLICT", c.count);
    EXPECT_EQ(r.ok(), std::string(c.error).empty());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AgentLedgerStore, BodyErrorLeavesNoTraceOfEarlierStatements) {
  LedgerEnv env;
  env.conversation("c1");
  auto r = agent::ledger_write(env.store, [](base::SqliteConnection& c) -> base::Result<void> {
    LINVO_TRY(base::sql::exec(c, "UPDATE conversation SET title = 'changed' WHERE id = 'c1'"));
    LINVO_TRY(agent::ledger_store_sensitive_blob(c, "payload"));
    return base::Error{"BODY_FAILED"};
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "BODY_FAILED");
  EXPECT_EQ(env.one("SELECT title FROM conversation WHERE id = 'c1'"), "t");
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM sensitive_blob"), 0);
}

// A thread that keeps its connection runs its writes on one connection, and they store what
// writes on a connection each store: the same rows, a failed write leaving nothing behind.
TEST(AgentLedgerStore, AKeptThreadConnectionServesEveryWriteOfTheThread) {
  auto writes = [](LedgerEnv& env, std::vector<sqlite3*>& handles) {
    env.conversation("c1");
    for (int i = 0; i < 4; ++i) {
      auto r = agent::ledger_write(env.store, [&, i](base::SqliteConnection& c) -> base::Result<void> {
        handles.push_back(c.handle());
        LINVO_TRY(base::sql::exec(c, "UPDATE conversation SET title = title || ?1 WHERE id = 'c1'", std::to_string(i)));
        if (i == 2) return base::Error{"BODY_FAILED"};
        return agent::ledger_store_sensitive_blob(c, "payload " + std::to_string(i)).ok() ? base::ok_result()
                                                                                         : base::Error{"BLOB"};
      });
      EXPECT_EQ(r.ok(), i != 2);
    }
  };
  LedgerEnv kept_env, plain_env;
  std::vector<sqlite3*> kept_handles, plain_handles;
  {
    agent::LedgerThreadConnections keep;
    writes(kept_env, kept_handles);
  }
  writes(plain_env, plain_handles);
  ASSERT_EQ(kept_handles.size(), 4u);
  for (sqlite3* h : kept_handles) EXPECT_EQ(h, kept_handles[0]);
  for (LedgerEnv* env : {&kept_env, &plain_env}) {
    SCOPED_TRACE(env == &kept_env ? "kept" : "plain");
    EXPECT_EQ(env->one("SELECT title FROM conversation WHERE id = 'c1'"), "t013");
    EXPECT_EQ(env->count("SELECT COUNT(*) FROM sensitive_blob"), 3);
  }
  // The scope has ended: its connection is closed, and writes open their own again.
  std::vector<sqlite3*> after;
  LedgerEnv again;
  writes(again, after);
  EXPECT_EQ(again.one("SELECT title FROM conversation WHERE id = 'c1'"), "t013");
}

// A read outside a transaction takes the thread's kept connection as a write does and hands it
// back for the next step; it sees what the writes before it committed. Without a kept one it
// opens its own.
TEST(AgentLedgerStore, AReadTakesTheKeptConnectionAndHandsItBack) {
  LedgerEnv env;
  env.conversation("c1");
  auto title = [](base::SqliteConnection& c) {
    auto t = base::sql::text(c, "SELECT title FROM conversation WHERE id = 'c1'");
    return t.ok() && *t ? **t : std::string("<none>");
  };
  std::vector<sqlite3*> handles;
  {
    agent::LedgerThreadConnections keep;
    {
      auto r = agent::LedgerReadConnection::open(env.store);
      ASSERT_OK(r);
      handles.push_back(r->sql().handle());
      EXPECT_EQ(title(r->sql()), "t");
    }
    ASSERT_OK(agent::ledger_write(env.store, [&](base::SqliteConnection& c) -> base::Result<void> {
      handles.push_back(c.handle());
      return base::sql::exec(c, "UPDATE conversation SET title = 't2' WHERE id = 'c1'").ok() ? base::ok_result()
                                                                                           : base::Error{"UPDATE"};
    }));
    auto r = agent::LedgerReadConnection::open(env.store);
    ASSERT_OK(r);
    handles.push_back(r->sql().handle());
    EXPECT_EQ(title(r->sql()), "t2");
  }
  ASSERT_EQ(handles.size(), 3u);
  for (sqlite3* h : handles) EXPECT_EQ(h, handles[0]);
  auto own = agent::LedgerReadConnection::open(env.store);
  ASSERT_OK(own);
  EXPECT_EQ(title(own->sql()), "t2");
}

// Commits `n` ledger writes of a blob of 256 KiB each (64 pages of the log and more) on this
// thread.
void write_blobs(const agent::RuntimeStore& store, int n) {
  const std::string blob(256 * 1024, 'x');
  for (int i = 0; i < n; ++i)
    ASSERT_OK(agent::ledger_write(store, [&](base::SqliteConnection& c) { return agent::ledger_store_sensitive_blob(c, blob); }));
}

// The pages the log file has held at most since it was made: it is written over from its start
// after each complete checkpoint, and never shrinks.
std::uintmax_t log_file_pages(const LedgerEnv& env) {
  return std::filesystem::file_size(env.db.path.string() + "-wal") / 4096;
}

// Kept connections that hand their checkpoints over copy nothing into the database file in their
// own commits: the log grows past the auto-checkpoint mark for as long as the checkpointer is
// held. Once it has run, the log holds nothing it has not copied, so the next commit starts the
// log anew.
TEST(AgentLedgerStore, KeptConnectionsLeaveTheirCheckpointsToTheCheckpointer) {
  LedgerEnv env;
  ASSERT_EQ(env.count("PRAGMA page_size"), 4096);
  agent::LedgerCheckpointer checkpointer(env.store);
  agent::LedgerThreadConnections keep(&checkpointer);
  checkpointer.TEST_hold(true);
  write_blobs(env.store, 40);
  ASSERT_GE(log_file_pages(env), 2u * agent::LedgerCheckpointer::kLogPages);

  checkpointer.TEST_hold(false);
  EXPECT_EQ(checkpointer.TEST_wait_for_checkpoints(1), SQLITE_OK);
  write_blobs(env.store, 1);
  int log = -1, copied = -1;
  ASSERT_EQ(sqlite3_wal_checkpoint_v2(env.conn().handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied), SQLITE_OK);
  EXPECT_LT(log, agent::LedgerCheckpointer::kLogPages);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM sensitive_blob"), 41);
  // Each commit of the kept connection is as durable as before: it waits for its flush of the log.
  std::optional<std::int64_t> level;
  ASSERT_OK(agent::ledger_write(env.store, [&](base::SqliteConnection& c) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(level, base::sql::integer(c, "PRAGMA synchronous"));
    return base::ok_result();
  }));
  EXPECT_EQ(level, 2);  // FULL
}

// The tasks of one file share one checkpointer while any of them holds it, and a file of its own
// gets its own; once the last holder lets go it ends, and the next task starts a new one.
TEST(AgentLedgerStore, TasksOfOneFileShareOneCheckpointerWhileItIsHeld) {
  LedgerEnv env;
  LedgerEnv other;
  auto first = agent::LedgerCheckpointer::shared_for(env.store);
  auto second = agent::LedgerCheckpointer::shared_for(env.store);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(agent::LedgerCheckpointer::shared_for(other.store).get(), first.get());
  std::weak_ptr<agent::LedgerCheckpointer> watch = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(watch.expired());

  // A shared one takes the checkpoints of a task's kept connections as one of its own does.
  auto shared = agent::LedgerCheckpointer::shared_for(env.store);
  {
    agent::LedgerThreadConnections keep(shared.get());
    shared->TEST_hold(true);
    write_blobs(env.store, 40);
    EXPECT_GE(log_file_pages(env), 2u * agent::LedgerCheckpointer::kLogPages);
    shared->TEST_hold(false);
    EXPECT_EQ(shared->TEST_wait_for_checkpoints(1), SQLITE_OK);
  }
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM sensitive_blob"), 40);
}

// A task's connections leave its scope checkpointing for themselves again, for the thread's
// general keep: the page's next read on that thread takes one instead of loading the schema on a
// new one, and its commits no longer call a checkpointer that may be gone.
TEST(AgentLedgerStore, ConnectionsLeaveTheCheckpointersScopeCheckpointingForThemselves) {
  LedgerEnv env;
  auto checkpointer = agent::LedgerCheckpointer::shared_for(env.store);
  std::thread([&] {  // a thread of its own, as a task of the blocking pool: nothing kept before
    {
      agent::LedgerThreadConnections keep(checkpointer.get());
      write_blobs(env.store, 1);
    }
    EXPECT_EQ(agent::TEST_agent_db_kept_count(), 1u);
    checkpointer.reset();  // its thread ends with the last holder
    {
      auto conn = agent::runtime_store_connect(env.store);
      ASSERT_OK(conn);
      EXPECT_EQ(agent::TEST_agent_db_kept_count(), 0u);  // taken out of the keep
      EXPECT_EQ(*base::sqlite_query_int64(conn->sql(), "PRAGMA wal_autocheckpoint"), agent::LedgerCheckpointer::kLogPages);
    }
    write_blobs(env.store, 40);  // past the mark twice over: the commits checkpoint for themselves
    EXPECT_LT(log_file_pages(env), 2u * agent::LedgerCheckpointer::kLogPages);
  }).join();
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM sensitive_blob"), 41);
}

// A lane that keeps writing while the checkpointer has not copied the log (held here, behind in
// use) checkpoints in its own commits past the bound: the log file stays bounded.
TEST(AgentLedgerStore, TheLogStaysBoundedWhileTheCheckpointerFallsBehind) {
  LedgerEnv env;
  agent::LedgerCheckpointer checkpointer(env.store);
  agent::LedgerThreadConnections keep(&checkpointer);
  checkpointer.TEST_hold(true);
  write_blobs(env.store, 150);  // about 9,800 pages of log without a checkpoint
  EXPECT_LT(log_file_pages(env), 5u * agent::LedgerCheckpointer::kLogPages);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM sensitive_blob"), 150);
}

// A checkpointer that cannot open the file gives the checkpoints back to the commits, so the log
// stays as short as it would without one.
TEST(AgentLedgerStore, CommitsCheckpointThemselvesWhenTheCheckpointerHasNoConnection) {
  LedgerEnv env;
  agent::LedgerCheckpointer checkpointer(agent::RuntimeStore{env.db.path.parent_path() / "missing" / "agent.sqlite"});
  agent::LedgerThreadConnections keep(&checkpointer);
  write_blobs(env.store, 20);  // past the mark: the checkpointer is asked, and fails
  EXPECT_EQ(checkpointer.TEST_wait_for_checkpoints(1), SQLITE_CANTOPEN);
  write_blobs(env.store, 40);
  EXPECT_LT(log_file_pages(env), 2u * agent::LedgerCheckpointer::kLogPages);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM sensitive_blob"), 60);
}

TEST(AgentLedgerStore, FailedCommitReportsItsErrorAndEndsTheTransaction) {
  LedgerEnv env;
  auto conn = agent::runtime_store_connect(env.store);
  ASSERT_OK(conn);
  auto& c = conn->sql();
  ASSERT_OK(c.exec("BEGIN IMMEDIATE"));
  // A deferred foreign-key violation is only found at COMMIT.
  ASSERT_OK(c.exec("PRAGMA defer_foreign_keys = ON"));
  ASSERT_OK(c.exec("INSERT INTO acl_turn (turn_id, session_id, turn_ordinal, input_message_id, state, created_at, "
                   "updated_at) VALUES ('t', 'no-such-session', 1, 'm', 'CREATED', 0, 0)"));
  auto r = agent::ledger_commit(c);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("FOREIGN KEY constraint failed"));
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_turn"), 0);
}

TEST(AgentLedgerStore, ConnectNeverMigratesOpenDoes) {
  TempDir dir("ledger");
  agent::RuntimeStore bare{dir.path() / "agent.sqlite"};
  auto read = agent::ledger_read_runtime_control(bare);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error(), HasSubstr("no such table"));
  auto opened = agent::runtime_store_open(bare.path);
  ASSERT_OK(opened);
  auto rc = agent::ledger_read_runtime_control(*opened);
  ASSERT_OK(rc);
  EXPECT_EQ(rc->owner, RuntimeOwner::Kestrum2);
  EXPECT_EQ(rc->epoch, 2);
  EXPECT_EQ(rc->admission, RuntimeAdmission::Active);
}

TEST(AgentLedgerStore, CanonicalTextIgnoresKeyOrderAndBlobsAreUnpinned) {
  auto a = agent::ledger_payload_canonical_text(parse(R"({"b":1,"a":{"y":[1,2],"x":"é"}})"));
  auto b = agent::ledger_payload_canonical_text(parse(R"({"a":{"x":"é","y":[1,2]},"b":1})"));
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, R"({"a":{"x":"é","y":[1,2]},"b":1})");
  EXPECT_EQ(base::canonical_json_text("{").error().rfind("canonicalize: ", 0), 0u);

  LedgerEnv env;
  auto ref = agent::ledger_write(env.store, [](base::SqliteConnection& c) {
    return agent::ledger_store_sensitive_blob(c, "abc");
  });
  ASSERT_OK(ref);
  EXPECT_EQ(ref->size(), 32u);
  EXPECT_EQ(env.one("SELECT content_hash, size, content, pinned, refcount, purged_at FROM sensitive_blob"),
            base::sha256_hex("abc") + "|3|abc|0|0|NULL");
}

TEST(AgentLedgerControl, ReadRefusesUnknownTextsOwnerFirst) {
  LedgerEnv env;
  struct Case {
    const char* owner;
    const char* admission;
    const char* error;
  } cases[] = {
      {"KESTRUM2", "DRAINING", ""},
      {"LEGACY", "CLOSED", ""},
      {"OTHER", "NOPE", "UNKNOWN_RUNTIME_OWNER:OTHER"},
      {"KESTRUM2", "active", "UNKNOWN_RUNTIME_ADMISSION:active"},
  };
  // The CHECK constraints keep such texts out; a file written by something else may still hold them.
  env.exec("PRAGMA ignore_check_constraints = ON");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + "/" + c.admission);
    env.exec(std::string("UPDATE agent_runtime_control SET owner = '") + c.owner + "', admission = '" + c.admission +
             "'");
    auto rc = agent::runtime_control_read(env.conn());
    EXPECT_EQ(rc.ok(), std::string(c.error).empty());
    if (!rc.ok()) {
      EXPECT_EQ(rc.error(), c.error);
    }
  }
}

TEST(AgentLedgerControl, FenceAndAdmissionTransitions) {
  struct Case {
    std::int64_t epoch;
    RuntimeAdmission expected, next;
    const char* error;
    const char* admission_after;
  } cases[] = {
      {2, RuntimeAdmission::Active, RuntimeAdmission::Closed, "", "CLOSED"},
      {2, RuntimeAdmission::Closed, RuntimeAdmission::Active, "ADMISSION_CLOSED:expected=CLOSED,current=ACTIVE",
       "ACTIVE"},
      {1, RuntimeAdmission::Active, RuntimeAdmission::Closed, "STALE_RUNTIME:expected=KESTRUM2@1,current=KESTRUM2@2",
       "ACTIVE"},
      {2, RuntimeAdmission::Active, RuntimeAdmission::Active, "", "ACTIVE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    LedgerEnv env;
    auto r = agent::ledger_set_admission(env.store, RuntimeOwner::Kestrum2, c.epoch, c.expected, c.next);
    EXPECT_EQ(r.ok(), std::string(c.error).empty());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(env.one("SELECT admission FROM agent_runtime_control"), c.admission_after);
  }
}

TEST(AgentLedgerControl, ClosedAndDrainingAdmissionsRefuseNewTurns) {
  for (const char* admission : {"CLOSED", "DRAINING"}) {
    SCOPED_TRACE(admission);
    LedgerEnv env;
    env.conversation("c1");
    env.exec(std::string("UPDATE agent_runtime_control SET admission = '") + admission + "'");
    auto tx = agent::LedgerTx::begin(env.store);
    ASSERT_OK(tx);
    auto t = agent::ledger_open_turn(tx->sql(), "c1", "m1", test_driver(), 2);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), std::string("ADMISSION_CLOSED:expected=ACTIVE,current=") + admission);
  }
}

TEST(AgentLedgerControl, AdmissionReleasesAreImmutableAndTheFirstStays) {
  LedgerEnv env;
  auto t = env.open_turn();
  auto ins = [&](const char* reason) {
    env.exec("INSERT OR IGNORE INTO acl_admission_release VALUES ('" + t.execution_id + "', '" + reason + "', 1)");
  };
  ins("DRIVER_RUN_NOT_FOUND");
  ins("DRIVER_RUN_NOT_FOUND_LAZY");
  EXPECT_EQ(env.one("SELECT reason FROM acl_admission_release"), "DRIVER_RUN_NOT_FOUND");
  auto upd = env.conn().exec("UPDATE acl_admission_release SET reason = 'x'");
  EXPECT_EQ(upd.error(), "acl_admission_release rows are immutable");
  auto del = env.conn().exec("DELETE FROM acl_admission_release");
  EXPECT_EQ(del.error(), "acl_admission_release rows are permanent");
}

}  // namespace
}  // namespace linvo::app::testing
