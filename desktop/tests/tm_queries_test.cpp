#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <set>

#include "desktop/src/tm/char_index.hpp"
#include "desktop/src/tm/db.hpp"
#include "desktop/src/tm/maintenance.hpp"
#include "desktop/src/tm/queries.hpp"
#include "desktop/src/tm/trigram_index.hpp"
#include "desktop/src/tm/word_index.hpp"
#include "desktop/tests/tm_test_util.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;
// Inside the namespace, tm names the translation-memory module and never the C library's struct tm.
namespace linvo::app {
namespace {

namespace {

class TmQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    c = open_tm(t.db());
    // id, src, tgt, seq (created = last seen), use count, len follows from the source.
    a = insert_pair(c, "zh", "en", "alpha", "A-target", 5, 3);
    b = insert_pair(c, "zh", "en", "be", "B_target", 9, 1);
    cc = insert_pair(c, "zh", "en", "gamma ray", "C", 1, 7);
    exec_ok(c, "UPDATE tm_pair SET created_seq=100-last_seen_seq");
    insert_pair(c, "en", "zh", "other", "O", 2);
    link_pair(c, a, "/z/second.sdlxliff");
    link_pair(c, a, "/a/first.sdlxliff");
    link_pair(c, b, "/a/first.sdlxliff");
    const auto sid = link_pair(c, cc, "/m/third.sdlxliff");
    exec_ok(c, "INSERT INTO tm_source_alias(source_id, alias_path) VALUES(" + std::to_string(sid) +
                   ", '/alias/third.sdlxliff')");
  }

  std::vector<std::int64_t> ids(const tm::TmPairListPage& p) {
    std::vector<std::int64_t> out;
    for (const auto& r : p.items) out.push_back(r.id);
    return out;
  }

  tm::TmPairListPage list(std::optional<std::string> q, std::optional<std::string> file,
                      std::uint64_t limit, std::uint64_t offset, std::string sort, std::string dir) {
    auto p = tm::tm_list_pairs_query(c, "zh", "en", q, file, limit, offset, sort, dir);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
    return p.ok() ? *p : tm::TmPairListPage{};
  }

  TmTempDir t;
  tm::TmConnection c;
  std::int64_t a = 0, b = 0, cc = 0;
};

}  // namespace

TEST_F(TmQueries, SortKeysAndDirections) {
  struct Case {
    std::string sort, dir;
    std::vector<std::int64_t> expected;
  };
  // last seen: a 5, b 9, c 1; use count: a 3, b 1, c 7; len: a 5, b 2, c 9; created: 100 - seen.
  const std::vector<Case> cases = {
      {"lastSeenSeq", "", {b, a, cc}},    {"last_seen_seq", "desc", {b, a, cc}},
      {"score", "asc", {cc, a, b}},       {"", "DESC", {b, a, cc}},
      {"useCount", "asc", {b, a, cc}},    {"use_count", "ascending", {cc, a, b}},
      {"len", "Asc", {b, a, cc}},         {"len", "ASC", {b, a, cc}},
      {"createdSeq", "asc", {b, a, cc}},  {"created_seq", "x", {cc, a, b}},
      {"UseCount", "asc", {cc, a, b}},  // keys are case-sensitive: this one sorts by last seen
  };
  for (const auto& k : cases) {
    auto p = list(std::nullopt, std::nullopt, 10, 0, k.sort, k.dir);
    EXPECT_EQ(ids(p), k.expected) << k.sort << " " << k.dir;
    EXPECT_EQ(p.total, 3u);
  }
}

TEST_F(TmQueries, LimitOffsetAndTotal) {
  EXPECT_EQ(list(std::nullopt, std::nullopt, 0, 0, "", "").items.size(), 1u);
  auto beyond = list(std::nullopt, std::nullopt, 5, 10, "", "");
  EXPECT_TRUE(beyond.items.empty());
  EXPECT_EQ(beyond.total, 3u);
  EXPECT_EQ(ids(list(std::nullopt, std::nullopt, 1, 1, "", "")), (std::vector<std::int64_t>{a}));
  for (int i = 0; i < 250; ++i) insert_pair(c, "zh", "en", "bulk " + std::to_string(i), "t", 50 + i);
  auto big = list(std::nullopt, std::nullopt, 1000, 0, "", "");
  EXPECT_EQ(big.items.size(), 200u);
  EXPECT_EQ(big.total, 253u);
}

TEST_F(TmQueries, SearchAndSourceFilters) {
  struct Case {
    std::optional<std::string> q, file;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {std::string("   "), std::nullopt, {b, a, cc}},          // blank search: no filter
      {std::string(" ALPHA "), std::nullopt, {a}},            // trimmed, ASCII case folded
      {std::string("_target"), std::nullopt, {b, a}},          // '_' is a LIKE wildcard
      {std::string("c"), std::nullopt, {cc}},                  // matches tgt "C" too
      {std::nullopt, std::string("/a/first.sdlxliff"), {b, a}},
      {std::nullopt, std::string("/alias/third.sdlxliff"), {}},  // aliases are not consulted
      {std::nullopt, std::string(""), {}},                     // an empty path still filters
      {std::string("a"), std::string("/z/second.sdlxliff"), {a}},
  };
  for (const auto& k : cases) {
    auto p = list(k.q, k.file, 10, 0, "", "");
    EXPECT_EQ(ids(p), k.expected) << k.q.value_or("<none>") << " | " << k.file.value_or("<none>");
    EXPECT_EQ(p.total, k.expected.size());
  }
}

TEST_F(TmQueries, PairRecordsShowTheSmallestLinkedPath) {
  auto p = list(std::nullopt, std::nullopt, 10, 0, "len", "asc");
  ASSERT_EQ(p.items.size(), 3u);
  const tm::TmPairRecord expected_a{a, "alpha", "A-target", std::string("/a/first.sdlxliff"), 5, 3, 95, 5};
  EXPECT_EQ(p.items[1], expected_a);
  insert_pair(c, "zh", "en", "unlinked", "U", 20);
  auto top = list(std::nullopt, std::nullopt, 1, 0, "", "");
  EXPECT_FALSE(top.items[0].source_file.has_value());
}

TEST_F(TmQueries, DumpSourceFilesLanguagePairsAndCount) {
  exec_ok(c, "UPDATE tm_pair SET use_count=-4 WHERE id=" + std::to_string(cc));
  auto all = tm::tm_dump_pairs_query(c, "zh", "en", std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, (std::vector<tm::TmDumpRow>{{"alpha", "A-target", 3}, {"be", "B_target", 1},
                                          {"gamma ray", "C", 0}}));
  auto first = tm::tm_dump_pairs_query(c, "zh", "en", std::string("/a/first.sdlxliff"));
  EXPECT_EQ(*first, (std::vector<tm::TmDumpRow>{{"alpha", "A-target", 3}, {"be", "B_target", 1}}));
  EXPECT_TRUE(tm::tm_dump_pairs_query(c, "zh", "en", std::string("/alias/third.sdlxliff"))->empty());

  auto files = tm::tm_source_files_query(c, "zh", "en");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, (std::vector<tm::TmSourceFileCount>{{"/a/first.sdlxliff", 2},
                                                    {"/m/third.sdlxliff", 1},
                                                    {"/z/second.sdlxliff", 1}}));

  // A language pair known only by a registration or only by its state row is listed too.
  exec_ok(c, "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang) SELECT id, 'de', 'fr' "
             "FROM tm_source WHERE canonical_path='/a/first.sdlxliff'");
  exec_ok(c, "INSERT INTO tm_language_state(src_lang, tgt_lang) VALUES('ja', 'zh')");
  auto langs = tm::tm_language_pairs_query(c);
  ASSERT_TRUE(langs.ok());
  EXPECT_EQ(*langs, (std::vector<tm::TmLanguagePair>{{"de", "fr", 0, 1},
                                                 {"en", "zh", 1, 0},
                                                 {"ja", "zh", 0, 0},
                                                 {"zh", "en", 3, 0}}));
  EXPECT_EQ(*tm::tm_count_pairs(c), 4);
  exec_ok(c, "DELETE FROM tm_schema_state");
  EXPECT_EQ(tm::tm_migration_error_query(c)->state, tm::TmMigrationError::State::missing_row);
}

namespace {

// The same pseudo-random draws below n on every run.
struct Draws {
  std::uint32_t seed;
  std::uint32_t operator()(std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  }
};

// The source files' counts and the overview's linked sources, counted from the links by source,
// against the statements that join each link to its pair, on memories of several shapes: language
// pairs whose ids interleave, pairs of no link or of several, ties between files (by path then),
// deleted pairs, and links the join drops (to a pair that is gone or to a source tm_source lacks,
// written with foreign keys off as another program could). Shapes the counting leaves to the
// statements answer the same: no index of the language columns or of the links by source, ids
// spread too wide, a source id that is no integer.
TEST(TmSourceFileCounts, LinksBySourceCountAsTheJoinDoes) {
  struct Shape {
    const char* name;
    const char* after;  // SQL run on the memory last
    // Whether the links of the Chinese pairs, and of the others, are counted by source (else the
    // statements answer).
    bool zh_counted;
    bool others_counted;
  };
  const Shape shapes[] = {
      {"plain", "", true, true},
      {"without the language index", "DROP INDEX idx_tm_pair_lang", false, false},
      {"ids spread wide",
       "INSERT INTO tm_pair(id, src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq) "
       "VALUES(1099511627776, 'zh', 'en', 'far', 'far', 'F', 3, 1, 1);"
       "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) VALUES(1099511627776, 1, 1, 1)",
       false, true},
      {"a source id of text",
       "PRAGMA foreign_keys=OFF; INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) "
       "SELECT MIN(id), 'x', 1, 1 FROM tm_pair WHERE src_lang='zh'",
       false, true},
      {"a source id between two integers",
       "PRAGMA foreign_keys=OFF; INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) "
       "SELECT MIN(id), 2.5, 1, 1 FROM tm_pair WHERE src_lang='zh'",
       false, true},
      {"without the links' index by source", "DROP INDEX idx_tm_pair_source_source", true, true},
      // Two documents of a hundred pairs of another language pair each, one of them with a
      // Chinese pair linked after them: past the first links the join answers the overview.
      {"sources whose first links are to another language pair",
       "INSERT INTO tm_source(canonical_path) VALUES('/docs/many.sdlxliff'), ('/docs/other.sdlxliff');"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) "
       "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq) "
       "SELECT 'de', 'fr', 'many ' || i, 'many ' || i, 'M', 6, 2000 + i, 2000 + i FROM n;"
       "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) SELECT p.id, s.id, 1, 1 "
       "FROM tm_pair p, tm_source s WHERE p.src_norm LIKE 'many %' AND s.canonical_path IN "
       "('/docs/many.sdlxliff', '/docs/other.sdlxliff');"
       "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq) "
       "VALUES('zh', 'en', 'late', 'late', 'L', 4, 3000, 3000);"
       "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) "
       "SELECT (SELECT MAX(id) FROM tm_pair), id, 1, 1 FROM tm_source WHERE canonical_path = '/docs/many.sdlxliff'",
       true, true},
  };
  const std::vector<std::pair<std::string, std::string>> languages = {{"zh", "en"}, {"en", "zh"}, {"de", "fr"}, {"ja", "en"}};
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TmTempDir t;
    auto c = open_tm(t.db());
    Draws next{11};
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 600; ++i) {
      // Three in four pairs are Chinese to English, the others of two more pairs between them.
      const auto& [src, tgt] = languages[next(4) == 0 ? 1 + next(2) : 0];
      const std::int64_t id = insert_pair(c, src, tgt, "pair " + std::to_string(i), "T", 1 + i);
      ids.push_back(id);
      // Files of unequal shares, a few pairs in two of them, some in none.
      const std::uint32_t links = next(6) == 0 ? 0 : next(8) == 0 ? 2 : 1;
      std::set<std::string> files;
      for (std::uint32_t k = 0; k < links; ++k) {
        const char file = static_cast<char>('a' + next(next(2) ? 3 : 9));
        files.insert("/docs/" + std::string(1, file) + ".sdlxliff");
      }
      for (const auto& f : files) link_pair(c, id, f);
    }
    // Two files of the same count, told apart by path; a registered file without links.
    for (int i = 0; i < 3; ++i) {
      link_pair(c, insert_pair(c, "zh", "en", "tie " + std::to_string(i), "T", 700 + i), "/tie/b.sdlxliff");
      link_pair(c, insert_pair(c, "zh", "en", "tie' " + std::to_string(i), "T", 710 + i), "/tie/a.sdlxliff");
    }
    exec_ok(c, "INSERT INTO tm_source(canonical_path) VALUES('/docs/unlinked.sdlxliff')");
    exec_ok(c, "DELETE FROM tm_pair WHERE id % 17 = 0");
    exec_ok(c, "PRAGMA foreign_keys=OFF");
    exec_ok(c, "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) VALUES(" +
                   std::to_string(ids[16]) + ", 1, 1, 1)");  // its pair deleted above
    exec_ok(c, "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) VALUES(" +
                   std::to_string(ids[1]) + ", 999, 1, 1)");  // no such source
    exec_ok(c, "PRAGMA foreign_keys=ON");
    if (*shape.after) exec_ok(c, shape.after);
    for (const auto& [src, tgt] : languages) {
      SCOPED_TRACE(src + " -> " + tgt);
      auto counted = tm::tm_pair_links_by_source(c, src, tgt);
      ASSERT_TRUE(counted.ok()) << counted.error();
      EXPECT_EQ(counted->has_value(), src == "zh" ? shape.zh_counted : shape.others_counted);
      auto files = tm::tm_source_files_query(c, src, tgt);
      auto joined = tm::tm_source_files_scan_query(c, src, tgt);
      ASSERT_TRUE(files.ok()) << files.error();
      ASSERT_TRUE(joined.ok()) << joined.error();
      EXPECT_EQ(*files, *joined);
      auto overview = tm::tm_overview_stats(c, src, tgt);
      ASSERT_TRUE(overview.ok()) << overview.error();
      EXPECT_EQ(overview->linked_sources,
                q64(c, "SELECT COUNT(DISTINCT ps.source_id) FROM tm_pair_source ps JOIN tm_pair p ON p.id=ps.pair_id "
                       "WHERE p.src_lang='" + src + "' AND p.tgt_lang='" + tgt + "'"));
    }
    // The Chinese pairs' files include the source the join cannot name, and the tie.
    auto counted = tm::tm_pair_links_by_source(c, "zh", "en");
    if (shape.zh_counted) {
      EXPECT_TRUE(std::any_of((*counted)->begin(), (*counted)->end(), [](const auto& e) { return e.first == 999; }));
      const auto files = *tm::tm_source_files_query(c, "zh", "en");
      const auto at = [&](const char* path) {
        return std::find_if(files.begin(), files.end(), [&](const auto& f) { return f.source_file == path; }) - files.begin();
      };
      EXPECT_EQ(at("/tie/a.sdlxliff") + 1, at("/tie/b.sdlxliff"));
    }
  }
}

