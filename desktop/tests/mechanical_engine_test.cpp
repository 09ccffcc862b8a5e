/*
 * Pins down the findings, totals, fingerprints and spans of the mechanical checks with small
 * tables of hand-written segments and rules. Most tests fill a Check, call go() and compare the
 * report; a few call the helpers beneath it directly, for sections, tags and consistency groups.
 * Fingerprints are compared as whole strings and in report order, so a change to their format or
 * to the order of findings shows up here. The match-limit test sets its own options because it
 * also has to choose the matching mode. The last test covers the two report writers on a report
 * built by hand.
 */
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "desktop/src/mechanical/consistency.hpp"
#include "desktop/src/mechanical/engine.hpp"
#include "desktop/src/mechanical/report.hpp"
#include "desktop/src/mechanical/tags.hpp"
#include "base/unicode.hpp"
#include "desktop/tests/section_names.hpp"

using namespace linvo::app;

namespace {

// Inputs of one run, with defaults that leave each check nothing to do. A test sets just the
// fields it is about, runs go(), and may then change a field and run again.
struct Check {
  std::vector<records::MechSeg> segs;
  std::string sl = "zh-CN", tl = "en";
  std::vector<records::Term> terms;
  std::vector<records::ForbiddenTerm> forbidden;
  std::vector<records::RequiredPattern> required;
  std::optional<records::ConsistencyConfig> consistency;
  std::vector<std::string> allowed;
  // Unset and empty mean different things: with no map neither section is present, while under an
  // empty map each segment is unmapped and so counts as description.
  std::optional<mechanical::SectionMap> sections;
  // The tables below look at one check at a time; the document engine's number check is
  // switched off unless a test sets it.
  mechanical::NumberCheck numbers = [](std::string_view, std::string_view, std::string_view) {
    return std::vector<mechanical::MechNumberIssue>{};
  };
  // Hands over the number check alone and leaves the other options at their defaults. A test that
  // needs another matching mode must build its own options.
  mechanical::MechanicalReport go() const {
    mechanical::MechanicalOptions o;
    o.numbers = numbers;
    return mechanical::run_mechanical_checks(segs, sl, tl, terms, forbidden, required, consistency, allowed,
                                 sections, o);
  }
};

// Leaves enforce, scope and sourceIsRegex at their defaults, so a missing term gives a warning
// until a test sets enforce.
records::Term engine_term(std::string src, std::string tgt, std::vector<std::string> tforms = {}) {
  records::Term t;
  t.source = std::move(src);
  t.target = std::move(tgt);
  t.targetForms = std::move(tforms);
  return t;
}

// wholeWord and caseSensitive stay unset, which lets the target language decide how the term is
// matched. An empty scope makes the rule unscoped.
records::ForbiddenTerm forb(std::string t, std::string scope = "") {
  records::ForbiddenTerm f;
  f.term = std::move(t);
  f.scope = std::move(scope);
  return f;
}

// Keeps the report's order, so comparing the result with a list checks the order of findings as
// well as their content.
std::vector<std::string> fingerprints(const mechanical::MechanicalReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.findings) out.push_back(f.fingerprint);
  return out;
}

}  // namespace

TEST(MechEngine, EmptyRunAndTotals) {
  Check r;
  auto rep = r.go();
  EXPECT_TRUE(rep.passed);
  EXPECT_EQ(mechanical::serialize_mechanical_check_result(rep),
            R"({"passed":true,"errors":0,"warnings":0,"findings":[],"divergenceTerms":0,"scopedSkipped":0})");
  // No segments: scoped rules are skipped; the invalid pattern of an unscoped rule is reported.
  r.forbidden = {forb("x", linvo::app::testing::kDescription), forb("y", "claims")};
  // An unclosed group does not compile, so the finding comes from the rule itself and needs no
  // segment.
  records::ForbiddenTerm bad = forb("(");
  bad.isRegex = true;
  r.forbidden.push_back(bad);
  // An empty map would put unmapped segments in the description, but there are no segments here,
  // so neither section is present and both scoped rules are skipped.
  r.sections = mechanical::SectionMap{};
  rep = r.go();
  EXPECT_EQ(rep.scoped_skipped, 2u);
  ASSERT_EQ(rep.findings.size(), 1u);
  EXPECT_EQ(rep.findings[0].fingerprint, "forbidden:regex_invalid:(:0");
  EXPECT_EQ(rep.findings[0].actual, "(");
  EXPECT_FALSE(rep.passed);
  auto v = mechanical::serialize_mechanical_report(rep);
  std::string keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys += it.key() + ",";
  // The JSON value yields its keys in alphabetical order, unlike the text form above, which begins
  // with passed.
  EXPECT_EQ(keys, "divergenceTerms,errors,findings,passed,scopedSkipped,warnings,");
}

