// The automaton-based matcher against the plain rule-by-rule matchers, on random documents built
// from the characters where foldings and word boundaries go wrong.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "desktop/src/mechanical/engine.hpp"
#include "desktop/src/mechanical/report.hpp"
#include "desktop/tests/section_names.hpp"

using namespace linvo::app;

namespace {

const char* const kPieces[] = {
    "a", "b", "A", "B", "ab", "AB", "ß", "SS", "ss", "İ", "i", "I", "ı", "Σ", "σ", "ς", "ΟΣ",
    "中", "文", "方法", "ａ", "Ａ", "_", "1", "２", " ", " ", "-", "(", ")", "[", "]", "【", "】",
    "\xE3\x80\x80", "\xC2\xA0", "'", "\"", "\xE2\x80\x9C", "\xE2\x80\x9D", "é", "É", "e\xCC\x81",
    "K", "\xE2\x84\xAA" /* Kelvin sign */, "ǅ", "ﬀ",
};

struct Gen {
  std::mt19937 rng;
  explicit Gen(unsigned seed) : rng(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  bool coin(int percent = 50) { return static_cast<int>(below(100)) < percent; }
  std::string text(std::size_t max_pieces) {
    std::string s;
    std::size_t n = below(max_pieces + 1);
    for (std::size_t i = 0; i < n; ++i) s += kPieces[below(std::size(kPieces))];
    return s;
  }
  std::string needle() {
    std::string s = text(3);
    if (s.empty() && coin(70)) s = kPieces[below(std::size(kPieces))];
    return s;
  }
  std::optional<bool> tri() {
    switch (below(3)) {
      case 0: return std::nullopt;
      case 1: return true;
      default: return false;
    }
  }
  std::string scope() {
    const std::string scopes[] = {"", "", "all", linvo::app::testing::kDescription, "claims", linvo::app::testing::kDescriptionCapitalised};
    return scopes[below(std::size(scopes))];
  }
  std::string regex() {
    const char* pats[] = {"a+", "[中文]", "\\bab\\b", "x*", "(", "ß|SS", "(?i)ab", "\\d"};
    return pats[below(std::size(pats))];
  }
};

// One check's inputs, drawn from a seed.
struct RandomCheck {
  std::vector<records::MechSeg> segs;
  std::vector<records::Term> terms;
  std::vector<records::ForbiddenTerm> forbidden;
  std::vector<records::RequiredPattern> required;
  std::string sl, tl;
  std::optional<mechanical::SectionMap> map;
  std::optional<records::ConsistencyConfig> cc;