// The language pairs listed by seeks and the count of every pair, against the statement that counts
// each language pair's rows, on memories of several shapes: none, one language pair below and past
// the first cap of the counts, many of them (two past the cap, two at its edge), language codes
// that sort by their bytes (empty, letter case, a NUL inside, a trailing space, bytes past ASCII and
// not UTF-8), pairs deleted (a language pair's all), language pairs known only by a registration or
// a state row, and codes that are not text, which the statement answers.
// The language pairs as "source > target: pairs, registered sources" lines, bytes outside
// printable ASCII in hex.
std::string language_pairs_text(const std::vector<tm::TmLanguagePair>& pairs) {
  const auto code = [](const std::string& s) {
    std::string out;
    for (unsigned char ch : s) {
      if (ch >= 0x20 && ch < 0x7F) {
        out += static_cast<char>(ch);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += "\\x";
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
    return "'" + out + "'";
  };
  std::string out;
  for (const auto& p : pairs) {
    out += code(p.source_lang) + " > " + code(p.target_lang) + ": " + std::to_string(p.pair_count) + ", " +
           std::to_string(p.registered_sources) + "\n";
  }
  return out;
}

TEST(TmLanguagePairCounts, SeeksAndTheCountOfAllPairsCountAsTheStatementDoes) {
  struct Bulk {
    std::string src, tgt;
    int pairs;
  };
  struct Shape {
    const char* name;
    std::vector<Bulk> bulks;
    const char* after;  // SQL run on the memory last
    bool scanned;       // whether the statement answers
  };
  const std::string nul_inside("en\0x", 4);
  const Shape shapes[] = {
      {"empty", {}, "", false},
      {"one language pair", {{"zh-CN", "en-US", 3}}, "", false},
      {"one language pair past the first cap", {{"zh-CN", "en-US", 9000}}, "", false},
      {"many language pairs",
       {{"zh", "en", 9000}, {"en", "zh", 5000}, {"de", "fr", 4096}, {"fr", "de", 4095}, {"ja", "en", 1}, {"ko", "en", 17}},
       "",
       false},
      {"odd language codes",
       {{"", "", 2},
        {"zh", "ZH", 3},
        {"ZH", "zh", 1},
        {"en", "en-US", 2},
        {"en-US", "en", 1},
        {nul_inside, "zh", 2},
        {"en", nul_inside, 1},
        {"en ", "zh", 1},
        {"\xC3\xA9", "zh", 1},
        {"z", "\xFF", 5000},
        {"zh-\xE6\xB1\x89", "en", 4200}},
       "",
       false},
      {"deleted pairs",
       {{"zh", "en", 6000}, {"en", "zh", 300}, {"de", "fr", 5}},
       "DELETE FROM tm_pair WHERE src_lang='de'; DELETE FROM tm_pair WHERE src_lang='zh' AND id % 3 = 0;"
       "DELETE FROM tm_pair WHERE src_lang='en' AND id % 2 = 0",
       false},
      {"registrations and state rows",
       {{"zh", "en", 5}},
       "INSERT INTO tm_source(canonical_path) VALUES('/a.sdlxliff'), ('/b.sdlxliff');"
       "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang) SELECT id, 'de', 'fr' FROM tm_source;"
       "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang) SELECT MIN(id), 'zh', 'en' FROM tm_source;"
       "INSERT INTO tm_language_state(src_lang, tgt_lang) VALUES('ja', 'zh'), ('zh', 'en'), ('de', 'fr')",
       false},
      {"a pair's code that is not text",
       {{"zh", "en", 3}},
       "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq) "
       "VALUES(CAST('zz' AS BLOB), 'en', 'b', 'b', 'B', 1, 1, 1)",
       true},
      {"a pair's target code that is not text, after the last text one",
       {{"zh", "en", 3}, {"ja", "en", 2}},
       "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq) "
       "VALUES('zh', CAST('zz' AS BLOB), 'b', 'b', 'B', 1, 1, 1)",
       true},
      {"a registration's code that is not text",
       {{"zh", "en", 3}},
       "INSERT INTO tm_source(canonical_path) VALUES('/a.sdlxliff');"
       "INSERT INTO tm_source_language(source_id, src_lang, tgt_lang) SELECT id, 'zh', CAST('en' AS BLOB) FROM tm_source",
       true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    TmTempDir t;
    auto c = open_tm(t.db());
    // The text indexes' triggers cost most of a bulk insert, and nothing here reads them.
    for (std::string_view table : {tm::kTmPairTextTable, tm::kTmPairCharsTable, tm::kTmPairWordsTable}) {
      const std::string name(table);
      exec_ok(c, "DROP TRIGGER " + name + "_insert; DROP TRIGGER " + name + "_delete; DROP TRIGGER " + name +
                     "_update; DROP TABLE " + name);
    }
    for (const Bulk& b : shape.bulks) {
      auto st = c.prepare(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?3) "
          "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq) "
          "SELECT ?1, ?2, 'pair ' || i, 'pair ' || i, 'T', 6, i, i FROM n");
      ASSERT_TRUE(st.ok()) << st.error();
      ASSERT_TRUE(st->bind(1, b.src).ok());
      ASSERT_TRUE(st->bind(2, b.tgt).ok());
      ASSERT_TRUE(st->bind(3, b.pairs).ok());
      auto ran = st->run();
      ASSERT_TRUE(ran.ok()) << ran.error();
    }
    if (*shape.after) exec_ok(c, shape.after);
    auto listed = tm::tm_language_pairs_query(c);
    EXPECT_EQ(tm::TEST_last_language_pairs_scanned(), shape.scanned);
    auto scanned = tm::tm_language_pairs_scan_query(c);
    ASSERT_EQ(listed.ok(), scanned.ok());
    if (!listed.ok()) {
      EXPECT_EQ(listed.error(), scanned.error());
      continue;
    }
    EXPECT_EQ(*listed, *scanned) << "seeks: " << language_pairs_text(*listed) << "\nstatement: " << language_pairs_text(*scanned);
    std::uint64_t pairs = 0;
    for (const auto& l : *listed) pairs += l.pair_count;
    EXPECT_EQ(static_cast<std::int64_t>(pairs), q64(c, "SELECT COUNT(*) FROM tm_pair"));
  }
}

// A generated memory of Chinese and English pairs: shared words so searches hit many pairs,
// mixed letter case (LIKE folds ASCII only), texts of one and two characters that the trigram
// index holds nothing for, LIKE wildcards and quotes in the texts, and many equal sort keys.
class TmSearchRoads : public ::testing::Test {
 protected:
  void SetUp() override {
    c = open_tm(t.db());
    const std::vector<std::string> zh = {"电池", "电极", "正极", "负极", "隔膜", "电解液", "锂", "充电", "电", "池"};
    const std::vector<std::string> en = {"Battery", "battery", "BATTERY", "electrode", "Anode", "Café", "CAFÉ",
                                         "naïve", "50%", "a_b", "say \"hi\"", "x", "pack", "🔋charged", "Ab", "back\\slash"};
    Draws next{7};
    for (int i = 0; i < 400; ++i) {
      std::string src, tgt;
      const std::uint32_t words = 1 + next(4);
      for (std::uint32_t w = 0; w < words; ++w) src += zh[next(zh.size())];
      for (std::uint32_t w = 0; w < words; ++w) tgt += (w ? " " : "") + en[next(en.size())];
      src += std::to_string(i);  // each pair its own source
      const std::int64_t id = insert_pair(c, "zh", "en", src, tgt, 1 + next(40), 1 + next(3));
      if (i % 5 == 0) link_pair(c, id, i % 10 == 0 ? "/a/one.sdlxliff" : "/b/two.sdlxliff");
    }
    insert_pair(c, "zh", "en", "电", "x", 3);  // both sides shorter than three characters
    // Texts SQLite reads by its own rules: a NUL ends them, a stray continuation byte is a
    // character of its own or part of the one before it, an overlong form is read as its value.
    insert_pair(c, "zh", "en", std::string("开头\0电池", 10), "nul", 2);
    insert_pair(c, "zh", "en", "电\x80池", "stray \x80 byte", 2);
    insert_pair(c, "zh", "en", "overlong \xE0\x84\x80", "Battery", 6);
    insert_pair(c, "en", "zh", "battery", "电池", 4);  // another language pair
    // Later writes reach the index through the triggers: a new source text, a new target, a
    // re-store that changes nothing, deletions.
    exec_ok(c, "UPDATE tm_pair SET src_raw='改写电池组' WHERE id % 9 = 0");
    exec_ok(c, "UPDATE tm_pair SET tgt='rewritten Battery PACK' WHERE id % 11 = 0");
    exec_ok(c, "UPDATE tm_pair SET src_raw=src_raw WHERE id % 13 = 0");
    exec_ok(c, "DELETE FROM tm_pair WHERE id % 7 = 0");
    // A search of three characters and more: one only after a NUL, one in an ill-formed text, and
    // letters that the trigram index folds together but LIKE does not (the Kelvin sign and "k",
    // the long s and "s", "ẞ" and "ß").
    insert_pair(c, "zh", "en", std::string("开头\0正极材料", 19), "nul", 3);
    insert_pair(c, "zh", "en", "正极材料\x80", "正极材料 \xF0\x9F", 3);
    insert_pair(c, "zh", "en", "正极材料", "Kelvin \xE2\x84\xAAit \xC5\xBFss STRA\xE1\xBA\x9E", 4);
    insert_pair(c, "zh", "en", "正极材料组", "kit sss stra\xC3\x9F", 5);
    // Beyond the first two planes: an ideograph and the tag letters "A" and "a", which no fold
    // joins.
    insert_pair(c, "zh", "en", "\xF0\xA0\x80\x80正极 \xF3\xA0\x81\x81\xF3\xA0\x81\x81x", "tag", 6);
    insert_pair(c, "zh", "en", "tag", "\xF3\xA0\x81\xA1\xF3\xA0\x81\xA1x", 6);
  }

  // The memory as a build before the index `table` left it: neither the index nor its triggers.
  void drop_text_index(const std::string& table) {
    for (const char* trigger : {"insert", "delete", "update"}) exec_ok(c, "DROP TRIGGER " + table + "_" + trigger);
    exec_ok(c, "DROP TABLE " + table);
  }

  // Every search, sort and page: the page and total through the index equal the scan's. The roads
  // the searches took are added to `roads`.
  void expect_roads_agree(std::set<tm::TmListRoad>* roads = nullptr) { expect_roads_agree(all_queries(), roads); }

  static std::vector<std::string> all_queries() {
    std::vector<std::string> queries = {
        "电", "电池", "池电", "电解液", "电池电池电池电池", "battery", "BATTERY", "Battery pack", "tery",
        "café", "CAFÉ", "É", "50%", "0%", "a_b", "%池%", "_池", "电_液", "\"hi\"", "\"", "  电池  ",
        "改写电池", "rewritten", "no such text", "不存在的文字", "开头", "Ā", "\xC2\x80", "电\x80", "y\x80 b",
        "overlong Ā", "\xEF\xBF\xBD"};
    const std::vector<std::string> long_ones = long_queries();
    queries.insert(queries.end(), long_ones.begin(), long_ones.end());
    const std::vector<std::string> short_ones = short_queries();
    queries.insert(queries.end(), short_ones.begin(), short_ones.end());
    const std::vector<std::string> wildcard_ones = wildcard_queries();
    queries.insert(queries.end(), wildcard_ones.begin(), wildcard_ones.end());
    return queries;
  }

  // Wildcards between runs of one, two and three characters and more (hitting many pairs, few,
  // none; letters the trigram index folds otherwise than LIKE; a run that an ill-formed text holds
  // for LIKE), a run no index can look for (a replacement character, a stray byte), wildcards
  // alone, and a run after a NUL, where LIKE's pattern has ended.
  static std::vector<std::string> wildcard_queries() {
    return {"电%液", "%电池%", "锂_", "_锂", "电_液", "电_池", "极_料", "正极%料组", "极材_组", "Battery%pack", "a_b%", "ca_é", "CA%É",
            "k_t", "s%s", "tery%\"hi\"", "50%", "电\xEF\xBF\xBD%池", "电\x80%", "%", "__", "镍%电", "%不存在的文字",
            std::string("ck\0%不存在的文字", 22), "caf_", "_É", "CA_É", "na_ve", "_🔋c", "🔋_h", "电_", "_电池", "池_0", "tery%", "电池_", "电解液_", "Battery_", "ry_", "ÉR_",
            "开头_", "极材料_", "ǅa_",
            "k\\s", "\\_", "\\%l", "a\\%"};
  }

  // Runs of two characters and more between '%' alone, read from the trigram index's places: the
  // last run at a text's end (where no trigram starts) in either letter case, a run twice, runs in
  // two columns, runs that overlap.
  static std::vector<std::string> run_place_queries() {
    return {"正极%材料", "ba%CK", "电池%电池", "电池%battery", "极材%材料", "Ab%ab%ab"};
  }

  // One and two characters: letters of either case, a space between, digits, an emoji alone and
  // beside a letter, a character no pair holds, a run across two words, a quote, a backslash
  // (LIKE has no escape character here), and those the
  // character index cannot answer (a replacement character, a NUL, wildcards).
  static std::vector<std::string> short_queries() {
    return {"电", "池电", "a", "A", "aB", "b ", " y", "t", "9", "12", "🔋", "r🔋", "🔋c", "é", "É", "液", "锂电",
            "镍", "y p", "\"", "\"h", "\\", "\\s", "电\xEF\xBF\xBD", std::string("电\0", 2), "_", "%"};
  }

  // Three characters and more, which the trigram index answers exactly (hits many, few, none;
  // after a NUL; in an ill-formed text; quotes, spaces, a backslash and an emoji), and those with
  // letters that a fold beyond ASCII would take for others (Kelvin sign, long s, sharp s, accented
  // letters), which LIKE keeps apart.
  static std::vector<std::string> exact_long_queries() {
    return {"电解液", "正极材", "正极材料组", "battery", "BATTERY", "Battery pa", "tery", "rewritten", "overlong",
            "电池9", "\"hi\"", "ab 1", "ab ini", "ew 🔋 ce", "🔋ch", "不存在的文字", "极材料 ", "k\\sla", "\\sl",
            "\xF0\xA0\x80\x80正极", "\xF3\xA0\x81\x81\xF3\xA0\x81\x81x", "\xF3\xA0\x81\xA1\xF3\xA0\x81\xA1x"};
  }
  static std::vector<std::string> folded_long_queries() {
    return {"kit", "KIT", "sss", "SSS", "straß", "STRAẞ", "café", "CAFÉ", "Kelvin", "Battery pack"};
  }
  static std::vector<std::string> long_queries() {
    std::vector<std::string> queries = exact_long_queries();
    const std::vector<std::string> folded = folded_long_queries();
    queries.insert(queries.end(), folded.begin(), folded.end());
    return queries;
  }

  void expect_roads_agree(const std::vector<std::string>& queries, std::set<tm::TmListRoad>* roads) {
    expect_roads_agree(queries, {{"", ""},
                                 {"len", "asc"},
                                 {"use_count", "desc"},
                                 {"createdSeq", "ASC"},
                                 {"last_seen_seq", "asc"},
                                 {"len", "desc"},
                                 {"useCount", "Asc"}},
                       roads);
  }

  void expect_roads_agree(const std::vector<std::string>& queries,
                          const std::vector<std::pair<std::string, std::string>>& orders,
                          std::set<tm::TmListRoad>* roads) {
    const std::vector<std::optional<std::string>> files = {std::nullopt, std::string("/a/one.sdlxliff")};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {{200, 0}, {7, 11}, {5, 100000}};
    int hits = 0;
    for (const auto& q : queries)
      for (const auto& [sort, dir] : orders)
        for (const auto& file : files) {
          // The scan's first page of the most rows a page holds: a later page that lies within
          // it, or past the end of a list that ends within it, is the same part of its rows (the
          // scan's pages are cuts of one order), so the scan runs once for those.
          auto first = tm::tm_list_pairs_scan_query(c, "zh", "en", q, file, tm::kTmPageMax, 0, sort, dir);
          ASSERT_TRUE(first.ok()) << first.error();
          for (const auto& [limit, offset] : pages) {
            SCOPED_TRACE(q + " | " + sort + " " + dir + " | " + file.value_or("-") + " | " +
                         std::to_string(limit) + "@" + std::to_string(offset));
            auto fast = tm::tm_list_pairs_query(c, "zh", "en", q, file, limit, offset, sort, dir);
            ASSERT_TRUE(fast.ok()) << fast.error();
            auto scan = scan_page(*first, q, file, limit, offset, sort, dir);
            ASSERT_TRUE(scan.ok()) << scan.error();
            EXPECT_EQ(fast->total, scan->total);
            EXPECT_EQ(fast->items, scan->items);
            hits += fast->total > 0;
            if (roads) roads->insert(tm::TEST_last_list_road());
          }
        }
    EXPECT_GT(hits, 0);
  }

  // The scan's page of `limit` from `offset` on, cut from its first page of kTmPageMax rows when it
  // lies there (pages of up to kTmPageMax rows).
  linvo::base::Result<tm::TmPairListPage> scan_page(const tm::TmPairListPage& first, const std::string& q,
                                                    const std::optional<std::string>& file, std::uint64_t limit,
                                                    std::uint64_t offset, const std::string& sort,
                                                    const std::string& dir) {
    const std::uint64_t held = first.items.size();
    const bool whole = first.total == held;
    if (limit == 0 || limit > tm::kTmPageMax || (offset + limit > held && !whole))
      return tm::tm_list_pairs_scan_query(c, "zh", "en", q, file, limit, offset, sort, dir);
    tm::TmPairListPage page;
    page.total = first.total;
    for (std::uint64_t i = offset; i < held && i < offset + limit; ++i) page.items.push_back(first.items[i]);
    return page;
  }

  TmTempDir t;
  tm::TmConnection c;
};

}  // namespace

TEST_F(TmSearchRoads, IndexedSearchGivesTheScansRowsAndTotals) {
  ASSERT_TRUE(*tm::tm_has_pair_text_index(c));
  // The fixture's searches do hit, miss, and fold ASCII only.
  auto battery = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string("BATTERY"), std::nullopt, 200, 0, "", "");
  auto battery_lower = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string("battery"), std::nullopt, 200, 0, "", "");
  auto cafe = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string("CAFÉ"), std::nullopt, 200, 0, "", "");
  auto cafe_lower = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string("café"), std::nullopt, 200, 0, "", "");
  ASSERT_GT(battery->total, 0u);
  EXPECT_EQ(battery->total, battery_lower->total);
  EXPECT_NE(cafe->total, cafe_lower->total);
  expect_roads_agree();
}

