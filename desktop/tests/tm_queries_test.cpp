#include <gtest/gtest.h>

#include "desktop/src/tm/queries.hpp"
#include "tm_test_util.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;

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