TEST(MechEngine, ScopePredicateOverSectionPresence) {
  const std::vector<records::MechSeg> segs = {{"1", "a", "b"}, {"2", "c", "d"}};
  // Without a section map no section is present, so only unscoped rules take part.
  auto none = mechanical::section_presence(segs, std::nullopt);
  EXPECT_FALSE(none.hasClaims);
  EXPECT_FALSE(none.hasDescription);
  auto claims = mechanical::section_presence(segs, mechanical::SectionMap{{"1", "claims"}, {"2", "claims"}});
  EXPECT_TRUE(claims.hasClaims);
  EXPECT_FALSE(claims.hasDescription);
  auto both = mechanical::section_presence(segs, mechanical::SectionMap{{"1", "claims"}});  // "2" unmapped: the description
  EXPECT_TRUE(both.hasClaims);
  EXPECT_TRUE(both.hasDescription);
  // A section is present through its segments, not through the map: with no segments, a mapping
  // for "1" adds nothing.
  EXPECT_FALSE(mechanical::section_presence({}, mechanical::SectionMap{{"1", "claims"}}).hasDescription);

  // The three flags say whether a rule of this scope takes part when no section, the claims alone,
  // or both sections are present. Scopes are compared exactly, so a capital letter or a leading
  // space matches no section.
  struct Case {
    std::string scope;
    bool with_none, with_claims, with_both;
  } cases[] = {{"", true, true, true},        {"all", true, true, true},     {linvo::app::testing::kDescription, false, false, true},
               {"claims", false, true, true}, {linvo::app::testing::kDescriptionCapitalised, false, false, false}, {"CLAIMS", false, false, false},
               {" all", false, false, false}};
  std::uint64_t skipped = 0;
  std::uint64_t dropped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    // The call also adds to skipped when it returns false, so it must run exactly once per
    // expectation or the total below goes wrong.
    EXPECT_EQ(mechanical::mech_scope_in(none, skipped, c.scope), c.with_none);
    EXPECT_EQ(mechanical::mech_scope_in(claims, skipped, c.scope), c.with_claims);
    EXPECT_EQ(mechanical::mech_scope_in(both, skipped, c.scope), c.with_both);
    // Each false flag adds one. The rows give 0, 0, 2, 1, 3, 3 and 3, so both counters should end
    // at 12.
    dropped += !c.with_none + !c.with_claims + !c.with_both;
  }
  EXPECT_EQ(skipped, dropped);  // every rule left out is counted once
}

TEST(MechEngine, ScopeSelection) {
  struct Case { std::optional<mechanical::SectionMap> map; std::vector<std::string> scopes; std::uint64_t skipped; };
  const Case cases[] = {
      {std::nullopt, {linvo::app::testing::kDescription, "claims", "", "all"}, 2},
      {mechanical::SectionMap{}, {linvo::app::testing::kDescription, "claims"}, 1},
      {mechanical::SectionMap{{"1", "claims"}}, {linvo::app::testing::kDescription, "claims"}, 0},     // "2" is unmapped: the description section
      {mechanical::SectionMap{{"1", "claims"}, {"2", "claims"}}, {linvo::app::testing::kDescription}, 1},
      {mechanical::SectionMap{}, {"All", " all", "description", linvo::app::testing::kDescriptionCapitalised}, 4},
  };
  for (const auto& c : cases) {
    Check r;
    r.segs = {{"1", "a", "b"}, {"2", "c", "d"}};
    r.sections = c.map;
    // "zzz" occurs in neither target, so the scope decides the outcome and no finding gets in the
    // way.
    for (const auto& s : c.scopes) r.forbidden.push_back(forb("zzz", s));
    EXPECT_EQ(r.go().scoped_skipped, c.skipped);
  }
  // A dropped rule's invalid pattern is not reported; a "claims" rule only fires on claims.
  Check r;
  // Both segments contain the word, but "1" is unmapped and counts as description, so the claims
  // rule may report "2" alone.
  r.segs = {{"1", "", "bad word"}, {"2", "", "bad word"}};
  r.sections = mechanical::SectionMap{{"2", "claims"}};
  // "claims2" names no section, so the rule is dropped in spite of its close resemblance to
  // "claims", and it makes up the one skipped rule.
  records::ForbiddenTerm dropped = forb("(", "claims2");
  dropped.isRegex = true;
  r.forbidden = {forb("bad", "claims"), dropped};
  auto rep = r.go();
  EXPECT_EQ(rep.scoped_skipped, 1u);
  ASSERT_EQ(rep.findings.size(), 1u);
  EXPECT_EQ(rep.findings[0].mid, "2");
}