TEST_F(TmSearchRoads, AMemoryOfOneLanguagePairIsSearchedInTableOrderWithTheSameRows) {
  exec_ok(c, "DELETE FROM tm_pair WHERE src_lang<>'zh' OR tgt_lang<>'en'");
  std::set<tm::TmListRoad> roads;
  expect_roads_agree(&roads);
  // Dense searches of one or two characters walk the sort order, sparse ones read their hits; a
  // wildcard search with many candidates has the trigram index narrow the pairs it tries.
  EXPECT_TRUE(roads.count(tm::TmListRoad::sort_walk));
  EXPECT_TRUE(roads.count(tm::TmListRoad::indexed_pairs));
  EXPECT_TRUE(roads.count(tm::TmListRoad::every_pair));
  // Sparse wildcard searches try the pairs the indexes name.
  EXPECT_TRUE(roads.count(tm::TmListRoad::candidate_ids));
}

// A long search with many hits walks the sort order, one with letters that Unicode's case fold
// takes for others included; the rows are the scan's either way.
TEST_F(TmSearchRoads, LongSearchesTakeTheirHitsFromTheTrigramIndexWithTheSameRows) {
  exec_ok(c, "DELETE FROM tm_pair WHERE src_lang<>'zh' OR tgt_lang<>'en'");
  expect_roads_agree(long_queries(), nullptr);
  for (const auto& q : {"电解液", "正极材料组", "overlong", "极材料 ", "kit", "sss", "STRAẞ", "CAFÉ", "Kelvin"}) {
    SCOPED_TRACE(q);
    std::set<tm::TmListRoad> roads;
    expect_roads_agree({q}, &roads);
    EXPECT_FALSE(roads.count(tm::TmListRoad::every_pair));
    EXPECT_FALSE(roads.count(tm::TmListRoad::indexed_pairs));
  }
  for (const auto& q : {"电解液", "battery", "tery", "Battery pack"}) {
    SCOPED_TRACE(q);
    std::set<tm::TmListRoad> roads;
    expect_roads_agree({q}, &roads);
    EXPECT_TRUE(roads.count(tm::TmListRoad::sort_walk));
  }
  // Two characters and more followed by one '_': the run, then any trigram its last two begin;
  // with a source file too.
  for (const auto& q : {"电池_", "电解液_", "Battery_", "tery_", "正极材料_", "kit_", "\"hi_"}) {
    SCOPED_TRACE(q);
    expect_roads_agree({q}, nullptr);
    for (const auto& [sort, file] : {std::pair<const char*, std::optional<std::string>>{"len", std::nullopt},
                                     {"createdSeq", std::nullopt}, {"len", "/a/one.sdlxliff"}}) {
      ASSERT_TRUE(tm::tm_list_pairs_query(c, "zh", "en", std::string(q), file, 5, 0, sort, "asc").ok());
      const tm::TmListRoad road = tm::TEST_last_list_road();
      EXPECT_TRUE(road == tm::TmListRoad::sort_walk || road == tm::TmListRoad::hit_keys ||
                  road == tm::TmListRoad::hit_keys_unwalked)
          << static_cast<int>(road);
    }
  }
}

