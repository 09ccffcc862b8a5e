#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/src/tm/maintenance.hpp"
#include "desktop/src/tm/operations.hpp"
#include "desktop/src/tm/queries.hpp"
#include "desktop/src/tm/state.hpp"
#include "desktop/tests/tm_test_util.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;
// Inside the namespace, tm names the translation-memory module and never the C library's struct tm.
namespace linvo::app {
namespace {
using linvo::base::SqliteConnection;

namespace {

// A file as the first release wrote it: only the pair table and the counters.
void write_legacy_file(const std::string& path, const std::string& rows_sql) {
  auto c = SqliteConnection::open(path);
  ASSERT_OK(c);
  auto r = c->exec(
      "CREATE TABLE tm(id INTEGER PRIMARY KEY, src_lang TEXT NOT NULL, tgt_lang TEXT NOT NULL, "
      "src_norm TEXT NOT NULL, src_raw TEXT NOT NULL, tgt TEXT NOT NULL, len INTEGER NOT NULL, "
      "created_seq INTEGER NOT NULL, last_seen_seq INTEGER NOT NULL, use_count INTEGER NOT NULL "
      "DEFAULT 1, source_file TEXT, UNIQUE(src_lang, tgt_lang, src_norm, tgt));"
      "CREATE TABLE tm_meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);"
      "INSERT INTO tm_meta VALUES('seq', 9);" +
      rows_sql);
  ASSERT_OK(r);
}

const char* kLegacyRows =
    "INSERT INTO tm VALUES(1, 'zh', 'en', 'a b', 'a  b', 'AB', 3, 1, 4, 2, '/docs/one.sdlxliff');"
    "INSERT INTO tm VALUES(2, 'zh', 'en', 'c', 'c', 'C', 1, 2, 2, 1, NULL);"
    "INSERT INTO tm VALUES(3, 'zh', 'en', 'd', 'd', 'D', 1, 3, 3, 1, '');"
    "INSERT INTO tm VALUES(4, 'zh', 'en', 'e', 'e', 'E', 1, 5, 6, 1, ' \t');"
    "INSERT INTO tm VALUES(5, 'en', 'zh', 'f', 'f', 'F', 1, 7, 8, 3, '/docs/one.sdlxliff');"
    "INSERT INTO tm VALUES(6, 'zh', 'en', 'g', 'g', 'G', 1, 9, 9, 1, '/docs/two.sdlxliff');";

std::int64_t active_version(tm::TmConnection& c) {
  return q64(c, "SELECT active_version FROM tm_schema_state WHERE id=1");
}

// While it lives, the calling thread does without the power to pass over file permissions (a
// test run as root has it), so that a read-only file or folder refuses it as it refuses the
// translator. The power stays permitted and is taken up again at the end; other threads keep it.
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    if (::syscall(SYS_capget, &head_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    lowered_ = ::syscall(SYS_capset, &head_, lowered) == 0;
  }
  ~WithoutPermissionOverride() {
    if (lowered_) (void)::syscall(SYS_capset, &head_, saved_);
  }
  WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
  WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

 private:
  __user_cap_header_struct head_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

TEST(TmDb, NewPathCreatesDirectoryAndVersionTwoFile) {
  TmTempDir t;
  const std::string path = (t.path() / "a" / "b" / "tm.sqlite").string();
  auto c = open_tm(path);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(active_version(c), 2);
  EXPECT_EQ(q64(c, "PRAGMA user_version"), 2);
  EXPECT_EQ(q64(c, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(q64(c, "PRAGMA busy_timeout"), 3000);
  for (const char* table : {"tm", "tm_meta", "tm_pair", "tm_source", "tm_source_alias",
                            "tm_source_language", "tm_pair_source", "tm_language_state"}) {
    EXPECT_EQ(q64(c, std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  auto mode = c.prepare("PRAGMA journal_mode");
  ASSERT_TRUE(*mode->step());
  EXPECT_EQ(mode->column_text(0), "wal");
  EXPECT_TRUE(tm::tm_migration_error_query(c)->state == tm::TmMigrationError::State::none);
}

TEST(TmDb, CascadesRunOnEveryConnection) {
  TmTempDir t;
  {
    auto c = open_tm(t.db());
    const auto pid = insert_pair(c, "zh", "en", "x", "X", 1);
    link_pair(c, pid, "/d/one");
  }
  auto c = open_tm(t.db());  // a fresh connection, as every operation opens one
  exec_ok(c, "DELETE FROM tm_pair");
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_source"), 0);
  exec_ok(c, "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang) SELECT id, 'zh', 'en' FROM tm_source");
  exec_ok(c, "DELETE FROM tm_source");
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source_language"), 0);
}

TEST(TmDb, LegacyFileIsUpgradedAtFirstOpen) {
  TmTempDir t;
  write_legacy_file(t.db(), kLegacyRows);
  auto c = open_tm(t.db());
  EXPECT_EQ(active_version(c), 2);
  EXPECT_EQ(q64(c, "PRAGMA user_version"), 2);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm"), 6);  // the legacy table stays
  // Every row copied with its values.
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair p JOIN tm t ON t.src_lang=p.src_lang AND "
                   "t.tgt_lang=p.tgt_lang AND t.src_norm=p.src_norm AND t.src_raw=p.src_raw AND "
                   "t.tgt=p.tgt AND t.len=p.len AND t.created_seq=p.created_seq AND "
                   "t.last_seen_seq=p.last_seen_seq AND t.use_count=p.use_count"),
            6);
  // Blank, empty and NULL source files give no source.
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source"), 2);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_source"), 3);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_source ps JOIN tm_pair p ON p.id=ps.pair_id "
                   "WHERE ps.first_seen_seq=p.created_seq AND ps.last_seen_seq=p.last_seen_seq"),
            3);
  // one.sdlxliff is registered for both directions, eligible.
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source_language l JOIN tm_source s ON "
                   "s.id=l.source_id WHERE s.canonical_path='/docs/one.sdlxliff' AND "
                   "l.eligible_state='eligible'"),
            2);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_language_state WHERE generation=0 AND "
                   "registry_revision=0 AND last_rebuilt_at IS NULL"),
            2);
  // A second open changes nothing.
  auto c2 = open_tm(t.db());
  EXPECT_EQ(q64(c2, "SELECT COUNT(*) FROM tm_pair"), 6);
  EXPECT_EQ(q64(c2, "SELECT COUNT(*) FROM tm_pair_source"), 3);
  EXPECT_EQ(q64(c2, "SELECT total_changes()"), 0);
}

