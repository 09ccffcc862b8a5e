#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <random>

#include "base/sqlite.hpp"
#include "desktop/src/tm/lookup.hpp"
#include "engine/src/difflib.hpp"
#include "desktop/tests/tm_test_util.hpp"

using namespace linvo::app;
using namespace linvo::app::testing;
// Inside the namespace, tm names the translation-memory module and never the C library's struct tm.
namespace linvo::app {
namespace {

namespace {

class TmLookup : public ::testing::Test {
 protected:
  void SetUp() override { c = open_tm(t.db()); }
  std::vector<tm::TmMatch> lookup(const std::string& q, double th, std::uint64_t top_k,
                              std::uint64_t cap = tm::kTmFuzzyCandidateCap,
                              std::optional<std::vector<std::string>> files = std::nullopt) {
    auto r = tm::tm_lookup(c, "zh", "en", q, th, top_k, cap, files);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::vector<tm::TmMatch>{};
  }
  TmTempDir t;
  tm::TmConnection c;
};

std::vector<std::string> targets(const std::vector<tm::TmMatch>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.tgt);
  return out;
}

void bulk_insert(tm::TmConnection& c, int count, const std::function<std::string(int)>& src,
                 const std::function<std::int64_t(int)>& seq) {
  auto tx = linvo::base::SqliteTransaction::begin(c);
  ASSERT_TRUE(tx.ok());
  for (int i = 0; i < count; ++i) insert_pair(c, "zh", "en", src(i), "t" + std::to_string(i), seq(i));
  ASSERT_TRUE(tx->commit());
}


// The scoring as it was before the scorer kept its buffers: the candidate converted anew, the
// bound counted through a sorted table, then a new matcher, its quick ratio and its ratio.
std::optional<double> former_score(const std::u32string& query, std::string_view candidate_utf8, double threshold) {
  const std::u32string candidate = linvo::base::utf8_to_u32(candidate_utf8);
  std::vector<char32_t> keys(query.begin(), query.end());
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::uint32_t> avail(keys.size(), 0);
  for (char32_t c : query) ++avail[static_cast<std::size_t>(std::lower_bound(keys.begin(), keys.end(), c) - keys.begin())];
  const std::size_t total = query.size() + candidate.size();
  if (total > 0) {
    std::size_t matches = 0;
    for (char32_t c : candidate) {
      auto it = std::lower_bound(keys.begin(), keys.end(), c);
      if (it == keys.end() || *it != c) continue;
      std::uint32_t& left = avail[static_cast<std::size_t>(it - keys.begin())];
      if (left > 0) {
        --left;
        ++matches;
      }
    }
    if (threshold > 2.0 * static_cast<double>(matches) / static_cast<double>(total)) return std::nullopt;
  }
  auto matcher = linvo::engine::difflib_build_b2j(std::u32string_view(query), candidate);
  if (threshold > linvo::engine::difflib_quick_ratio(matcher)) return std::nullopt;
  const double ratio = linvo::engine::difflib_ratio(matcher);
  if (ratio + tm::kTmRatioTolerance >= threshold) return ratio;
  return std::nullopt;
}
}  // namespace

TEST(TmNormalize, WhiteSpaceRunsAndEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\n ", ""},
      {"a b", "a b"},
      {"  a \t\r\n b  ", "a b"},
      {"\u3000中\u00A0\u2028文\u3000", "中 文"},
      {"x\u200By", "x\u200By"},  // zero-width space is not white space
      {"A\u0085\u1680\u202F\u205FB", "A B"},
      {"Ｆｕｌｌ  Width", "Ｆｕｌｌ Width"},  // no width or case folding
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(tm::tm_normalize_source(in), out) << in;
}

TEST(TmWindow, BoundsTable) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    double t;
    std::int64_t n, low, high;
    bool empty;
  };
  const Case cases[] = {
      {0.5, 10, 3, 31, false},   // ceil(5/1.5)=4, floor(15/0.5)=30
      {1.0, 10, 9, 11, false},
      {0.8, 1, 0, 2, false},     // low raised to 0
      {0.75, 40, 23, 67, false},  // ceil(30/1.25)=24, floor(50/0.75)=66
      {1e-300, 5, 0, kMax, false},  // saturated before the +1
      {0.0, 5, 0, kMax, false},
      {-1.0, 5, 0, kMax, false},
      {1.5, 5, 0, 0, true},
      {std::nan(""), 5, 0, 0, true},
  };
  for (const auto& k : cases) {
    auto w = tm::tm_length_window(k.t, k.n);
    EXPECT_EQ(w.empty, k.empty) << k.t;
    if (k.empty) continue;
    EXPECT_EQ(w.low, k.low) << k.t << " " << k.n;
    EXPECT_EQ(w.high, k.high) << k.t << " " << k.n;
  }
}