// Cased scripts beyond Latin and accented capitals, whose letters LIKE does not fold: texts hold
// either case, the phrase in one case beside the other case elsewhere, those letters without the
// phrase, and an ill-formed text. The rows and totals are the scan's, and no search tries every
// pair.
TEST_F(TmSearchRoads, CasedScriptsAndAccentedCapitalsGiveTheScansRowsAndTotals) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"привет мир", "Hello"},         {"ПРИВЕТ МИР", "HELLO"},      {"Привет, мир", "привет"},
      {"пРИВЕТ", "ВЕТЕР ТИПА"},        {"ветер", "wind"},           {"ПРИВ ет", "half"},
      {"привет\x80", "ill"},           {"Ωμέγα", "omega"},          {"ΩΜΈΓΑ ωμέγα", "OMEGA"},
      {"σοφός", "ΣΟΦΟΣ"},              {"σοφοσ", "wise"},           {"École", "school"},
      {"ÉCOLE", "SCHOOL"},             {"école é", "Ecole"},         {"EcOlE", "écOLE"},
      {"ecole", "École \xC3"}};
  for (std::size_t i = 0; i < pairs.size(); ++i)
    insert_pair(c, "zh", "en", pairs[i].first, pairs[i].second, static_cast<std::int64_t>(3 + i % 4));
  insert_pair(c, "en", "zh", "Привет École", "привет école", 4);  // another language pair
  const std::vector<std::string> queries = {"привет", "ПРИВЕТ", "Привет", "ривет", "ветер", "ВЕТ", "мир",
                                            "ωμέγα",  "ΩΜΈΓΑ",  "Ωμέγα",  "σοφός", "ΣΟΦΟΣ", "σοφοσ",
                                            "École",  "ÉCOLE",  "école",  "ecole", "cole",  "é é"};
  std::set<tm::TmListRoad> roads;
  expect_roads_agree(queries, &roads);
  EXPECT_FALSE(roads.count(tm::TmListRoad::every_pair));
  EXPECT_FALSE(roads.count(tm::TmListRoad::indexed_pairs));
  auto upper = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string("ПРИВЕТ"), std::nullopt, 200, 0, "", "");
  auto lower = tm::tm_list_pairs_scan_query(c, "zh", "en", std::string("привет"), std::nullopt, 200, 0, "", "");
  ASSERT_TRUE(upper.ok() && lower.ok());
  EXPECT_NE(upper->total, lower->total);
}

// Many pairs whose words come in either case, the search's word in the other case beside it
// included, and wildcards beside those letters. The rows and totals are the scan's.
TEST_F(TmSearchRoads, ManyPairsOfBothLetterCasesGiveTheScansRowsAndTotals) {
  exec_ok(c, "DELETE FROM tm_pair");
  const std::vector<std::string> words = {"устройство", "Устройство", "УСТРОЙСТВО", "корпус", "Корпус", "стройка",
                                          "ус", "élément", "Élément", "ÉLÉMENT", "lément", "état", "État", "Ωμέγα",
                                          "ωμέγα", "kit", "\xE2\x84\xAAit"};
  Draws next{3};
  for (int i = 0; i < 600; ++i) {
    std::string src, tgt;
    for (std::uint32_t w = 0, n = 1 + next(4); w < n; ++w) src += (w ? " " : "") + words[next(words.size())];
    for (std::uint32_t w = 0, n = 1 + next(3); w < n; ++w) tgt += (w ? " " : "") + words[next(words.size())];
    const std::int64_t id = insert_pair(c, "zh", "en", src + " " + std::to_string(i), tgt, 1 + i, 1 + next(3));
    if (i % 5 == 0) link_pair(c, id, "/a/one.sdlxliff");
  }
  std::set<tm::TmListRoad> roads;
  expect_roads_agree({"устройство", "Устройство", "УСТРОЙСТВО", "стройство", "тройс", "élément", "Élément", "lément",
                      "ÉLÉ", "état", "ωμέγα", "Ωμέγα", "kit", "KIT"},
                     &roads);
  EXPECT_FALSE(roads.count(tm::TmListRoad::every_pair));
  EXPECT_FALSE(roads.count(tm::TmListRoad::indexed_pairs));
  expect_roads_agree({"Устр_йство", "устр%во", "_стройство", "У_", "_У", "Él_ment", "_lément", "ÉL%NT", "é_é", "ω_έγα",
                      "Устройство_", "ус_", "Ус_", "élément_", "ÉL_", "Ωμ_", "\xE2\x84\xAAi_", "Ki_"},
                     nullptr);
}

// A search of five characters and more is found through the phrase query or through trigrams that
// cover it at their offsets: texts that hold those trigrams at other offsets, in the other column,
// with a first start that fails before a later one holds, overlapping and repeated trigrams, folded
// letters, and more pairs than the estimate of a trigram's pairs reads. Every road gives the pairs
// of LIKE, and the list gives the scan's rows.
TEST_F(TmSearchRoads, CoveringTrigramsFindThePairsOfThePhraseQuery) {
  exec_ok(c, "DELETE FROM tm_pair");
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"abcdefgh", "x"},         {"xxABCDEFGHyy", "x"},      {"abc def fgh", "fgh def abc"},
      {"abcdeXfgh def", "x"},    {"abcdefg", "h"},           {"abcdef", "defgh"},
      {"zzabcdefzz", "abcdefgh"}, {"abcabcdefdefgh", "x"},   {"abcdefgabcdefgh", "x"},
      {"fghabcdefgh", "fgh"},    {"aaaaaa", "aaaa aaaa"},    {"aaaaaaa", "x"},
      {"abcXcde", "ab cde abc"}, {"abcde", "x"},             {"sentence 12", "sentence  1"},
      {"sent ence 1", "x"},      {"устройствоустройство", "устр ойство"}, {"Устройство", "устройствО"},
      {"x", "abcdefghabcdefgh"}, {"abc\"x\"def", "\"x\"de"}};
  for (std::size_t i = 0; i < texts.size(); ++i)
    insert_pair(c, i % 2 ? "zh" : "en", i % 2 ? "en" : "zh", texts[i].first, texts[i].second,
                static_cast<std::int64_t>(1 + i % 3));
  // Many pairs of common words, and among them a few where a rare trigram joins two: the
  // estimate reads only the first of a trigram's pairs.
  exec_ok(c, "BEGIN");
  for (int i = 0; i < 1200; ++i)
    insert_pair(c, "zh", "en", std::string(i % 3 ? "sentence " : "Sentence ") + std::to_string(i),
                i % 700 == 0 ? "common words" : "common  words " + std::to_string(i % 10), 1 + i % 4);
  exec_ok(c, "COMMIT");
  const std::vector<std::string> searches = {"abcdefgh", "ABCDEFGH", "aaaaaaa", "abcde", "bcdefg", "sentence 1",
                                             "устройство", "Устройство", "стройств", "cdefgh", "fghabc", "不存在的文字",
                                             "c\"x\"de", "sentence 24", "entence 1", "common words", "mmon  word"};
  for (const auto& q : searches) {
    SCOPED_TRACE(q);
    std::vector<std::int64_t> like;
    const std::string pattern = "%" + q + "%";
    auto st = c.prepare("SELECT id FROM tm_pair WHERE src_raw LIKE ?1 OR tgt LIKE ?1 ORDER BY id");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, pattern).ok());
    while (*st->step()) like.push_back(st->column_int64(0));
    for (const auto road : {tm::TmTrigramRoad::phrase, tm::TmTrigramRoad::cover}) {
      SCOPED_TRACE(static_cast<int>(road));
      std::vector<std::int64_t> found;
      auto taken = tm::tm_trigram_index_each_match(c, tm::kTmPairTextTable, q, [&](std::int64_t id) { found.push_back(id); },
                                                   road);
      ASSERT_TRUE(taken.ok()) << taken.error();
      EXPECT_EQ(found, like);
    }
  }
  // From six characters on a cover spares the phrase query two trigrams and more.
  for (const auto& [q, road] : {std::pair{"abcde", tm::TmTrigramRoad::phrase}, std::pair{"abcdef", tm::TmTrigramRoad::cover},
                                std::pair{"common words", tm::TmTrigramRoad::cover}}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(*tm::tm_trigram_index_each_match(c, tm::kTmPairTextTable, q, [](std::int64_t) {}), road);
  }
  expect_roads_agree({"ABCDEFGH", "aaaaaaa", "sentence 1", "Устройство", "common words", "mmon  word",
                      "entence 1%words"},
                     nullptr);
  // Only a well-formed text of three characters and more has trigrams to cover it.
  for (const std::string& q : {std::string("ab"), std::string("\xE7\x94" "abc"), std::string("abc\0def", 7)}) {
    SCOPED_TRACE(q);
    const auto none = [](std::int64_t) {};
    EXPECT_FALSE(tm::tm_trigram_index_each_match(c, tm::kTmPairTextTable, q, none).ok());
  }
}

// Searches of six word characters and more read the word index: a word at a text's start, at its
// end, alone, in both columns and inside a longer word (beyond the longest run the index holds
// from one start too), digits, Latin and Cyrillic in one word, ASCII letters of either case,
// accented and Cyrillic capitals that LIKE keeps apart, a letter written with a combining mark,
// a word after a NUL, an ill-formed text, and searches across two words or against a character no
// word holds. The index's pairs are LIKE's among the well-formed texts, after every write, and the
// list gives the scan's rows.
// A suite of its own, so that it runs beside the other searches' shard rather than lengthening it.
class TmWordSearchRoads : public TmSearchRoads {};

