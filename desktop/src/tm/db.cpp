#include "desktop/src/tm/db.hpp"

#include <sqlite3.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "base/result.hpp"
#include "base/unicode.hpp"
#include "desktop/src/tm/char_index.hpp"
#include "desktop/src/tm/trigram_index.hpp"
#include "desktop/src/tm/word_index.hpp"

namespace linvo::app::tm {

using base::Error;
using base::Result;
using base::SqliteStatement;
using base::SqliteTransaction;

namespace {

constexpr const char* kLegacySchema = R"sql(
CREATE TABLE IF NOT EXISTS tm(
  id INTEGER PRIMARY KEY,
  src_lang TEXT NOT NULL,
  tgt_lang TEXT NOT NULL,
  src_norm TEXT NOT NULL,
  src_raw TEXT NOT NULL,
  tgt TEXT NOT NULL,
  len INTEGER NOT NULL,
  created_seq INTEGER NOT NULL,
  last_seen_seq INTEGER NOT NULL,
  use_count INTEGER NOT NULL DEFAULT 1,
  source_file TEXT,
  UNIQUE(src_lang, tgt_lang, src_norm, tgt)
);
CREATE INDEX IF NOT EXISTS idx_exact ON tm(src_lang, tgt_lang, src_norm);
CREATE INDEX IF NOT EXISTS idx_len ON tm(src_lang, tgt_lang, len);
CREATE TABLE IF NOT EXISTS tm_meta(k TEXT PRIMARY KEY, v INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tm_schema_state(
  id INTEGER PRIMARY KEY CHECK(id=1),
  active_version INTEGER NOT NULL,
  migration_error TEXT,
  updated_at INTEGER NOT NULL DEFAULT (unixepoch())
);
INSERT OR IGNORE INTO tm_schema_state(id, active_version, migration_error) VALUES(1, 1, NULL);
)sql";

constexpr const char* kSourceLanguageTable = R"sql(
CREATE TABLE IF NOT EXISTS tm_source_language(
  source_id INTEGER NOT NULL REFERENCES tm_source(id) ON DELETE CASCADE,
  src_lang TEXT NOT NULL,
  tgt_lang TEXT NOT NULL,
  eligible_state TEXT NOT NULL DEFAULT 'unknown',
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY(source_id, src_lang, tgt_lang)
);
)sql";

// The fuzzy lookup reads the most recently seen pairs of a length window first and stops at its
// candidate cap; this index lets it walk a language pair by recency and test the length inside
// the index, so the scan ends after cap + 1 rows of the window instead of sorting the window.
constexpr const char* kRecencyIndex =
    "CREATE INDEX IF NOT EXISTS idx_tm_pair_recent ON tm_pair(src_lang, tgt_lang, last_seen_seq, "
    "len);";

// The schema of a text index over the pairs' texts: the FTS5 table `table` with `options`, over
// the pair table's rows, and the triggers that keep it in step with every write to that table.
std::string text_index_schema(std::string_view table, std::string_view options) {
  const std::string t(table);
  return "\nCREATE VIRTUAL TABLE " + t + " USING fts5(src_raw, tgt, content='tm_pair', content_rowid='id',\n  " +
         std::string(options) + ");\n" +
         "CREATE TRIGGER " + t + "_insert AFTER INSERT ON tm_pair BEGIN\n"
         "  INSERT INTO " + t + "(rowid, src_raw, tgt) VALUES(new.id, new.src_raw, new.tgt);\n"
         "END;\n"
         "CREATE TRIGGER " + t + "_delete AFTER DELETE ON tm_pair BEGIN\n"
         "  INSERT INTO " + t + "(" + t + ", rowid, src_raw, tgt) VALUES('delete', old.id, old.src_raw, old.tgt);\n"
         "END;\n"
         "CREATE TRIGGER " + t + "_update AFTER UPDATE OF src_raw, tgt ON tm_pair\n"
         "  WHEN old.src_raw IS NOT new.src_raw OR old.tgt IS NOT new.tgt BEGIN\n"
         "  INSERT INTO " + t + "(" + t + ", rowid, src_raw, tgt) VALUES('delete', old.id, old.src_raw, old.tgt);\n"
         "  INSERT INTO " + t + "(rowid, src_raw, tgt) VALUES(new.id, new.src_raw, new.tgt);\n"
         "END;\n";
}

// The pair list searches source and target texts for any substring. The trigram index
// (trigram_index.hpp) holds every run of three characters of the texts, folded as LIKE folds them,
// with its position, so that its phrase query of a search text of three characters and more finds
// the pairs LIKE finds. No text sizes: nothing ranks by them. As its tokenizer is the program's
// own, a connection without it (an earlier build, the sqlite3 shell) can read the memory but not
// change its pairs, as with the character index.
// A run of two characters is looked for as the prefix of the trigrams it begins (a search of runs
// between wildcards, a run followed by one '_'): the index's prefix index of two characters holds
// each such run with its places as one term, where without it FTS5 merges the pairs and places of
// every trigram the run begins on each search.
const std::string kPairTextIndex = text_index_schema(
    kTmPairTextTable, std::string("tokenize='") + kTmTrigramTokenizer + "', prefix='2', columnsize=0");

// The trigram index of earlier builds, by SQLite's own tokenizer, which folds letter case beyond
// ASCII: its phrases find both cases of a Cyrillic or accented word, and every pair found had to
// be read to tell them apart. It gives way to the index above on open; an earlier build that
// opens the memory makes it again, and the next open drops it again.
constexpr std::string_view kFormerPairTextTable = "tm_pair_text";

// Searches of one or two characters: the character index (char_index.hpp) holds, for every pair,
// the characters and two-character runs of its texts, without positions or text sizes (nothing
// ranks by them), so that such a search reads the pairs that hold it instead of trying every
// pair. Kept in step by triggers like the trigram index's; as its tokenizer is the program's
// own, a connection without it (an earlier build, the sqlite3 shell) can read the memory but not
// change its pairs.
const std::string kPairCharsIndex =
    text_index_schema(kTmPairCharsTable, "tokenize='linvo_chars', detail=none, columnsize=0");

// Searches of six to 32 word characters: the word index (word_index.hpp) holds, for every pair,
// each run of six to 32 characters of its texts' words, without positions or text sizes, so that
// a long word held by many pairs reads one term instead of the pairs of its trigrams with their
// offsets. Kept in step by triggers like the other text indexes; as its tokenizer is the
// program's own, a connection without it can read the memory but not change its pairs.
const std::string kPairWordsIndex = text_index_schema(
    kTmPairWordsTable, std::string("tokenize='") + kTmWordTokenizer + "', detail=none, columnsize=0");

// The pair list sorted by use count walks this index in the page's order (ties in id order, as
// the rowid ends every entry), so that a search hitting many pairs stops at its page's end.
constexpr const char* kUseCountIndex =
    "CREATE INDEX IF NOT EXISTS idx_tm_pair_use ON tm_pair(src_lang, tgt_lang, use_count);";

// The same for the pair list sorted by creation sequence. That order is no other column's: the
// sequence is copied as it was from a memory of the first layout, and the rowids of pairs are
// not bound to follow it.
constexpr const char* kCreatedSeqIndex =
    "CREATE INDEX IF NOT EXISTS idx_tm_pair_created ON tm_pair(src_lang, tgt_lang, created_seq);";

// A search sorted by creation sequence whose walk of the order would meet its hits late reads the
// hits' keys in id order instead. From the rows that reads most pages of the part of the table the
// hits lie in (a row is some 400 bytes); this index holds each pair's id and sequence alone (some
// 15 MB at 1M pairs), so the same keys come from a few hundred pages.
constexpr const char* kCreatedSeqByIdIndex =
    "CREATE INDEX IF NOT EXISTS idx_tm_pair_id_created ON tm_pair(id, created_seq);";

// The same keys by blocks of ids (db.hpp): the first and the last entry of a block are
// its least and greatest sequence, one seek each. A search with many hits reads the keys of the
// blocks whose sequences can still reach its page, greatest (or least) first, and leaves the
// others unread, where the index above would give every hit's key. Where the sequence follows the
// ids that is one or two blocks of the hits; where it does not, every block is read as before.
// Some 15 MB at 1M pairs; SQLite keeps it on every write, with no trigger.
const std::string kCreatedSeqBlockIndex = std::string("CREATE INDEX IF NOT EXISTS ") + kTmPairCreatedBlockIndex +
                                          " ON tm_pair(id >> " + std::to_string(kTmPairIdBlockBits) +
                                          ", created_seq);";

// A search that sets the other language pairs' pairs aside reads through this index the listed
// pair's first and last id and the other pairs' ids between them alone (each language pair's
// entries lie in id order), where the indexes above hold them in their keys' order and every
// other pair's entry would be read.
const std::string kLanguageIndex =
    std::string("CREATE INDEX IF NOT EXISTS ") + kTmPairLanguageIndex + " ON tm_pair(src_lang, tgt_lang);";

// The pair list of one source file reads that file's links through this index, where the links'
// own key leads by the pair and would be read whole.
constexpr const char* kSourceLinkIndex =
    "CREATE INDEX IF NOT EXISTS idx_tm_pair_source_source ON tm_pair_source(source_id, pair_id);";

// A search of runs between '%' wildcards reads the runs' places from the trigram index, where a
// run of two characters shows only where a trigram starts with it: not at a text's last two
// characters. These indexes name the pairs whose texts end with such a run (a few of them, where
// otherwise every pair that holds the runs but not in order would be read), SQLite keeping them on
// every write with no trigger. `substr` reads a text up to its first NUL, as LIKE does.
constexpr const char* kTextEndIndexes =
    "CREATE INDEX IF NOT EXISTS idx_tm_pair_src_end ON tm_pair(substr(src_raw, -2));"
    "CREATE INDEX IF NOT EXISTS idx_tm_pair_tgt_end ON tm_pair(substr(tgt, -2));";

constexpr const char* kVersion2Schema = R"sql(
CREATE TABLE IF NOT EXISTS tm_pair(
  id INTEGER PRIMARY KEY,
  src_lang TEXT NOT NULL,
  tgt_lang TEXT NOT NULL,
  src_norm TEXT NOT NULL,
  src_raw TEXT NOT NULL,
  tgt TEXT NOT NULL,
  len INTEGER NOT NULL,
  created_seq INTEGER NOT NULL,
  last_seen_seq INTEGER NOT NULL,
  use_count INTEGER NOT NULL DEFAULT 1,
  UNIQUE(src_lang, tgt_lang, src_norm, tgt)
);
CREATE INDEX IF NOT EXISTS idx_tm_pair_exact ON tm_pair(src_lang, tgt_lang, src_norm);
CREATE INDEX IF NOT EXISTS idx_tm_pair_len ON tm_pair(src_lang, tgt_lang, len);
CREATE TABLE IF NOT EXISTS tm_source(
  id INTEGER PRIMARY KEY,
  canonical_path TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL DEFAULT (unixepoch()),
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  exists_state TEXT NOT NULL DEFAULT 'unknown',
  eligible_state TEXT NOT NULL DEFAULT 'unknown',
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS tm_source_alias(
  id INTEGER PRIMARY KEY,
  source_id INTEGER NOT NULL REFERENCES tm_source(id) ON DELETE CASCADE,
  alias_path TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL DEFAULT (unixepoch())
);
CREATE TABLE IF NOT EXISTS tm_source_language(
  source_id INTEGER NOT NULL REFERENCES tm_source(id) ON DELETE CASCADE,
  src_lang TEXT NOT NULL,
  tgt_lang TEXT NOT NULL,
  eligible_state TEXT NOT NULL DEFAULT 'unknown',
  updated_at INTEGER NOT NULL DEFAULT (unixepoch()),
  PRIMARY KEY(source_id, src_lang, tgt_lang)
);
CREATE TABLE IF NOT EXISTS tm_pair_source(
  pair_id INTEGER NOT NULL REFERENCES tm_pair(id) ON DELETE CASCADE,
  source_id INTEGER NOT NULL REFERENCES tm_source(id) ON DELETE CASCADE,
  first_seen_seq INTEGER NOT NULL,
  last_seen_seq INTEGER NOT NULL,
  PRIMARY KEY(pair_id, source_id)
);
CREATE TABLE IF NOT EXISTS tm_language_state(
  src_lang TEXT NOT NULL,
  tgt_lang TEXT NOT NULL,
  generation INTEGER NOT NULL DEFAULT 0,
  registry_revision INTEGER NOT NULL DEFAULT 0,
  last_rebuilt_at INTEGER,
  PRIMARY KEY(src_lang, tgt_lang)
);
)sql";

constexpr const char* kReadFallbackViews = R"sql(
CREATE TEMP VIEW IF NOT EXISTS tm_pair AS
  SELECT id, src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, use_count
  FROM main.tm;
CREATE TEMP VIEW IF NOT EXISTS tm_source AS
  SELECT DISTINCT source_file AS id, source_file AS canonical_path, 'unknown' AS exists_state
  FROM main.tm WHERE source_file IS NOT NULL;
CREATE TEMP VIEW IF NOT EXISTS tm_pair_source AS
  SELECT id AS pair_id, source_file AS source_id FROM main.tm WHERE source_file IS NOT NULL;
CREATE TEMP VIEW IF NOT EXISTS tm_source_alias AS
  SELECT NULL AS source_id, NULL AS alias_path WHERE 0;
CREATE TEMP VIEW IF NOT EXISTS tm_source_language AS
  SELECT NULL AS source_id, NULL AS src_lang, NULL AS tgt_lang, NULL AS eligible_state WHERE 0;
CREATE TEMP VIEW IF NOT EXISTS tm_language_state AS
  SELECT NULL AS src_lang, NULL AS tgt_lang, NULL AS generation, NULL AS last_rebuilt_at WHERE 0;
)sql";