  mechanical::MechanicalReport run(const mechanical::MechanicalOptions& options = {}) const {
    return mechanical::run_mechanical_checks(segs, sl, tl, terms, forbidden, required, cc, {}, map, options);
  }
};

RandomCheck random_check(unsigned seed) {
  const char* langs[] = {"en", "zh-CN", "de-DE", "ja", "Chinese"};
  Gen g(seed);
  std::vector<records::MechSeg> segs;
  mechanical::SectionMap sections;
  for (std::size_t i = 0, n = 1 + g.below(12); i < n; ++i) {
    records::MechSeg s{"m" + std::to_string(g.below(8)), g.text(14), g.text(14)};
    if (g.coin(30)) sections[s.mid] = g.coin() ? std::string("claims") : linvo::app::testing::kDescription;
    segs.push_back(std::move(s));
  }
  std::vector<records::Term> terms;
  for (std::size_t i = 0, n = g.below(16); i < n; ++i) {
    records::Term t;
    t.sourceIsRegex = g.coin(10);
    t.source = t.sourceIsRegex ? g.regex() : g.needle();
    for (std::size_t k = 0, m = g.below(3); k < m; ++k) t.forms.push_back(g.needle());
    t.target = g.coin(15) ? " " : g.needle();
    for (std::size_t k = 0, m = g.below(4); k < m; ++k) t.targetForms.push_back(g.needle());
    t.enforce = g.coin();
    t.scope = g.scope();
    terms.push_back(std::move(t));
  }
  if (!terms.empty() && g.coin()) terms.push_back(terms[g.below(terms.size())]);  // shared source
  std::vector<records::ForbiddenTerm> forbidden;
  for (std::size_t i = 0, n = g.below(10); i < n; ++i) {
    records::ForbiddenTerm f;
    f.isRegex = g.coin(15);
    f.term = f.isRegex ? g.regex() : g.needle();
    if (g.coin(10)) f.builtinId = g.coin() ? "mixed_quotes" : "paired_brackets";
    f.wholeWord = g.tri();
    f.caseSensitive = g.tri();
    f.note = "n" + std::to_string(i);
    f.scope = g.scope();
    forbidden.push_back(std::move(f));
  }
  std::vector<records::RequiredPattern> required;
  for (std::size_t i = 0, n = g.below(6); i < n; ++i) {
    records::RequiredPattern p;
    p.whenSourceIsRegex = g.coin(30);
    p.requireTargetIsRegex = g.coin(30);
    p.whenSource = p.whenSourceIsRegex ? g.regex() : g.needle();
    p.requireTarget = p.requireTargetIsRegex ? g.regex() : g.needle();
    p.whenSourceWholeWord = g.tri();
    p.whenSourceCaseSensitive = g.tri();
    p.requireTargetWholeWord = g.tri();
    p.requireTargetCaseSensitive = g.tri();
    p.label = g.coin() ? "" : "L" + std::to_string(i);
    p.scope = g.scope();
    required.push_back(std::move(p));
  }
  const std::string sl = langs[g.below(std::size(langs))];
  const std::string tl = langs[g.below(std::size(langs))];
  std::optional<mechanical::SectionMap> map;
  if (g.coin(60)) map = sections;
  std::optional<records::ConsistencyConfig> cc;
  if (g.coin()) cc = records::ConsistencyConfig{true, static_cast<std::uint32_t>(g.below(3)), static_cast<std::uint32_t>(g.below(4))};

  return RandomCheck{std::move(segs), std::move(terms), std::move(forbidden), std::move(required), sl, tl,
                     std::move(map), std::move(cc)};
}

// A check over many segments, for the road that checks them in pieces on several threads: the
// rules of a random check with patterns that hit their match limit on some segments, and
// segments that repeat sources with other targets (consistency groups), share mids far apart
// (occurrence numbers counted across pieces), and carry numbers and tags.
RandomCheck many_segments(unsigned seed) {
  RandomCheck k = random_check(seed);
  Gen g(seed + 9000);
  const std::string limit_text = std::string(40, 'a') + "b";
  const char* limit_pattern = "(a+)+$";
  if (g.coin()) {
    records::ForbiddenTerm f;
    f.isRegex = true;
    f.term = limit_pattern;
    f.note = "limit";
    k.forbidden.push_back(f);
  }
  if (g.coin()) {
    records::RequiredPattern p;
    p.whenSourceIsRegex = false;
    p.whenSource = "b";
    p.requireTarget = limit_pattern;
    p.label = g.coin() ? "L0" : "";  // a label other rules may share
    k.required.push_back(p);
  }
  mechanical::SectionMap sections = k.map.value_or(mechanical::SectionMap{});
  k.segs.clear();
  for (std::size_t i = 0, n = 150 + g.below(300); i < n; ++i) {
    records::MechSeg s{g.coin(20) ? "m" + std::to_string(g.below(10)) : "u" + std::to_string(i), g.text(14), g.text(14)};
    if (i > 0 && g.coin(15)) s.src = k.segs[g.below(i)].src;
    if (g.coin(10)) {
      s.src += " 12.5 mm";
      s.tgt += g.coin() ? " 12.5 mm" : " 13 mm";
    }
    if (g.coin(8)) s.tgt += "<x id=\"1\"/>";
    if (g.coin(3)) s.tgt += limit_text;
    if (g.coin(3)) s.src += limit_text;
    if (g.coin(20)) sections[s.mid] = g.coin() ? std::string("claims") : linvo::app::testing::kDescription;
    k.segs.push_back(std::move(s));
  }
  if (k.map) k.map = sections;
  if (g.coin(70)) k.cc = records::ConsistencyConfig{true, 2, static_cast<std::uint32_t>(g.below(3))};
  return k;
}

std::string shown(const mechanical::MechanicalReport& r) { return mechanical::serialize_mechanical_check_result(r); }

// Where two reports part, in a line: the first finding that differs, or the totals.
std::string first_difference(const mechanical::MechanicalReport& a, const mechanical::MechanicalReport& b) {
  for (std::size_t i = 0; i < std::min(a.findings.size(), b.findings.size()); ++i) {
    mechanical::MechanicalReport one_a, one_b;
    one_a.findings = {a.findings[i]};
    one_b.findings = {b.findings[i]};
    if (shown(one_a) != shown(one_b)) return "finding " + std::to_string(i) + ": " + shown(one_a) + " against " + shown(one_b);
  }
  return std::to_string(a.findings.size()) + " findings against " + std::to_string(b.findings.size());
}

}  // namespace

TEST(MechDifferential, AutomatonAgreesWithLiteralMatchers) {
  std::size_t compared_findings = 0;
  for (unsigned seed = 1; seed <= 250; ++seed) {
    const RandomCheck k = random_check(seed);
    mechanical::MechanicalOptions fast;
    mechanical::MechanicalOptions slow;
    slow.matching = mechanical::LiteralMatching::literal;
    auto a = k.run(fast);
    auto b = k.run(slow);
    ASSERT_EQ(shown(a), shown(b)) << "seed " << seed << " " << k.sl << "->" << k.tl;
    compared_findings += a.findings.size();
  }
  // The generator must actually produce findings of every sort for the comparison to mean much.
  EXPECT_GT(compared_findings, 1000u);
}

// Hundreds of rules, whose two sides' automata are prepared on two threads at once: the findings
// are the literal matchers' still. The rules of many random checks are put together, with the
// segments of some of them.
TEST(MechDifferential, AutomatonOfManyRulesAgreesWithLiteralMatchers) {
  std::size_t compared_findings = 0;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    RandomCheck k = random_check(seed);
    for (unsigned other = 1; k.terms.size() + k.forbidden.size() + k.required.size() < 700; ++other) {
      RandomCheck more = random_check(seed * 1000 + other);
      k.terms.insert(k.terms.end(), more.terms.begin(), more.terms.end());
      k.forbidden.insert(k.forbidden.end(), more.forbidden.begin(), more.forbidden.end());
      k.required.insert(k.required.end(), more.required.begin(), more.required.end());
      if (other % 8 == 0) k.segs.insert(k.segs.end(), more.segs.begin(), more.segs.end());
    }
    mechanical::MechanicalOptions slow;
    slow.matching = mechanical::LiteralMatching::literal;
    mechanical::mechanical_forget_prepared_rules();
    const auto a = k.run();
    const auto b = k.run(slow);
    ASSERT_TRUE(shown(a) == shown(b)) << k.sl << "->" << k.tl << ": " << first_difference(a, b);
    compared_findings += a.findings.size();
  }
  EXPECT_GT(compared_findings, 100u);
}

