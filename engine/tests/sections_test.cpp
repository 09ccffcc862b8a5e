/*
 * Pins down how a patent text, cut into segments, is split into claims and description. Table rows
 * are turned into numbered segments, run through the classifier, and compared with the expected
 * reasons, anomaly codes and counts. The classifier reports one of three modes: built-in rules, a
 * caller's pattern, or unavailable when that pattern cannot be used. Reasons and codes are
 * compared as exact strings in exact order, so renaming or reordering them in the engine breaks
 * these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/sections.hpp"

using namespace linvo::engine;

namespace {

// Mids are decimal strings counted from 1, so srcs[0] becomes mid "1". CustomPatternTable checks
// verdict mids against the same i + 1, so both places must change together.
std::vector<SectionSeg> segs(const std::vector<std::string>& srcs) {
  std::vector<SectionSeg> out;
  for (std::size_t i = 0; i < srcs.size(); ++i) out.push_back({std::to_string(i + 1), srcs[i]});
  return out;
}

// Keeps verdict order, so one comparison with an expected list checks the number of verdicts and
// the reason at each position.
std::vector<std::string> reasons(const SectionReport& r) {
  std::vector<std::string> out;
  for (const auto& v : r.verdicts) out.push_back(v.reason);
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(SectionHeadingKind, Table) {
  using K = SectionHeadingKind;
  struct Case { std::string text; K kind; };
  // A heading has to fill the whole text once outer white space and closing marks are set aside,
  // with case ignored: "CLAIMS -" counts, while "Claims 1-10" and "claims, continued" do not
  // because words or numbers remain. A text made up of marks and spaces leaves nothing to look up
  // and gives none.
  const Case cases[] = {
      {"Claims:", K::claims},
      {"权利要求书：", K::claims},
      {"CLAIMS -", K::claims},
      {"  What is claimed is:  ", K::claims},
      {"\u3000权利要求书。", K::claims},
      {"Claims 1-10", K::none},
      {"权利要求书（续）", K::none},
      {"Description of embodiments", K::none},
      {"说明书", K::description},
      {"BACKGROUND", K::description},
      {"Brief Description of the Drawings", K::description},  // > 16 chars, exact
      {"brief description of the drawings and figures", K::none},
      {"Summary.", K::description},
      {"<b>Claims</b>", K::none},  // markup is not stripped
      {"", K::none},
      {" .:。 ", K::none},
      {"claims, continued", K::none},
      {"Abstract ——", K::description},
  };
  for (const auto& c : cases) EXPECT_EQ(section_heading_kind(c.text), c.kind) << c.text;
}

TEST(SectionsClassify, BuiltinTable) {
  // The reasons list needs one entry per source. The title flag expects heading evidence of either
  // kind, since a description heading sets it as well as a claims heading.
  struct Case {
    const char* name;
    Strings srcs;
    Strings reasons;
    Strings anomalies;
    bool title;
  };
  // The rows show how headings, references and gaps interact. A numbered line joins a chain when
  // references tie the run together, and one plain segment between two members is absorbed, but
  // two plain segments end the run. After a heading its region decides: "2. x of claim 1" below
  // "Description" stays in the description. Nine claims out of ten segments raise
  // claimsRatioHighNoTitle without a heading, yet ten out of ten behind "Claims" raise nothing.
  const Case cases[] = {
      {"empty", {}, {}, {"claimsZero"}, false},
      {"description then claims",
       {"说明书", "技术领域", "本发明涉及一种装置。", "权利要求书", "1. 一种装置，其特征在于……",
        "2. 如权利要求1所述的装置"},
       {"spec-title-region", "spec-title-region", "spec-title-region", "title-region",
        "title-region", "title-region"},
       {},
       true},
      {"numbered claims form a chain, the paragraph before stays in the description",
       {"An apparatus is shown.", "1. A device comprising a frame.",
        "2. The device of claim 1, wherein the frame is steel.",
        "3. The device of claim 2, further having a lid."},
       {"default-spec", "dependency-chain", "dependency-chain", "dependency-chain"},
       {},
       false},
      {"one gap is bridged",
       {"1. A device comprising a frame.", "Plain text.", "2. The device of claim 1.", "Tail."},
       {"dependency-chain", "dependency-chain", "dependency-chain", "default-spec"},
       {},
       false},
      {"two gaps end the run",
       {"The method of claim 3 of the parent application.", "Plain.", "Plain too.",
        "1. A device comprising a frame."},
       {"isolated-high-suspect", "default-spec", "default-spec", "default-spec"},
       {"claimsZero", "weakOnly"},
       false},
      {"numbered lines without a reference are no chain",
       {"1. First step.", "2. Second step."},
       {"default-spec", "default-spec"},
       {"claimsZero"},
       false},
      {"claim language alone",
       {"The lid, wherein it opens.", "Plain."},
       {"default-spec", "default-spec"},
       {"claimsZero", "weakOnly"},
       false},
      {"all claims behind a heading",
       {"Claims", "1. A device.", "2. The device of claim 1.", "x", "x", "x", "x", "x", "x", "x"},
       {"title-region", "title-region", "title-region", "title-region", "title-region",
        "title-region", "title-region", "title-region", "title-region", "title-region"},
       {},
       true},
      {"nine chained claims without heading",
       {"Intro.", "1. A device of claim 1.", "2. x of claim 1", "3. x of claim 1", "4. x of claim 1",
        "5. x of claim 1", "6. x of claim 1", "7. x of claim 1", "8. x of claim 1",
        "9. x of claim 1"},
       {"default-spec", "dependency-chain", "dependency-chain", "dependency-chain",
        "dependency-chain", "dependency-chain", "dependency-chain", "dependency-chain",
        "dependency-chain", "dependency-chain"},
       {"claimsRatioHighNoTitle"},
       false},
      {"heading ends the pre-heading rules",
       {"Description", "1. A device of claim 1.", "2. x of claim 1"},
       {"spec-title-region", "spec-title-region", "spec-title-region"},
       {"claimsZero"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing nullopt means no custom pattern was given, which selects the built-in rules.
    const auto r = sections_classify(segs(c.srcs), std::nullopt);
    EXPECT_EQ(r.mode, "builtin");
    EXPECT_TRUE(r.available);
    EXPECT_EQ(reasons(r), c.reasons);
    EXPECT_EQ(r.anomalyCodes, c.anomalies);
    EXPECT_EQ(r.hasTitleEvidence, c.title);
    // Each segment lands on exactly one side, so the two counts must add up to the input size,
    // also for the empty input.
    EXPECT_EQ(r.claimsCount + r.specCount, c.srcs.size());
    for (const auto& v : r.verdicts) {
      // Both flags follow from the reason: two reasons place a segment in the claims and all
      // others leave it in the description, including the suspect one. A new claims-side reason
      // has to be added to this condition.
      EXPECT_EQ(v.in_description, v.reason != "title-region" && v.reason != "dependency-chain");
      EXPECT_EQ(v.suspect, v.reason == "isolated-high-suspect");
    }
  }
}

TEST(SectionsClassify, VerdictFields) {
  // The mid is "7" although this is the first segment, which shows that the caller's id is carried
  // through and not recomputed from the position. A lone reference to a claim stays in the
  // description, but with low confidence.
  const auto r = sections_classify({{"7", "如权利要求3所述的方法"}}, std::nullopt);
  ASSERT_EQ(r.verdicts.size(), 1u);
  EXPECT_EQ(r.verdicts[0].mid, "7");
  EXPECT_EQ(r.verdicts[0].section(), kDescriptionSection);
  EXPECT_EQ(r.verdicts[0].confidence(), "low");
  EXPECT_EQ(r.verdicts[0].reason, "isolated-high-suspect");
}

TEST(SectionsClassify, CustomPatternTable) {
  Strings ten;
  // Indexes 0 to 8 hold "claim text" and index 9 holds "body", giving nine hits out of ten.
  for (int i = 0; i < 10; ++i) ten.push_back(i < 9 ? "claim text" : "body");
  Strings eight = ten;
  // One more "body" leaves eight hits out of ten. The two lists bracket the high-ratio anomaly:
  // 0.9 raises it and 0.8 does not.
  eight[8] = "body";
  struct Case {
    const char* name;
    std::string pattern;
    Strings srcs;
    std::string mode;
    Strings anomalies;
    std::uint64_t claims;
  };
  // A pattern that is refused and a pattern that hits nothing both end in unavailable, but with
  // different codes. An empty segment list counts as zero hits even for a valid pattern.
  const Case cases[] = {
      {"does not compile", "(", ten, "unavailable", {"customInvalid"}, 0},
      {"refused construct", "(?=claim)", ten, "unavailable", {"customInvalid"}, 0},
      {"matches nothing", "nomatch", ten, "unavailable", {"customZeroHit"}, 0},
      {"no segments", "claim", {}, "unavailable", {"customZeroHit"}, 0},
      {"nine of ten", "claim", ten, "custom", {"claimsRatioHighNoTitle"}, 9},
      {"eight of ten", "claim", eight, "custom", {}, 8},
      {"compiled untrimmed", " text", ten, "custom", {"claimsRatioHighNoTitle"}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = sections_classify(segs(c.srcs), c.pattern);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.anomalyCodes, c.anomalies);
    EXPECT_EQ(r.claimsCount, c.claims);
    // In the unavailable rows claims is 0, so the whole input has to be counted as description.
    EXPECT_EQ(r.specCount, c.srcs.size() - c.claims);
    EXPECT_EQ(r.available, c.mode != "unavailable");
    EXPECT_FALSE(r.hasTitleEvidence);
    // An assertion, because the loop below indexes c.srcs by verdict position.
    ASSERT_EQ(r.verdicts.size(), c.srcs.size());
    for (std::size_t i = 0; i < r.verdicts.size(); ++i) {
      const auto& v = r.verdicts[i];
      EXPECT_EQ(v.mid, std::to_string(i + 1));
      // When the pattern is unusable, segments fall back to the description and are marked
      // suspect, so the result cannot pass for a real classification.
      if (c.mode == "unavailable") {
        EXPECT_EQ(v.reason, "unavailable");
        EXPECT_TRUE(v.in_description);
        EXPECT_TRUE(v.suspect);
      } else {
        EXPECT_EQ(v.reason, "custom-regex");
        EXPECT_FALSE(v.suspect);
        // The sources are either "claim text" or "body", and the patterns that reach this branch
        // hit the former, so "body" marks the unmatched segments.
        EXPECT_EQ(v.in_description, c.srcs[i] == "body");
      }
    }
  }
}

TEST(SectionsClassify, BlankCustomPatternRunsBuiltin) {
  // These are engaged optionals with blank content, unlike the nullopt used above. The ideographic
  // space counts as blank too.
  for (const std::string p : {"", "   ", "\u3000\t"}) {
    const auto r = sections_classify(segs({"Claims", "1. x"}), p);
    EXPECT_EQ(r.mode, "builtin") << p;
    EXPECT_TRUE(r.anomalyCodes.empty());
  }
}

TEST(SectionsClassify, PathologicalCustomPatternHitsTheLimit) {
  // Catastrophic backtracking on every segment: the match limits stop it, and the pattern is
  // reported as unusable instead of freezing detection or silently classifying nothing.
  const std::string evil(40, 'a');
  // The closing "!" makes the match fail at the end, so a backtracking matcher would try the many
  // ways to split 40 letters into "a" and "aa".
  Strings srcs(50, evil + "!");
  const auto r = sections_classify(segs(srcs), std::string("^(a|aa)+$"));
  EXPECT_EQ(r.mode, "unavailable");
  EXPECT_EQ(r.anomalyCodes, Strings{"customInvalid"});
  EXPECT_EQ(r.verdicts.size(), srcs.size());
  // A single-byte escape is refused.
  const auto refused = sections_classify(segs({"claim x", "claim y"}), std::string(R"(claim\C)"));
  EXPECT_EQ(refused.mode, "unavailable");
  EXPECT_EQ(refused.anomalyCodes, Strings{"customInvalid"});
  // A match deeper than the JIT's stack is evaluated all the same (by the interpreter).
  const auto deep = sections_classify(segs({"claim", std::string(1'000'000, 'a')}), std::string("(a|b)*c"));
  EXPECT_EQ(deep.mode, "custom");
}

TEST(SectionsClassify, UnavailableReport) {
  // The given code is expected back as the single anomaly, and without segments the report simply
  // has no verdicts.
  const auto r = section_unavailable_report(segs({"a", "b"}), "customZeroHit");
  EXPECT_EQ(r.mode, "unavailable");
  EXPECT_EQ(r.specCount, 2u);
  EXPECT_EQ(r.claimsCount, 0u);
  EXPECT_FALSE(r.available);
  EXPECT_EQ(r.anomalyCodes, Strings{"customZeroHit"});
  EXPECT_TRUE(section_unavailable_report({}, "customInvalid").verdicts.empty());
}