TEST(MechEngine, RegexInvalidFindings) {
  Check r;
  records::Term t = engine_term("(", "x");
  t.sourceIsRegex = true;
  // The same broken term twice: the fingerprints differ only in the closing occurrence number, 0
  // and then 1.
  r.terms = {t, t};
  // Both sides are broken, yet one finding is expected, for the source pattern "[". The target's
  // "(" does not get a second one.
  records::RequiredPattern both;
  both.whenSource = "[";
  both.requireTarget = "(";
  records::RequiredPattern target_only;
  target_only.whenSource = "a";
  target_only.requireTarget = "(?=x)";  // refused by the syntax gate
  r.required = {both, target_only};
  // With a builtinId set the term text is not used as a pattern, so this "(" must not appear among
  // the findings.
  records::ForbiddenTerm builtin = forb("(");
  builtin.isRegex = true;
  builtin.builtinId = "mixed_quotes";
  r.forbidden = {builtin};
  // The source "a" triggers target_only, so the run would show an ordinary required finding if an
  // uncompiled target pattern counted as unmet.
  r.segs = {{"1", "a", "y"}};
  auto rep = r.go();
  EXPECT_EQ(fingerprints(rep), (std::vector<std::string>{
                                   "term:regex_invalid:(:0", "term:regex_invalid:(:1",
                                   "required:regex_invalid:[:0",
                                   "required:regex_invalid:(?=x):0"}));
  // A required pattern whose requireTarget did not compile is met.
  EXPECT_EQ(rep.errors, 4u);
}

// A stub returns the same issue twice for one segment. The two findings share everything but the
// occurrence number, without which their fingerprints would collide.
TEST(MechEngine, NumberIssuesAndOccurrenceNumbers) {
  Check r;
  r.segs = {{"m1", "3 4", "5"}};
  r.numbers = [](std::string_view mid, std::string_view, std::string_view) {
    mechanical::MechNumberIssue i{std::string(mid), "number", "missing", "warning", "3", "3", "", "len", 0, 1};
    return std::vector<mechanical::MechNumberIssue>{i, i};
  };
  auto rep = r.go();
  ASSERT_EQ(rep.findings.size(), 2u);
  EXPECT_EQ(rep.findings[0].fingerprint, "number:missing:m1:3:0");
  EXPECT_EQ(rep.findings[1].fingerprint, "number:missing:m1:3:1");
  EXPECT_EQ(rep.findings[0].unit_family, "len");
  // The stub's issue names no side; the finding still says src.
  EXPECT_EQ(rep.findings[0].side, "src");
  EXPECT_TRUE(rep.passed);
  EXPECT_EQ(rep.warnings, 2u);
}

// Passes no options, so the default number check runs: 35 mm against 36 mm must give a finding.
// The expectations stay loose, asking for the segment, the side and a fingerprint that starts with
// the finding's kind.
TEST(MechEngine, DocumentEngineNumberCheckIsWiredIn) {
  mechanical::MechanicalReport rep = mechanical::run_mechanical_checks({{"m1", "长度为35mm", "a length of 36 mm"}}, "zh", "en",
                                               {}, {}, {}, std::nullopt, {}, std::nullopt);
  ASSERT_FALSE(rep.findings.empty());
  EXPECT_EQ(rep.findings[0].mid, "m1");
  EXPECT_EQ(rep.findings[0].side, "src");
  EXPECT_EQ(rep.findings[0].fingerprint.rfind(rep.findings[0].kind + ":", 0), 0u);
}

