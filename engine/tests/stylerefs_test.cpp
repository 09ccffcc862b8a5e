/*
 * Checks how confirmed translations are chosen and worded as style guidance. Selection ranks
 * candidates by source similarity to the queries, the block builder fits the ranked entries into a
 * character budget, and a separate rule derives a bracket style from the targets. The tests call
 * these steps independently, so the block test supplies its own scored entries and does not depend
 * on the ranking.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "engine/src/stylerefs.hpp"

using namespace linvo::engine;

namespace {

using Strings = std::vector<std::string>;

// Reduces the result to mids in ranked order, so a list comparison checks selection and ordering
// together.
Strings mids(const std::vector<ScoredStyleRef>& refs) {
  Strings out;
  for (const auto& r : refs) out.push_back(r.ref.mid);
  return out;
}

// Repeats the engine's header text, which must match character for character. The budgets in the
// block test are worked out from its length.
const std::string kHeader =
    "风格参考(本文件已确认译文,最高权威,术语与风格以此为准;仅适用于本次列出的段):";

}  // namespace

TEST(StyleRefsSelect, Table) {
  // "abcdefgh" (8 chars) against candidates of known ratios:
  //   "abcdefgh" 1.0, "abcdefgX" 0.875, "abcdXXXX" 0.5, "abcdefghij" 0.888...
  struct Case {
    const char* name;
    std::vector<StyleRef> cands;
    Strings queries;
    std::size_t limit;
    double min_ratio;
    Strings expected;
  };
  // The ratio is twice the matched characters over the combined length: "abcXY" against "abcde"
  // gives 2 * 3 / 10 = 0.6. Without queries a candidate gets through only when the threshold is 0.
  // Mids are compared as numbers, so "7" comes before "12", and "+3" is read as 3.
  const Case cases[] = {
      {"best first, below threshold dropped",
       {{"1", "abcdXXXX", ""}, {"2", "abcdefgX", ""}, {"3", "abcdefgh", ""}},
       {"abcdefgh"}, 5, 0.55, {"3", "2"}},
      {"limit", {{"1", "abcdefgX", ""}, {"2", "abcdefgh", ""}}, {"abcdefgh"}, 1, 0.55, {"2"}},
      {"limit 0", {{"1", "abcdefgh", ""}}, {"abcdefgh"}, 0, 0.0, {}},
      {"no queries, threshold above 0", {{"1", "abc", ""}}, {}, 5, 0.55, {}},
      {"no queries, threshold 0", {{"1", "abc", ""}, {"2", "x", ""}}, {}, 5, 0.0, {"1", "2"}},
      // "abcde" (5 chars) raises 0.55 to 0.65: "abcXY" has ratio 0.6 and is dropped.
      {"short query raises the threshold",
       {{"1", "abcXY", ""}, {"2", "abcdX", ""}}, {"abcde"}, 5, 0.55, {"2"}},
      {"a higher minimum stays", {{"1", "abcdX", ""}}, {"abcde"}, 5, 0.8, {"1"}},
      {"a higher minimum stays and drops", {{"1", "abcXY", ""}}, {"abcde"}, 5, 0.8, {}},
      // 8-character query leaves 0.55: "abcdeXYZ" has ratio 0.625.
      {"long query keeps the minimum", {{"1", "abcdeXYZ", ""}}, {"abcdefgh"}, 5, 0.55, {"1"}},
      // Equal ratios: closer length first, then the smaller mid number, non-numbers last.
      // "abcdefghXXXX" 16/20 and "abcdefX" 12/15: both 0.8, distances 4 and 1.
      {"tie on distance",
       {{"1", "abcdefghXXXX", ""}, {"2", "abcdefX", ""}}, {"abcdefgh"}, 5, 0.55, {"2", "1"}},
      {"tie on mid number",
       {{"12", "abcdefgX", ""}, {"x", "abcdefgY", ""}, {"7", "abcdefgZ", ""}, {"+3", "abcdefgW", ""},
        {"", "abcdefgV", ""}},
       {"abcdefgh"}, 10, 0.55, {"+3", "7", "12", "x", ""}},
      {"best over all queries",
       {{"1", "zzzzzzzz", ""}, {"2", "abcdefgh", ""}}, {"zzzzzzzQ", "abcdefgh"}, 5, 0.55,
       {"2", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mids(accepted_select_similar_refs(c.cands, c.queries, c.limit, c.min_ratio)),
              c.expected);
  }
}

TEST(StyleRefsSelect, RatioIsReportedAndSlackApplies) {
  // Seven shared characters in two texts of eight give 14 / 16 = 0.875, which binary floating
  // point holds exactly.
  const auto got = accepted_select_similar_refs({{"1", "abcdefgX", "t"}}, {"abcdefgh"}, 1, 0.55);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].ratio, 0.875);
  EXPECT_EQ(got[0].ref.tgtPlain, "t");
  // A ratio that falls short of the threshold by less than 1e-9 is still selected.
  EXPECT_EQ(accepted_select_similar_refs({{"1", "abcdefgX", ""}}, {"abcdefgh"}, 1,
                                         0.875 + 5e-10).size(),
            1u);
  // The shortfall of 1e-8 is larger than the slack of 1e-9, so the candidate is dropped.
  EXPECT_TRUE(accepted_select_similar_refs({{"1", "abcdefgX", ""}}, {"abcdefgh"}, 1, 0.875 + 1e-8)
                  .empty());
}

TEST(StyleRefsBlock, Table) {
  // Budgets count characters, not bytes, and the rows below assume 41 for the header. Stopping
  // here makes a changed header show up as one clear failure instead of many wrong budgets.
  ASSERT_EQ(linvo::base::utf8_count(kHeader), 41u);
  const std::string rule = "RULE";  // prefix "\nRULE" is 5 characters
  const std::vector<ScoredStyleRef> refs = {
      {{"1", "aaaa", "bbbb"}, 1.0},  // entry of 18 characters
      {{"2", std::string(30, 'c'), "d"}, 0.9},  // 41
      {{"3", "e", "f"}, 0.8},  // 12
  };
  struct Case {
    const char* name;
    std::string rule;
    std::size_t budget;
    std::string text;
    Strings mids;
  };
  const std::string long_rule(20, 'R');  // header + rule = 62
  const std::string e1 = "\n[源] aaaa\n[译] bbbb";
  // The header alone is never returned: it needs a rule or an entry behind it. With RULE the base
  // is 41 + 5 = 46 and the first entry brings it to 64. A budget of 59 drops the 21 characters of
  // the long rule, leaving room for 41 + 18. At 100 the second entry would reach 105, and the
  // block ends there although the third, at 76, would fit.
  const Case cases[] = {
      {"below the header", rule, 40, "", {}},
      {"header only, nothing fits", "", 41, "", {}},
      {"header fits, rule does not, no entry fits", rule, 45, "", {}},
      {"header and rule, no entry", rule, 46, kHeader + "\nRULE", {}},
      {"rule dropped, one entry", long_rule, 59, kHeader + e1, {"1"}},
      {"rule kept, the entry does not fit", rule, 59, kHeader + "\nRULE", {}},
      {"rule and one entry", rule, 64, kHeader + "\nRULE" + e1, {"1"}},
      {"a long entry stops the block", rule, 100, kHeader + "\nRULE" + e1, {"1"}},
      {"everything", "", 1000,
       kHeader + e1 + "\n[源] " + std::string(30, 'c') + "\n[译] d\n[源] e\n[译] f", {"1", "2", "3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = accepted_style_reference_block(c.rule, refs, c.budget);
    EXPECT_EQ(b.text, c.text);
    EXPECT_EQ(b.mids, c.mids);
    // Holds for the empty text as well, so no row may exceed its budget.
    EXPECT_LE(linvo::base::utf8_count(b.text), c.budget);
  }
}

TEST(StyleRefsParen, Table) {
  struct Case {
    Strings targets;
    std::string rule;
    std::uint64_t ascii, full;
    bool prefers_full;
  };
  const std::string full_rule =
      "本文件已确认译文风格:括号用全角（ ）。请保持一致(优先于通用标点规则)。";
  const std::string ascii_rule =
      "本文件已确认译文风格:括号用半角( )。请保持一致(优先于通用标点规则)。";
  // Single bracket characters are counted, not pairs: "a（b）" and a lone "（" make three. A tie of 2
  // to 2 yields no rule, as does an empty list, and a mixed count follows the majority.
  const Case cases[] = {
      {{}, "", 0, 0, false},
      {{"a（b）", "c(d)"}, "", 2, 2, false},
      {{"a（b）", "（"}, full_rule, 0, 3, true},
      {{"a(b)", "x）"}, ascii_rule, 2, 1, false},
  };
  for (const auto& c : cases) {
    std::vector<StyleRef> refs;
    for (const auto& t : c.targets) refs.push_back({"1", "(((", t});  // sources do not count
    const auto s = accepted_paren_style_rule(refs);
    EXPECT_EQ(s.rule, c.rule);
    EXPECT_EQ(s.asciiCount, c.ascii);
    EXPECT_EQ(s.fullWidthCount, c.full);
    EXPECT_EQ(s.prefersFullWidth, c.prefers_full);
  }
}