TEST_F(TmWordSearchRoads, WordSearchesFindThePairsOfLike) {
  exec_ok(c, "DELETE FROM tm_pair");
  const std::string long_word = std::string(40, 'q') + "устройство";
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"устройство содержит корпус", "x"},  {"Корпус содержит устройство", "élément"},
      {"устройство", "l'élément."},         {"Устройство, УСТРОЙСТВО", "ÉLÉMENT Élément"},
      {"подустройство2", "Elementary"},     {"x", "ELEMENTARY element"},
      {"abc1234567def 123456", "12345"},    {"Zustandустройство", "e\xCC\x81le\xCC\x81ment"},
      {"устройство電池", "電池устройство"},  {long_word, "x"},
      {"корпус-датчик", "корпус датчик"},   {"устройствосодержит", "x"},
      {std::string("abc\0устройство", 24), std::string("x\0élément", 11)},
      {"устройство\x80", "élément \xC3"},   {"ΩΜΈΓΑΣ ωμέγας", "Ωμέγας"}};
  std::set<std::int64_t> ill_formed;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::int64_t id = insert_pair(c, i % 3 ? "zh" : "en", i % 3 ? "en" : "zh", texts[i].first, texts[i].second,
                                        static_cast<std::int64_t>(1 + i % 4));
    if (i % 4 == 0) link_pair(c, id, "/a/one.sdlxliff");
    if (i + 2 == texts.size()) ill_formed.insert(id);
  }
  insert_pair(c, "zh", "en", "устройство", "élément", 9);
  exec_ok(c, "UPDATE tm_pair SET tgt='устройство' WHERE src_raw='x'");
  exec_ok(c, "DELETE FROM tm_pair WHERE src_raw='устройство'");
  const std::vector<std::string> searches = {
      "устройство", "Устройство", "УСТРОЙСТВО", "стройство", "подустройство2", "élément", "Élément", "ÉLÉMENT",
      "ELEMENT",    "element",    "eLeMeNt",    "Elementary", "123456",        "1234567", "abc1234567def",
      "dустрой",    "e\xCC\x81le\xCC\x81ment", "ωμέγας", "ΩΜΈΓΑΣ", "корпус", "ustand", long_word.substr(0, 32),
      long_word.substr(18, 32), "корпусдатчик", "устройствосодержит", "никакое"};
  for (const auto& q : searches) {
    SCOPED_TRACE(q);
    const auto query = tm::tm_word_index_query(q);
    ASSERT_TRUE(query.has_value());
    std::vector<std::int64_t> like, found;
    auto st = c.prepare("SELECT id FROM tm_pair WHERE src_raw LIKE ?1 OR tgt LIKE ?1 ORDER BY id");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, "%" + q + "%").ok());
    while (*st->step())
      if (!ill_formed.count(st->column_int64(0))) like.push_back(st->column_int64(0));
    ASSERT_TRUE(tm::tm_text_index_each_phrase_match(c, tm::kTmPairWordsTable, *query,
                                                    [&](std::int64_t id) {
                                                      if (!ill_formed.count(id)) found.push_back(id);
                                                    })
                    .ok());
    EXPECT_EQ(found, like);
  }
  std::set<tm::TmListRoad> roads;
  expect_roads_agree(searches, &roads);
  EXPECT_FALSE(roads.count(tm::TmListRoad::every_pair));
  EXPECT_FALSE(roads.count(tm::TmListRoad::indexed_pairs));
  // Beside them, the searches of other indexes: five characters, a space, a hyphen, a run longer
  // than the index's, a wildcard.
  expect_roads_agree({"троет", "устройство содержит", "корпус-датчик", long_word.substr(0, 33), "устр_йство"}, nullptr);
}

TEST(TmWordIndex, QueryIsTheFoldedSearchOfWordCharactersWithinTheBounds) {
  struct Case {
    std::string search;
    std::optional<std::string> query;
  };
  const std::vector<Case> cases = {
      {"Battery", "\"battery\""},     {"УСТРОЙСТВО", "\"УСТРОЙСТВО\""}, {"Élément", "\"Élément\""},
      {"abc123", "\"abc123\""},       {"abcde", std::nullopt},          {std::string(32, 'a'), "\"" + std::string(32, 'a') + "\""},
      {std::string(33, 'a'), std::nullopt}, {"two words", std::nullopt}, {"word-word", std::nullopt},
      {"ab_cdef", std::nullopt},      {"abc%def", std::nullopt},        {"正极材料正极材料", std::nullopt},
      {"\"quoted\"", std::nullopt},   {std::string("abcdef\0g", 8), std::nullopt}, {"abcdef\x80", std::nullopt},
      {"abcdef\xEF\xBF\xBD", std::nullopt}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.search);
    EXPECT_EQ(tm::tm_word_index_query(k.search), k.query);
  }
}

// Searches that an index answers exactly take their total from its pairs in a memory of several
// language pairs and with a source file too: the page by the walk or by the hits' keys. By
// creation sequence the walk needs that column's index; a memory the open could not give it to
// reads the hits' keys. The other language pairs' pairs lie before the listed pair's first id,
// among its ids (one of the same source language, linked to a file too) and after its last; a
// language stored as a blob is none of the listed pair's either.
TEST_F(TmSearchRoads, ExactSearchesSetOtherLanguagePairsAndUnlinkedPairsAside) {
  for (int i = 0; i < 30; ++i) insert_pair(c, "en", "zh", "battery 电池电解液 " + std::to_string(i), "电解液", 900 + i, 5);
  exec_ok(c, "INSERT INTO tm_pair(id, src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, "
             "use_count) VALUES(-3, 'de', 'en', 'x', '电池电解液 vorher', 'battery', 9, 1, 1, 2), "
             "(-2, 'zh', 'fr', 'x', '电池电解液 avant', 'batterie', 9, 2, 2, 2)");
  link_pair(c, -2, "/b/two.sdlxliff");
  link_pair(c, insert_pair(c, "zh", "fr", "电池电解液 parmi", "battery", 950, 2), "/b/two.sdlxliff");
  insert_pair(c, "ja", "en", "电池电解液 間", "battery", 951, 2);
  link_pair(c, insert_pair(c, "zh", "en", "电池电解液 last", "battery tery", 952, 2), "/b/two.sdlxliff");
  for (int i = 0; i < 30; ++i) insert_pair(c, "en", "zh", "battery 电池电解液 after " + std::to_string(i), "电解液", 960 + i, 5);
  const std::vector<std::string> queries = {"电", "电池", "电解液", "battery", "tery"};
  struct Case {
    std::string sort;
    std::optional<std::string> file;
    bool creation_index = true;
    std::set<tm::TmListRoad> roads;
  };
  std::vector<Case> cases = {{"len", std::nullopt, true, {}},
                             {"len", std::string("/a/one.sdlxliff"), true, {}},
                             {"createdSeq", std::nullopt, false, {}},
                             {"createdSeq", std::string("/b/two.sdlxliff"), false, {}},
                             {"createdSeq", std::nullopt, true, {}},
                             {"createdSeq", std::string("/b/two.sdlxliff"), true, {}}};
  std::sort(cases.begin(), cases.end(), [](const Case& a, const Case& b) { return a.creation_index > b.creation_index; });
  for (auto& k : cases) {
    if (!k.creation_index && *tm::tm_has_pair_sort_index(c, "created_seq")) exec_ok(c, "DROP INDEX idx_tm_pair_created");
    for (const auto& q : queries)
      for (const auto& [limit, offset] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 0}, {3, 4}}) {
        SCOPED_TRACE(q + " | " + k.sort + " | " + k.file.value_or("-") + " | " + std::to_string(offset));
        auto fast = tm::tm_list_pairs_query(c, "zh", "en", q, k.file, limit, offset, k.sort, "asc");
        auto scan = tm::tm_list_pairs_scan_query(c, "zh", "en", q, k.file, limit, offset, k.sort, "asc");
        ASSERT_TRUE(fast.ok()) << fast.error();
        ASSERT_TRUE(scan.ok()) << scan.error();
        EXPECT_EQ(fast->total, scan->total);
        EXPECT_EQ(fast->items, scan->items);
        k.roads.insert(tm::TEST_last_list_road());
      }
  }
  const auto of = [&](const std::string& sort, bool file, bool creation_index) -> const Case& {
    return *std::find_if(cases.begin(), cases.end(), [&](const Case& k) {
      return k.sort == sort && k.file.has_value() == file && k.creation_index == creation_index;
    });
  };
  EXPECT_TRUE(of("len", false, true).roads.count(tm::TmListRoad::sort_walk));
  EXPECT_TRUE(of("len", true, true).roads.count(tm::TmListRoad::sort_walk));
  EXPECT_TRUE(of("createdSeq", false, true).roads.count(tm::TmListRoad::sort_walk));
  // Not "电" by creation sequence without its index: found in most pairs, one pass over the table
  // reads them.
  for (const Case* k : {&of("len", false, true), &of("len", true, true), &of("createdSeq", true, false),
                        &of("createdSeq", false, true), &of("createdSeq", true, true)}) {
    SCOPED_TRACE(k->sort + " " + k->file.value_or("-"));
    EXPECT_FALSE(k->roads.count(tm::TmListRoad::every_pair));
  }
  EXPECT_TRUE(of("createdSeq", false, false).roads.count(tm::TmListRoad::hit_keys));
  EXPECT_TRUE(of("createdSeq", true, false).roads.count(tm::TmListRoad::hit_keys));
  exec_ok(c, "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, "
             "use_count) VALUES(CAST('zh' AS BLOB), 'en', 'x', '电池电解液 blob', 'battery', 9, 970, 970, 2)");
  insert_pair(c, "zh", "en", "电池电解液 after the blob", "battery", 971, 2);
  for (const auto& q : queries)
    for (const auto& file : {std::optional<std::string>(), std::optional<std::string>("/b/two.sdlxliff")}) {
      SCOPED_TRACE(q + " | blob | " + file.value_or("-"));
      auto fast = tm::tm_list_pairs_query(c, "zh", "en", q, file, 5, 0, "len", "desc");
      auto scan = tm::tm_list_pairs_scan_query(c, "zh", "en", q, file, 5, 0, "len", "desc");
      ASSERT_TRUE(fast.ok()) << fast.error();
      ASSERT_TRUE(scan.ok()) << scan.error();
      EXPECT_EQ(fast->total, scan->total);
      EXPECT_EQ(fast->items, scan->items);
    }
}

// An exact search reads its index over the listed language pair's ids only. The others' hits lie
// before its first id, among its ids and after its last; the listed pair's first and last pairs
// hit too (linked to a file), so a range one id short loses a row. Every road of an exact search:
// one and two characters, a phrase of three to five, a cover of six and more, a word, a run
// followed by one '_'.
TEST_F(TmSearchRoads, ExactSearchesReadTheListedPairsIdsOnly) {
  exec_ok(c, "DELETE FROM tm_pair");
  std::int64_t seq = 0;
  const auto other = [&](const std::string& tag) {
    ++seq;
    insert_pair(c, "en", "zh", "sentence 1 " + tag + " " + std::to_string(seq), "电池电解液 " + tag, seq, 1 + seq % 3);
  };
  for (int i = 0; i < 20; ++i) other("before");
  link_pair(c, insert_pair(c, "zh", "en", "电池电解液 first", "sentence 1 first", ++seq, 2), "/a/one.sdlxliff");
  for (int i = 0; i < 40; ++i) {
    if (i % 4 == 0) other("among");
    const std::int64_t id = insert_pair(c, i % 5 == 0 ? "zh" : "ja", "en", "电池电解液 " + std::to_string(i),
                                        "sentence " + std::to_string(i), ++seq, 1 + i % 4);
    if (i % 3 == 0) link_pair(c, id, "/a/one.sdlxliff");
  }
  link_pair(c, insert_pair(c, "zh", "en", "电池电解液 last", "sentence 1 last", ++seq, 2), "/a/one.sdlxliff");
  for (int i = 0; i < 20; ++i) other("after");
  expect_roads_agree({"电", "电池", "电解液", "电池电解液", "sentence 1", "sentence", "解液 l", "电解液_", "sentence 1 f"},
                     nullptr);
  // The others' pairs only among and after the listed pair's ids: the read is bounded at its last.
  exec_ok(c, "DELETE FROM tm_pair WHERE tgt LIKE '%before'");
  expect_roads_agree({"电池电解液", "sentence 1", "sentence 1 f"}, nullptr);
  // A language pair of no pair finds none.
  auto none = tm::tm_list_pairs_query(c, "fr", "de", std::string("sentence 1"), std::nullopt, 10, 0, "", "");
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_EQ(none->total, 0u);
  EXPECT_TRUE(none->items.empty());
}