TEST(MechEngine, TermChecks) {
  // findings counts segments where no accepted target was found; divergence counts terms with more
  // than one distinct target, even when a single segment uses them.
  struct Case {
    const char* name; records::Term t; const char* src; const char* tgt; std::string tl;
    std::size_t findings; std::uint64_t divergence;
  };
  // Target and forms are all blank, which leaves nothing that could be found. The term is reported
  // as missing even though the target text contains "cpu".
  records::Term blank = engine_term("cpu", " ", {"", "  "});
  // One variant lies inside the other, so "the circuit board" satisfies the term through either
  // and nothing is missing.
  records::Term multi = engine_term("电路", "circuit", {"circuit board"});
  records::Term ab = engine_term("甲", "A", {"B"});
  // " A " trims to "A", leaving one distinct target, so the term does not count towards
  // divergence.
  records::Term ws = engine_term("甲", "A", {" A "});
  const Case cases[] = {
      {"blank target", blank, "the cpu", "cpu", "en", 1, 0},
      {"whole word, any case", engine_term("部件", "widget"), "部件", "Widgets and a Widget", "en", 0, 0},
      {"not a whole word", engine_term("部件", "widget"), "部件", "Widgets", "en", 1, 0},
      {"chinese substring", engine_term("widget", "部件"), "widget", "大部件们", "zh", 0, 0},
      {"nested variants", multi, "电路", "the circuit board", "en", 0, 1},
      {"two variants", ab, "甲", "A and B", "en", 0, 1},
      {"trimmed duplicate", ws, "甲", "nothing", "en", 1, 0},
      {"empty target", engine_term("甲", "A"), "甲乙", "", "en", 1, 0},
  };
  for (const auto& c : cases) {
    Check r;
    r.tl = c.tl;
    r.sl = "zh";
    r.terms = {c.t};
    r.segs = {{"1", c.src, c.tgt}};
    if (std::string(c.name) == "blank target") r.sl = "en";
    auto rep = r.go();
    EXPECT_EQ(rep.findings.size(), c.findings) << c.name;
    EXPECT_EQ(rep.divergence_terms, c.divergence) << c.name;
  }
  Check r;
  r.terms = {engine_term("电路", "circuit")};
  r.segs = {{"1", "该电路", ""}};
  auto rep = r.go();
  ASSERT_EQ(rep.findings.size(), 1u);
  const auto& f = rep.findings[0];
  EXPECT_EQ(f.actual, "(未体现)");
  EXPECT_EQ(f.severity, "warning");
  // A missing term has no subkind, hence the two colons in a row after the kind.
  EXPECT_EQ(f.fingerprint, "term::1:circuit:0");
  // Spans count characters, not bytes: the first character takes three bytes in UTF-8, yet the
  // term after it starts at 1 and, being two characters long, ends at 3.
  EXPECT_EQ(f.span_start, 1u);
  EXPECT_EQ(f.span_end, 3u);
  EXPECT_TRUE(rep.passed);
  // Enforcing the term turns the same miss from a warning into an error, and an error is what
  // makes the report fail.
  r.terms[0].enforce = true;
  EXPECT_FALSE(r.go().passed);
}

TEST(MechEngine, ForbiddenSeverityAndSpans) {
  // s and e are the expected span in the target. The first three rows show the severity rule: a
  // single Chinese character gives a warning, while two Chinese characters or a single Latin
  // letter give an error.
  struct Case { records::ForbiddenTerm f; const char* tgt; std::string tl; const char* severity; std::uint64_t s, e; };
  // Sets wholeWord explicitly instead of leaving it to the language; "CAR" standing between spaces
  // must still be found.
  records::ForbiddenTerm ww = forb("car");
  ww.wholeWord = true;
  const Case cases[] = {
      {forb("的"), "我的书", "zh", "warning", 1, 2},
      {forb("应该"), "应该是", "zh", "error", 0, 2},
      {forb("a"), "a b", "en", "error", 0, 1},
      {forb("car"), "My Car", "en", "error", 3, 6},
      {forb("car"), "carbon", "zh", "error", 0, 3},
      {ww, "a CAR b", "en", "error", 2, 5},
      {forb("USB"), "usb port", "en", "error", 0, 0},  // hit that the span search cannot place
  };
  for (const auto& c : cases) {
    Check r;
    r.tl = c.tl;
    r.forbidden = {c.f};
    r.segs = {{"1", "", c.tgt}};
    auto rep = r.go();
    ASSERT_EQ(rep.findings.size(), 1u) << c.f.term;
    EXPECT_EQ(rep.findings[0].severity, c.severity) << c.f.term;
    EXPECT_EQ(rep.findings[0].span_start, c.s) << c.f.term;
    EXPECT_EQ(rep.findings[0].span_end, c.e) << c.f.term;
    EXPECT_EQ(rep.findings[0].side, "tgt");
  }
  // The counterparts of the "car" rows above. For English an unset rule wants whole words and
  // ignores case, so "My Car" hits and "carbon" does not; for Chinese it takes substrings and
  // minds case, so "carbon" hits and "Car" does not.
  for (auto [t, tl] : {std::pair{"carbon", "en"}, std::pair{"Car", "zh"}}) {
    Check r;
    r.tl = tl;
    r.forbidden = {forb("car")};
    r.segs = {{"1", "", t}};
    EXPECT_TRUE(r.go().findings.empty()) << t;
  }
}