// Every length whose best possible ratio reaches the threshold (within the tolerance) is inside
// the window.
TEST(TmWindow, NeverExcludesAReachableLength) {
  for (double t : {0.1, 0.33, 0.5, 0.6, 2.0 / 3.0, 0.7, 0.75, 0.8, 0.85, 0.9, 0.95, 0.99, 1.0}) {
    for (std::int64_t n = 1; n <= 80; ++n) {
      auto w = tm::tm_length_window(t, n);
      for (std::int64_t m = 0; m <= 800; ++m) {
        const double best = 2.0 * static_cast<double>(std::min(n, m)) / static_cast<double>(n + m);
        if (best + tm::kTmRatioTolerance >= t) {
          ASSERT_TRUE(w.low <= m && m <= w.high) << "t=" << t << " n=" << n << " m=" << m;
        }
      }
    }
  }
}

TEST(TmLabel, RoundsHalfAwayFromZero) {
  const std::pair<double, std::string> cases[] = {
      {0.875, "相似88%"}, {0.625, "相似63%"}, {0.86, "相似86%"}, {1.0, "相似100%"},
      {0.994, "相似99%"}, {0.995, "相似100%"}, {0.0, "相似0%"},
  };
  for (const auto& [score, label] : cases) {
    EXPECT_EQ(tm::tm_match_label(tm::TmMatch{"", "", score, 0, false}), label) << score;
  }
  EXPECT_EQ(tm::tm_match_label(tm::TmMatch{"", "", 0.3, 0, true}), "精确");
}

TEST_F(TmLookup, ExactHitAndItsTies) {
  insert_pair(c, "zh", "en", "a  b c", "first", 3);
  insert_pair(c, "zh", "en", "a b c", "second", 7);
  insert_pair(c, "zh", "en", "a b c", "third", 7);  // same seq, greater id wins
  insert_pair(c, "en", "zh", "a b c", "other pair", 99);
  auto hits = lookup(" a\t\u00A0b\u3000 c\n", 0.9, 5);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0], (tm::TmMatch{"a b c", "third", 1.0, 7, true}));
  // The other targets of the same source come back as fuzzy hits scored 1.0.
  EXPECT_EQ(hits[1], (tm::TmMatch{"a b c", "second", 1.0, 7, false}));
  EXPECT_EQ(hits[2], (tm::TmMatch{"a  b c", "first", 1.0, 3, false}));
  EXPECT_EQ(tm::tm_match_label(hits[1]), "相似100%");
  EXPECT_EQ(targets(lookup("a b c", 0.9, 1)), (std::vector<std::string>{"third"}));
  EXPECT_EQ(targets(lookup("a b c", 0.9, 0)), (std::vector<std::string>{"third"}));
  EXPECT_TRUE(lookup(" \t\u3000", 0.1, 5).empty());
}

// A pair registered from a bilingual file keeps the file's character references; one imported
// from a TMX is decoded; the page asks with the text as it reads. Each is the exact hit of the
// other form, in the single lookup and in the batch the prompt's block is made from.
TEST_F(TmLookup, ExactHitWhateverFormTheReferencesTake) {
  insert_pair(c, "zh", "en", "Spelling &amp; Grammar", "from the file", 1);
  insert_pair(c, "zh", "en", "x < 5 & y > 2", "from a TMX", 2);
  struct Case {
    std::string query, target;
  } cases[] = {
      {"Spelling & Grammar", "from the file"},
      {"Spelling &amp; Grammar", "from the file"},
      {"x &lt; 5 &amp; y &gt; 2", "from a TMX"},
      {"x < 5 & y > 2", "from a TMX"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.query);
    auto hits = lookup(k.query, 0.9, 1);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(hits[0].exact);
    EXPECT_EQ(hits[0].tgt, k.target);
    auto batch = tm::tm_lookup_batch(c, "zh", "en", {k.query}, 0.9, 1, tm::kTmFuzzyCandidateCap, std::nullopt);
    ASSERT_TRUE(batch.ok());
    ASSERT_EQ((*batch)[0].size(), 1u);
    EXPECT_TRUE((*batch)[0][0].exact);
    EXPECT_EQ((*batch)[0][0].tgt, k.target);
  }
  // Another sentence is no exact hit for sharing the characters the references stand for.
  EXPECT_FALSE(lookup("Spelling &lt; Grammar", 0.5, 1).at(0).exact);
}