// The hits gather in a block of ids that the sort order reaches late: long runs of one use count
// and one length, whose pairs the walk leaps over between hits, and a creation sequence that
// follows the ids, where the walk gives up for the hits' keys. A few hits lie elsewhere, one of
// them in a run of its own. The rows and totals are the scan's in every order, from the start,
// within and past the block.
TEST_F(TmSearchRoads, HitsGatheredInABlockOfIdsGiveTheScansRowsAndTotals) {
  exec_ok(c, "DELETE FROM tm_pair");
  for (int i = 0; i < 3000; ++i) {
    const bool block = i >= 1200 && i < 1500;
    const bool stray = i == 7 || i == 2950 || i == 2999;
    const std::string src = (block || stray ? "电解液 " : "隔膜 ") + std::to_string(i % 10);
    // Two use counts and two lengths over the whole memory; one pair has a use count of its own.
    const std::int64_t uses = i == 2950 ? 9 : 1 + (i % 500 == 0);
    const std::int64_t id = insert_pair(c, "zh", "en", src + std::string(i % 3 ? "" : "x"), "pack " + std::to_string(i),
                                        1 + i, uses);
    if (i % 4 == 0) link_pair(c, id, i % 8 == 0 ? "/a/one.sdlxliff" : "/b/two.sdlxliff");
  }
  for (int i = 0; i < 50; ++i) insert_pair(c, "en", "zh", "电解液 other " + std::to_string(i), "电池", 4000 + i, 1);
  std::set<tm::TmListRoad> roads;
  expect_roads_agree({"电解液", "电解", "解液 1", "液 7x"}, &roads);
  EXPECT_TRUE(roads.count(tm::TmListRoad::sort_walk));
  EXPECT_TRUE(roads.count(tm::TmListRoad::hit_keys));
}

// Hits among the oldest pairs, listed newest first: the walk of the creation or recency order
// would meet them last, so their keys are read without it (the creation keys from their index by
// id, which follows the inserts, deletions and edits of the keys); a late hit, keys out of step
// with the ids and the orders that meet the hits first give the same rows as the scan too. A
// memory made before that index reads the keys from the rows and gets the index on its next open.
TEST_F(TmSearchRoads, HitsAmongTheOldestPairsListedNewestFirstGiveTheScansRowsAndTotals) {
  exec_ok(c, "DELETE FROM tm_pair");
  for (int i = 0; i < 2000; ++i) {
    // The one late hit is none of the hits whose keys foresee the walk (every third in id order).
    const bool hit = i < 200 || i == 1999;
    const std::int64_t id = insert_pair(c, "zh", "en", (hit ? "电解液 " : "隔膜 ") + std::to_string(i),
                                        "pack " + std::to_string(i), 1 + i, 1 + i % 3);
    if (i % 4 == 0) link_pair(c, id, "/a/one.sdlxliff");
  }
  for (int i = 0; i < 40; ++i) insert_pair(c, "en", "zh", "电解液 other " + std::to_string(i), "电池", 3000 + i, 1);
  const std::vector<std::pair<std::string, std::string>> orders = {
      {"createdSeq", "desc"}, {"last_seen_seq", "DESC"}, {"", ""}, {"createdSeq", "asc"}};
  const std::vector<std::string> queries = {"电解液", "解液", "液 3"};
  std::set<tm::TmListRoad> roads;
  expect_roads_agree(queries, orders, &roads);
  EXPECT_TRUE(roads.count(tm::TmListRoad::hit_keys_unwalked));
  EXPECT_TRUE(roads.count(tm::TmListRoad::sort_walk));
  const auto key_index = [&] { return q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_tm_pair_id_created'"); };
  ASSERT_EQ(key_index(), 1);
  exec_ok(c, "DROP INDEX idx_tm_pair_id_created");
  exec_ok(c, "UPDATE tm_pair SET created_seq=created_seq+7 WHERE id % 5 = 0");
  roads.clear();
  expect_roads_agree(queries, orders, &roads);
  EXPECT_TRUE(roads.count(tm::TmListRoad::hit_keys_unwalked));
  c = open_tm(t.db());
  EXPECT_EQ(key_index(), 1);
  // Keys no longer in the ids' order: the estimate may choose either road, the rows stay the scan's.
  exec_ok(c, "UPDATE tm_pair SET created_seq=100000-created_seq, last_seen_seq=-last_seen_seq WHERE id % 3 = 0");
  expect_roads_agree(queries, orders, nullptr);
}

// Many hits among the older pairs, listed by creation sequence: only the blocks of ids whose
// sequences can still reach the page have their hits' keys read (the index of the sequence by
// blocks of ids tells each block's least and greatest), newest or oldest first. The rows and totals
// are the scan's with ids below zero, when the sequence follows the ids, runs against them, repeats
// a key across blocks, is one key for every pair (each block may then hold a hit of the page: the
// ids decide) and is out of step with them; a block holding a text, or a memory made before the
// index, has every hit's key read, and the memory gets the index on its next open.
TEST_F(TmSearchRoads, ManyHitsByCreationSequenceReadOnlyTheBlocksOfIdsThatReachThePage) {
  exec_ok(c, "DELETE FROM tm_pair");
  exec_ok(c, "WITH RECURSIVE n(i) AS (SELECT -1500 UNION ALL SELECT i+1 FROM n WHERE i<10499) "
             "INSERT INTO tm_pair(id, src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, "
             "use_count) SELECT i, 'zh', 'en', 'p' || i, CASE WHEN i BETWEEN -1200 AND 2300 THEN '电解液 ' ELSE "
             "'隔膜 ' END || (i % 10), 'pack ' || i, 5, i + 2000, i + 2000, 1 FROM n");
  exec_ok(c, "INSERT OR IGNORE INTO tm_source(canonical_path) VALUES('/a/one.sdlxliff')");
  exec_ok(c, "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) SELECT id, (SELECT id "
             "FROM tm_source WHERE canonical_path='/a/one.sdlxliff'), 1, 1 FROM tm_pair WHERE id % 4 = 0");
  const std::vector<std::string> queries = {"电解液", "解液", "液 3"};
  const std::vector<std::pair<std::string, std::string>> orders = {{"createdSeq", "desc"}, {"createdSeq", "asc"}};
  // The hits' keys read for the first page of "电解液", and its road.
  struct Read {
    std::uint64_t total = 0, keys = 0;
    tm::TmListRoad road = tm::TmListRoad::none;
  };
  const auto first_page = [&](const std::string& dir) {
    auto page = tm::tm_list_pairs_query(c, "zh", "en", std::string("电解液"), std::nullopt, 50, 0, "createdSeq", dir);
    EXPECT_TRUE(page.ok()) << page.error();
    return Read{page.ok() ? page->total : 0, tm::TEST_last_hit_keys_read(), tm::TEST_last_list_road()};
  };
  constexpr std::uint64_t kBlock = std::uint64_t{1} << tm::kTmPairIdBlockBits;
  Read read = first_page("desc");
  EXPECT_EQ(read.total, 3501u);
  EXPECT_EQ(read.road, tm::TmListRoad::hit_keys_unwalked);
  EXPECT_LE(read.keys, kBlock);
  expect_roads_agree(queries, orders, nullptr);

  exec_ok(c, "UPDATE tm_pair SET created_seq=20000-id");
  read = first_page("asc");
  EXPECT_EQ(read.road, tm::TmListRoad::hit_keys_unwalked);
  EXPECT_LE(read.keys, kBlock);
  expect_roads_agree(queries, orders, nullptr);

  // Without the sort order's index every page by creation sequence reads the hits' keys.
  exec_ok(c, "DROP INDEX idx_tm_pair_created");
  // The page's last key is the greatest of a newer block than the block read first, whose hits of
  // that key come after them. Out of step with the ids, every block may reach the page.
  const std::string shared_last_key =
      "CASE WHEN id BETWEEN 0 AND 1023 THEN CASE WHEN id % 64 = 0 THEN 11 ELSE 5 END WHEN id BETWEEN 2048 AND 3071 "
      "THEN 5 ELSE 1 END";
  for (const auto& [seq, few_blocks] : std::vector<std::pair<std::string, bool>>{
           {"(id + 2000) / 700", true}, {"5", true}, {shared_last_key, true}, {"(id * 7919) % 12007", false}}) {
    SCOPED_TRACE(seq);
    exec_ok(c, "UPDATE tm_pair SET created_seq=" + seq);
    read = first_page("desc");
    EXPECT_EQ(read.road, tm::TmListRoad::hit_keys);
    if (few_blocks) EXPECT_LE(read.keys, 2 * kBlock);
    expect_roads_agree(queries, orders, nullptr);
  }
  exec_ok(c, "UPDATE tm_pair SET created_seq='late' WHERE id=100");
  EXPECT_EQ(first_page("desc").keys, read.total);
  exec_ok(c, "UPDATE tm_pair SET created_seq=(id + 2000) / 700");

  exec_ok(c, std::string("DROP INDEX ") + tm::kTmPairCreatedBlockIndex);
  EXPECT_EQ(first_page("desc").keys, read.total);
  expect_roads_agree(queries, orders, nullptr);
  c = open_tm(t.db());
  EXPECT_TRUE(*tm::tm_has_pair_created_block_index(c));
  EXPECT_LE(first_page("desc").keys, 2 * kBlock);
}

// A search of the trigram index's cover with a source file, found in more pairs than are checked
// before the file's links are read: from then on only the file's pairs are checked. The rows and
// totals are the scan's for a file of many pairs, one whose pairs all come among the first found,
// one of no pair, one unknown to the memory, and with ill-formed texts linked to the file; a search
// found in few pairs reads no links there.
TEST_F(TmSearchRoads, ManyCoverMatchesWithASourceFileCheckOnlyTheFilesPairs) {
  exec_ok(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<6000) "
             "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, "
             "use_count) SELECT 'zh', 'en', 'q' || i, '电解液 pack ' || (i % 7), 'target ' || i, 5, 1000 + i, 1000 + i, "
             "1 + i % 4 FROM n");
  const std::int64_t ill = insert_pair(c, "zh", "en", "电解液 pack \x80 1", "stray", 9000, 2);
  exec_ok(c, "UPDATE tm_pair SET src_raw=CAST(X'E794B5E8A7A3E6B6B2207061636B2080' AS TEXT) WHERE id=" + std::to_string(ill));
  for (const char* path : {"/c/many.sdlxliff", "/c/early.sdlxliff", "/c/none.sdlxliff"})
    exec_ok(c, std::string("INSERT OR IGNORE INTO tm_source(canonical_path) VALUES('") + path + "')");
  exec_ok(c, "INSERT INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) SELECT p.id, s.id, 1, 1 "
             "FROM tm_pair p, tm_source s WHERE (s.canonical_path='/c/many.sdlxliff' AND p.id % 3 = 0) OR "
             "(s.canonical_path='/c/early.sdlxliff' AND p.id % 50 = 0 AND p.id < 2000)");
  link_pair(c, ill, "/c/many.sdlxliff");
  const std::vector<std::string> queries = {"电解液 pack", "解液 pack 3"};
  for (const auto& q : queries)
    for (const char* file : {"/c/many.sdlxliff", "/c/early.sdlxliff", "/c/none.sdlxliff", "/c/unknown.sdlxliff"})
      for (const auto& [sort, dir] : std::vector<std::pair<std::string, std::string>>{{"useCount", "desc"},
                                                                                       {"createdSeq", "asc"}})
        for (const auto& [limit, offset] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{50, 0}, {7, 300}}) {
          SCOPED_TRACE(q + " | " + file + " | " + sort + " " + std::to_string(offset));
          auto fast = tm::tm_list_pairs_query(c, "zh", "en", q, std::string(file), limit, offset, sort, dir);
          const bool on_demand = tm::TEST_last_search_read_links_on_demand();
          auto scan = tm::tm_list_pairs_scan_query(c, "zh", "en", q, std::string(file), limit, offset, sort, dir);
          ASSERT_TRUE(fast.ok()) << fast.error();
          ASSERT_TRUE(scan.ok()) << scan.error();
          EXPECT_EQ(fast->total, scan->total);
          EXPECT_EQ(fast->items, scan->items);
          // The first search is found in every pair, the second in a seventh of them.
          EXPECT_EQ(on_demand, q == queries[0]);
        }
}