TEST(MechEngine, RequiredFindings) {
  Check r;
  records::RequiredPattern p;
  p.whenSource = "权利要求";
  p.requireTarget = "claim";
  // A blank label does not count as one: the fingerprint falls back to the source pattern.
  p.label = "  ";
  r.required = {p};
  // Two segments share mid "7", so their findings are numbered 0 and 1. The third has "claim" in
  // its target and meets the rule.
  r.segs = {{"7", "根据权利要求1", "according to"}, {"7", "权利要求", "x"}, {"8", "权利要求", "claim"}};
  auto rep = r.go();
  EXPECT_EQ(fingerprints(rep), (std::vector<std::string>{"required:权利要求:7:0", "required:权利要求:7:1"}));
  // Two characters stand before the four-character match, so the span runs from 2 to 6.
  EXPECT_EQ(rep.findings[0].span_start, 2u);
  EXPECT_EQ(rep.findings[0].span_end, 6u);
  EXPECT_EQ(rep.findings[0].expected, "claim");
}

TEST(MechEngine, TagInventories) {
  // The quote style makes no difference to an id, and a missing id equals an empty one, so four
  // opening tags fall under two keys with a count of 2 each. Closing tags add nothing to the
  // counts, and bpt is not counted at all.
  auto inv = mechanical::tag_inventory(R"(<x id='7'/><x id="7"/><g>a</g><g id="">b</g><bpt id="1">)");
  EXPECT_EQ((inv.counts[mechanical::TagKey{'x', "7"}]), 2u);
  EXPECT_EQ((inv.counts[mechanical::TagKey{'g', ""}]), 2u);
  EXPECT_EQ(inv.counts.size(), 2u);
  EXPECT_TRUE(inv.nestingOk);
  // A self-closed g breaks the nesting, since a g is expected to come as an opening and closing
  // pair.
  EXPECT_FALSE(mechanical::tag_inventory(R"(<g id="1"/>)").nestingOk);

  // In the second row the counts agree and only the order is wrong, so nesting alone is reported.
  // In the third, two surplus copies of one tag give a single finding, and the 0 before its
  // occurrence number is not the tag's id, which is 2.
  struct Case { const char* src; const char* tgt; std::vector<std::string> fps; };
  const Case cases[] = {
      {R"(<g id="1">a</g>)", "a", {"tag:missing:1:1:0"}},
      {R"(<g id="1">a</g>)", R"(</g>a<g id="1">)", {"tag:nesting:1::0"}},
      {"a", R"(<x id="2"/><x id="2"/>)", {"tag:extra:1:0:0"}},
      {"plain", "plain", {}},
  };
  for (const auto& c : cases) {
    Check r;
    r.segs = {{"1", c.src, c.tgt}};
    auto rep = r.go();
    EXPECT_EQ(fingerprints(rep), c.fps) << c.src;
  }
  Check r;
  r.segs = {{"1", R"(<g id="1">a</g>)", "a"}};
  auto f = r.go().findings.at(0);
  EXPECT_EQ(f.source, R"(<g id="1">)");
  // For tags, expected and actual hold the counts in source and target, written as text.
  EXPECT_EQ(f.expected, "1");
  EXPECT_EQ(f.actual, "0");
}