TEST_F(TmLookup, FuzzyRulesTable) {
  insert_pair(c, "zh", "en", "abcd", "EXACT", 1);
  insert_pair(c, "zh", "en", "abcx", "EXACT", 9);  // same target as the exact hit: dropped
  insert_pair(c, "zh", "en", "bcda", "rotated", 2);   // ratio 0.75, quick ratio 1.0
  insert_pair(c, "zh", "en", "abce", "one off", 3);   // ratio 0.75, quick ratio 0.75
  insert_pair(c, "zh", "en", "abxd", "same score newer", 4);  // ratio 0.75
  struct Case {
    double threshold;
    std::uint64_t top_k;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0.75, 10, {"EXACT", "same score newer", "one off", "rotated"}},
      {0.75 + 5e-10, 10, {"EXACT", "rotated"}},  // only the quick-ratio bound above t survives
      {0.75 + 2e-9, 10, {"EXACT"}},
      {0.75, 2, {"EXACT", "same score newer"}},
      {0.75, 0, {"EXACT"}},
      {0.9, 10, {"EXACT"}},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(targets(lookup("abcd", k.threshold, k.top_k)), k.expected)
        << k.threshold << " top_k " << k.top_k;
  }
  auto hits = lookup("abcd", 0.75 + 5e-10, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].score, 0.75);
}

TEST_F(TmLookup, SourceFilterUsesCanonicalAndAliasPaths) {
  const auto p1 = insert_pair(c, "zh", "en", "source text", "from one", 1);
  const auto p2 = insert_pair(c, "zh", "en", "source text", "from two", 2);
  insert_pair(c, "zh", "en", "source texts", "unlinked", 3);
  link_pair(c, p1, "/d/one");
  const auto s2 = link_pair(c, p2, "/d/two");
  exec_ok(c, "INSERT INTO tm_source_alias(source_id, alias_path) VALUES(" + std::to_string(s2) +
                 ", '/alias/two')");
  using Files = std::optional<std::vector<std::string>>;
  EXPECT_EQ(targets(lookup("source text", 0.5, 5, 2000, Files{})),
            (std::vector<std::string>{"from two", "from one", "unlinked"}));
  EXPECT_TRUE(lookup("source text", 0.5, 5, 2000, Files{std::vector<std::string>{}}).empty());
  EXPECT_EQ(targets(lookup("source text", 0.5, 5, 2000, Files{{"/d/one"}})),
            (std::vector<std::string>{"from one"}));
  EXPECT_EQ(targets(lookup("source text", 0.5, 5, 2000, Files{{"/alias/two", "/nowhere"}})),
            (std::vector<std::string>{"from two"}));
  EXPECT_EQ(targets(lookup("source texts", 0.5, 5, 2000, Files{{"/d/one", "/alias/two"}})),
            (std::vector<std::string>{"from two", "from one"}));
}

// More rows in the window than the cap: only the most recently seen are scored, whichever way
// the window is read.
TEST_F(TmLookup, CapTruncatesToTheMostRecent) {
  for (int rows : {15, 600}) {  // read whole, then walked by recency
    exec_ok(c, "DELETE FROM tm_pair");
    // All candidates equally similar to the query; the sequence gives their recency.
    bulk_insert(c, rows, [](int i) { return "abcdefgh" + std::string(1, static_cast<char>('p' + i % 3)); },
                [](int i) { return i; });
    auto hits = lookup("abcdefgh", 0.5, 100, 10);
    ASSERT_EQ(hits.size(), 10u) << rows;
    for (const auto& h : hits) EXPECT_GE(h.last_seen_seq, rows - 10) << rows;
  }
}

