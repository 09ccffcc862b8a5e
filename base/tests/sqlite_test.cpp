#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "base/random.hpp"
#include "base/sqlite.hpp"

using namespace linvo::base;

namespace {

struct TempDb {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("linvo-sqlite-" + random_hex(8) + ".db");
  ~TempDb() {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
      std::filesystem::remove(path.string() + suffix, ec);
  }
};

SqliteConnection open_ok(const std::string& path, SqliteOpenOptions o = {}) {
  auto c = SqliteConnection::open(path, o);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return std::move(c).value();
}

// The statements the connection has made and not yet finalized (held or kept).
int live_statements(const SqliteConnection& c) {
  int n = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(c.handle(), nullptr); s != nullptr; s = sqlite3_next_stmt(c.handle(), s))
    ++n;
  return n;
}

}  // namespace

TEST(Sqlite, ForeignKeysAreEnforcedOnEveryConnection) {
  TempDb t;
  auto c = open_ok(t.path.string());
  ASSERT_TRUE(c.exec("CREATE TABLE p(id INTEGER PRIMARY KEY);"
                     "CREATE TABLE ch(pid INTEGER NOT NULL REFERENCES p(id) ON DELETE CASCADE);"
                     "INSERT INTO p VALUES(1); INSERT INTO ch VALUES(1);"));
  EXPECT_EQ(*sqlite_query_int64(c, "PRAGMA foreign_keys"), 1);
  // A second connection gets it too, and the cascade runs there.
  auto c2 = open_ok(t.path.string());
  ASSERT_TRUE(c2.exec("DELETE FROM p WHERE id=1"));
  EXPECT_EQ(*sqlite_query_int64(c2, "SELECT COUNT(*) FROM ch"), 0);
  auto bad = c2.exec("INSERT INTO ch VALUES(7)");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("FOREIGN KEY"), std::string::npos) << bad.error();
}

TEST(Sqlite, TypedBindsAndCheckedColumns) {
  auto c = open_ok(":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE t(i INTEGER, r REAL, s TEXT, n TEXT)"));
  auto ins = c.prepare("INSERT INTO t VALUES(?1, ?2, ?3, ?4)");
  ASSERT_TRUE(ins.ok());
  ASSERT_TRUE(ins->bind(1, std::int64_t{-9007199254740993}));
  ASSERT_TRUE(ins->bind(2, 0.25));
  ASSERT_TRUE(ins->bind(3, std::string_view("中文\0x", 8)));  // embedded NUL kept
  ASSERT_TRUE(ins->bind(4, std::optional<std::string>()));
  ASSERT_TRUE(ins->run());
  EXPECT_FALSE(ins->bind(5, 1).ok());  // out of range parameter

  auto sel = c.prepare("SELECT i, r, s, n FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(*sel->get_int64(0), -9007199254740993);
  EXPECT_EQ(*sel->get_double(1), 0.25);
  EXPECT_EQ(*sel->get_text(2), std::string("中文\0x", 8));
  EXPECT_FALSE(sel->get_optional_text(3)->has_value());
  EXPECT_FALSE(sel->get_int64(2).ok());  // text is not an integer
  EXPECT_FALSE(sel->get_text(0).ok());
  EXPECT_FALSE(sel->get_text(3).ok());   // null is not text
  EXPECT_FALSE(*sel->step());
}

// A lent text is read when the statement runs, from the caller's bytes, and a view of a column
// reads the row's bytes whole (embedded NUL and non-ASCII included) without a copy.
TEST(Sqlite, LentTextsAndColumnViews) {
  auto c = open_ok(":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE t(s TEXT)"));
  auto ins = c.prepare("INSERT INTO t VALUES(?1)");
  ASSERT_TRUE(ins.ok());
  std::string text(std::string("中文\0x", 8) + std::string(100000, 'a'));
  ASSERT_TRUE(ins->bind_lent(1, text));
  text[9] = 'b';  // lent, not copied: the run stores what the bytes are then
  ASSERT_TRUE(ins->run());
  ins->clear_bindings();
  auto sel = c.prepare("SELECT s FROM t");
  ASSERT_TRUE(sel.ok());
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->column_text_view(0), text);
  EXPECT_EQ(sel->column_text(0), text);
  EXPECT_FALSE(*sel->step());
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto c = open_ok(":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE t(x)"));
  {
    auto tx = SqliteTransaction::begin(c);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES(1)"));
    EXPECT_TRUE(c.in_transaction());
  }
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(*sqlite_query_int64(c, "SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = SqliteTransaction::begin(c, SqliteTxMode::deferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES(2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit().ok());
  }
  EXPECT_EQ(*sqlite_query_int64(c, "SELECT COUNT(*) FROM t"), 1);
}