// The upgrade makes the character index before it copies the rows: they reach it as they come.
TEST(TmDb, UpgradedLegacyFileIsSearchedByCharacterWithTheScansRows) {
  TmTempDir t;
  write_legacy_file(t.db(), kLegacyRows);
  auto c = open_tm(t.db());
  ASSERT_TRUE(*tm::tm_has_pair_chars_index(c));
  for (const char* q : {"c", "E", "b", "a ", "f"}) {
    SCOPED_TRACE(q);
    auto fast = tm::tm_list_pairs_query(c, "zh", "en", std::string(q), std::nullopt, 10, 0, "len", "asc");
    auto scan = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string(q), std::nullopt, 10, 0, "len", "asc");
    ASSERT_TRUE(fast.ok()) << fast.error();
    ASSERT_TRUE(scan.ok()) << scan.error();
    EXPECT_EQ(fast->total, scan->total);
    EXPECT_EQ(fast->items, scan->items);
  }
  EXPECT_EQ(tm::tm_list_pairs_query(c, "zh", "en", std::string("E"), std::nullopt, 10, 0, "", "")->total, 1u);
}

TEST(TmDb, FailedUpgradeKeepsLegacyLayoutReadableAndIsRetried) {
  TmTempDir t;
  // A length stored as text makes the copy fail half-way through.
  write_legacy_file(t.db(), std::string(kLegacyRows) +
                                "INSERT INTO tm VALUES(7, 'zh', 'en', 'h', 'h', 'H', 'bad', 10, "
                                "10, 1, '/docs/two.sdlxliff');");
  {
    auto c = open_tm(t.db());  // the open itself succeeds
    EXPECT_EQ(active_version(c), 1);
    auto err = tm::tm_migration_error_query(c);
    ASSERT_TRUE(err.ok());
    ASSERT_EQ(err->state, tm::TmMigrationError::State::text);
    EXPECT_NE(err->text.find("len"), std::string::npos) << err->text;
    // Nothing of the attempt remains.
    EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM main.sqlite_master WHERE name='tm_pair'"), 0);

    // The read queries see the legacy rows through the fallback.
    auto dump = tm::tm_dump_pairs_query(c, "zh", "en", std::nullopt);
    ASSERT_OK(dump);
    EXPECT_EQ(dump->size(), 6u);
    auto files = tm::tm_source_files_query(c, "zh", "en");
    ASSERT_OK(files);
    // In the legacy layout a source is any non-NULL path text, blank ones included.
    ASSERT_EQ(files->size(), 4u);
    EXPECT_EQ((*files)[0], (tm::TmSourceFileCount{"/docs/two.sdlxliff", 2}));
    EXPECT_EQ((*files)[1], (tm::TmSourceFileCount{"", 1}));
    EXPECT_EQ((*files)[2], (tm::TmSourceFileCount{" \t", 1}));
    EXPECT_EQ((*files)[3], (tm::TmSourceFileCount{"/docs/one.sdlxliff", 1}));
    auto page = tm::tm_list_pairs_query(c, "zh", "en", std::nullopt, std::string("/docs/one.sdlxliff"),
                                    10, 0, "", "");
    ASSERT_OK(page);
    ASSERT_EQ(page->items.size(), 1u);
    EXPECT_EQ(page->items[0].source_file, "/docs/one.sdlxliff");
    // A search through the fallback gives the LIKE road's rows, or its refusal ("h" finds the row
    // whose length is text).
    for (const char* q : {"a", "B", "a  b", "h", "_", "zz"}) {
      SCOPED_TRACE(q);
      auto fast = tm::tm_list_pairs_query(c, "zh", "en", std::string(q), std::nullopt, 10, 0, "", "");
      auto scan = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string(q), std::nullopt, 10, 0, "", "");
      ASSERT_EQ(fast.ok(), scan.ok());
      if (!fast.ok()) {
        EXPECT_EQ(fast.error(), scan.error());
        continue;
      }
      EXPECT_EQ(fast->total, scan->total);
      EXPECT_EQ(fast->items, scan->items);
    }
    auto langs = tm::tm_language_pairs_query(c);
    ASSERT_OK(langs);
    EXPECT_FALSE(tm::TEST_last_language_pairs_scanned());
    ASSERT_EQ(langs->size(), 2u);
    EXPECT_EQ((*langs)[0], (tm::TmLanguagePair{"en", "zh", 1, 0}));
    EXPECT_EQ((*langs)[1], (tm::TmLanguagePair{"zh", "en", 6, 0}));
    auto scanned_langs = tm::tm_language_pairs_scan_query(c);
    ASSERT_OK(scanned_langs);
    EXPECT_EQ(*langs, *scanned_langs);
    auto ov = tm::tm_overview_stats(c, "zh", "en");
    ASSERT_OK(ov);
    EXPECT_EQ(ov->pair_count, 6);
    EXPECT_EQ(ov->linked_sources, 4);
    EXPECT_EQ(ov->generation, 0);
    EXPECT_FALSE(ov->last_rebuilt_at.has_value());
    EXPECT_TRUE(ov->migration_error.has_value());
    EXPECT_EQ(*tm::tm_count_pairs(c), 7);
  }
  {
    auto raw = SqliteConnection::open(t.db());
    ASSERT_TRUE(raw->exec("UPDATE tm SET len=1 WHERE id=7"));
  }
  auto c = open_tm(t.db());
  EXPECT_EQ(active_version(c), 2);
  EXPECT_EQ(tm::tm_migration_error_query(c)->state, tm::TmMigrationError::State::none);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM main.tm_pair"), 7);
}

