/*
 * Pins the text matching layer from the bottom up: character folding, language choice, literal and
 * regex search, term lookup, built-in rules and the multi-needle automaton. The search functions
 * answer with optional spans counted in characters, so the expected values also catch byte offsets
 * leaking out. The automaton works differently: it reports a needle id with a byte end offset.
 * Needles must all be added before build, and build must come before scan. Its results are checked
 * against a plain find loop and then against a byte-wise automaton.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/unicode.hpp"
#include "desktop/src/mechanical/fold.hpp"
#include "desktop/src/mechanical/matchers.hpp"

using namespace linvo::app;
using linvo::base::Regex;

namespace {
// Spans are half-open and count characters, not bytes. Returning an optional lets a case compare
// directly with a search result.
std::optional<mechanical::CharSpan> S(std::size_t a, std::size_t b) { return mechanical::CharSpan{a, b}; }
const std::optional<mechanical::CharSpan> kNone;
}  // namespace

// Two foldings are kept apart here. Full lower-casing may change the length, as İ becomes two
// characters, and looks at context for the final sigma. The simple fold maps one character to one,
// so positions in folded text still hold in the original. For all-caps, digits and hyphens are
// ignored but at least one letter is needed: 5G passes and 123 does not.
TEST(MechFold, WordCharsAndFoldings) {
  EXPECT_TRUE(mech::is_word_char(U'_'));
  EXPECT_TRUE(mech::is_word_char(U'中'));
  EXPECT_TRUE(mech::is_word_char(U'Ａ'));  // full-width letter
  EXPECT_TRUE(mech::is_word_char(U'²'));   // numeric (No)
  EXPECT_FALSE(mech::is_word_char(U'-'));
  EXPECT_FALSE(mech::is_word_char(U'。'));
  EXPECT_EQ(linvo::base::unicode_to_lower("ΟΔΟΣ"), "οδος");  // final sigma
  EXPECT_EQ(linvo::base::unicode_to_lower("İ"), "i\xCC\x87");   // two characters
  EXPECT_EQ(mech::simple_fold("İΣ"), "iσ");        // first character only, count kept
  EXPECT_EQ(linvo::base::unicode_to_lower("Straße"), "straße");
  EXPECT_EQ(linvo::base::unicode_trim("\xE3\x80\x80 a b\xC2\xA0"), "a b");
  EXPECT_TRUE(mech::is_all_caps("USB-C"));
  EXPECT_TRUE(mech::is_all_caps("5G"));
  EXPECT_FALSE(mech::is_all_caps("Cpu"));
  EXPECT_FALSE(mech::is_all_caps("123"));
  EXPECT_FALSE(mech::is_all_caps("ipad"));
}

// The answer chooses the matching style of the language-aware functions: whole words where spaces
// separate words, plain substrings otherwise. The tag's letter case does not matter, and an empty
// tag counts as space-delimited.
TEST(MechMatchers, LanguageTest) {
  for (const char* l : {"zh-CN", "ZH", "Chinese (Simplified)", "japanese", "ja", "KO", "korean", "zho"})
    EXPECT_FALSE(mechanical::lang_is_space_delimited(l)) << l;
  for (const char* l : {"ja-JP", "ko-KR", "en", "de-DE", "", "z"})
    EXPECT_TRUE(mechanical::lang_is_space_delimited(l)) << l;
}

// A hit counts only if no word character touches either end. In "Widgets and a Widget" the first
// hit is followed by s, so the search must go on to the last word. 方法 inside 该方法 fails because 该
// is a word character too. The Greek row needs full lower-casing, since its last letter must
// become the final sigma of the needle. A blank needle never matches.
TEST(MechMatchers, WholeWordTable) {
  struct Case { const char* text; const char* word; bool cs; bool want; };
  const Case cases[] = {
      {"foo", "foo", true, true},       {"foo_bar", "foo", true, false},
      {"foo2", "foo", true, false},     {"Ffoo", "foo", false, false},
      {"foo-bar", "foo", true, true},   {"(foo)", "foo", true, true},
      {"foo。", "foo", true, true},      {"Widgets and a Widget", "widget", false, true},
      {"Widgets", "widget", false, false}, {"该方法", "方法", true, false},
      {"Straße STRASSE", "strasse", false, true}, {"Straße", "strasse", false, false},
      {"abc", "  ", false, false},      {"ab", "abc", false, false},
      {"ΟΔΟΣ ΚΑΙ", "οδος", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mechanical::text_contains_whole_word(c.text, c.word, c.cs), c.want) << c.text << " / " << c.word;
  }
}

// The third argument asks for whole words and the fourth for case sensitivity. In "foo_foo foo"
// the underscore is a word character, so the whole-word search passes over the hits at 0 and 4 and
// returns 8 to 11.
TEST(MechMatchers, FindTermSpans) {
  EXPECT_EQ(mechanical::text_find_term("Straße STRASSE", "strasse", false, false), S(7, 14));
  EXPECT_EQ(mechanical::text_find_term("İx", "ix", false, false), S(0, 2));  // per-character folding keeps count
  EXPECT_EQ(mechanical::text_find_term("foo_foo foo", "foo", true, true), S(8, 11));
  EXPECT_EQ(mechanical::text_find_term("foo_foo foo", "foo", false, true), S(0, 3));
  EXPECT_EQ(mechanical::text_find_term("FOO", "foo", false, true), kNone);
  EXPECT_EQ(mechanical::text_find_term("x", " ", false, false), kNone);
}

// The earliest start wins over list order: "cell phone" at 3 beats "phone" at 8 although it is
// listed second. When two forms both start at 3, the result is "cell", which is the first listed
// and also the shorter.
TEST(MechMatchers, FindTermForLanguage) {
  EXPECT_EQ(mechanical::text_find_term_for_language("my cell phone", {"phone", "cell phone"}, "en"), S(3, 13));
  EXPECT_EQ(mechanical::text_find_term_for_language("my cell phone", {"cell", "cell phone"}, "en"), S(3, 7));
  // An all-caps form is matched with case, so that an acronym does not hit an ordinary lower-case
  // word. Usb is not all caps and matches either spelling.
  EXPECT_EQ(mechanical::text_find_term_for_language("usb", {"USB"}, "en"), kNone);
  EXPECT_EQ(mechanical::text_find_term_for_language("USB", {"Usb"}, "en"), S(0, 3));
  EXPECT_EQ(mechanical::text_find_term_for_language("usb", {"Usb"}, "en"), S(0, 3));
  // Forms are trimmed before the search, so the span covers the two characters of 方法 without the
  // blanks around them.
  EXPECT_EQ(mechanical::text_find_term_for_language("该方法", {" 方法 "}, "zh"), S(1, 3));
  EXPECT_EQ(mechanical::text_find_term_for_language("ÄBC äbc", {"äbc"}, "en"), S(4, 7));  // ASCII folding only
  EXPECT_EQ(mechanical::text_find_term_for_language("abc", {"", "  "}, "en"), kNone);
}

// The two optionals are whole word and case sensitivity, and an empty one takes the default of the
// language. For en that is whole words ignoring case, for zh a case-sensitive substring. Setting
// one leaves the other at its default, as the "A CAR" and "carbon" cases show. A hit whose span
// cannot be found is still a hit, with the empty span 0 to 0.
TEST(MechMatchers, LiteralRuleMatchModes) {
  EXPECT_EQ(mechanical::literal_rule_match("该方法", "方法", {}, {}, "zh"), S(1, 3));
  EXPECT_EQ(mechanical::literal_rule_match("该方法", "方法", true, {}, "zh"), kNone);
  // The hit ignores case, the span search keeps the all-caps pattern case-sensitive.
  EXPECT_EQ(mechanical::literal_rule_match("usb port", "USB", {}, {}, "en"), S(0, 0));
  EXPECT_EQ(mechanical::literal_rule_match("carbon", "car", {}, {}, "en"), kNone);
  EXPECT_EQ(mechanical::literal_rule_match("a Car", "car", {}, {}, "en"), S(2, 5));
  EXPECT_EQ(mechanical::literal_rule_match("carbon", "car", {}, {}, "zh"), S(0, 3));
  EXPECT_EQ(mechanical::literal_rule_match("Car", "car", {}, {}, "zh"), kNone);
  EXPECT_EQ(mechanical::literal_rule_match("A CAR", "car", true, {}, "en"), S(2, 5));  // unset case: ignored
  EXPECT_EQ(mechanical::literal_rule_match("A CAR", "car", {}, true, "en"), kNone);
  EXPECT_EQ(mechanical::literal_rule_match("carbon", "car", false, {}, "en"), S(0, 3));
}

TEST(MechMatchers, TermMatcherHits) {
  // Hits point into this vector, so it must outlive them and must not be resized. The patterns are
  // looked up by the same index as the terms.
  std::vector<records::Term> terms(4);
  terms[0].source = "cpu"; terms[0].forms = {"processor"};
  terms[1].source = "cpu"; terms[1].target = "second";
  terms[2].source = "USB";
  terms[3].source = "a+b"; terms[3].sourceIsRegex = true;
  auto pats = mechanical::compile_term_patterns(terms);
  ASSERT_TRUE(pats[3].has_value());
  auto hits = mechanical::term_matcher_hits({"CPU and processor aab"}, terms, pats, "en");
  // The second term has the same source as the first and is left out. The first is reported once
  // although both its source and its form occur, and the results follow term order.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0], &terms[0]);
  EXPECT_EQ(hits[1], &terms[3]);
  EXPECT_TRUE(mechanical::term_matcher_hits({"usb"}, terms, pats, "en").empty());
  EXPECT_EQ(mechanical::term_matcher_hits({"USB"}, terms, pats, "en").size(), 1u);
  // Regex terms without a compiled pattern never occur; no texts: nothing literal occurs.
  EXPECT_EQ(mechanical::term_matcher_hits({"aab"}, terms, {}, "en").size(), 0u);
  EXPECT_TRUE(mechanical::term_matcher_hits({}, terms, pats, "en").empty());
  // Non-space-delimited: plain case-sensitive substring.
  EXPECT_EQ(mechanical::term_matcher_hits({"xcpux"}, terms, pats, "zh").size(), 1u);
}

TEST(MechMatchers, FormListTidying) {
  using V = std::vector<std::string>;
  // Forms are trimmed first, so " A " becomes a repeat of "A" and is dropped along with the empty
  // entry.
  EXPECT_EQ(mechanical::rule_match_collect({"A", " A ", "", "B"}), (V{"A", "B"}));
  // A form contained in a longer one is removed, here both "cell" and "phone". Equal forms do not
  // remove each other, so a repeated "A" stays twice.
  EXPECT_EQ(mechanical::dedupe_term_forms({"cell", "cell phone", "phone"}), (V{"cell phone"}));
  EXPECT_EQ(mechanical::dedupe_term_forms({"A", "A"}), (V{"A", "A"}));
  EXPECT_TRUE(mechanical::dedupe_term_forms({}).empty());
  // "circuit" does occur in the text, but only the longer present form that contains it is
  // returned.
  EXPECT_EQ(mechanical::find_present_forms("the circuit board", {"circuit", "circuit board"}, "en"),
            (V{"circuit board"}));
  EXPECT_EQ(mechanical::find_present_forms("电路板", {"电路", "路"}, "zh"), (V{"电路"}));
}

// x* matches the empty text at every position, which would mark a hit with nothing in it. In
// "中axx" the empty matches at 0 and 1 are passed over and xx is found at 2 to 4. The three-byte 中
// counts as one character.
TEST(MechMatchers, RegexFirstMatchSkipsEmptyMatches) {
  auto re = Regex::compile_user("x*").value();
  EXPECT_EQ(mechanical::regex_first_match_char_span("中ab", re), kNone);
  EXPECT_EQ(mechanical::regex_first_match_char_span("中axx", re), S(2, 4));
  auto re2 = Regex::compile_user("b+").value();
  EXPECT_EQ(mechanical::regex_first_match_char_span("ääbb", re2), S(2, 4));
}

// There are three outcomes: no result when the source side does not occur, a result with targetMet
// true, and a result with targetMet false, which is the violation.
TEST(MechMatchers, RequiredPatternMatches) {
  records::RequiredPattern p;
  p.whenSource = "foo";
  p.requireTarget = "bar";
  auto when = Regex::compile_user("foo").value();
  auto target = Regex::compile_user("x*").value();
  EXPECT_FALSE(mechanical::regex_rule_matches(p, "nothing", "bar", &when, nullptr, "en", "en"));
  // A requireTarget pattern that did not compile counts as met.
  auto m = mechanical::regex_rule_matches(p, "a foo", "", &when, nullptr, "en", "en");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sourceSpan, (mechanical::CharSpan{2, 5}));
  EXPECT_TRUE(m->targetMet);
  // A pattern that can match the empty text is met by every target.
  EXPECT_TRUE(mechanical::regex_rule_matches(p, "foo", "zzz", &when, &target, "en", "en")->targetMet);
  // A regex source side without a compiled pattern never fires.
  EXPECT_FALSE(mechanical::regex_rule_matches(p, "foo", "", nullptr, nullptr, "en", "en"));
  // With both sides literal no compiled pattern is needed, so null pointers are fine here. The
  // comparison ignores case for en, and "a BAR" meets "bar".
  p.whenSourceIsRegex = false;
  p.requireTargetIsRegex = false;
  EXPECT_FALSE(mechanical::regex_rule_matches(p, "foo", "no", nullptr, nullptr, "en", "en")->targetMet);
  EXPECT_TRUE(mechanical::regex_rule_matches(p, "Foo", "a BAR", nullptr, nullptr, "en", "en")->targetMet);
}

TEST(MechMatchers, BuiltinRules) {
  // Some strings in the table are split in two because a hex escape takes in all hex digits that
  // follow: without the split, the f of "fine" would join the escape before it.
  struct Case { const char* id; const char* text; std::optional<mechanical::CharSpan> want; };
  // Mixed quotes need a straight and a curly quote in one text, and the span marks the first
  // straight one, even the apostrophe in "it's". For brackets, a closer that does not fit the
  // latest opener is marked itself, at 2 in "(a]". If openers are left at the end, the outermost
  // is marked, at 1 in "x[y(z". Full-width brackets are not tracked, and an unknown id matches
  // nothing.
  const Case cases[] = {
      {"mixed_quotes", "He said \xE2\x80\x9Cyes\xE2\x80\x9D and 'no'", S(18, 19)},
      {"mixed_quotes", "it's \xE2\x80\x9C" "fine\xE2\x80\x9D", S(2, 3)},
      {"mixed_quotes", "'a' \"b\"", kNone},
      {"mixed_quotes", "\xE2\x80\x9C" "a\xE2\x80\x9D", kNone},
      {"mixed_quotes", "'a' \xE2\x80\x9E", kNone},  // U+201E is not a curly quote here
      {"mixed_quotes", "", kNone},
      {"paired_brackets", "(a]", S(2, 3)},
      {"paired_brackets", "a)", S(1, 2)},
      {"paired_brackets", "【a（b】", kNone},
      {"paired_brackets", "x[y(z", S(1, 2)},
      {"paired_brackets", "「a」", kNone},
      {"paired_brackets", "{[()]}", kNone},
      {"other", "(a]", kNone},
      {"", "(a]", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(mechanical::builtin_rule_matches(c.text, c.id), c.want) << c.id << " " << c.text;
}

TEST(MechMatchers, TagPatterns) {
  EXPECT_TRUE(mechanical::tag_regex().is_match("<g id=\"1\">"));
  EXPECT_TRUE(mechanical::tag_regex().is_match("</g>"));
  // Blanks after the opening bracket are accepted, but an upper-case name or a second letter after
  // the name is not.
  EXPECT_TRUE(mechanical::tag_regex().is_match("< x id=\"2\"/>"));
  EXPECT_FALSE(mechanical::tag_regex().is_match("<G>"));
  EXPECT_FALSE(mechanical::tag_regex().is_match("<gx>"));
}

TEST(MechMatchers, PathologicalUserPatternDoesNotHang) {
  auto re = mechanical::compile_rule_pattern("(a+)+$");
  ASSERT_TRUE(re.ok()) << re.error();
  // The trailing ! keeps $ from matching after the run, so a backtracking search would try each
  // way to split 40 letters between the two pluses, about 2 to the power 39.
  std::string text(40, 'a');
  text += "!";
  EXPECT_EQ(mechanical::regex_first_match_char_span(text, *re), kNone);  // limit hit: no match
  EXPECT_FALSE(mechanical::compile_rule_pattern("(?=a)").ok());           // look-around refused by the gate
  EXPECT_FALSE(mechanical::compile_rule_pattern("(").ok());
}

#include <functional>
#include <random>

#include "base/utf8.hpp"
#include "desktop/src/mechanical/aho_corasick.hpp"
#include "desktop/tests/support/byte_aho_corasick.hpp"

TEST(MechAhoCorasick, FindsEveryOccurrenceWithAndWithoutTable) {
  // The fixed seed makes a failing round repeatable. The alphabet mixes one-, two- and three-byte
  // characters, and "ab" beside "a" and "b" makes needles overlap more often.
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "b", "ab", "中", "文", "ß"};
  auto piece = [&](std::size_t max) {
    std::string s;
    // The length is at least one entry, so a needle or text is never empty.
    for (std::size_t i = 0, n = 1 + rng() % max; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> needles;
    for (int i = 0; i < 12; ++i) needles.push_back(piece(3));
    const std::string text = piece(30);
    // Rows cut by depth (in characters), and by size (one byte: the root's row alone; 64 bytes:
    // a few rows).
    const std::vector<std::pair<std::uint32_t, std::size_t>> tables = {
        {0u, mech::AhoCorasick::kDefaultRowBytes}, {1u, mech::AhoCorasick::kDefaultRowBytes},
        {3u, mech::AhoCorasick::kDefaultRowBytes}, {100u, mech::AhoCorasick::kDefaultRowBytes},
        {100u, 1}, {100u, 64}, {3u, 200}, {100u, std::size_t{1} << 30}};
    for (const auto& [limit, row_bytes] : tables) {
      mech::AhoCorasick ac(limit, row_bytes);
      std::vector<std::uint32_t> ids;
      for (const auto& n : needles) ids.push_back(ac.add(n));
      ac.build();
      // Sets leave order and repeats out of the comparison, so repeated random needles do no harm.
      // The next test compares the exact sequence.
      std::set<std::pair<std::uint32_t, std::size_t>> got, want;
      ac.scan(text, [&](std::uint32_t id, std::size_t end) { got.insert({id, end}); });
      for (std::size_t i = 0; i < needles.size(); ++i) {
        // Stepping by one byte instead of the needle's length keeps overlapping hits: "aa" in
        // "aaa" ends at 2 and at 3. It cannot match inside a character, because a needle starts
        // with a lead byte.
        for (auto p = text.find(needles[i]); p != std::string::npos; p = text.find(needles[i], p + 1)) {
          want.insert({ids[i], p + needles[i].size()});
        }
      }
      EXPECT_EQ(got, want) << "round " << round << " limit " << limit << " row bytes " << row_bytes;
    }
  }
}

// The character automaton against the byte automaton it replaced, on the same needles and
// texts: the same (id, end) calls in the same order, the needles of one end included. The term
// sets are large enough to cut the rows by size and to give nodes of more than eight edges.
TEST(MechAhoCorasick, AgreesWithTheByteAutomatonCallForCall) {
  std::mt19937 rng(11);
  auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  struct Shape {
    const char* name;
    std::size_t needles;
    // Appends one character to the string, so needles and texts of a shape are drawn from the same
    // alphabet.
    std::function<void(std::string&)> character;
  };
  const std::vector<Shape> shapes = {
      {"latin", 3000, [&](std::string& s) { s.push_back(static_cast<char>(below(3) ? 'a' + below(26) : ' ')); }},
      {"cjk", 3000, [&](std::string& s) { linvo::base::utf8_append(s, static_cast<char32_t>(0x4E00 + below(400))); }},
      {"mixed", 400,
       [&](std::string& s) {
         // The pool covers all four UTF-8 lengths, up to the highest code point.
         static const char32_t kPool[] = {U'a', U'B', U' ', U'ß', U'é', U'中', U'文', U'。', U'😀', U'\U0010FFFF'};
         linvo::base::utf8_append(s, kPool[below(std::size(kPool))]);
       }},
  };
  for (const auto& shape : shapes) {
    std::vector<std::string> needles;
    for (std::size_t i = 0; i < shape.needles; ++i) {
      std::string n;
      // Needles have one to five characters. Repeats are kept, so both automatons must also number
      // a repeated needle alike.
      for (std::size_t k = 0, len = 1 + below(5); k < len; ++k) shape.character(n);
      needles.push_back(n);
    }
    std::vector<std::string> texts;
    for (int t = 0; t < 30; ++t) {
      std::string text;
      while (text.size() < 400) {
        // Mostly needles back to back, so that matches overlap and nest.
        if (below(3)) text += needles[below(needles.size())];
        else shape.character(text);
      }
      texts.push_back(text);
    }
    const std::vector<std::pair<std::uint32_t, std::size_t>> tables = {
        {mech::AhoCorasick::kDefaultRowDepth, mech::AhoCorasick::kDefaultRowBytes}, {0u, 1}, {100u, std::size_t{1} << 30}};
    for (const auto& [depth, row_bytes] : tables) {
      mech::AhoCorasick ac(depth, row_bytes);
      mech::ByteAhoCorasick former;
      // The calls are compared by id, so the ids have to agree before a scan means anything.
      for (const auto& n : needles) ASSERT_EQ(ac.add(n), former.add(n));
      ac.build();
      former.build();
      for (const auto& text : texts) {
        std::vector<std::pair<std::uint32_t, std::size_t>> got, want;
        ac.scan(text, [&](std::uint32_t id, std::size_t end) { got.emplace_back(id, end); });
        former.scan(text, [&](std::uint32_t id, std::size_t end) { want.emplace_back(id, end); });
        // Two empty sequences would be equal and prove nothing, so each text must give at least
        // one hit.
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got, want) << shape.name << " depth " << depth << " row bytes " << row_bytes;
      }
    }
  }
}