TEST(MechEngine, DivergenceThresholds) {
  // Each letter of uses is the target of one segment. With a dominant variant only the segments
  // that depart from it are reported: AAABB has three A against two B and gives 2 findings. On a
  // tie each segment is reported, so AABB gives 4.
  struct Case { std::string uses; const char* subkind; std::size_t findings; };
  const Case cases[] = {
      {"AAAB", "dominant", 1}, {"AABB", "nodominant", 4}, {"AB", "nodominant", 2},
      {"AAABB", "dominant", 2}, {"AAAA", "", 0}, {"BBBA", "dominant", 1},
  };
  for (const auto& c : cases) {
    Check r;
    r.terms = {engine_term("甲", "A", {"B"})};
    for (std::size_t i = 0; i < c.uses.size(); ++i) {
      r.segs.push_back({"m" + std::to_string(i), "甲", std::string(1, c.uses[i])});
    }
    auto rep = r.go();
    EXPECT_EQ(rep.findings.size(), c.findings) << c.uses;
    // The term counts as divergent by having two variants, so AAAA, with no findings, still gives
    // 1.
    EXPECT_EQ(rep.divergence_terms, 1u);
    for (const auto& f : rep.findings) {
      EXPECT_EQ(f.subkind, c.subkind) << c.uses;
      EXPECT_EQ(f.severity, "warning");
      if (f.subkind == "dominant") {
        // Holds because each row with a dominant variant starts with it; a new row such as "BAAA"
        // would need another way to name the expected target.
        EXPECT_EQ(f.expected, std::string(1, c.uses[0]));
        EXPECT_NE(f.actual, f.expected);
      }
    }
  }
  Check r;
  r.terms = {engine_term("甲", "A", {"B"})};
  // The segments come as "2" then "1", but the findings are expected in order of mid.
  r.segs = {{"2", "x甲", "B"}, {"1", "甲", "A"}};
  auto rep = r.go();
  EXPECT_EQ(fingerprints(rep), (std::vector<std::string>{"divergence:甲:1:A", "divergence:甲:2:B"}));
  EXPECT_EQ(rep.findings[1].span_start, 1u);
}

TEST(MechEngine, ConsistencyScanTable) {
  // minv is the least number of distinct targets a group needs, minlen the least length of its
  // source.
  auto groups = [](std::vector<records::MechSeg> segs, std::uint32_t minv, std::uint32_t minlen,
                   std::vector<std::string> allowed = {}) {
    return mechanical::consistency_scan(segs, {}, minv, minlen, allowed);
  };
  // The first two sources both collapse to "A B" and form a group; "a b" differs in case and stays
  // out of it.
  auto g = groups({{"2", "A  B", "x"}, {"1", " A B ", "y"}, {"3", "a b", "z"}}, 2, 0);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].source, "A B");
  EXPECT_EQ(g[0].mids, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(g[0].variants, (std::vector<std::string>{"x", "y"}));
  // Targets are collapsed too before they are compared, so a doubled space is no variant.
  EXPECT_TRUE(groups({{"1", "src", "a  b"}, {"2", "src", "a b"}}, 2, 0).empty());
  // Even when one variant is enough, a group needs two segments: "src" qualifies, while "one",
  // seen once, does not.
  EXPECT_EQ(groups({{"1", "src", "t"}, {"2", "src", "t"}, {"3", "one", "t"}}, 1, 0).size(), 1u);
  // Blank sources collapse to the same empty key and form a group at minimum length 0; a minimum
  // of 1 drops it.
  EXPECT_EQ(groups({{"1", " ", "a"}, {"2", "", "b"}}, 2, 0).size(), 1u);
  EXPECT_TRUE(groups({{"1", " ", "a"}, {"2", "", "b"}}, 2, 1).empty());
  EXPECT_TRUE(groups({{"1", "abcd", "a"}, {"2", "abcd", "b"}}, 2, 5).empty());
  EXPECT_EQ(groups({{"1", "abcde", "a"}, {"2", "abcde", "b"}}, 2, 5).size(), 1u);
  // Length is counted in characters: these four take twelve bytes, yet they fall short of 5.
  EXPECT_TRUE(groups({{"1", "权利要求", "a"}, {"2", "权利要求", "b"}}, 2, 5).empty());
  // An allowed entry silences a source that contains it anywhere, even inside a longer word such
  // as "ABCD".
  for (const char* key : {"ABC", "ABCD", "x ABC y"}) {
    EXPECT_TRUE(groups({{"1", key, "a"}, {"2", key, "b"}}, 2, 0, {"ABC"}).empty()) << key;
  }
  // Allowed entries mind case, and an empty one is ignored; taken as a substring it would silence
  // each group.
  EXPECT_EQ(groups({{"1", "abc", "a"}, {"2", "abc", "b"}}, 2, 0, {"ABC", ""}).size(), 1u);
  // Mids are not reduced to distinct ones: two segments with the same mid both stay in the group.
  EXPECT_EQ(groups({{"1", "k", "a"}, {"1", "k", "b"}}, 2, 0)[0].mids.size(), 2u);
  EXPECT_TRUE(groups({}, 0, 0).empty());
  EXPECT_EQ(linvo::base::collapse_whitespace("\xE3\x80\x80 a\t\n b\xC2\xA0"), "a b");

  Check r;
  r.segs = {{"2", "同一句话", "One"}, {"1", "同一句话", "Two"}};
  // Starts disabled with thresholds the segments already meet, two variants and a four-character
  // source against a minimum of 3, so switching enabled on is the sole reason findings appear.
  r.consistency = records::ConsistencyConfig{false, 2, 3};
  EXPECT_TRUE(r.go().findings.empty());
  r.consistency->enabled = true;
  auto rep = r.go();
  EXPECT_EQ(fingerprints(rep), (std::vector<std::string>{"consistency:同一句话:1", "consistency:同一句话:2"}));
  // Each finding carries the whole group's variants: this one belongs to mid "1", whose own target
  // is just "Two".
  EXPECT_EQ(rep.findings[0].actual, "One / Two");
  EXPECT_EQ(rep.findings[0].side, "tgt");
  r.allowed = {"一句"};
  EXPECT_TRUE(r.go().findings.empty());
}