TEST(TmDb, VersionTwoFileWithoutRegistrationsTableGainsIt) {
  TmTempDir t;
  {
    auto c = open_tm(t.db());
    insert_pair(c, "zh", "en", "x", "X", 1);
    exec_ok(c, "DROP TABLE tm_source_language; DROP INDEX idx_tm_pair_recent;");
  }
  auto c = open_tm(t.db());
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source_language"), 0);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_tm_pair_recent'"), 1);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair"), 1);
}

// Another process is upgrading (it holds the write lock and has already moved the version to 2)
// for longer than this open's busy time-out: this open's upgrade fails on the lock, and the
// failure must not move the file back to version 1 once the other upgrade has committed.
TEST(TmDb, ConcurrentUpgradeIsNeverMovedBackToVersionOne) {
  TmTempDir t;
  write_legacy_file(t.db(), kLegacyRows);
  {
    // Base tables present, still at version 1, as after an earlier failed attempt.
    auto raw = SqliteConnection::open(t.db());
    ASSERT_TRUE(raw->exec(
        "PRAGMA journal_mode=WAL; CREATE TABLE tm_schema_state(id INTEGER PRIMARY KEY "
        "CHECK(id=1), active_version INTEGER NOT NULL, migration_error TEXT, updated_at INTEGER "
        "NOT NULL DEFAULT (unixepoch())); INSERT INTO tm_schema_state(id, active_version) "
        "VALUES(1, 1);"));
  }
  auto other = SqliteConnection::open(t.db());
  ASSERT_TRUE(other.ok());
  auto tx = linvo::base::SqliteTransaction::begin(*other);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(other->exec(
      "CREATE TABLE tm_pair(id INTEGER PRIMARY KEY, src_lang, tgt_lang, src_norm, src_raw, tgt, "
      "len, created_seq, last_seen_seq, use_count); CREATE TABLE tm_source(id INTEGER PRIMARY "
      "KEY, canonical_path); UPDATE tm_schema_state SET active_version=2 WHERE id=1"));

  std::optional<linvo::base::Result<tm::TmConnection>> opened;
  std::thread opener([&] { opened.emplace(tm::tm_open_db(t.db())); });
  std::this_thread::sleep_for(std::chrono::milliseconds(3400));
  ASSERT_TRUE(tx->commit());
  opener.join();

  auto c = SqliteConnection::open(t.db());
  EXPECT_EQ(q64(*c, "SELECT active_version FROM tm_schema_state WHERE id=1"), 2);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->ok()) << opened->error();
}

