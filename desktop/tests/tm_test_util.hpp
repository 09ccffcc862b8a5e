#pragma once
// Helpers of the translation-memory tests: a folder with its database, direct row inserts.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/sqlite.hpp"
#include "base/utf8.hpp"
#include "desktop/src/tm/db.hpp"
#include "desktop/src/tm/lookup.hpp"
#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

// A test's own folder holding its memory database.
struct TmTempDir : TempDir {
  TmTempDir() : TempDir("tm") {}
  std::string db() const { return (path() / "tm.sqlite").string(); }
};

inline tm::TmConnection open_tm(const std::string& path) {
  auto c = tm::tm_open_db(path);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
  return std::move(c).value();
}

inline std::int64_t q64(tm::TmConnection& c, const std::string& sql) {
  auto r = base::sqlite_query_int64(c, sql);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? *r : -1;
}

inline void exec_ok(tm::TmConnection& c, const std::string& sql) {
  auto r = c.exec(sql);
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error();
}

// Inserts one version-2 pair (normalised and measured as the store does); returns its id.
inline std::int64_t insert_pair(tm::TmConnection& c, const std::string& src_lang,
                                const std::string& tgt_lang, const std::string& src_raw,
                                const std::string& tgt, std::int64_t seq, std::int64_t use_count = 1) {
  auto st = c.prepare(
      "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, "
      "last_seen_seq, use_count) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8)");
  EXPECT_TRUE(st.ok());
  const std::string norm = tm::tm_normalize_source(src_raw);
  (void)st->bind(1, src_lang);
  (void)st->bind(2, tgt_lang);
  (void)st->bind(3, norm);
  (void)st->bind(4, src_raw);
  (void)st->bind(5, tgt);
  (void)st->bind(6, static_cast<std::int64_t>(base::utf8_count(norm)));
  (void)st->bind(7, seq);
  (void)st->bind(8, use_count);
  auto r = st->run();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return c.last_insert_rowid();
}

// Registers a source row by path (if new) and links the pair to it; returns the source id.
inline std::int64_t link_pair(tm::TmConnection& c, std::int64_t pair_id, const std::string& path) {
  auto ins = c.prepare("INSERT OR IGNORE INTO tm_source(canonical_path) VALUES(?1)");
  (void)ins->bind(1, path);
  EXPECT_TRUE(ins->run().ok());
  auto sel = c.prepare("SELECT id FROM tm_source WHERE canonical_path=?1");
  (void)sel->bind(1, path);
  EXPECT_TRUE(*sel->step());
  const std::int64_t sid = sel->column_int64(0);
  auto link = c.prepare(
      "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) "
      "VALUES(?1, ?2, 1, 1)");
  (void)link->bind(1, pair_id);
  (void)link->bind(2, sid);
  EXPECT_TRUE(link->run().ok());
  return sid;
}

}  // namespace linvo::app::testing