Result<std::int64_t> read_active_version(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT active_version FROM tm_schema_state WHERE id=1"));
  LINVO_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return Error{"tm_schema_state has no row 1"};
  return st.get_int64(0);
}

Result<bool> object_exists(TmConnection& conn, std::string_view type, std::string_view name) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT 1 FROM main.sqlite_master WHERE type=?1 AND name=?2"));
  LINVO_TRY(st.bind(1, type));
  LINVO_TRY(st.bind(2, name));
  return st.step();
}

// Whether the trigram index is there without its prefix index of two characters (an earlier
// build's).
Result<bool> trigram_index_lacks_prefix(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare("SELECT sql FROM main.sqlite_master WHERE type='table' AND name=?1"));
  LINVO_TRY(st.bind(1, kTmPairTextTable));
  LINVO_ASSIGN_OR_RETURN(auto row, st.step());
  if (!row) return false;
  LINVO_ASSIGN_OR_RETURN(auto sql, st.get_text(0));
  return sql.find("prefix=") == std::string::npos;
}

// Drops a text index made by text_index_schema and its triggers, if they are there.
Result<void> drop_text_index(TmConnection& conn, std::string_view table) {
  const std::string t(table);
  return conn.exec("DROP TRIGGER IF EXISTS " + t + "_insert; DROP TRIGGER IF EXISTS " + t +
                   "_delete; DROP TRIGGER IF EXISTS " + t + "_update; DROP TABLE IF EXISTS " + t + ";");
}

