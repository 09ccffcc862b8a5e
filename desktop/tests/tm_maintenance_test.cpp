#include <gtest/gtest.h>

#include "desktop/src/tm/maintenance.hpp"
#include "desktop/src/tm/queries.hpp"
#include "desktop/tests/tm_test_util.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;
// Inside the namespace, tm names the translation-memory module and never the C library's struct tm.
namespace linvo::app {
namespace {

namespace {

class TmMaintenance : public ::testing::Test {
 protected:
  void SetUp() override { c = open_tm(t.db()); }
  std::int64_t gen(const std::string& s = "zh", const std::string& g = "en") {
    return *tm::tm_language_generation(c, s, g);
  }
  std::int64_t pairs() { return q64(c, "SELECT COUNT(*) FROM tm_pair WHERE src_lang='zh' AND tgt_lang='en'"); }
  TmTempDir t;
  tm::TmConnection c;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

}  // namespace

TEST_F(TmMaintenance, RegistrationAlwaysBumpsGenerationAndRevision) {
  EXPECT_EQ(gen(), 0);
  ASSERT_TRUE(tm::tm_register_source(c, "/d/a.sdlxliff", "zh", "en", true));
  ASSERT_TRUE(tm::tm_register_source(c, "/d/a.sdlxliff", "zh", "en", true));
  EXPECT_EQ(gen(), 2);
  EXPECT_EQ(q64(c, "SELECT registry_revision FROM tm_language_state"), 2);
  ASSERT_TRUE(tm::tm_register_source(c, "/d/a.sdlxliff", "zh", "en", false));
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source WHERE eligible_state='ineligible' AND exists_state='unknown'"), 1);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source_language WHERE eligible_state='ineligible'"), 1);
  EXPECT_EQ(gen("en", "zh"), 0);
}

TEST_F(TmMaintenance, RebuildWritesBothTablesWithOneSequenceValue) {
  exec_ok(c, "INSERT INTO tm_meta VALUES('seq', 41)");
  insert_pair(c, "zh", "en", "old", "OLD", 3);
  const std::vector<tm::TmRebuildDocument> docs = {
      {"/d/one", Pairs{{"  a\u3000 b ", " A "}, {"a b", "A"}, {" ", "x"}, {"y", "\t"}, {"c", "C"}}},
      {"/d/two", Pairs{{"c", "C"}}},
      {"  ", Pairs{{"pathless", "P"}}},
  };
  auto written = tm::tm_rebuild_language_pair(c, "zh", "en", docs);
  ASSERT_OK(written);
  EXPECT_EQ(*written, 5u);  // every accepted occurrence counts
  EXPECT_EQ(pairs(), 3);    // old one gone; "a b", "c", "pathless"
  EXPECT_EQ(q64(c, "SELECT v FROM tm_meta WHERE k='seq'"), 42);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair WHERE created_seq=42 AND last_seen_seq=42"), 3);
  // Same normalised source and target twice: one pair, used twice, raw text of the later one.
  EXPECT_EQ(q64(c, "SELECT use_count FROM tm_pair WHERE src_norm='a b'"), 2);
  auto raw = c.prepare("SELECT src_raw, len FROM tm_pair WHERE src_norm='a b'");
  ASSERT_TRUE(*raw->step());
  EXPECT_EQ(raw->column_text(0), "a b");
  EXPECT_EQ(raw->column_int64(1), 3);
  // Two documents with the same pair: two links, both at the rebuild's sequence value.
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_source ps JOIN tm_pair p ON p.id=ps.pair_id "
                   "WHERE p.src_norm='c' AND ps.first_seen_seq=42 AND ps.last_seen_seq=42"),
            2);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_source ps JOIN tm_pair p ON p.id=ps.pair_id "
                   "WHERE p.src_norm='pathless'"),
            0);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm WHERE src_lang='zh'"), 3);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source_language WHERE eligible_state='eligible'"), 2);
  EXPECT_EQ(gen(), 1);
  auto ov = tm::tm_overview_stats(c, "zh", "en");
  ASSERT_TRUE(ov.ok());
  EXPECT_TRUE(ov->last_rebuilt_at.has_value());
  EXPECT_EQ(ov->linked_sources, 2);
  auto sources = tm::tm_rebuild_sources(c, "zh", "en");
  EXPECT_EQ(*sources, (std::vector<std::string>{"/d/one", "/d/two"}));

  // An empty rebuild empties the pair and still bumps and stamps.
  EXPECT_EQ(*tm::tm_rebuild_language_pair(c, "zh", "en", {}), 0u);
  EXPECT_EQ(pairs(), 0);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm WHERE src_lang='zh'"), 0);
  EXPECT_EQ(gen(), 2);
}