// Setting the other language pairs aside would read more than trying a sparse search's candidates
// when their many pairs lie among the listed pair's ids: the candidates are tried, with the same
// rows. After the listed pair's last id none of them is read, and the search's pairs are set aside
// from its hits; a memory made before the index of the language columns reads them all meanwhile
// and gets the index on its next open.
TEST_F(TmSearchRoads, ManyPairsOfAnotherLanguagePairLeaveASparseSearchToItsCandidates) {
  exec_ok(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
             "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, use_count) "
             "SELECT 'en', 'zh', 'other ' || i, 'other ' || i, 'zz' || i, 5, 2000 + i, 2000 + i, 1 FROM n");
  const std::int64_t last = insert_pair(c, "zh", "en", "锂电池 last", "overlong \"hi\"", 8000, 2);
  const std::vector<std::string> queries = {"锂", "锂电", "电解液", "\"hi\"", "overlong"};
  std::set<tm::TmListRoad> roads;
  expect_roads_agree(queries, &roads);
  EXPECT_TRUE(roads.count(tm::TmListRoad::indexed_pairs));

  const std::vector<std::pair<std::string, std::string>> orders = {{"createdSeq", "ASC"}};
  exec_ok(c, "DELETE FROM tm_pair WHERE id=" + std::to_string(last));
  roads.clear();
  expect_roads_agree(queries, orders, &roads);
  EXPECT_FALSE(roads.count(tm::TmListRoad::indexed_pairs));

  exec_ok(c, std::string("DROP INDEX ") + tm::kTmPairLanguageIndex);
  roads.clear();
  expect_roads_agree(queries, orders, &roads);
  EXPECT_TRUE(roads.count(tm::TmListRoad::indexed_pairs));
  c = open_tm(t.db());
  EXPECT_TRUE(*tm::tm_has_pair_language_index(c));
}

// A memory made before the index of the links by their source reads them whole meanwhile, with the
// same rows, and gets the index on its next open.
TEST_F(TmSearchRoads, AMemoryWithoutTheSourceLinkIndexGetsItOnOpen) {
  exec_ok(c, "DROP INDEX idx_tm_pair_source_source");
  expect_roads_agree({"电", "电池", "电解液", "battery"}, nullptr);
  c = open_tm(t.db());
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_tm_pair_source_source'"), 1);
  expect_roads_agree({"电", "电池", "电解液", "battery"}, nullptr);
}

// The places of runs between '%' in the trigram index: a pair is found where one column holds each
// run at or after the end of the one before, and never where LIKE finds no match; a run of two
// characters at a text's end shows in no trigram, and an ill-formed text in none.
TEST(TmTrigramIndex, OrderedRunsAreFoundWhereOneColumnHoldsThemInTurn) {
  TmTempDir t;
  auto c = open_tm(t.db());
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"正极材料电池。", "-"},  {"电池正极。", "-"},          {"正极电池", "-"},     {"正极", "电池。"},
      {"正极池电池x", "-"},     {"正极电。", "-"},            {"x", "AB ab."},       {"x", "AB ab"},
      {"正极材料。", "-"},      {"正极\x80电池x", "-"},       {std::string("正极\0电池x", 14), "-"},
      {"-", "ab AB ab ab."}};
  std::vector<std::int64_t> ids;
  for (const auto& [src, tgt] : texts) ids.push_back(insert_pair(c, "zh", "en", src, tgt, 1));
  struct Case {
    std::vector<std::string_view> runs;
    std::set<std::size_t> found;  // indexes into texts
  };
  const std::vector<Case> cases = {
      {{"正极", "电池"}, {0, 4}},
      {{"电池", "正极"}, {1}},
      {{"ab", "ab"}, {6, 11}},
      {{"ab", "ab", "ab"}, {11}},
      {{"正极材", "材料"}, {}},
      {{"正极", "材料"}, {0, 8}},
      {{"正极材料", "电池。"}, {0}},
  };
  for (const auto& cs : cases) {
    std::string trace;
    for (auto r : cs.runs) trace += std::string(r) + "%";
    SCOPED_TRACE(trace);
    std::set<std::int64_t> found, want;
    ASSERT_TRUE(tm::tm_trigram_index_each_ordered_runs(c, tm::kTmPairTextTable, cs.runs,
                                                       [&](std::int64_t id) { found.insert(id); })
                    .ok());
    for (std::size_t k : cs.found) want.insert(ids[k]);
    EXPECT_EQ(found, want);
  }
  EXPECT_FALSE(tm::tm_trigram_index_each_ordered_runs(c, tm::kTmPairTextTable, {"正极", "电"}, [](std::int64_t) {}).ok());
}

// The trigram index's phrase of a well-formed search finds the well-formed texts LIKE finds it in
// and no others: ASCII letters folded, every other letter (the Kelvin sign, "É", Cyrillic and
// Greek capitals, title case) as it stands, a text ending at its first NUL; an ill-formed text
// stands for its one term alone.
TEST(TmTrigramIndex, PhraseFindsTheWellFormedTextsLikeFinds) {
  TmTempDir t;
  auto c = open_tm(t.db());
  const std::vector<std::string> texts = {
      "kit", "KIT", "\xE2\x84\xAAit", "Kelvin", "café", "CAFÉ", "Café", "école", "École", "ÉCOLE", "привет", "Привет",
      "ПРИВЕТ", "ωμέγα", "Ωμέγα", "ǅab", "ǆab", "sſs", "straße", "STRAẞE", std::string("ab\0kit", 6), "kit\x80",
      "\xE0\x84\x80kit", "\x01?\x01", "ki", "ИВЕТ mixed привет"};
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < texts.size(); ++i) ids.push_back(insert_pair(c, "zh", "en", texts[i], "-", 1));
  const std::vector<std::string> searches = {"kit", "KIT", "Kit", "\xE2\x84\xAAit", "caf", "AFÉ", "afé", "École",
                                             "ÉCOLE", "école", "привет", "Привет", "ИВЕТ", "ωμέ", "Ωμέ", "ǅab",
                                             "ǆAB", "sſs", "SſS", "aße", "AẞE", "\x01?\x01"};
  for (const auto& q : searches) {
    SCOPED_TRACE(q);
    std::set<std::int64_t> found, like;
    ASSERT_TRUE(tm::tm_text_index_each_pair(c, tm::kTmPairTextTable, q, [&](std::int64_t id) { found.insert(id); }).ok());
    auto st = c.prepare("SELECT id, src_raw FROM tm_pair WHERE src_raw LIKE '%' || ?1 || '%'");
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->bind(1, q).ok());
    while (*st->step()) {
      const std::string text = st->column_text(1);
      if (base::utf8_valid(std::string_view(text).substr(0, text.find('\0')))) like.insert(st->column_int64(0));
    }
    // The ill-formed texts' term is found in them, as in a well-formed text that holds it.
    if (q == "\x01?\x01") like = {ids[21], ids[22], ids[23]};
    EXPECT_EQ(found, like);
  }
}

// The character index follows every write: the store's inserts and updates, deletions of one
// pair, of a source's pairs and of a whole language pair, and a rebuild that writes them anew.
TEST_F(TmSearchRoads, SearchesOfOneOrTwoCharactersFollowEveryWrite) {
  exec_ok(c, "DELETE FROM tm_pair WHERE src_lang<>'zh' OR tgt_lang<>'en'");
  struct Step {
    std::string what;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"insert", [&] {
         for (int i = 0; i < 60; ++i) insert_pair(c, "zh", "en", "新电池" + std::to_string(i), "New 🔋 cell", 500 + i, 9);
       }},
      {"update", [&] { exec_ok(c, "UPDATE tm_pair SET tgt='Ab initio', use_count=use_count+1 WHERE id % 3 = 0"); }},
      {"ill-formed", [&] { exec_ok(c, "UPDATE tm_pair SET tgt=CAST(X'41E794B5B1' AS TEXT) WHERE id % 17 = 0"); }},
      {"delete one", [&] { ASSERT_TRUE(tm::tm_delete_pair_by_id(c, "zh", "en", 2).ok()); }},
      {"delete source", [&] { ASSERT_TRUE(tm::tm_delete_source_pairs(c, "zh", "en", "/b/two.sdlxliff").ok()); }},
      {"rebuild", [&] {
         std::vector<tm::TmRebuildDocument> docs(1);
         docs[0].path = "/a/one.sdlxliff";
         for (int i = 0; i < 300; ++i) docs[0].pairs.emplace_back((i % 2 ? "电" : "池") + std::to_string(i), "ab " + std::to_string(i));
         ASSERT_TRUE(tm::tm_rebuild_language_pair(c, "zh", "en", docs).ok());
       }},
      {"ids far apart", [&] {
         for (const char* id : {"-3", "9223372036854775807", "-9223372036854775808"})
           exec_ok(c, std::string("INSERT INTO tm_pair(id, src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, "
                                  "last_seen_seq, use_count) VALUES(") + id + ", 'zh', 'en', 'far " + id + "', '电池 " +
                          id + "', 'Ab', 3, 7, 7, 2)");
       }},
      {"ids near", [&] { exec_ok(c, "DELETE FROM tm_pair WHERE id > 100000 OR id < -100"); }},

      {"clear", [&] {
         ASSERT_TRUE(tm::tm_clear_language_pair(c, "zh", "en").ok());
         ASSERT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair"), 0);
         insert_pair(c, "zh", "en", "电", "A", 1);
         insert_pair(c, "zh", "en", "池", "ab", 2);
       }},
      {"another language pair", [&] {
         for (int i = 0; i < 40; ++i) insert_pair(c, "zh", "en", "电解液" + std::to_string(i), "ab tery", 800 + i, 1 + i % 3);
         for (int i = 0; i < 80; ++i) insert_pair(c, "en", "zh", "ab battery " + std::to_string(i), "电池组" + std::to_string(i), 700 + i, 2);
       }},
      {"links", [&] {
         exec_ok(c, "INSERT OR IGNORE INTO tm_source(canonical_path) VALUES('/a/one.sdlxliff')");
         exec_ok(c, "INSERT OR IGNORE INTO tm_pair_source(pair_id, source_id, first_seen_seq, last_seen_seq) SELECT p.id, "
                    "s.id, 1, 1 FROM tm_pair p, tm_source s WHERE s.canonical_path='/a/one.sdlxliff' AND (p.id % 3 = 0 "
                    "OR p.src_lang='en')");
       }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.write();
    std::vector<std::string> queries = short_queries();
    for (const auto& q : exact_long_queries()) queries.push_back(q);
    for (const auto& q : {"kit", "CAFÉ"}) queries.push_back(q);
    for (const auto& q : wildcard_queries()) queries.push_back(q);
    expect_roads_agree(queries, nullptr);
    // The text indexes (the trigram index's prefix index too) hold what the rows hold.
    for (const char* index : {"tm_pair_trigrams", "tm_pair_chars", "tm_pair_words"})
      exec_ok(c, std::string("INSERT INTO ") + index + "(" + index + ") VALUES('integrity-check')");
  }
}