// A memory made by an earlier build gets a text index (`schema` makes the table `table` and its
// triggers) here, from the rows it holds, in one transaction, dropping the index `replaces` first
// when given (its pages then hold the new one): a failure leaves the memory as it was, and the next
// open tries again.
Result<void> build_text_index(TmConnection& conn, std::string_view table, const std::string& schema,
                              std::optional<std::string_view> replaces = std::nullopt) {
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, base::SqliteTxMode::immediate));
  // Another connection may have built it while this one waited for the write lock.
  LINVO_ASSIGN_OR_RETURN(auto built, object_exists(conn, "table", table));
  if (built) return tx.commit();
  if (replaces) LINVO_TRY(drop_text_index(conn, *replaces));
  LINVO_TRY(conn.exec(schema));
  const std::string name(table);
  LINVO_TRY(conn.exec("INSERT INTO " + name + "(" + name + ") VALUES('rebuild')"));
  return tx.commit();
}

// The trigram index of an earlier build, without its prefix index, is made again here, in one
// transaction: the prefix index is built from the rows like the whole index, so the old one goes
// (its pages then hold the new one). A failure leaves the memory as it was, and the next open tries
// again; an earlier build reads and keeps the new index as its own.
Result<void> add_trigram_prefix_index(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, base::SqliteTxMode::immediate));
  // Another connection may have made it again while this one waited for the write lock.
  LINVO_ASSIGN_OR_RETURN(auto lacks, trigram_index_lacks_prefix(conn));
  if (!lacks) return tx.commit();
  LINVO_TRY(drop_text_index(conn, kTmPairTextTable));
  LINVO_TRY(conn.exec(kPairTextIndex));
  const std::string name(kTmPairTextTable);
  LINVO_TRY(conn.exec("INSERT INTO " + name + "(" + name + ") VALUES('rebuild')"));
  return tx.commit();
}