TEST(MechEngine, IllFormedUtf8IsRepairedNotFatal) {
  Check r;
  r.tl = "zh";
  r.forbidden = {forb("坏")};
  r.segs = {{"1", "\xFF", "a\xFF坏"}};
  auto rep = r.go();
  ASSERT_EQ(rep.findings.size(), 1u);
  // The bad byte is replaced, not dropped, and counts as one character: "a" is 0, the replacement
  // 1, the forbidden character 2.
  EXPECT_EQ(rep.findings[0].span_start, 2u);
}

// A user pattern that cannot be evaluated on a segment (its match limit) is never taken as "no
// match": each path that runs one reports it as a regex_invalid finding with the reason, and the
// report does not pass. A match deeper than the JIT's stack is evaluated (by the interpreter), so
// it is an answer like any other.
TEST(MechEngine, PatternsThatHitALimitAreFindingsNotMisses) {
  struct Limit { const char* pattern; std::string text; const char* reason; };
  const Limit limits[] = {
      {"(a+)+$", std::string(40, 'a') + "b", "match limit exceeded"},
  };
  // set puts the pattern in one rule and the text on the side that rule reads, with the rest
  // arranged so that no ordinary finding joins in.
  struct Path { const char* name; const char* kind; std::function<void(Check&, const Limit&)> set; };
  const Path paths[] = {
      {"term source", "term",
       [](Check& c, const Limit& l) {
         records::Term t = engine_term(l.pattern, "T");
         t.sourceIsRegex = true;
         c.terms = {t};
         // The target contains "T", so the term would be satisfied if its source matched.
         c.segs = {{"1", l.text, "T"}};
       }},
      {"forbidden term", "forbidden",
       [](Check& c, const Limit& l) {
         records::ForbiddenTerm f = forb(l.pattern);
         f.isRegex = true;
         c.forbidden = {f};
         c.segs = {{"1", "s", l.text}};
       }},
      {"required when-source", "required",
       [](Check& c, const Limit& l) {
         records::RequiredPattern p;
         p.whenSource = l.pattern;
         p.requireTarget = "x";
         c.required = {p};
         c.segs = {{"1", l.text, "x"}};
       }},
      {"required target", "required",
       [](Check& c, const Limit& l) {
         records::RequiredPattern p;
         // "s" matches the source below; otherwise the target pattern would not be needed.
         p.whenSource = "s";
         p.requireTarget = l.pattern;
         c.required = {p};
         c.segs = {{"1", "s", l.text}};
       }},
  };
  for (const auto& l : limits) {
    for (const auto& path : paths) {
      for (mechanical::LiteralMatching matching : {mechanical::LiteralMatching::automaton, mechanical::LiteralMatching::literal}) {
        SCOPED_TRACE(std::string(path.name) + " / " + l.reason);
        Check c;
        path.set(c, l);
        mechanical::MechanicalOptions o;
        o.numbers = c.numbers;
        o.matching = matching;
        auto rep = mechanical::run_mechanical_checks(c.segs, c.sl, c.tl, c.terms, c.forbidden, c.required,
                                         c.consistency, c.allowed, c.sections, o);
        EXPECT_FALSE(rep.passed);
        ASSERT_EQ(rep.findings.size(), 1u);
        const auto& f = rep.findings[0];
        EXPECT_EQ(f.kind, path.kind);
        EXPECT_EQ(f.subkind, "regex_invalid");
        EXPECT_EQ(f.severity, "error");
        EXPECT_EQ(f.actual, l.pattern);
        EXPECT_EQ(f.expected, l.reason);
        // The mid stands before the occurrence number here, unlike the fingerprint of a pattern
        // that does not compile, which belongs to no segment.
        EXPECT_EQ(f.fingerprint, std::string(path.kind) + ":regex_invalid:" + l.pattern + ":1:0");
        EXPECT_EQ(f.mid, "1");  // the segment left unchecked, for the translator to go to
      }
    }
  }
  {
    // Each segment the pattern failed on is named, not the first one checked, nor only the first
    // that failed.
    Check c;
    records::ForbiddenTerm f = forb("(a+)+$");
    f.isRegex = true;
    c.forbidden = {f};
    c.segs = {{"1", "s", "fine"}, {"2", "s", std::string(40, 'a') + "b"}, {"3", "s", std::string(40, 'a') + "b"}};
    mechanical::MechanicalOptions o;
    o.numbers = c.numbers;
    auto rep = mechanical::run_mechanical_checks(c.segs, c.sl, c.tl, c.terms, c.forbidden, c.required,
                                                 c.consistency, c.allowed, c.sections, o);
    ASSERT_EQ(rep.findings.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(rep.findings[i].mid, std::to_string(i + 2));
      EXPECT_EQ(rep.findings[i].expected, "match limit exceeded");
    }
    EXPECT_EQ(rep.errors, 2u);
    // Segment 3 checked again alone gets the finding the whole check gave it, fingerprint and all.
    auto alone = mechanical::run_mechanical_checks({c.segs[2]}, c.sl, c.tl, c.terms, c.forbidden, c.required,
                                                   c.consistency, c.allowed, c.sections, o);
    ASSERT_EQ(alone.findings.size(), 1u);
    EXPECT_EQ(alone.findings[0].fingerprint, rep.findings[1].fingerprint);
    EXPECT_NE(rep.findings[0].fingerprint, rep.findings[1].fingerprint);
  }
  // A million characters with no "c" make the repetition run deep before it fails. The reason is
  // left empty because no limit is expected.
  const Limit deep{"(a|b)*c", std::string(1'000'000, 'a'), ""};
  for (const auto& path : paths) {
    SCOPED_TRACE(std::string(path.name) + " / deep");
    Check c;
    path.set(c, deep);
    mechanical::MechanicalOptions o;
    o.numbers = c.numbers;
    auto rep = mechanical::run_mechanical_checks(c.segs, c.sl, c.tl, c.terms, c.forbidden, c.required,
                                                 c.consistency, c.allowed, c.sections, o);
    // Other findings are allowed: a required target that does not match is rightly reported as
    // unmet.
    for (const auto& f : rep.findings) EXPECT_NE(f.subkind, "regex_invalid") << f.expected;
  }
}

TEST(MechanicalReportForms, OneWriterForCommandAndRunLog) {
  mechanical::MechanicalReport m;
  m.passed = false;
  m.errors = 1;
  // Filled by position, so the order of the finding's fields matters. The writer takes the values
  // as they stand, including a side spelt "target" where the engine writes "tgt".
  m.findings.push_back({"1", "number", "missing", "error", "3", "3", "", "", "fp", "target", 0, 1});
  m.scoped_skipped = 2;
  EXPECT_EQ(mechanical::serialize_mechanical_check_result(m),
            R"({"passed":false,"errors":1,"warnings":0,"findings":[{"mid":"1","kind":"number",)"
            R"("subkind":"missing","severity":"error","source":"3","expected":"3","actual":"",)"
            R"("unitFamily":"","fingerprint":"fp","side":"target","spanStart":0,"spanEnd":1}],)"
            R"("divergenceTerms":0,"scopedSkipped":2})");
  // Nothing skipped: the key is still written, in both forms.
  m.scoped_skipped = 0;
  EXPECT_NE(mechanical::serialize_mechanical_check_result(m).find("\"scopedSkipped\":0"), std::string::npos);
  EXPECT_TRUE(mechanical::serialize_mechanical_report(m).contains("scopedSkipped"));
}