TEST(Sqlite, ErrorsAreSqliteMessages) {
  auto c = open_ok(":memory:");
  auto p = c.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), "no such table: nowhere");
  auto missing = SqliteConnection::open("/nonexistent-dir-linvo/x.db");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(sqlite_query_int64(c, "SELECT 1 WHERE 0").ok());
}

TEST(Sqlite, RefusedDuplicatesCarryTheirCodeBesideTheMessage) {
  auto c = open_ok(":memory:");
  ASSERT_TRUE(c.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER CHECK (n > 0));"
                     "INSERT INTO t VALUES (1, 'a', 1)").ok());
  struct Case {
    const char* sql;
    std::string_view code;
    const char* message;
  } cases[] = {
      {"INSERT INTO t VALUES (2, 'a', 1)", kSqliteConstraintUnique, "UNIQUE constraint failed: t.name"},
      {"INSERT INTO t VALUES (1, 'b', 1)", kSqliteConstraintPrimaryKey, "UNIQUE constraint failed: t.id"},
      {"INSERT INTO t VALUES (3, 'c', 0)", "", "CHECK constraint failed: n > 0"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sql);
    auto prepared = c.prepare(k.sql);
    ASSERT_TRUE(prepared.ok());
    auto stepped = prepared->run();
    ASSERT_FALSE(stepped.ok());
    EXPECT_EQ(stepped.error(), k.message);
    EXPECT_EQ(stepped.code(), k.code);
    EXPECT_EQ(is_sqlite_duplicate(stepped), !k.code.empty());
    auto batch = c.exec(k.sql);
    EXPECT_EQ(batch.error(), k.message);
    EXPECT_EQ(batch.code(), k.code);
  }
}

// A failure of the file itself carries its code under SQLite's own message, so that a caller can
// tell its user what is wrong with the file without reading the message.
TEST(Sqlite, FailuresOfTheFileItselfCarryTheirCodeBesideTheMessage) {
  TempDb garbage;
  { std::ofstream(garbage.path, std::ios::binary) << std::string(2048, 'z'); }
  auto not_a_database = open_ok(garbage.path.string()).exec("SELECT * FROM sqlite_master");
  EXPECT_EQ(not_a_database.error(), "file is not a database");
  EXPECT_EQ(not_a_database.code(), kSqliteNotADatabase);

  auto unopenable = SqliteConnection::open("/nonexistent-dir-linvo/x.db");
  ASSERT_FALSE(unopenable.ok());
  EXPECT_EQ(unopenable.error(), "unable to open database file");
  EXPECT_EQ(unopenable.code(), kSqliteCantOpen);

  TempDb db;
  ASSERT_TRUE(open_ok(db.path.string()).exec("CREATE TABLE t(x)").ok());
  SqliteOpenOptions read_only;
  read_only.read_only = true;
  auto refused = open_ok(db.path.string(), read_only).exec("INSERT INTO t VALUES(1)");
  EXPECT_EQ(refused.error(), "attempt to write a readonly database");
  EXPECT_EQ(refused.code(), kSqliteReadOnly);

  auto plain = open_ok(":memory:").exec("SELECT * FROM nowhere");
  EXPECT_EQ(plain.code(), "");
}

TEST(Sqlite, ImmediateWriterWaitsForTheLockHolder) {
  TempDb t;
  SqliteOpenOptions quick;
  quick.busy_timeout_ms = 50;
  auto a = open_ok(t.path.string(), quick);
  ASSERT_TRUE(a.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)"));
  auto b = open_ok(t.path.string(), quick);
  auto txa = SqliteTransaction::begin(a);
  ASSERT_TRUE(txa.ok());
  // A second IMMEDIATE writer is refused at BEGIN (after the time-out), not half-way.
  auto txb = SqliteTransaction::begin(b);
  ASSERT_FALSE(txb.ok());
  EXPECT_EQ(txb.error(), "database is locked");
  ASSERT_TRUE(txa->commit());
  EXPECT_TRUE(SqliteTransaction::begin(b).ok());
}

