/*
 * Checks how settings are turned into a checkpointer, a store and a thread metadata store. The
 * first test sends each settings combination through both factories and compares the backend, file
 * path or error text. The second puts two stores on different files beside one open database and
 * reads SQLite's change counter to tell which of them writes through that database's connection.
 * The last drives a memory-backed thread store as the user "alice" and checks what another user,
 * or no user filter, may see and change.
 */
#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sidecar/kestrum/graph/sqlite_saver.hpp"
#include "sidecar/kestrum/runtime/providers.hpp"
#include "sidecar/kestrum/runtime/thread_meta_store.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

namespace fs = std::filesystem;

TEST(Providers, BackendChoiceIsSharedByCheckpointerAndStore) {
  testing::TempDir dir;
  // An empty optional means that the settings section is absent. When both are given the legacy
  // one wins: the third row pairs legacy "memory" with a sqlite database section and expects
  // memory.
  struct Case {
    const char* name;
    std::optional<CheckpointerSettings> legacy;
    std::optional<DatabaseSettings> database;
    std::string expect;  // "memory", a path below dir, or an error text
  };
  DatabaseSettings sqlite;
  sqlite.backend = "sqlite";
  // Neither folder exists yet, so the row passes only if building the backend creates the whole
  // path.
  sqlite.sqlite_dir = (dir.path() / "not" / "yet").string();
  DatabaseSettings pg;
  pg.backend = "postgres";
  DatabaseSettings odd;
  odd.backend = "mysql";
  const std::vector<Case> cases = {
      {"no sections", {}, {}, "memory"},
      {"database sqlite in a new folder", {}, sqlite, "not/yet/kestrum.db"},
      {"legacy section decides alone", CheckpointerSettings{"memory", {}}, sqlite, "memory"},
      {"legacy sqlite defaults to store.db", CheckpointerSettings{"sqlite", {}}, {}, "store.db"},
      {"postgres without url", {}, pg, "DATABASE_CONFIG:database.postgres_url is required for the postgres backend"},
      {"legacy postgres without text", CheckpointerSettings{"postgres", {}}, {},
       "CHECKPOINTER_CONFIG:checkpointer.connection_string is required for the postgres backend"},
      {"unknown database", {}, odd, "DATABASE_CONFIG:Unknown database backend: 'mysql'"},
      {"unknown legacy type", CheckpointerSettings{"redis", {}}, {},
       "CHECKPOINTER_CONFIG:Unknown checkpointer type: 'redis'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderSettings s{c.legacy, c.database, dir.path().string()};
    auto cp = make_checkpointer(s);
    auto st = make_store(s);
    // A colon marks an expected error, since the error rows read CODE:message while "memory" and
    // the relative paths hold none.
    if (c.expect.find(':') != std::string::npos) {
      ASSERT_FALSE(cp.ok());
      EXPECT_EQ(cp.error(), c.expect);
      continue;
    }
    ASSERT_TRUE(cp.ok()) << cp.error();
    ASSERT_TRUE(st.ok()) << st.error();
    if (c.expect == "memory") {
      EXPECT_TRUE(dynamic_cast<graph::MemorySaver*>(cp->get()));
      EXPECT_TRUE(dynamic_cast<graph::InMemoryStore*>(st->get()));
      continue;
    }
    // Checkpointer and store must report the same normalised path, and the file must be on disk
    // once both are built.
    const auto want = (dir.path() / c.expect).lexically_normal().string();
    auto* saver = dynamic_cast<graph::SqliteSaver*>(cp->get());
    auto* store = dynamic_cast<graph::SqliteStore*>(st->get());
    ASSERT_TRUE(saver && store);
    EXPECT_EQ(saver->path(), want);
    EXPECT_EQ(store->path(), want);
    EXPECT_TRUE(fs::exists(want));
  }
  // SQLite's special names pass through untouched, because ":memory:" or a "file:" URI joined to a
  // folder would lose its meaning. A plain relative path is joined to the base and normalised.
  EXPECT_EQ(resolve_sqlite_conn_str(":memory:", "/base"), ":memory:");
  EXPECT_EQ(resolve_sqlite_conn_str("file:x.db?mode=ro", "/base"), "file:x.db?mode=ro");
  EXPECT_EQ(resolve_sqlite_conn_str("a/../b.db", "/base"), "/base/b.db");
}

// The store in the runtime database borrows the connection the database keeps for this thread,
// and answers as a store over connections of its own does after the same calls.
TEST(Providers, StoreInTheRuntimeDatabaseBorrowsItsConnections) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  ASSERT_TRUE(db);
  DatabaseSettings lent_section;
  lent_section.backend = "sqlite";
  lent_section.sqlite_dir = (dir.path() / "data").string();
  DatabaseSettings own_section = lent_section;
  own_section.sqlite_dir = (dir.path() / "own").string();
  auto lent = make_store(ProviderSettings{{}, lent_section, dir.path().string()}, db);
  auto own = make_store(ProviderSettings{{}, own_section, dir.path().string()}, db);  // another file
  ASSERT_TRUE(lent.ok() && own.ok());
  // sqlite3_total_changes counts the rows changed through one connection since it was opened, so
  // writes made by another connection do not show. Here -1 stands for a failed connect.
  auto changes_on_kept = [&] {
    auto conn = db->connect();
    return conn.ok() ? sqlite3_total_changes(conn->handle()) : -1;
  };
  const int before = changes_on_kept();
  ASSERT_TRUE((*lent)->put({"threads"}, "a", {{"status", "idle"}}).ok());
  // One put changes one row on the kept connection. A store with a connection of its own would
  // leave the count at its old value.
  EXPECT_EQ(changes_on_kept(), before + 1);
  ASSERT_TRUE((*own)->put({"threads"}, "a", {{"status", "idle"}}).ok());
  EXPECT_EQ(changes_on_kept(), before + 1);

  // The same calls run on both stores: "a" goes from idle to busy, "b" is added and removed again,
  // and "c" lies in a nested namespace.
  for (auto* store : {lent->get(), own->get()}) {
    ASSERT_TRUE(store->put({"threads"}, "b", {{"status", "busy"}, {"n", 1}}).ok());
    ASSERT_TRUE(store->put({"threads", "x"}, "c", {{"status", "busy"}}).ok());
    ASSERT_TRUE(store->put({"threads"}, "a", {{"status", "busy"}}).ok());
    ASSERT_TRUE(store->remove({"threads"}, "b").ok());
  }
  // Folds a store's answers into one array so that two stores compare in one step. Timestamps
  // differ between them, so just their order is kept.
  auto seen = [](graph::Store& store) {
    Json out = Json::array();
    auto items = store.search({"threads"}, {{"status", "busy"}}, 10);
    EXPECT_TRUE(items.ok());
    for (const auto& i : *items) out.push_back({i.ns, i.key, i.value, i.created_at <= i.updated_at});
    auto one = store.get({"threads"}, "a");
    out.push_back(one.ok() && one->has_value() ? (*one)->value : Json("missing"));
    out.push_back(store.get({"threads"}, "b").ok() && !store.get({"threads"}, "b")->has_value());
    return out;
  };
  EXPECT_EQ(seen(**lent), seen(**own));
  // Four entries: the search hits "a" and "c" (the search also covers nested namespaces), the
  // value of "a", and the flag that "b" is gone.
  EXPECT_EQ(seen(**lent).size(), 4u);
}