TEST_F(TmLookup, LargeWindowQueryStopsAtTheCapThroughTheRecencyIndex) {
  for (std::size_t files : {0u, 2u}) {
    // From the start of the language pair, and from a given row on (starting at its number).
    const std::pair<tm::TmFuzzyPlan, std::string> plans[] = {
        {tm::TmFuzzyPlan::by_recency, "USING INDEX idx_tm_pair_recent (src_lang=? AND tgt_lang=?)"},
        {tm::TmFuzzyPlan::by_recency_after, "USING INDEX idx_tm_pair_recent (src_lang=? AND tgt_lang=? AND last_seen_seq<?)"}};
    for (const auto& [road, uses] : plans) {
      auto plan = c.prepare("EXPLAIN QUERY PLAN " + tm::tm_fuzzy_query_sql(files, road));
      ASSERT_OK(plan);
      std::string all;
      while (*plan->step()) all += plan->column_text(3) + "\n";
      EXPECT_NE(all.find(uses), std::string::npos) << all;
      EXPECT_EQ(all.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << all;  // no sort: LIMIT ends the scan
    }
  }
  auto small = c.prepare("EXPLAIN QUERY PLAN " + tm::tm_fuzzy_query_sql(0, tm::TmFuzzyPlan::whole_window));
  ASSERT_TRUE(small.ok());
  ASSERT_TRUE(*small->step());
  EXPECT_NE(small->column_text(3).find("idx_tm_pair_len (src_lang=? AND tgt_lang=? AND len>? AND len<?)"),
            std::string::npos)
      << small->column_text(3);
}

// The indexed lookup against scoring every pair of the language pair, on random memories whose
// windows stay under the cap.
TEST_F(TmLookup, AgreesWithBruteForceOnRandomMemories) {
  std::mt19937 rng(20261215);
  const std::u32string alphabet = U"的一是在不了有和人这中大为上个国我以要他abcde ";
  auto random_text = [&](int min_len, int max_len) {
    std::uniform_int_distribution<int> len(min_len, max_len), ch(0, static_cast<int>(alphabet.size()) - 1);
    std::u32string s;
    for (int i = len(rng); i > 0; --i) s.push_back(alphabet[static_cast<std::size_t>(ch(rng))]);
    return linvo::base::u32_to_utf8(s);
  };
  struct Row {
    std::int64_t id, seq, len;
    std::string norm, raw, tgt;
    bool in_file;
  };
  for (int round = 0; round < 6; ++round) {
    exec_ok(c, "DELETE FROM tm_pair; DELETE FROM tm_source;");
    std::vector<Row> rows;
    std::vector<std::string> sources;
    for (int i = 0; i < 300; ++i) {
      std::string raw = random_text(3, 14);
      if (i % 10 == 0 && !rows.empty()) raw = rows[rng() % rows.size()].raw;  // shared sources
      const std::string tgt = (i % 7 == 0 && !rows.empty()) ? rows[rng() % rows.size()].tgt
                                                           : "T" + std::to_string(i);
      const std::int64_t seq = static_cast<std::int64_t>(rng() % 60);  // many ties
      const std::string norm = tm::tm_normalize_source(raw);
      if (norm.empty()) continue;
      bool dup = false;
      for (const auto& r : rows) dup |= (r.norm == norm && r.tgt == tgt);
      if (dup) continue;
      const auto id = insert_pair(c, "zh", "en", raw, tgt, seq);
      const bool in_file = rng() % 3 == 0;
      if (in_file) link_pair(c, id, "/d/f" + std::to_string(rng() % 2));
      rows.push_back(Row{id, seq, static_cast<std::int64_t>(linvo::base::utf8_count(norm)), norm,
                         raw, tgt, in_file});
      if (i % 5 == 0) insert_pair(c, "en", "zh", raw, tgt + "x" + std::to_string(i), seq);
    }
    for (int q = 0; q < 25; ++q) {
      const std::string query = q % 4 == 0 ? rows[rng() % rows.size()].raw : random_text(2, 14);
      const double th = std::vector<double>{0.3, 0.5, 0.6, 0.75, 0.9, 1.0}[rng() % 6];
      const std::uint64_t top_k = rng() % 8;
      const bool filtered = q % 3 == 0;
      std::optional<std::vector<std::string>> files;
      if (filtered) files = std::vector<std::string>{"/d/f0", "/d/f1"};

      // Brute force: every pair of the language pair, in candidate order.
      std::vector<Row> pool;
      for (const auto& r : rows)
        if (!filtered || r.in_file) pool.push_back(r);
      std::sort(pool.begin(), pool.end(), [](const Row& a, const Row& b) {
        return std::tie(a.seq, a.len, a.id) > std::tie(b.seq, b.len, b.id);
      });
      const std::string qn = tm::tm_normalize_source(query);
      std::vector<tm::TmMatch> expected;
      std::optional<std::string> seen;
      const Row* exact = nullptr;
      for (const auto& r : pool)
        if (r.norm == qn && (!exact || std::tie(r.seq, r.id) > std::tie(exact->seq, exact->id))) exact = &r;
      if (exact) {
        expected.push_back(tm::TmMatch{exact->raw, exact->tgt, 1.0, exact->seq, true});
        seen = exact->tgt;
      }
      const std::u32string qchars = linvo::base::utf8_to_u32(qn);
      std::vector<tm::TmMatch> fuzzy;
      for (const auto& r : pool) {
        if (seen && r.tgt == *seen) continue;
        if (auto s = former_score(qchars, r.norm, th))
          fuzzy.push_back(tm::TmMatch{r.raw, r.tgt, *s, r.seq, false});
      }
      std::stable_sort(fuzzy.begin(), fuzzy.end(), [](const tm::TmMatch& a, const tm::TmMatch& b) {
        return a.score != b.score ? a.score > b.score : a.last_seen_seq > b.last_seen_seq;
      });
      for (auto& m : fuzzy)
        if (expected.size() < top_k) expected.push_back(m);

      EXPECT_EQ(lookup(query, th, top_k, tm::kTmFuzzyCandidateCap, files), expected)
          << "round " << round << " query " << query << " t " << th << " k " << top_k;
    }
  }
}

// A batch's lookups against the lookups one by one, on generated memories: sources repeated
// under other targets, seen at the same sequence numbers, with bytes that are not UTF-8, linked to
// files or not; batches of repeated, reworded and new sentences, blank ones and very short ones
// (whose narrow windows the shared walk does not serve within its budget); caps that the shared
// walk meets, that it reads past, and that no window reaches.
TEST_F(TmLookup, BatchGivesWhatEachLookupGives) {
  std::mt19937 rng(20261218);
  const std::u32string alphabet = U"电池正极材料负片隔膜的一是在abc ";
  auto random_text = [&](std::size_t len) {
    std::uniform_int_distribution<int> ch(0, static_cast<int>(alphabet.size()) - 1);
    std::u32string s;
    for (std::size_t i = 0; i < len; ++i) s.push_back(alphabet[static_cast<std::size_t>(ch(rng))]);
    return linvo::base::u32_to_utf8(s);
  };
  auto reworded = [&](const std::string& s) {
    std::u32string u = linvo::base::utf8_to_u32(s);
    for (int k = 0; k < 2 && !u.empty(); ++k) u[rng() % u.size()] = alphabet[rng() % alphabet.size()];
    return linvo::base::u32_to_utf8(u);
  };
  for (int rows : {300, 2500}) {
    exec_ok(c, "DELETE FROM tm_pair; DELETE FROM tm_source;");
    std::vector<std::string> stored;
    {
      auto tx = linvo::base::SqliteTransaction::begin(c);
      ASSERT_TRUE(tx.ok());
      for (int i = 0; i < rows; ++i) {
        // Mostly long sentences, a few very short ones.
        std::string src = random_text(i % 50 == 0 ? 1 + rng() % 3 : 8 + rng() % 40);
        if (i % 9 == 0 && !stored.empty()) src = stored[rng() % stored.size()];  // another target
        if (i % 13 == 0 && !stored.empty()) src = reworded(stored[rng() % stored.size()]);
        if (i % 17 == 0) src += "\xff\xe4\xb8";
        if (i % 29 == 0) src.insert(0, "\xed\xa0\x80 ");
        const std::string tgt = i % 11 == 0 ? "shared" : "T" + std::to_string(i);
        const std::int64_t seq = static_cast<std::int64_t>(rng() % (rows / 4));  // many ties
        auto st = c.prepare("SELECT 1 FROM tm_pair WHERE src_lang='zh' AND tgt_lang='en' AND src_norm=?1 AND tgt=?2");
        (void)st->bind(1, tm::tm_normalize_source(src));
        (void)st->bind(2, tgt);
        if (tm::tm_normalize_source(src).empty() || *st->step()) continue;
        const auto id = insert_pair(c, "zh", "en", src, tgt, seq);
        if (rng() % 3 == 0) link_pair(c, id, "/d/f" + std::to_string(rng() % 3));
        if (i % 7 == 0) insert_pair(c, "en", "zh", src, tgt, seq);
        stored.push_back(src);
      }
      ASSERT_TRUE(tx->commit());
    }
    for (int round = 0; round < 12; ++round) {
      // A third of the batches without very short sentences: the shared walk serves them all.
      const bool short_ones = round % 3 != 2;
      std::vector<std::string> batch;
      for (int k = 0; k < 30; ++k) {
        switch (rng() % 6) {
          case 0: batch.push_back(stored[rng() % stored.size()]); break;
          case 1: case 2: batch.push_back(reworded(stored[rng() % stored.size()])); break;
          case 3: batch.push_back(short_ones ? random_text(1 + rng() % 3) : random_text(20)); break;
          case 4: batch.push_back(k % 2 ? " \t" : batch.empty() ? random_text(12) : batch.back()); break;
          default: batch.push_back(random_text(5 + rng() % 45) + (k % 5 == 0 ? "\xc3" : "")); break;
        }
      }
      const double th = std::vector<double>{0.3, 0.6, 0.6, 0.75, 0.9, 1.0}[static_cast<std::size_t>(round) % 6];
      const std::uint64_t top_k = rng() % 7;
      const std::uint64_t cap = std::vector<std::uint64_t>{5, 40, 300, tm::kTmFuzzyCandidateCap}[rng() % 4];
      std::optional<std::vector<std::string>> files;
      if (round % 4 == 1) files = std::vector<std::string>{"/d/f0", "/d/f2"};
      if (round == 11) files = std::vector<std::string>{};
      SCOPED_TRACE("rows " + std::to_string(rows) + " round " + std::to_string(round) + " t " + std::to_string(th) +
                   " k " + std::to_string(top_k) + " cap " + std::to_string(cap));
      std::vector<std::string_view> views(batch.begin(), batch.end());
      auto together = tm::tm_lookup_batch(c, "zh", "en", views, th, top_k, cap, files);
      ASSERT_OK(together);
      ASSERT_EQ(together->size(), batch.size());
      for (std::size_t k = 0; k < batch.size(); ++k)
        EXPECT_EQ((*together)[k], lookup(batch[k], th, top_k, cap, files)) << "segment " << k << ": " << batch[k];
    }
  }
}

// A batch of a long sentence and a very short one: the shared walk fills the long one's list within
// its budget and hands the short one only the few short rows among the first; the short one then
// reads the rest of its window: again whole when the window is small, else walked on by recency
// from the last row it took, or from the start when it took none. Rows share their sequence
// numbers in threes, so that the walk may stop between rows of one number, of one length or not.
TEST_F(TmLookup, BatchReadsTheRestOfAWindowAsItsOwnLookupWould) {
  constexpr std::uint64_t kCap = 10;  // 11 rows a window, 44 for the shared walk
  const std::string long_query = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  struct Case {
    int short_rows;   // in the memory, all inside the short sentence's window
    int recent_long;  // long rows more recent than the first short one
  };
  const Case cases[] = {
      {15, 0}, {15, 3},              // a window of up to twice the rows kept: read whole again
      {80, 0}, {80, 1}, {80, 2}, {80, 3}, {80, 4}, {80, 5},  // walked on from where the walk stopped
      {80, 60},                      // the walk took none of its rows: walked from the start
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("short rows " + std::to_string(k.short_rows) + " recent long rows " + std::to_string(k.recent_long));
    exec_ok(c, "DELETE FROM tm_pair");
    // Most recent first: the long rows, then one short row in four among long ones.
    std::vector<std::string> order(static_cast<std::size_t>(k.recent_long), "L");
    for (int s = 0; s < k.short_rows; ++s) order.insert(order.end(), {"S", "L", "L", "L"});
    const std::string shorts[] = {"ab", "abx", "aby", "ba", "abz"};
    auto tx = linvo::base::SqliteTransaction::begin(c);
    ASSERT_TRUE(tx.ok());
    const int n = static_cast<int>(order.size());
    int shorts_made = 0;
    for (int i = n - 1; i >= 0; --i) {  // the oldest first, so that ids do not follow recency alone
      const std::string src = order[static_cast<std::size_t>(i)] == "S"
                                  ? shorts[static_cast<std::size_t>(shorts_made++) % 5]
                                  : long_query.substr(0, 36 + static_cast<std::size_t>(i % 5));
      const auto id = insert_pair(c, "zh", "en", src, "t" + std::to_string(i), (n - i) / 3);
      if (i % 3 != 0) link_pair(c, id, "/d/linked");  // the rows that the source filter keeps
    }
    ASSERT_TRUE(tx->commit());
    for (const std::string& short_query : {std::string("ab"), std::string("abq")}) {
      for (const bool filtered : {false, true}) {
        SCOPED_TRACE(short_query + (filtered ? " filtered" : ""));
        std::optional<std::vector<std::string>> files;
        if (filtered) files = std::vector<std::string>{"/d/linked"};
        const std::vector<std::string_view> batch = {long_query, short_query};
        auto together = tm::tm_lookup_batch(c, "zh", "en", batch, 0.3, 12, kCap, files);
        ASSERT_OK(together);
        EXPECT_EQ((*together)[0], lookup(long_query, 0.3, 12, kCap, files));
        EXPECT_EQ((*together)[1], lookup(short_query, 0.3, 12, kCap, files));
        // The cap's rows scored, and for "ab" its exact hit in place of its own row.
        if (!filtered) EXPECT_EQ((*together)[1].size(), 10u);
      }
    }
  }
}

TEST(TmReferenceBlock, DisabledEmptyAndFailures) {
  TmTempDir t;
  records::TmQuery off{false, 0.5, 3, std::nullopt};
  // Disabled: the file is not even opened (this path cannot be).
  const std::string unopenable = (t.path() / "file" / "tm.sqlite").string();
  { std::ofstream(t.path() / "file") << "x"; }
  auto r = tm::tm_reference_block(unopenable, "zh", "en", {{"1", "x"}}, off);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  records::TmQuery on{true, 0.5, 3, std::nullopt};
  EXPECT_FALSE(tm::tm_reference_block(unopenable, "zh", "en", {{"1", "x"}}, on).ok());
  auto none = tm::tm_reference_block(t.db(), "zh", "en", {{"1", "nothing stored"}}, on);
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");
}

TEST(TmReferenceBlock, OrderAndBudget) {
  TmTempDir t;
  {
    auto c = open_tm(t.db());
    insert_pair(c, "zh", "en", "abcdefgh", "exact old", 1);
    insert_pair(c, "zh", "en", "abcdefgx", "fuzzy new", 9);  // 0.875
    insert_pair(c, "zh", "en", "xyz", "exact second", 2);
    insert_pair(c, "zh", "en", "xyw", "fuzzy low", 5);       // 0.667
  }
  records::TmQuery q{true, 0.6, 5, std::nullopt};
  auto block = tm::tm_reference_block(t.db(), "zh", "en", {{"7", "xyz"}, {"8", "abcdefgh"}}, q);
  ASSERT_OK(block);
  EXPECT_EQ(*block, std::string(tm::kTmBlockHeader) +
                        "\n[mid 7] 精确: xyz \u2192 exact second"
                        "\n[mid 8] 精确: abcdefgh \u2192 exact old"
                        "\n[mid 8] 相似88%: abcdefgx \u2192 fuzzy new"
                        "\n[mid 7] 相似67%: xyw \u2192 fuzzy low");
  EXPECT_EQ(linvo::base::utf8_count(tm::kTmBlockHeader), 38u);
}

TEST(TmReferenceBlock, BudgetStopsAtTheFirstLineThatDoesNotFit) {
  TmTempDir t;
  // The line of the exact hit: "[mid 1] 精确: " (12) + src + " → " (3) + tgt.
  auto line_len = [](std::size_t src, std::size_t tgt) { return 12 + src + 3 + tgt; };
  const std::string long_src(60, 'a');
  {
    auto c = open_tm(t.db());
    // Exact hit of segment 1 whose line brings the block to exactly 7999 characters.
    const std::size_t tgt1 = 7999 - 38 - 1 - line_len(60, 0);
    insert_pair(c, "zh", "en", long_src, std::string(tgt1, 'x'), 1);
    insert_pair(c, "zh", "en", "b", "short", 1);
  }
  records::TmQuery q{true, 0.99, 1, std::nullopt};
  auto block = tm::tm_reference_block(t.db(), "zh", "en", {{"1", long_src}, {"2", "b"}}, q);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(linvo::base::utf8_count(*block), 7999u);  // the short line would reach 8000+
  {
    auto c = open_tm(t.db());
    exec_ok(c, "UPDATE tm_pair SET tgt=tgt||'xx' WHERE src_norm='" + long_src + "'");
  }
  // Now the first line alone reaches the budget: the header stays alone, the shorter line after
  // it is not tried.
  block = tm::tm_reference_block(t.db(), "zh", "en", {{"1", long_src}, {"2", "b"}}, q);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(*block, std::string(tm::kTmBlockHeader));
}

namespace {

// Scores, with one scorer per query, of candidates that grow and shrink, share few or many
// characters with the query, repeat characters, lie outside the Basic Multilingual Plane, are
// empty or are not UTF-8, against the former scoring, at thresholds from 0 to above 1.
TEST(TmScorerScores, SameAsTheFormerScoring) {
  std::mt19937 rng(20261217);
  const std::vector<std::u32string> alphabets = {U"的一是在不了有和人这中大为上个国我以要他", U"ab", U"abcdefghij ,.",
                                                 U"电池正极材料负𠀀𠀁😀"};
  auto random_text = [&](const std::u32string& alphabet, int max_len) {
    std::uniform_int_distribution<int> len(0, max_len), ch(0, static_cast<int>(alphabet.size()) - 1);
    std::u32string t;
    for (int i = len(rng); i > 0; --i) t.push_back(alphabet[static_cast<std::size_t>(ch(rng))]);
    return t;
  };
  const double thresholds[] = {-0.5, 0.0, 1e-12, 0.3, 0.5, 0.6, 0.61, 0.75, 0.9, 1.0, 1.0 + 5e-10, 1.5,
                               std::numeric_limits<double>::infinity(), std::nan("")};
  std::size_t passed = 0;
  std::u32string shared_alphabet;
  for (int q = 0; q < 60; ++q) {
    const std::u32string& alphabet = alphabets[static_cast<std::size_t>(q) % alphabets.size()];
    const std::u32string query = q == 0 ? std::u32string() : random_text(alphabet, q % 5 == 0 ? 200 : 40);
    tm::TmScorer scorer(query);
    for (int c = 0; c < 80; ++c) {
      std::string cand = linvo::base::u32_to_utf8(random_text(alphabet, c % 9 == 0 ? 220 : 45));
      if (c % 17 == 3) cand += "\xff\xe4\xb8";  // bytes that are not UTF-8
      // An overlong form, a surrogate, and the highest and lowest three-byte characters.
      if (c % 19 == 7) cand += "\xe0\x80\x80\xed\xa0\x80\xef\xbf\xbf\xe0\xa0\x80\xed\x9f\xbf";
      if (c % 23 == 5 && !query.empty()) cand = linvo::base::u32_to_utf8(query);
      // The candidate's characters numbered in an alphabet shared with the other candidates.
      const std::u32string chars = linvo::base::utf8_to_u32(cand);
      std::vector<std::uint32_t> numbers;
      for (char32_t ch : chars) {
        const auto at = shared_alphabet.find(ch);
        numbers.push_back(static_cast<std::uint32_t>(at != std::u32string::npos ? at : shared_alphabet.size()));
        if (at == std::u32string::npos) shared_alphabet.push_back(ch);
      }
      const auto table = scorer.index_table(shared_alphabet);
      const auto classes = tm::TmScorer::class_counts(numbers);
      for (double th : thresholds) {
        SCOPED_TRACE("query " + linvo::base::u32_to_utf8(query) + " candidate " + cand + " t " + std::to_string(th));
        const auto want = former_score(query, cand, th);
        EXPECT_EQ(scorer.score_utf8(cand, th), want);
        EXPECT_EQ(scorer.score(chars, th), want);
        EXPECT_EQ(scorer.score_numbered(numbers, classes, table, th), want);
        passed += want.has_value();
        // With a floor: a ratio above it as without one, any other may be turned away, and a
        // ratio given is never one the threshold refuses. Floors at the ratio itself and just
        // either side of it, and at bounds a candidate may reach or miss.
        std::vector<double> floors = {0.0, 0.35, 0.6, 0.8, 1.0};
        if (want) floors.insert(floors.end(), {*want, std::nextafter(*want, 0.0), std::nextafter(*want, 2.0)});
        for (double above : floors) {
          SCOPED_TRACE("above " + std::to_string(above));
          for (const auto& got : {scorer.score_utf8(cand, th, above), scorer.score(chars, th, above),
                                  scorer.score_numbered(numbers, classes, table, th, above)}) {
            if (want && *want > above) {
              EXPECT_EQ(got, want);
            } else if (got) {
              EXPECT_EQ(got, want);
            }
          }
        }
      }
    }
  }
  EXPECT_GT(passed, 1000u);  // the matcher's road was taken, not only the bound's
}

// The bound of the character classes turns away only what the scoring would: with an alphabet of
// far more characters than classes (many characters to a class), with a class that holds more
// than 255 characters of the candidate or of the query, and with floors.
TEST(TmScorerScores, ClassBoundTurnsAwayOnlyWhatCannotPass) {
  std::mt19937 rng(20261220);
  std::u32string alphabet;
  for (char32_t ch = U'\u4E00'; ch < U'\u4E00' + 200; ++ch) alphabet.push_back(ch);
  auto numbered = [&](const std::u32string& text) {
    std::vector<std::uint32_t> numbers;
    for (char32_t ch : text) numbers.push_back(static_cast<std::uint32_t>(alphabet.find(ch)));
    return numbers;
  };
  auto random_text = [&](std::size_t alphabet_size, std::size_t len) {
    std::u32string t;
    for (std::size_t i = 0; i < len; ++i) t.push_back(alphabet[rng() % alphabet_size]);
    return t;
  };
  // Characters 0 and 64 share a class.
  const std::u32string many(300, alphabet[0]);
  std::vector<std::pair<std::u32string, std::vector<std::u32string>>> cases = {
      {many + alphabet[1], {many, std::u32string(256, alphabet[0]), std::u32string(255, alphabet[64]),
                            std::u32string(200, alphabet[0]) + alphabet[1], std::u32string(300, alphabet[64])}},
      {std::u32string(40, alphabet[0]), {many, std::u32string(40, alphabet[64]), std::u32string(30, alphabet[0])}},
  };
  for (int q = 0; q < 20; ++q) {
    const std::size_t size = q % 2 ? 200 : 70;  // characters in the texts: 70 or 200 of them
    const std::u32string query = random_text(size, 5 + rng() % 60);
    std::vector<std::u32string> candidates;
    for (int k = 0; k < 40; ++k) {
      std::u32string cand = query;
      // Reworded: characters swapped for others, often of the same class.
      for (int e = static_cast<int>(rng() % 8); e > 0 && !cand.empty(); --e) {
        char32_t& ch = cand[rng() % cand.size()];
        ch = rng() % 2 ? alphabet[(alphabet.find(ch) + 64) % 192] : alphabet[rng() % size];
      }
      candidates.push_back(k % 4 == 3 ? random_text(size, 5 + rng() % 60) : cand);
    }
    cases.emplace_back(query, candidates);
  }
  for (const auto& [query, candidates] : cases) {
    tm::TmScorer scorer(query);
    const auto table = scorer.index_table(alphabet);
    for (const std::u32string& cand : candidates) {
      const auto numbers = numbered(cand);
      const auto classes = tm::TmScorer::class_counts(numbers);
      for (double th : {0.0, 0.3, 0.6, 0.8, 0.95}) {
        SCOPED_TRACE("query " + linvo::base::u32_to_utf8(query) + " candidate " + linvo::base::u32_to_utf8(cand) +
                     " t " + std::to_string(th));
        const auto want = scorer.score(cand, th);
        EXPECT_EQ(scorer.score_numbered(numbers, classes, table, th), want);
        for (double above : {0.5, 0.7, 0.9}) {
          const auto got = scorer.score_numbered(numbers, classes, table, th, above);
          if (want && *want > above) {
            EXPECT_EQ(got, want) << "above " << above;
          } else if (got) {
            EXPECT_EQ(got, want) << "above " << above;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace
}  // namespace linvo::app