// A memory the translator made read-only (the file, or the folder it lies in) is read as it is:
// its pairs are listed, no permission of it is widened to write into it, and every write is
// refused in words naming the file, which keeps its bytes.
TEST(TmDb, AReadOnlyMemoryIsReadAndItsWritesRefusedInWords) {
  struct Case {
    const char* name;
    unsigned file_mode;
    unsigned folder_mode;
  };
  for (const Case& c : {Case{"a read-only file", 0444, 0700}, Case{"a read-only folder", 0600, 0500}}) {
    SCOPED_TRACE(c.name);
    TmTempDir t;
    const std::string folder = (t.path() / "data").string();
    const std::string db = folder + "/tm.sqlite";
    {
      auto conn = open_tm(db);
      link_pair(conn, insert_pair(conn, "zh", "en", "弹簧", "spring", 1), "/d/one.sdlxliff");
    }
    ASSERT_FALSE(std::filesystem::exists(db + "-wal"));
    const std::string bytes = testing::read_text(db);
    ASSERT_EQ(::chmod(db.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    {
      WithoutPermissionOverride as_the_translator;
      auto state = tm::tm_state_new(db);
      std::vector<std::string> refusals;
      auto pairs = tm::tm_list_pairs(*state, "zh", "en", std::nullopt, std::nullopt, 10, 0, "", "");
      if (pairs.ok()) {
        EXPECT_EQ(pairs->total, 1u);
        if (auto r = tm::tm_observe_source(*state, "zh", "en", "/d/two.sdlxliff", true); !r) refusals.push_back(r.error());
        if (auto r = tm::tm_delete_by_source(*state, "zh", "en", "/d/one.sdlxliff"); !r) refusals.push_back(r.error());
        auto preview = tm::tm_clear_preview(*state, "zh", "en");
        ASSERT_TRUE(preview.ok()) << preview.error();
        if (auto r = tm::tm_clear_confirm(*state, preview->token); !r) refusals.push_back(r.error());
        EXPECT_EQ(refusals.size(), 3u);
      } else {
        // Without its folder's room for the shared-memory file, the memory cannot even be read.
        refusals.push_back(pairs.error());
      }
      for (const std::string& said : refusals) {
        EXPECT_EQ(said.rfind("记忆库文件 " + db + " 无法写入或打开:文件或所在的文件夹是只读的", 0), 0u) << said;
        EXPECT_NE(said.find("记忆库未改动。请检查数据文件夹的权限"), std::string::npos) << said;
        // SQLite's own words stand beside the translator's, whichever call of the command failed.
        EXPECT_NE(said.find("(SQLite:"), std::string::npos) << said;
      }
      EXPECT_EQ(mode_of(db) & 0222, c.file_mode & 0222);
      EXPECT_EQ(mode_of(folder), c.folder_mode);
    }
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(testing::read_text(db), bytes);
    auto conn = open_tm(db);
    EXPECT_EQ(q64(conn, "SELECT COUNT(*) FROM tm_pair"), 1);
    EXPECT_EQ(q64(conn, "SELECT COUNT(*) FROM tm_source"), 1);
  }
  // A first memory whose folder cannot be made in a read-only one.
  TmTempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0500), 0);
  {
    WithoutPermissionOverride as_the_translator;
    auto opened = tm::tm_open_db((t.path() / "data" / "tm.sqlite").string());
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().rfind("无法创建记忆库所在的文件夹 " + (t.path() / "data").string() + ",记忆库未打开", 0), 0u)
        << opened.error();
  }
  ASSERT_EQ(::chmod(t.path().c_str(), 0700), 0);
}

TEST(TmDb, SetupStepBuildsStateWithoutTouchingTheFile) {
  TmTempDir t;
  auto state = tm::tm_setup_state(t.path() / "appdata");
  EXPECT_EQ(state->db_path, (t.path() / "appdata" / "tm.sqlite").string());
  EXPECT_FALSE(std::filesystem::exists(t.path() / "appdata"));
  EXPECT_EQ(state->token_counter.load(), 0u);
  EXPECT_TRUE(state->tokens.empty());
  EXPECT_TRUE(state->pair_locks.empty());
}
}  // namespace
}  // namespace linvo::app