TEST(Sqlite, KeptStatementsComeBackAsNew) {
  TempDb t;
  auto c = open_ok(t.path.string());
  ASSERT_TRUE(c.exec("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2)"));
  const std::string select = "SELECT x, ?1 FROM t ORDER BY x";
  auto first_row = [&](bool bind) -> std::pair<std::int64_t, bool> {
    auto st = c.prepare(select);
    EXPECT_TRUE(st.ok());
    if (bind) {
      EXPECT_TRUE(st->bind(1, std::int64_t{7}));
    }
    EXPECT_TRUE(*st->step());
    return {st->column_int64(0), st->column_is_null(1)};
  };
  // Without the keeping, a dropped statement is gone.
  EXPECT_EQ(first_row(true), std::make_pair(std::int64_t{1}, false));
  EXPECT_EQ(live_statements(c), 0);

  c.keep_prepared_statements();
  EXPECT_EQ(first_row(true), std::make_pair(std::int64_t{1}, false));
  EXPECT_EQ(live_statements(c), 1);
  // The same text again is the kept statement: from its first row, with no binding left over.
  EXPECT_EQ(first_row(false), std::make_pair(std::int64_t{1}, true));
  EXPECT_EQ(live_statements(c), 1);
  // A kept statement dropped halfway through its rows holds no read: a checkpoint that waits for
  // every reader goes through at once, and the next use sees the other connection's write.
  ASSERT_TRUE(c.exec("PRAGMA journal_mode=WAL"));
  SqliteOpenOptions quick;
  quick.busy_timeout_ms = 50;
  auto other = open_ok(t.path.string(), quick);
  (void)first_row(true);
  ASSERT_TRUE(other.exec("INSERT INTO t VALUES (0)"));
  EXPECT_EQ(*sqlite_query_int64(other, "PRAGMA wal_checkpoint(TRUNCATE)"), 0);
  EXPECT_EQ(first_row(true), std::make_pair(std::int64_t{0}, false));
  // A change of the table is seen by the kept statement.
  ASSERT_TRUE(other.exec("ALTER TABLE t ADD COLUMN y DEFAULT 5"));
  {
    auto st = c.prepare("SELECT * FROM t ORDER BY x");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_count(), 2);
  }
  {
    auto st = c.prepare("SELECT * FROM t ORDER BY x");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(other.exec("ALTER TABLE t ADD COLUMN z DEFAULT 6"));
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_count(), 3);
  }
}

TEST(Sqlite, KeptStatementsOnlyForWholeTextsAndInBounds) {
  TempDb t;
  auto c = open_ok(t.path.string());
  c.keep_prepared_statements();
  struct Case {
    const char* what;
    std::vector<std::string> texts;  // prepared and held together, then dropped
    int kept;
  };
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("SELECT " + std::to_string(i));
  const std::vector<Case> cases = {
      {"one text held twice at once gives two statements, both kept", {"SELECT 1", "SELECT 1"}, 2},
      {"a trailing blank or semicolon still makes one whole text", {"SELECT 2;  \n"}, 1},
      {"a text of two statements is not kept", {"SELECT 3; SELECT 4"}, 0},
      {"at most 64 texts are kept", many, 64},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto fresh = open_ok(t.path.string());
    fresh.keep_prepared_statements();
    {
      std::vector<SqliteStatement> held;
      for (const auto& text : k.texts) {
        auto st = fresh.prepare(text);
        ASSERT_TRUE(st.ok()) << st.error();
        held.push_back(std::move(st).value());
      }
      EXPECT_EQ(live_statements(fresh), static_cast<int>(k.texts.size()));
    }
    EXPECT_EQ(live_statements(fresh), k.kept);
  }
}

TEST(Sqlite, KeptStatementsFollowTheirConnection) {
  TempDb t;
  // Moved, the connection takes its kept statements along.
  auto a = open_ok(t.path.string());
  a.keep_prepared_statements();
  (void)a.prepare("SELECT 1");
  SqliteConnection b = std::move(a);
  EXPECT_EQ(live_statements(b), 1);
  (void)b.prepare("SELECT 2");
  EXPECT_EQ(live_statements(b), 2);
  // A statement held past its connection's close is finalized when it is dropped (the sanitizers
  // report a statement used after its connection or a connection never freed).
  std::optional<SqliteStatement> held;
  {
    auto st = b.prepare("SELECT 3");
    ASSERT_TRUE(st.ok());
    held.emplace(std::move(st).value());
  }
  b.close();
  held.reset();
}