struct LegacyRow {
  std::string src_lang, tgt_lang, src_norm, src_raw, tgt;
  std::int64_t len = 0, created_seq = 0, last_seen_seq = 0, use_count = 0;
  std::optional<std::string> source_file;
};

// The copy of the legacy rows into the version-2 tables; runs inside the upgrade transaction.
Result<void> copy_legacy_rows(TmConnection& conn) {
  LINVO_TRY(conn.exec(kVersion2Schema));
  LINVO_TRY(conn.exec(kRecencyIndex));
  LINVO_TRY(conn.exec(kUseCountIndex));
  LINVO_TRY(conn.exec(kCreatedSeqIndex));
  LINVO_TRY(conn.exec(kCreatedSeqByIdIndex));
  LINVO_TRY(conn.exec(kCreatedSeqBlockIndex));
  LINVO_TRY(conn.exec(kLanguageIndex));
  LINVO_TRY(conn.exec(kSourceLinkIndex));
  LINVO_TRY(conn.exec(kTextEndIndexes));
  // Made before the rows are copied: the triggers index them as they arrive.
  if (auto has_text = object_exists(conn, "table", kTmPairTextTable); !has_text || !*has_text)
    LINVO_TRY(conn.exec(kPairTextIndex));
  if (auto has_chars = object_exists(conn, "table", kTmPairCharsTable); !has_chars || !*has_chars)
    LINVO_TRY(conn.exec(kPairCharsIndex));
  if (auto has_words = object_exists(conn, "table", kTmPairWordsTable); !has_words || !*has_words)
    LINVO_TRY(conn.exec(kPairWordsIndex));

  std::vector<LegacyRow> rows;
  {
    auto st = conn.prepare(
        "SELECT src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, "
        "use_count, source_file FROM tm ORDER BY id");
    if (!st) return std::move(st).take_error();
    for (;;) {
      LINVO_ASSIGN_OR_RETURN(auto more, st->step());
      if (!more) break;
      LegacyRow r;
      auto t0 = st->get_text(0), t1 = st->get_text(1), t2 = st->get_text(2), t3 = st->get_text(3),
           t4 = st->get_text(4);
      for (auto* t : {&t0, &t1, &t2, &t3, &t4})
        if (!*t) return std::move(*t).take_error();
      auto i5 = st->get_int64(5), i6 = st->get_int64(6), i7 = st->get_int64(7),
           i8 = st->get_int64(8);
      for (auto* i : {&i5, &i6, &i7, &i8})
        if (!*i) return std::move(*i).take_error();
      LINVO_ASSIGN_OR_RETURN(auto sf, st->get_optional_text(9));
      r.src_lang = std::move(*t0);
      r.tgt_lang = std::move(*t1);
      r.src_norm = std::move(*t2);
      r.src_raw = std::move(*t3);
      r.tgt = std::move(*t4);
      r.len = *i5;
      r.created_seq = *i6;
      r.last_seen_seq = *i7;
      r.use_count = *i8;
      r.source_file = std::move(sf);
      rows.push_back(std::move(r));
    }
  }

  auto up_pair = conn.prepare(
      "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, "
      "last_seen_seq, use_count) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
      "ON CONFLICT(src_lang, tgt_lang, src_norm, tgt) DO UPDATE SET src_raw=excluded.src_raw, "
      "last_seen_seq=MAX(last_seen_seq, excluded.last_seen_seq), "
      "use_count=MAX(use_count, excluded.use_count)");
  auto pair_id = conn.prepare(
      "SELECT id FROM tm_pair WHERE src_lang=?1 AND tgt_lang=?2 AND src_norm=?3 AND tgt=?4");
  auto up_source = conn.prepare(
      "INSERT INTO tm_source(canonical_path) VALUES(?1) "
      "ON CONFLICT(canonical_path) DO UPDATE SET updated_at=unixepoch()");
  auto source_id = conn.prepare("SELECT id FROM tm_source WHERE canonical_path=?1");
  auto up_lang = conn.prepare(
      "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang, eligible_state) "
      "VALUES(?1, ?2, ?3, 'eligible') ON CONFLICT(source_id, src_lang, tgt_lang) DO UPDATE SET "
      "eligible_state='eligible', updated_at=unixepoch()");
  auto up_link = conn.prepare(
      "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) "
      "VALUES(?1, ?2, ?3, ?4) ON CONFLICT(pair_id, source_id) DO UPDATE SET "
      "last_seen_seq=MAX(last_seen_seq, excluded.last_seen_seq)");
  auto up_state = conn.prepare(
      "INSERT OR IGNORE INTO tm_language_state(src_lang, tgt_lang) VALUES(?1, ?2)");
  for (auto* s : {&up_pair, &pair_id, &up_source, &source_id, &up_lang, &up_link, &up_state})
    if (!*s) return std::move(*s).take_error();

  auto id_of = [](SqliteStatement& st) -> Result<std::int64_t> {
    LINVO_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) {
      st.reset();
      return Error{"row not found after insert"};
    }
    auto id = st.get_int64(0);
    st.reset();
    return id;
  };

  for (const LegacyRow& r : rows) {
    SqliteStatement& p = *up_pair;
    p.reset();
    LINVO_TRY(p.bind(1, r.src_lang));
    LINVO_TRY(p.bind(2, r.tgt_lang));
    LINVO_TRY(p.bind(3, r.src_norm));
    LINVO_TRY(p.bind(4, r.src_raw));
    LINVO_TRY(p.bind(5, r.tgt));
    LINVO_TRY(p.bind(6, r.len));
    LINVO_TRY(p.bind(7, r.created_seq));
    LINVO_TRY(p.bind(8, r.last_seen_seq));
    LINVO_TRY(p.bind(9, r.use_count));
    LINVO_TRY(p.run());

    SqliteStatement& q = *pair_id;
    LINVO_TRY(q.bind(1, r.src_lang));
    LINVO_TRY(q.bind(2, r.tgt_lang));
    LINVO_TRY(q.bind(3, r.src_norm));
    LINVO_TRY(q.bind(4, r.tgt));
    LINVO_ASSIGN_OR_RETURN(auto pid, id_of(q));

    if (r.source_file && !base::unicode_trim(*r.source_file).empty()) {
      SqliteStatement& s = *up_source;
      s.reset();
      LINVO_TRY(s.bind(1, *r.source_file));
      LINVO_TRY(s.run());
      LINVO_TRY(source_id->bind(1, *r.source_file));
      LINVO_ASSIGN_OR_RETURN(auto sid, id_of(*source_id));

      SqliteStatement& l = *up_lang;
      l.reset();
      LINVO_TRY(l.bind(1, sid));
      LINVO_TRY(l.bind(2, r.src_lang));
      LINVO_TRY(l.bind(3, r.tgt_lang));
      LINVO_TRY(l.run());

      SqliteStatement& k = *up_link;
      k.reset();
      LINVO_TRY(k.bind(1, pid));
      LINVO_TRY(k.bind(2, sid));
      LINVO_TRY(k.bind(3, r.created_seq));
      LINVO_TRY(k.bind(4, r.last_seen_seq));
      LINVO_TRY(k.run());
    }

    SqliteStatement& g = *up_state;
    g.reset();
    LINVO_TRY(g.bind(1, r.src_lang));
    LINVO_TRY(g.bind(2, r.tgt_lang));
    LINVO_TRY(g.run());
  }
  LINVO_TRY(conn.exec("PRAGMA user_version=2"));
  return {};
}