TEST(TmCharIndex, TermIsTheFoldedSearchWhenLikeReadsItAsItIs) {
  struct Case {
    std::string search;
    std::optional<std::string> term;
  };
  const std::vector<Case> cases = {
      {"电", "电"},          {"电池", "电池"},     {"AB", "ab"},        {"aÉ", "aÉ"},        {"🔋", "🔋"},
      {"\"", "\""},          {"电池组", std::nullopt}, {"", std::nullopt},   {"%", std::nullopt}, {"a_", std::nullopt},
      {std::string("a\0", 2), std::nullopt},           {"\x80", std::nullopt},   {"\xE7\x94", std::nullopt},
      {"\xEF\xBF\xBD", std::nullopt}, {"\xEF\xBF\xBE", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.search);
    EXPECT_EQ(tm::tm_char_index_term(k.search), k.term);
  }
}

TEST_F(TmSearchRoads, ASearchOverTheLikePatternLimitIsRefusedOnBothRoads) {
  c.set_limit(SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 100);
  const std::string longest(100 - 2, 'x'), over(100 - 1, 'x');
  for (const auto* q : {&longest, &over}) {
    SCOPED_TRACE(q->size());
    auto fast = tm::tm_list_pairs_query(c, "zh", "en", *q, std::nullopt, 10, 0, "", "");
    auto scan = tm::tm_list_pairs_scan_query(c, "zh", "en", *q, std::nullopt, 10, 0, "", "");
    ASSERT_EQ(fast.ok(), scan.ok());
    if (fast.ok()) {
      EXPECT_EQ(fast->total, scan->total);
    } else {
      EXPECT_EQ(fast.error(), scan.error());
    }
  }
  EXPECT_TRUE(tm::tm_list_pairs_query(c, "zh", "en", longest, std::nullopt, 10, 0, "", "").ok());
  EXPECT_FALSE(tm::tm_list_pairs_query(c, "zh", "en", over, std::nullopt, 10, 0, "", "").ok());
}

TEST_F(TmSearchRoads, AMemoryWithoutTheCharacterIndexGetsItOnOpen) {
  exec_ok(c, "DELETE FROM tm_pair WHERE src_lang<>'zh' OR tgt_lang<>'en'");
  drop_text_index("tm_pair_chars");
  exec_ok(c, "DROP INDEX idx_tm_pair_use");
  ASSERT_FALSE(*tm::tm_has_pair_chars_index(c));
  insert_pair(c, "zh", "en", "新电池的电极", "new battery electrode", 50);
  exec_ok(c, "UPDATE tm_pair SET tgt='Electrode' WHERE id % 4 = 1");
  std::set<tm::TmListRoad> before, after;
  expect_roads_agree(&before);
  EXPECT_FALSE(before.count(tm::TmListRoad::sort_walk));  // every pair is tried meanwhile
  c = open_tm(t.db());
  ASSERT_TRUE(*tm::tm_has_pair_chars_index(c));
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'tm_pair_chars_%' AND type='trigger'"), 3);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='idx_tm_pair_use'"), 1);
  expect_roads_agree(&after);
  EXPECT_TRUE(after.count(tm::TmListRoad::sort_walk));
}

TEST_F(TmSearchRoads, AMemoryWithoutTheIndexGetsItOnOpenAndKeepsItsRows) {
  // As an earlier build left it: no index and no triggers, rows written since.
  drop_text_index("tm_pair_trigrams");
  drop_text_index("tm_pair_words");
  ASSERT_FALSE(*tm::tm_has_pair_text_index(c));
  ASSERT_FALSE(*tm::tm_has_pair_words_index(c));
  insert_pair(c, "zh", "en", "新电池的电极", "new battery electrode", 50);
  exec_ok(c, "UPDATE tm_pair SET tgt='Electrode' WHERE id % 4 = 1");
  expect_roads_agree();  // the scan serves the search meanwhile
  c = open_tm(t.db());
  ASSERT_TRUE(*tm::tm_has_pair_text_index(c));
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'tm_pair_trigrams_%'"), 3);
  ASSERT_TRUE(*tm::tm_has_pair_words_index(c));
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'tm_pair_words_%'"), 3);
  expect_roads_agree();
}

// The trigram index of earlier builds (SQLite's tokenizer, which folds case beyond ASCII) gives
// way to the program's own on open, and again when an earlier build has made it anew beside it;
// the pairs written before and after reach the index, and the rows are the scan's.
TEST_F(TmSearchRoads, TheFormerTrigramIndexGivesWayOnOpen) {
  const std::string former =
      "CREATE VIRTUAL TABLE tm_pair_text USING fts5(src_raw, tgt, content='tm_pair', content_rowid='id', "
      "tokenize='trigram');"
      "CREATE TRIGGER tm_pair_text_insert AFTER INSERT ON tm_pair BEGIN INSERT INTO tm_pair_text(rowid, src_raw, tgt) "
      "VALUES(new.id, new.src_raw, new.tgt); END;"
      "CREATE TRIGGER tm_pair_text_delete AFTER DELETE ON tm_pair BEGIN INSERT INTO tm_pair_text(tm_pair_text, rowid, "
      "src_raw, tgt) VALUES('delete', old.id, old.src_raw, old.tgt); END;"
      "CREATE TRIGGER tm_pair_text_update AFTER UPDATE OF src_raw, tgt ON tm_pair BEGIN INSERT INTO "
      "tm_pair_text(tm_pair_text, rowid, src_raw, tgt) VALUES('delete', old.id, old.src_raw, old.tgt); INSERT INTO "
      "tm_pair_text(rowid, src_raw, tgt) VALUES(new.id, new.src_raw, new.tgt); END;"
      "INSERT INTO tm_pair_text(tm_pair_text) VALUES('rebuild');";
  const auto former_objects = [&] { return q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'tm_pair_text%'"); };
  const std::vector<std::string> queries = {"电解液", "Battery pack", "CAFÉ", "café", "kit", "Привет", "ривет", "ПРИВЕТ",
                                            "电_液", "Привет%мир"};
  drop_text_index("tm_pair_trigrams");
  exec_ok(c, former);
  insert_pair(c, "zh", "en", "Привет мир", "привет", 60);
  c = open_tm(t.db());
  EXPECT_EQ(former_objects(), 0);
  ASSERT_TRUE(*tm::tm_has_pair_text_index(c));
  insert_pair(c, "zh", "en", "ПРИВЕТ мир 电解液", "Café", 61);
  expect_roads_agree(queries, nullptr);
  // An earlier build opens the memory and makes its index again.
  exec_ok(c, former);
  ASSERT_GT(former_objects(), 0);
  c = open_tm(t.db());
  EXPECT_EQ(former_objects(), 0);
  exec_ok(c, "UPDATE tm_pair SET src_raw='привет 电解液' WHERE id % 5 = 0");
  expect_roads_agree(queries, nullptr);
}

TEST_F(TmSearchRoads, RunsBetweenWildcardsGiveTheScansRowsAndTotals) {
  std::set<tm::TmListRoad> roads;
  expect_roads_agree(run_place_queries(), &roads);
  for (const auto& q : run_place_queries()) {
    ASSERT_TRUE(tm::tm_list_pairs_query(c, "zh", "en", q, std::nullopt, 5, 0, "", "").ok());
    EXPECT_TRUE(tm::TEST_last_search_read_run_places()) << q;
  }
  // Many texts that end with the last run: those that lack another run are not tried.
  exec_ok(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<5000) "
             "INSERT INTO tm_pair(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, last_seen_seq, use_count) "
             "SELECT 'zh', 'en', '尾巴' || i || '材料', '尾巴' || i || '材料', '-', 5, 3000 + i, 3000 + i, 1 FROM n");
  expect_roads_agree({"正极%材料", "尾巴%材料"}, {{"", ""}, {"createdSeq", "asc"}}, nullptr);
  ASSERT_TRUE(tm::tm_list_pairs_query(c, "zh", "en", std::string("尾巴%材料"), std::nullopt, 5, 0, "", "").ok());
  EXPECT_TRUE(tm::TEST_last_search_read_run_places());
}

// A memory made before the indexes of the texts' ends searches runs between '%' by their
// candidates meanwhile, with the same rows, and gets the indexes on its next open.
TEST_F(TmSearchRoads, AMemoryWithoutTheTextEndIndexesGetsThemOnOpen) {
  const std::vector<std::string> queries = {"正极%材料", "ba%CK", "电解液%", "tery%pack"};
  exec_ok(c, "DROP INDEX idx_tm_pair_src_end");
  exec_ok(c, "DROP INDEX idx_tm_pair_tgt_end");
  expect_roads_agree(queries, nullptr);
  c = open_tm(t.db());
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_tm_pair_src_end', 'idx_tm_pair_tgt_end')"), 2);
  expect_roads_agree(queries, nullptr);
  ASSERT_TRUE(tm::tm_list_pairs_query(c, "zh", "en", std::string("正极%材料"), std::nullopt, 5, 0, "", "").ok());
  EXPECT_TRUE(tm::TEST_last_search_read_run_places());
}

// A trigram index made before its prefix index of two characters (which the runs of two
// characters read) is made again on open, with the pairs written before and after in it, and an
// open of a memory that has it leaves it alone.
TEST_F(TmSearchRoads, ATrigramIndexWithoutItsPrefixIndexIsMadeAgainOnOpen) {
  const auto schema = [&] {
    return q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE name='tm_pair_trigrams' AND sql LIKE '%prefix=''2''%'");
  };
  ASSERT_EQ(schema(), 1);
  std::vector<std::string> former;
  {
    auto st = c.prepare("SELECT replace(sql, 'prefix=''2'', ', '') FROM sqlite_master WHERE name='tm_pair_trigrams' OR "
                        "(type='trigger' AND name LIKE 'tm_pair_trigrams_%') ORDER BY type='trigger'");
    ASSERT_TRUE(st.ok());
    while (*st->step()) former.push_back(*st->get_text(0));
  }
  ASSERT_EQ(former.size(), 4u);
  drop_text_index("tm_pair_trigrams");
  for (const auto& sql : former) exec_ok(c, sql);
  exec_ok(c, "INSERT INTO tm_pair_trigrams(tm_pair_trigrams) VALUES('rebuild')");
  ASSERT_EQ(schema(), 0);
  insert_pair(c, "zh", "en", "正极片和电池", "Ab cd ab", 70);
  const std::vector<std::string> queries = {"正极%电池", "电池_", "ab%ab", "正极材料", "极_料"};
  expect_roads_agree(queries, nullptr);
  c = open_tm(t.db());
  EXPECT_EQ(schema(), 1);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'tm_pair_trigrams_%'"), 3);
  insert_pair(c, "zh", "en", "正极与电池", "ab-AB", 71);
  exec_ok(c, "UPDATE tm_pair SET src_raw='电池正极电池' WHERE id % 4 = 1");
  exec_ok(c, "INSERT INTO tm_pair_trigrams(tm_pair_trigrams) VALUES('integrity-check')");
  expect_roads_agree(queries, nullptr);
  // A term no row holds, which a rebuild of the index would not keep.
  exec_ok(c, "INSERT INTO tm_pair_trigrams(rowid, src_raw, tgt) VALUES(-77, 'qqzq', '')");
  c = open_tm(t.db());
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_trigrams WHERE tm_pair_trigrams MATCH '\"qqzq\"'"), 1);
}

}  // namespace
}  // namespace linvo::app