// The rules kept prepared from one run serve the next run of the same rules, on the same or on
// other segments, as freshly prepared rules do.
TEST(MechDifferential, RulesKeptPreparedGiveTheFindingsOfFreshOnes) {
  for (unsigned seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomCheck k = random_check(seed);
    RandomCheck other = random_check(seed + 5000);  // other segments, the same rules
    other.terms = k.terms;
    other.forbidden = k.forbidden;
    other.required = k.required;
    other.sl = k.sl;
    other.tl = k.tl;
    other.map = k.map;
    mechanical::MechanicalOptions options;
    if (seed % 3 == 0) options.matching = mechanical::LiteralMatching::literal;

    mechanical::mechanical_forget_prepared_rules();
    const std::string fresh = shown(k.run(options));
    mechanical::mechanical_forget_prepared_rules();
    const std::string other_fresh = shown(other.run(options));

    mechanical::mechanical_forget_prepared_rules();
    EXPECT_EQ(shown(k.run(options)), fresh);
    EXPECT_EQ(shown(k.run(options)), fresh);  // kept from the run before
    EXPECT_EQ(shown(other.run(options)), other_fresh);
    EXPECT_EQ(shown(k.run(options)), fresh);
  }
}

// A large check runs in pieces on several threads and joins them; the report is the one pass's,
// byte for byte: the findings, their order and occurrence numbers, the divergence and
// consistency findings that look across segments, and the patterns that failed on some segment.
TEST(MechDifferential, PiecesOnSeveralThreadsGiveTheReportOfOnePass) {
  std::map<std::string, std::size_t> kinds;
  std::size_t counted_across = 0;
  for (unsigned seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const RandomCheck k = many_segments(seed);
    mechanical::MechanicalOptions one_pass;
    if (seed % 4 == 0) one_pass.matching = mechanical::LiteralMatching::literal;
    one_pass.piece_segments = k.segs.size();
    const auto expected = k.run(one_pass);
    const std::string expected_text = shown(expected);
    for (std::size_t piece : {1u, 3u, 16u}) {
      SCOPED_TRACE("piece " + std::to_string(piece));
      mechanical::MechanicalOptions pieces = one_pass;
      pieces.piece_segments = piece;
      const auto got = k.run(pieces);
      ASSERT_TRUE(shown(got) == expected_text) << first_difference(got, expected);
    }
    for (const auto& f : expected.findings) {
      ++kinds[f.kind + "/" + f.subkind];
      // The findings numbered by occurrence (divergence and consistency fingerprints carry none)
      // whose number is beyond the first.
      if (f.kind == "divergence" || f.kind == "consistency") continue;
      const std::string number = f.fingerprint.substr(f.fingerprint.rfind(':') + 1);
      if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos && number != "0")
        ++counted_across;
    }
  }
  // Every sort of finding took part, and occurrence numbers beyond the first.
  for (const char* kind : {"number/", "tag/", "term/", "forbidden/", "required/", "divergence/", "consistency/",
                           "forbidden/regex_invalid", "required/regex_invalid"}) {
    bool seen = false;
    for (const auto& [k, n] : kinds) seen = seen || k.rfind(kind, 0) == 0;
    EXPECT_TRUE(seen) << kind;
  }
  EXPECT_GT(counted_across, 0u);
}