// Version 2 is in force: only the additions that later builds made to that layout.
Result<void> complete_version2(TmConnection& conn) {
  // Checked first, read-only: a plain open must not queue behind a long-running writer.
  LINVO_ASSIGN_OR_RETURN(auto has_lang, object_exists(conn, "table", "tm_source_language"));
  if (!has_lang) LINVO_TRY(conn.exec(kSourceLanguageTable));
  LINVO_ASSIGN_OR_RETURN(auto has_recent, object_exists(conn, "index", "idx_tm_pair_recent"));
  if (!has_recent) LINVO_TRY(conn.exec(kRecencyIndex));
  // The indexes below are no failure of the open: without them the list sorts and searches by a
  // scan, and a memory another program holds locked still serves lookups. Once one could not be
  // made (the write lock busy, say), the others wait for the next open rather than each waiting
  // out the busy time again.
  bool built = true;
  LINVO_ASSIGN_OR_RETURN(auto has_use, object_exists(conn, "index", "idx_tm_pair_use"));
  if (!has_use) built = conn.exec(kUseCountIndex).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_created, object_exists(conn, "index", "idx_tm_pair_created"));
  if (built && !has_created) built = conn.exec(kCreatedSeqIndex).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_created_by_id, object_exists(conn, "index", "idx_tm_pair_id_created"));
  if (built && !has_created_by_id) built = conn.exec(kCreatedSeqByIdIndex).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_created_blocks, object_exists(conn, "index", kTmPairCreatedBlockIndex));
  if (built && !has_created_blocks) built = conn.exec(kCreatedSeqBlockIndex).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_languages, object_exists(conn, "index", kTmPairLanguageIndex));
  if (built && !has_languages) built = conn.exec(kLanguageIndex).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_links, object_exists(conn, "index", "idx_tm_pair_source_source"));
  if (built && !has_links) built = conn.exec(kSourceLinkIndex).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_ends, tm_has_pair_end_indexes(conn));
  if (built && !has_ends) built = conn.exec(kTextEndIndexes).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_text, object_exists(conn, "table", kTmPairTextTable));
  LINVO_ASSIGN_OR_RETURN(auto has_former_text, object_exists(conn, "table", kFormerPairTextTable));
  if (built && !has_text) {
    built = build_text_index(conn, kTmPairTextTable, kPairTextIndex, kFormerPairTextTable).ok();
  } else if (built && has_former_text) {
    // Made again by an earlier build beside this one's: its triggers would write both.
    built = [&]() -> Result<void> {
      LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, base::SqliteTxMode::immediate));
      LINVO_TRY(drop_text_index(conn, kFormerPairTextTable));
      return tx.commit();
    }().ok();
  }
  if (built && has_text) {
    LINVO_ASSIGN_OR_RETURN(auto lacks_prefix, trigram_index_lacks_prefix(conn));
    if (lacks_prefix) built = add_trigram_prefix_index(conn).ok();
  }
  LINVO_ASSIGN_OR_RETURN(auto has_chars, object_exists(conn, "table", kTmPairCharsTable));
  if (built && !has_chars) built = build_text_index(conn, kTmPairCharsTable, kPairCharsIndex).ok();
  LINVO_ASSIGN_OR_RETURN(auto has_words, object_exists(conn, "table", kTmPairWordsTable));
  if (built && !has_words) (void)build_text_index(conn, kTmPairWordsTable, kPairWordsIndex);
  return {};
}