TEST_F(TmMaintenance, FailedRebuildLeavesThePairAsItWas) {
  insert_pair(c, "zh", "en", "keep", "K", 3);
  // A trigger makes the pair insert fail half-way through the documents.
  exec_ok(c, "CREATE TRIGGER no_boom BEFORE INSERT ON tm_pair WHEN NEW.src_norm='boom' BEGIN "
             "SELECT RAISE(ABORT, 'refused'); END");
  auto r = tm::tm_rebuild_language_pair(c, "zh", "en", {{"/d/x", Pairs{{"fine", "F"}, {"boom", "B"}}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(pairs(), 1);
  EXPECT_EQ(gen(), 0);
  EXPECT_FALSE(c.in_transaction());
}

TEST_F(TmMaintenance, DeleteBySourceRemovesOnlyPairsThatLostTheirLastLink) {
  const auto only_a = insert_pair(c, "zh", "en", "only a", "1", 1);
  const auto shared = insert_pair(c, "zh", "en", "shared", "2", 2);
  const auto unlinked = insert_pair(c, "zh", "en", "never linked", "3", 3);
  const auto other_lang = insert_pair(c, "en", "zh", "other pair", "4", 4);
  const auto sa = link_pair(c, only_a, "/d/a");
  link_pair(c, shared, "/d/a");
  link_pair(c, shared, "/d/b");
  link_pair(c, other_lang, "/d/a");
  exec_ok(c, "INSERT INTO tm_source_alias(source_id, alias_path) VALUES(" + std::to_string(sa) +
                 ", '/alias/a')");
  exec_ok(c, "INSERT INTO tm(src_lang, tgt_lang, src_norm, src_raw, tgt, len, created_seq, "
             "last_seen_seq, source_file) VALUES('zh', 'en', 'only a', 'only a', '1', 6, 1, 1, "
             "'/alias/a')");

  // Unknown path: nothing happens, not even the generation.
  EXPECT_EQ(tm::tm_delete_source_pairs(c, "zh", "en", "/d/unknown")->links, 0u);
  EXPECT_EQ(gen(), 0);

  // By alias: the two links of zh-en go; "only a" loses its last link, "shared" keeps one, the
  // pair that never had a link is not this source's and stays.
  auto n = tm::tm_delete_source_pairs(c, "zh", "en", "/alias/a");
  ASSERT_OK(n);
  EXPECT_EQ(n->links, 2u);
  EXPECT_EQ(n->pairs, 1u);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair WHERE id=" + std::to_string(only_a)), 0);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair WHERE id=" + std::to_string(shared)), 1);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair WHERE id=" + std::to_string(unlinked)), 1);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_source WHERE pair_id=" + std::to_string(other_lang)), 1);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm"), 0);  // legacy rows by the path as given
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source WHERE canonical_path='/d/a'"), 1);
  EXPECT_EQ(gen(), 1);
  // Again: no links left, nothing more deleted, the generation still moves.
  auto again = tm::tm_delete_source_pairs(c, "zh", "en", "/d/a");
  ASSERT_OK(again);
  EXPECT_EQ(again->links, 0u);
  EXPECT_EQ(again->pairs, 0u);
  EXPECT_EQ(pairs(), 2);
  EXPECT_EQ(gen(), 2);
}

TEST_F(TmMaintenance, DeletePairByIdAndClear) {
  const auto id = insert_pair(c, "zh", "en", "x", "X", 1);
  link_pair(c, id, "/d/a");
  insert_pair(c, "zh", "en", "y", "Y", 2);
  insert_pair(c, "en", "zh", "z", "Z", 3);
  EXPECT_EQ(*tm::tm_delete_pair_by_id(c, "en", "zh", id), 0u);  // wrong language pair
  EXPECT_EQ(gen("en", "zh"), 0);
  EXPECT_EQ(*tm::tm_delete_pair_by_id(c, "zh", "en", id), 1u);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair_source"), 0);  // cascade
  EXPECT_EQ(gen(), 1);

  ASSERT_TRUE(tm::tm_register_source(c, "/d/a", "zh", "en", true));
  EXPECT_EQ(*tm::tm_clear_language_pair(c, "zh", "en"), 1u);
  EXPECT_EQ(pairs(), 0);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_pair"), 1);
  EXPECT_EQ(q64(c, "SELECT COUNT(*) FROM tm_source_language"), 1);  // registrations stay
  EXPECT_EQ(gen(), 3);
  EXPECT_EQ(*tm::tm_clear_language_pair(c, "zh", "en"), 0u);
  EXPECT_EQ(gen(), 4);
}

TEST_F(TmMaintenance, OverviewCounts) {
  auto empty = tm::tm_overview_stats(c, "zh", "en");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->generation, 0);
  EXPECT_FALSE(empty->last_rebuilt_at.has_value());
  EXPECT_FALSE(empty->migration_error.has_value());

  const auto p = insert_pair(c, "zh", "en", "x", "X", 1);
  link_pair(c, p, "/d/a");
  ASSERT_TRUE(tm::tm_register_source(c, "/d/a", "zh", "en", false));
  ASSERT_TRUE(tm::tm_register_source(c, "/d/b", "zh", "en", true));
  ASSERT_TRUE(tm::tm_register_source(c, "/d/c", "en", "zh", true));
  exec_ok(c, "UPDATE tm_source SET exists_state='missing' WHERE canonical_path IN('/d/b', '/d/c')");
  auto o = tm::tm_overview_stats(c, "zh", "en");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->pair_count, 1);
  EXPECT_EQ(o->registered_sources, 2);
  EXPECT_EQ(o->linked_sources, 1);
  EXPECT_EQ(o->missing_sources, 2);  // over the whole store
  EXPECT_EQ(o->generation, 2);
  // Ineligible but linked sources are still read by a rebuild.
  EXPECT_EQ(*tm::tm_rebuild_sources(c, "zh", "en"), (std::vector<std::string>{"/d/a", "/d/b"}));
}
}  // namespace
}  // namespace linvo::app
