/*
 * Covers mining term pairs from translated segments and mining corrections from two versions of a
 * translation. For terms, a scan fills a map with tallies from bracketed glosses and from short
 * segments, and a collector turns that map into a sorted list. For corrections, texts are matched
 * by mid and reduced to the part that changed. The smaller helpers for key folding, short-term
 * checks and low-value checks are tested on their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/termmine.hpp"

using namespace linvo::engine;

namespace {

using Strings = std::vector<std::string>;

// A source that is no short term, so that only the gloss pass can fire.
const std::string kSentence = "See Fig. 1";

// All pairs go through one map, so repeated sightings of the same key and target merge before
// collection. The map is handed over by move and is finished after that.
std::vector<MinedTermCandidate> mine(const std::vector<Pair>& pairs) {
  TermCandidateMap map;
  termmine_scan_gloss_candidates(pairs, map);
  return termmine_collect_sorted_candidates(std::move(map));
}

// Here n counts copies of s, so a single ideograph repeated 21 times is 21 characters but 63
// bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The defaults suit rows where provenance and weight do not matter; a weight of 1 makes freq equal
// the number of sightings.
Pair pair(std::string src, std::string tgt, std::string prov = "p", std::uint64_t w = 1) {
  return {std::move(src), std::move(tgt), std::move(prov), w};
}

}  // namespace

TEST(NormalizeTermKey, Table) {
  struct Case { std::string in, out; };
  // Outer white space goes and inner runs shrink to one space, including tabs, no-break and
  // ideographic spaces. Lowercasing depends on context for sigma, and "İ" grows into two code
  // points, so a key can be longer than its input.
  const Case cases[] = {
      {"  Semiconductor\u3000\u3000Substrate\t", "semiconductor substrate"},
      {"", ""},
      {" \t\u3000\u00A0\n", ""},
      {"a \t\n b", "a b"},
      {"a\u2003\u3000b", "a b"},
      {"GATE Electrode", "gate electrode"},
      {"ΟΔΟΣ", "οδος"},      // final sigma at the end of the word
      {"ΣΑΣ ΣΑ", "σας σα"},  // small sigma elsewhere
      {"Ｇａｔｅ", "ｇａｔｅ"},  // full-width letters fold to full-width small letters
      {"ÉTAT", "état"},
      {"栅电极", "栅电极"},
      {"İ", "i\u0307"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_term_key(c.in), c.out) << c.in;
}

TEST(IsShortTermSource, Table) {
  struct Case { std::string text; bool yes; };
  // The limits are inclusive: five words and 40 characters pass, six words or 41 characters fail.
  // A sentence mark counts when white space follows it, and an ideographic space is enough.
  const Case cases[] = {
      {"Gate electrode", true},
      {"See Fig. 1", false},  // ". " is a sentence mark
      {"one two three four five", true},
      {"one two three four five six", false},
      {"", false},
      {"   ", false},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"v1.2", true},  // a full stop without white space after it is no sentence mark
      {"a:\u3000b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_short_term_source(c.text), c.yes) << c.text;
}

TEST(TermMine, GlossAndShortSegmentTable) {
  // The fields follow the order used in the rows: folded key, target, display spelling, kind,
  // confidence and freq.
  struct Expect {
    std::string key, target, display, kind;
    std::uint8_t confidence;
    std::uint64_t freq;
  };
  struct Case { const char* name; std::vector<Pair> pairs; std::vector<Expect> out; };
  // Twelve ideographs in a row, two more than a gloss target may hold, so the first two are cut
  // off.
  const std::string twelve = "甲乙丙丁戊己庚辛壬癸子丑";
  // A gloss takes the ideographs right before the bracket, and a comma ends that run, so "，底("
  // leaves one ideograph, which is too few. The clause marks in many targets also keep the
  // short-segment pass from firing. A weight of 0 counts as 1, hence 1 + 5 = 6. When both passes
  // find the same key and target, the entry ends as a gloss with confidence 3 in either order, and
  // the display spelling seen first stays.
  const Case cases[] = {
      {"whole run before the bracket",
       {pair(kSentence, "其中衬底（substrate）表面")},
       {{"substrate", "其中衬底", "substrate", "gloss", 3, 1}}},
      {"only the last ten of a longer run",
       {pair(kSentence, twelve + "(gate)")},
       {{"gate", "丙丁戊己庚辛壬癸子丑", "gate", "gloss", 3, 1}}},
      {"mixed brackets", {pair(kSentence, "衬底(substrate）")}, {{"substrate", "衬底", "substrate", "gloss", 3, 1}}},
      {"one ideograph", {pair(kSentence, "这是一个很长的句子，底(substrate)")}, {}},
      {"gloss of 31 characters",
       {pair(kSentence, "衬底(A" + std::string(30, 'b') + ")")},
       {{"a" + std::string(30, 'b'), "衬底", "A" + std::string(30, 'b'), "gloss", 3, 1}}},
      {"gloss of 32 characters", {pair(kSentence, "这是句子，衬底(A" + std::string(31, 'b') + ")")}, {}},
      {"gloss starting with a digit", {pair(kSentence, "这是句子，衬底(3D)")}, {}},
      {"display trimmed, key folded; one entry for two spellings",
       {pair(kSentence, "这是句子，衬底（Substrate ）"), pair("y", "这是句子，衬底(substrate)")},
       {{"substrate", "衬底", "Substrate", "gloss", 3, 2}}},
      {"weights", {pair(kSentence, "句子，衬底(sub)", "a", 0), pair("y", "句子，衬底(sub)", "b", 5)},
       {{"sub", "衬底", "sub", "gloss", 3, 6}}},
      {"short segment", {pair("Gate electrode", "栅电极")},
       {{"gate electrode", "栅电极", "Gate electrode", "short_seg", 2, 1}}},
      {"short segment with a clause mark", {pair("Gate electrode", "栅电极。")}, {}},
      {"sentence source", {pair("See Fig. 1", "见图1")}, {}},
      {"six words", {pair("a b c d e f", "栅电极")}, {}},
      {"five words", {pair("a b c d e", "栅电极")}, {{"a b c d e", "栅电极", "a b c d e", "short_seg", 2, 1}}},
      {"target of 21 characters", {pair("Gate", repeat("栅", 21))}, {}},
      {"target of 20 characters", {pair("Gate", repeat("栅", 20))},
       {{"gate", repeat("栅", 20), "Gate", "short_seg", 2, 1}}},
      {"short segment glossed later",
       {pair("Substrate", "衬底"), pair(kSentence, "句子，衬底(substrate)")},
       {{"substrate", "衬底", "Substrate", "gloss", 3, 2}}},
      {"gloss reached by a later short segment",
       {pair(kSentence, "句子，衬底(substrate)"), pair("Substrate", "衬底")},
       {{"substrate", "衬底", "substrate", "gloss", 3, 2}}},
      {"short segment trimmed", {pair("  Gate ", " 栅极 ")}, {{"gate", "栅极", "Gate", "short_seg", 2, 1}}},
      {"empty pairs", {pair("", ""), pair(" ", "")}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = mine(c.pairs);
    // Rows that expect no candidates are fully checked here, and the loop below needs equal sizes
    // to index safely.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sourceKey, c.out[i].key);
      EXPECT_EQ(got[i].target, c.out[i].target);
      EXPECT_EQ(got[i].sourceDisplay, c.out[i].display);
      EXPECT_EQ(got[i].kind, c.out[i].kind);
      EXPECT_EQ(got[i].confidence, c.out[i].confidence);
      EXPECT_EQ(got[i].freq, c.out[i].freq);
    }
  }
}

TEST(TermMine, ProvenanceAndSamples) {
  // Seventy characters exceed the short-term limit of 40, so this source cannot add a
  // short-segment sighting, and they also exceed the 60 kept in a sample.
  const std::string long_src(70, 's');
  const auto got = mine({pair(long_src, "句子，衬底(sub)，衬底(sub)", "b"),
                         pair(kSentence, "句子，衬底(sub)", "a"), pair(kSentence, "衬底(sub)", "b")});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].freq, 4u);  // twice in the first pair
  // Provenance comes out sorted and without duplicates, although "b" was seen first and again
  // last.
  EXPECT_EQ(got[0].provenance, (Strings{"a", "b"}));
  // The sample comes from the first pair that produced the candidate; later pairs leave it alone.
  EXPECT_EQ(got[0].sampleSrc, std::string(60, 's'));
  EXPECT_EQ(got[0].sampleTgt, "句子，衬底(sub)，衬底(sub)");
}

TEST(TermMine, FreqSaturatesInsteadOfWrapping) {
  // The first weight is already the largest 64-bit value, so plain addition of 5 would wrap round
  // to 4.
  const auto got = mine({pair("Gate", "栅极", "a", ~0ull), pair("Gate", "栅极", "a", 5)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].freq, ~0ull);
}

TEST(TermMine, CollectionOrder) {
  const auto got = mine({
      pair("Beta", "乙"),
      pair("Alpha", "甲", "p", 3),
      pair("Alpha", "甲甲"),
      pair(kSentence, "句子，衬底(zeta)"),
      pair(kSentence, "句子，基板(eta)", "p", 2),
  });
  Strings order;
  for (const auto& c : got) order.push_back(c.sourceKey + "/" + c.target);
  // Confidence decides first, which puts both glosses ahead of "alpha" despite its freq of 3.
  // Higher freq comes next, so "eta" with 2 precedes "zeta" with 1, and equal candidates such as
  // "alpha/甲甲" and "beta/乙" fall back to key order.
  EXPECT_EQ(order, (Strings{"eta/基板", "zeta/衬底", "alpha/甲", "alpha/甲甲", "beta/乙"}));
}

TEST(TermMine, CandidateFromEntryDefaults) {
  // Display and kind are left unset, so the conversion has to fill them in: the key serves as
  // display and the kind becomes "short_seg".
  CandidateTally t;
  t.provenance = {"b", "a", "b"};
  const auto c = term_candidate_from_entry({"key", "目标"}, t);
  EXPECT_EQ(c.sourceDisplay, "key");
  EXPECT_EQ(c.kind, "short_seg");
  EXPECT_EQ(c.provenance, (Strings{"a", "b"}));
}

TEST(CorrectionIsLowValue, Table) {
  struct Case { std::string old_text, new_text; bool low; };
  // A correction is low value when one side is empty, when both sides are a single character, when
  // both are numbers or punctuation, or when they differ in white space alone, as "ab" and "a b"
  // do.
  const Case cases[] = {
      {"", "器", true},
      {"a", "b", true},
      {"12", "13", true},
      {"（1）", "(2)", true},
      {"，。", "；：", false},  // "；" (U+FF1B) is a Chinese mark, "：" (U+FF1A) is not
      {" 乙", "乙 ", true},
      {"电阻", "电容", false},
      {"ab", "a b", true},
      {"Ⅻ½", "３", true},  // numerals of categories Nl, No and Nd
  };
  for (const auto& c : cases)
    EXPECT_EQ(correction_is_low_value(c.old_text, c.new_text), c.low) << c.old_text << "|" << c.new_text;
  // An empty text is not numeric, and white space inside a number is not ignored, so callers that
  // want it ignored have to compact the text first.
  EXPECT_FALSE(is_numeric_or_punctuation_only(""));
  EXPECT_FALSE(is_numeric_or_punctuation_only("1 2"));
  EXPECT_EQ(compact_without_white_space(" a\u3000b "), "ab");
}

TEST(TermMineCorrections, Table) {
  struct Corr { std::string old_text, new_text; std::uint64_t freq; std::string sample; bool low; };
  struct Case {
    const char* name;
    MidTexts earlier, final_, sources;
    Strings locked;
    std::vector<Corr> out;
  };
  // Shared text at both ends is cut away before a change is recorded: "甲电阻" against "甲电容" leaves
  // "阻" and "容". A change without an ideograph, such as 2 to 3, is dropped, and locked mids or
  // mids without a final text are skipped. Tags are removed and tracked changes accepted before
  // comparing, so markup differences alone yield nothing. Low-value changes are still returned,
  // with the flag set.
  const Case cases[] = {
      {"suffix added", {{"1", "电阻"}}, {{"1", "电阻器"}}, {{"1", "resistor"}}, {},
       {{"", "器", 1, "resistor", true}}},
      {"no ideograph in the change", {{"1", "第12条"}}, {{"1", "第13条"}}, {}, {}, {}},
      {"moved space", {{"1", "甲 乙丙"}}, {{"1", "甲乙 丙"}}, {}, {}, {{" 乙", "乙 ", 1, "", true}}},
      {"locked", {{"1", "电阻"}}, {{"1", "电容"}}, {}, {"1"}, {}},
      {"missing in final", {{"1", "电阻"}}, {{"2", "电容"}}, {}, {}, {}},
      {"identical accepted text",
       {{"1", "<g id=\"1\">电阻</g>"}}, {{"1", "电阻 <mrk mtype=\"x-sdl-deleted\">x</mrk>"}}, {}, {}, {}},
      {"tracked changes are accepted first",
       {{"1", "电<mrk mtype=\"x-sdl-added\" sdl:revid=\"r\">阻</mrk>器"}},
       {{"1", "电<mrk mtype=\"x-sdl-deleted\">阻</mrk>容器"}}, {}, {},
       {{"阻", "容", 1, "", true}}},
      {"same change twice, sample from the first mid with a source",
       {{"1", "甲电阻"}, {"2", "乙电阻"}, {"3", "丙电阻"}},
       {{"1", "甲电容"}, {"2", "乙电容"}, {"3", "丙电容"}},
       {{"2", "  the <b>second</b>  source "}, {"3", "third"}}, {},
       {{"阻", "容", 3, "the second source", true}}},
      {"ordered by old then new",
       {{"1", "乙乙"}, {"2", "甲甲"}, {"3", "甲甲"}},
       {{"1", "丙丙丙"}, {"2", "丁丁丁"}, {"3", "丙丙丙"}}, {}, {},
       {{"乙乙", "丙丙丙", 1, "", false}, {"甲甲", "丁丁丁", 1, "", false},
        {"甲甲", "丙丙丙", 1, "", false}}},
      {"last occurrence of a mid wins",
       {{"1", "电阻"}}, {{"1", "电容"}, {"1", "电阻"}}, {}, {}, {}},
      {"sample capped at 70 characters",
       {{"1", "电阻"}}, {{"1", "电容"}}, {{"1", std::string(80, 'x')}}, {},
       {{"阻", "容", 1, std::string(70, 'x'), true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = termmine_mine_corrections(c.earlier, c.final_, c.sources, c.locked);
    // The order is part of the contract, since results are compared by index: by old text, then by
    // new text, with "乙" sorting before "甲" by code point.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].old, c.out[i].old_text);
      EXPECT_EQ(got[i].new_, c.out[i].new_text);
      EXPECT_EQ(got[i].freq, c.out[i].freq);
      EXPECT_EQ(got[i].sample, c.out[i].sample);
      EXPECT_EQ(got[i].lowValue, c.out[i].low);
    }
  }
}