// Refuses a file in the memory's place that holds another program's database: it has tables,
// none of them the memory's (every memory file, of either layout, holds the table `tm`). An empty
// file is a new memory.
Result<void> refuse_foreign_file(TmConnection& conn, const std::string& path) {
  LINVO_ASSIGN_OR_RETURN(auto st, conn.prepare(
      "SELECT COUNT(*), COALESCE(SUM(type='table' AND name IN('tm', 'tm_pair', 'tm_schema_state')), 0) "
      "FROM main.sqlite_master"));
  LINVO_TRY(st.step());
  LINVO_ASSIGN_OR_RETURN(auto objects, st.get_int64(0));
  LINVO_ASSIGN_OR_RETURN(auto ours, st.get_int64(1));
  if (objects > 0 && ours == 0) {
    return Error{"记忆库文件 " + path +
                 " 是另一个程序的数据库,不是记忆库;文件未改动。它可能是别的程序要用的文件:请关闭程序,把它移到别处,"
                 "再打开程序,会新建一个空的记忆库。"};
  }
  return {};
}

}  // namespace

std::string sqlite_error_to_string(const TmConnection& conn) { return conn.error_message(); }

Result<void> tm_migrate_schema(TmConnection& conn) {
  // Fast path: an upgraded file needs no write at all, so opening never waits for a writer.
  if (auto v = read_active_version(conn); v && *v >= 2) return complete_version2(conn);

  // The base tables are created (and row 1 inserted) only when something is missing: that batch
  // writes, and a file being upgraded by another connection must not be waited for needlessly.
  bool complete = false;
  {
    auto has_tm = object_exists(conn, "table", "tm");
    auto has_meta = object_exists(conn, "table", "tm_meta");
    auto row = read_active_version(conn);
    complete = has_tm && *has_tm && has_meta && *has_meta && row;
  }
  if (!complete) LINVO_TRY(conn.exec(kLegacySchema));
  LINVO_ASSIGN_OR_RETURN(auto version, read_active_version(conn));
  if (version >= 2) return complete_version2(conn);

  // The upgrade takes the write lock up front (IMMEDIATE), then checks the version again under
  // it: another connection may have finished the upgrade while this one waited.
  std::optional<std::string> failure;
  bool upgraded_elsewhere = false;
  {
    auto tx = SqliteTransaction::begin(conn, base::SqliteTxMode::immediate);
    if (!tx) {
      failure = tx.error();
    } else {
      auto again = read_active_version(conn);
      if (!again) {
        failure = again.error();
      } else if (*again >= 2) {
        upgraded_elsewhere = true;
      } else if (auto r = copy_legacy_rows(conn); !r) {
        failure = r.error();
      } else if (auto u = conn.exec(
                     "UPDATE tm_schema_state SET active_version=2, migration_error=NULL, "
                     "updated_at=unixepoch() WHERE id=1");
                 !u) {
        failure = u.error();
      } else if (auto c = tx->commit(); !c) {
        failure = c.error();
      }
      if (failure || upgraded_elsewhere) (void)tx->rollback();
    }
  }
  if (upgraded_elsewhere) return complete_version2(conn);
  if (!failure) return {};

  // Record the failure, but only while the file is still at version 1: a concurrent upgrade that
  // succeeded must never be moved back.
  auto rec = conn.prepare(
      "UPDATE tm_schema_state SET active_version=1, migration_error=?1, updated_at=unixepoch() "
      "WHERE id=1 AND active_version<2");
  if (!rec) return std::move(rec).take_error();
  LINVO_TRY(rec->bind(1, *failure));
  LINVO_TRY(rec->run());
  // The version may have reached 2 meanwhile (the record then changed nothing).
  auto now = read_active_version(conn);
  if (now && *now >= 2) return complete_version2(conn);
  return {};
}