TEST(MemoryThreadMetaStore, OwnershipMergeAndSearch) {
  EXPECT_EQ(make_thread_store(nullptr, nullptr).error(),
            "VALUE_ERROR:make_thread_store requires either a session_factory (SQL) or a store (memory)");
  auto made = make_thread_store(nullptr, std::make_shared<graph::InMemoryStore>());
  ASSERT_TRUE(made.ok());
  auto& threads = **made;
  ASSERT_TRUE(dynamic_cast<MemoryThreadMetaStore*>(&threads));
  // While this scope lives, calls that name no user act as alice.
  CurrentUserScope alice("alice");
  ASSERT_TRUE(threads.create("t1", std::string("lead"), AUTO, {}, {{"project", "x"}}).ok());
  ASSERT_TRUE(threads.create("t2", {}, NO_USER_FILTER).ok());  // no owner
  // The last argument decides about a thread that does not exist: t9 is allowed without it and
  // refused with it. The ownerless t2 stays open to bob even then.
  EXPECT_TRUE(*threads.check_access("t2", "bob", true));
  EXPECT_FALSE(*threads.check_access("t1", "bob"));
  EXPECT_TRUE(*threads.check_access("t9", "bob"));
  EXPECT_FALSE(*threads.check_access("t9", "bob", true));
  EXPECT_FALSE(threads.get("t2")->has_value());  // a scoped read of an ownerless thread

  ASSERT_TRUE(threads.update_metadata("t1", {{"stage", 2}}).ok());
  ASSERT_TRUE(threads.update_status("t1", "running").ok());
  // An ok result does not prove that a row changed, so the status is read back below.
  ASSERT_TRUE(threads.update_status("t1", "stolen", std::string("bob")).ok());  // not bob's: no change
  auto t1 = **threads.get("t1");
  EXPECT_EQ(t1["metadata"], Json({{"project", "x"}, {"stage", 2}}));
  EXPECT_EQ(t1["status"], "running");
  EXPECT_EQ(t1["values"], Json::object());

  auto found = threads.search({{"project", "x"}}, std::string("running"));
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0]["thread_id"], "t1");
  EXPECT_EQ((*found)[0]["assistant_id"], "lead");
  EXPECT_EQ(threads.search(nullptr, {}, 100, 0, NO_USER_FILTER)->size(), 2u);
  ASSERT_TRUE(threads.update_owner("t1", "bob").ok());
  // The thread now belongs to bob and is hidden from alice. The removal is made as bob, and the
  // unfiltered read then shows that the row itself is gone.
  EXPECT_FALSE(threads.get("t1")->has_value());
  ASSERT_TRUE(threads.remove("t1", std::string("bob")).ok());
  EXPECT_FALSE(threads.get("t1", NO_USER_FILTER)->has_value());
}

}  // namespace
}  // namespace kestrum::runtime