namespace {

// SQLite's own words for a failure, kept beside the translator's: what the file said is what a
// helper asked to look at it needs.
std::string with_cause(std::string told, const Error& e) {
  return told + "(SQLite:" + e.text() + ")";
}

// The text indexes that the pairs' triggers feed: each is made from the rows alone.
constexpr std::string_view kTextIndexes[] = {kTmPairTextTable, kTmPairCharsTable, kTmPairWordsTable};

// A text index that FTS5 finds damaged is dropped, with its triggers, in one transaction, and
// made again from the rows by the open that follows, as a memory of an earlier build gets one.
// The pairs themselves are not touched.
struct IndexRemake {
  bool dropped = false;  // some index was found damaged and dropped
  bool whole = false;    // every index is there again
};

Result<IndexRemake> remake_damaged_text_indexes(const std::string& path) {
  IndexRemake out;
  {
    LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(path));
    LINVO_ASSIGN_OR_RETURN(auto tx, SqliteTransaction::begin(conn, base::SqliteTxMode::immediate));
    for (std::string_view table : kTextIndexes) {
      LINVO_ASSIGN_OR_RETURN(auto has, object_exists(conn, "table", table));
      if (!has) continue;
      const std::string name(table);
      auto check = conn.exec("INSERT INTO " + name + "(" + name + ") VALUES('integrity-check')");
      if (check) continue;
      if (!check.is(base::kSqliteCorruptVtab) && !check.is(base::kSqliteCorrupt)) return std::move(check).take_error();
      LINVO_TRY(drop_text_index(conn, table));
      out.dropped = true;
    }
    LINVO_TRY(tx.commit());
  }
  if (!out.dropped) return out;
  LINVO_ASSIGN_OR_RETURN(auto conn, tm_open_db(path));
  out.whole = true;
  for (std::string_view table : kTextIndexes) {
    LINVO_ASSIGN_OR_RETURN(auto has, object_exists(conn, "table", table));
    if (!has) out.whole = false;
  }
  return out;
}

// The check and its remake scan every index under the write lock: they run once per memory file
// and process, not for every failing call (a translation job meets the memory at every batch);
// a check that could not run (the write lock busy) is tried again by the next failing call.
struct RemakesTried {
  std::mutex mutex;
  std::set<std::string> paths;
};

RemakesTried& remakes_tried() {
  static RemakesTried tried;
  return tried;
}

bool first_remake_of(const std::string& path) {
  auto& t = remakes_tried();
  std::lock_guard lock(t.mutex);
  return t.paths.insert(path).second;
}

void forget_remake_of(const std::string& path) {
  auto& t = remakes_tried();
  std::lock_guard lock(t.mutex);
  t.paths.erase(path);
}

}  // namespace

Error tm_file_error(const std::string& path, Error e) {
  if (e.is(base::kSqliteCorruptVtab)) {
    const std::string what = "记忆库文件 " + path + " 中供搜索用的索引已损坏;记忆的条目本身完好,没有丢失。";
    if (!first_remake_of(path)) {
      return Error{with_cause(what + "请关闭程序后重新打开再试:程序会再检查并重建索引;仍然出错时,请先备份这个文件。", e)};
    }
    auto remade = remake_damaged_text_indexes(path);
    if (remade && remade->dropped && remade->whole)
      return Error{with_cause(what + "程序已按条目重新建立了索引,请再试一次。", e)};
    if (remade && remade->dropped)
      return Error{with_cause(what + "程序已去掉损坏的索引,下次打开记忆库时会按条目重建;在此之前搜索照常,只是较慢。请稍后再试。", e)};
    if (remade)
      return Error{with_cause(what + "程序检查后没有找到需要重建的索引。请稍后再试;仍然出错时,请关闭程序,先备份这个文件再打开。", e)};
    forget_remake_of(path);
    return Error{with_cause(what + "检查索引这次未成功(" + remade.error() + "),请稍后再试。", e)};
  }
  if (e.is(base::kSqliteNotADatabase) || e.is(base::kSqliteCorrupt)) {
    return Error{with_cause("记忆库文件 " + path +
                                " 无法读取:它已损坏,或不是记忆库文件;文件未改动。请关闭程序,把这个文件移到别处或改名(需要其中的内容时先备份),"
                                "再打开程序,会新建一个空的记忆库;有备份时也可以用备份替换它。",
                            e)};
  }
  if (e.is(base::kSqliteReadOnly) || e.is(base::kSqliteCantOpen)) {
    return Error{with_cause("记忆库文件 " + path +
                                " 无法写入或打开:文件或所在的文件夹是只读的、没有读写权限,或所在的磁盘不可用;记忆库未改动。"
                                "请检查数据文件夹的权限(或换到可以写入的磁盘)后再试。",
                            e)};
  }
  if (e.is(base::kSqliteFull))
    return Error{with_cause("磁盘已满,记忆库文件 " + path + " 无法写入;记忆库未改动。请腾出磁盘空间后再试。", e)};
  if (e.is(base::kSqliteIoErr)) {
    return Error{with_cause("读写记忆库文件 " + path +
                                " 时出错:磁盘读写失败,或文件正被别的程序改动或截短;这次操作未完成。请检查磁盘与文件后再试。",
                            e)};
  }
  return e;
}

Result<TmConnection> tm_open_db(const std::string& path) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) {
    // The memory holds the user's translations: its folder, when made here, is theirs alone.
    if (std::error_code ec = base::create_private_directories(p.parent_path()))
      return Error{"无法创建记忆库所在的文件夹 " + p.parent_path().string() +
                   ",记忆库未打开:它的上级文件夹可能是只读的、没有写入权限,或所在的磁盘不可用。请检查数据文件夹的权限后再试。"};
  }
  base::SqliteOpenOptions opts;
  opts.busy_timeout_ms = kTmBusyTimeoutMs;
  opts.uri = true;
  opts.foreign_keys = true;
  LINVO_ASSIGN_OR_RETURN(auto conn, TmConnection::open(path, opts));
  // Looked at before anything is written: a damaged file, or another program's database put in
  // the memory's place, is the translator's to keep, and the schema below would write into it.
  LINVO_TRY(refuse_foreign_file(conn, path));
  // The memory is the user's alone (its -wal and -shm files take the database file's mode).
  base::restrict_to_owner(path);
  LINVO_TRY(conn.exec("PRAGMA journal_mode=WAL; PRAGMA busy_timeout=3000;"));
  // A rebuild rewrites the four indexes of a whole language pair in one transaction; with the
  // default 2 MiB page cache it spends its time re-reading index pages through system calls.
  // Pages are only allocated as they are used, so a lookup's connection stays small.
  LINVO_TRY(conn.exec("PRAGMA cache_size=-65536;"));
  // The pair list's search text becomes a LIKE pattern. SQLite counts its limit in bytes, so the
  // limit is SQLite's own ceiling (50000 bytes, over 16000 Chinese characters): a long Chinese
  // search text is searched, not refused.
  conn.set_limit(SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50000);
  // Before anything touches the pairs: their triggers feed the text indexes through them.
  LINVO_TRY(tm_register_char_tokenizer(conn));
  LINVO_TRY(tm_register_trigram_tokenizer(conn));
  LINVO_TRY(tm_register_word_tokenizer(conn));
  LINVO_TRY(tm_migrate_schema(conn));
  return conn;
}

Result<std::int64_t> tm_prepare_read_version(TmConnection& conn) {
  auto v = read_active_version(conn);
  if (!v) return v;
  if (*v >= 2) return v;
  LINVO_TRY(conn.exec(kReadFallbackViews));
  return v;
}

Result<bool> tm_has_pair_text_index(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  return object_exists(conn, "table", kTmPairTextTable);
}

Result<bool> tm_has_pair_chars_index(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  return object_exists(conn, "table", kTmPairCharsTable);
}

Result<bool> tm_has_pair_words_index(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  return object_exists(conn, "table", kTmPairWordsTable);
}

Result<bool> tm_has_pair_end_indexes(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  LINVO_ASSIGN_OR_RETURN(auto src, object_exists(conn, "index", "idx_tm_pair_src_end"));
  if (!src) return false;
  return object_exists(conn, "index", "idx_tm_pair_tgt_end");
}

Result<bool> tm_has_pair_language_index(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  return object_exists(conn, "index", kTmPairLanguageIndex);
}

Result<bool> tm_has_pair_sort_index(TmConnection& conn, std::string_view column) {
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  const char* index = column == "len"           ? "idx_tm_pair_len"
                      : column == "use_count"   ? "idx_tm_pair_use"
                      : column == "created_seq" ? "idx_tm_pair_created"
                      : column == "last_seen_seq" ? "idx_tm_pair_recent"
                                                  : nullptr;
  if (index == nullptr) return false;
  return object_exists(conn, "index", index);
}

std::optional<std::string_view> tm_pair_key_by_id_index_name(std::string_view column) {
  if (column == "created_seq") return std::string_view("idx_tm_pair_id_created");
  return std::nullopt;
}

Result<bool> tm_has_pair_key_by_id_index(TmConnection& conn, std::string_view column) {
  const auto index = tm_pair_key_by_id_index_name(column);
  if (!index) return false;
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  return object_exists(conn, "index", *index);
}

Result<bool> tm_has_pair_created_block_index(TmConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto v, read_active_version(conn));
  if (v < 2) return false;
  return object_exists(conn, "index", kTmPairCreatedBlockIndex);
}

Result<void> tm_prepare_read(TmConnection& conn) {
  LINVO_TRY(tm_prepare_read_version(conn));
  return {};
}

}  // namespace linvo::app::tm
