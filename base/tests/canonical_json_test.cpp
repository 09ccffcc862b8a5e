/*
 * Holds the canonical JSON functions to one exact text per value, through tables of inputs,
 * refusals with their messages, and random sweeps from constant seeds. canonical_json_text reads
 * and rewrites in one step, while canonical_json_scan tells whether a text already is that writing
 * and describes it. The scan tests take the read-and-write path as their reference: a yes from the
 * scan must coincide with canonical_json_text giving back the same text. What the scan reports is
 * then compared with the value read from that text.
 */
#include "base/canonical_json.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/random.hpp"
#include "base/tests/json_writing_cases.hpp"

namespace linvo::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// nested(2) is "[[]]". The tables below accept depth 127 and refuse 128, so the recursion limit is
// held from both sides.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CanonicalJson, WritesTheCanonicalTextOfEachInput) {
  struct Case {
    std::string in, out;
  };
  // Keys sort by their UTF-8 bytes: "Z" (0x5A), "z" (0x7A), then "é" (0xC3 first). Integers keep
  // their digits up to 18446744073709551615; one more turns into a float, 1.8446744073709552e+19.
  // Floats keep a ".0" or an exponent, so they never read back as integers. Plain digits serve
  // from 0.00001 to 1e15, and exponents take over at 1e-6 and 1e16.
  const Case cases[] = {
      {" {\n \"b\" : 1,\n\t\"a\": [2.50, true, null],\r\n \"A\": \"x\" } ", R"({"A":"x","a":[2.5,true,null],"b":1})"},
      {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
      {R"({"aa":1,"a":2,"Z":3})", R"({"Z":3,"a":2,"aa":1})"},
      {"\"\\t\\u001b/\xE2\x82\xAC\\u00e9\\u000b\\u001f\\u2028\"", "\"\\t\\u001b/\xE2\x82\xAC\xC3\xA9\\u000b\\u001f\xE2\x80\xA8\""},
      {"\"\\\"\\\\\\b\\f\\n\\r\\/\x7F\"", "\"\\\"\\\\\\b\\f\\n\\r/\x7F\""},
      {"18446744073709551615", "18446744073709551615"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"20000000000000000000", "2e+19"},
      {"2e+19", "2e+19"},
      {"-0", "-0.0"},
      {"0", "0"},
      {"0.0", "0.0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"1E2", "100.0"},
      {"12.5", "12.5"},
      {"0.00123", "0.00123"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1e-6", "1e-6"},
      {"2.5e-10", "2.5e-10"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e+16"},
      {"1.5e300", "1.5e+300"},
      {"-1.5e300", "-1.5e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {" \t{}\n ", "{}"},
      {"[]", "[]"},
      {nested(127), nested(127)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    auto r = canonical_json_text(c.in);
    // The assertion leaves the test on a failed result, so the dereference below only happens when
    // there is a text.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.out);
  }
}

TEST(CanonicalJson, RefusesWhatIsNotCanonicalJson) {
  struct Case {
    std::string in, prefix;
  };
  const Case cases[] = {
      {R"({"a":1,"a":1})", "canonicalize: duplicate JSON key: a at line 1 column "},
      {R"({"a":1,"\u0061":2})", "canonicalize: duplicate JSON key: a at line 1 column "},
      {nested(128), "canonicalize: recursion limit exceeded at line 1 column "},
      {"{}x", "canonicalize: trailing characters at line 1 column "},
      {"", "canonicalize: EOF while parsing a value at line 1 column "},
      {"   ", "canonicalize: EOF while parsing a value at line 1 column "},
      {"[1,]", "canonicalize: "},
      {"{'a':1}", "canonicalize: "},
      {"NaN", "canonicalize: "},
      {"1e400", "canonicalize: number out of range at line 1 column "},
      {"\"\\ud800\"", "canonicalize: "},
      {"\"\xC3\"", "canonicalize: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    auto r = canonical_json_text(c.in);
    ASSERT_FALSE(r) << *r;
    EXPECT_THAT(r.error(), StartsWith(c.prefix));
  }
  // The position names the line and column where reading stopped.
  auto r = canonical_json_text("{\n\"a\":1,\n\"a\":2}");
  ASSERT_FALSE(r);
  // Two newlines precede the repeated key, so lines are counted from 1.
  EXPECT_THAT(r.error(), HasSubstr(" at line 3 column "));
}

TEST(CanonicalJson, IntegerKindsFollowTheSignedRange) {
  auto small = canonical_json_read("[5,9223372036854775807,9223372036854775808,-1]");
  ASSERT_TRUE(small) << small.error();
  // In nlohmann::json is_number_integer is true for unsigned numbers too, so the signed kind takes
  // both checks. Its own parser would store 5 as unsigned; here only values above INT64_MAX are.
  EXPECT_TRUE((*small)[0].is_number_integer() && !(*small)[0].is_number_unsigned());
  EXPECT_FALSE((*small)[1].is_number_unsigned());
  EXPECT_TRUE((*small)[2].is_number_unsigned());
  EXPECT_TRUE((*small)[3].is_number_integer());
}

TEST(CanonicalJson, FloatTextReadsBackToTheSameValue) {
  std::mt19937_64 rng(20261216);
  std::uniform_int_distribution<std::uint64_t> bits;
  int checked = 0;
  while (checked < 20000) {
    // Random bit patterns reach every exponent, subnormals included, where evenly spread values
    // would hardly ever be tiny.
    std::uint64_t b = bits(rng);
    double d;
    std::memcpy(&d, &b, sizeof d);
    // NaN and infinity have no JSON form; skipping them before the count keeps the number of
    // checked values at 20000.
    if (!std::isfinite(d)) continue;
    ++checked;
    std::string t = canonical_float_text(d);
    SCOPED_TRACE(t);
    double back = std::strtod(t.c_str(), nullptr);
    // Comparing bytes catches a lost sign of zero, which == would let pass because 0.0 == -0.0.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0);
    // And the reader classifies the text as a float again, written back unchanged.
    auto again = canonical_json_text(t);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(*again, t);
  }
}

// What a scan that says "canonical" promises, checked against the value the text reads as.
void expect_scan_true_to_the_value(const std::string& text, const CanonicalScan& scan) {
  // A failed ASSERT here returns from this helper only; the calling test goes on.
  auto value = canonical_json_read(text);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(canonical_json_string(*value), text);
  EXPECT_EQ(scan.compact_differs, to_json_text(*value) != text);
  ASSERT_EQ(scan.object, value->is_object());
  if (!scan.object) {
    EXPECT_TRUE(scan.members.empty());
    return;
  }
  // Equal sizes are required first, so the iterator advanced beside the loop cannot pass the end
  // of the object.
  ASSERT_EQ(scan.members.size(), value->size());
  auto it = value->begin();
  // The value iterates in key order, so this also requires the scan to list members sorted, with
  // keys unescaped and each value as its canonical text.
  for (const auto& m : scan.members) {
    EXPECT_EQ(m.key, it.key());
    EXPECT_EQ(m.value, canonical_json_string(it.value()));
    ++it;
  }
}

// The table of base/tests/json_writing_cases.hpp, through the canonical scan.
TEST(CanonicalJson, ScanTellsTheCanonicalWritingFromEveryOtherSpelling) {
  for (const auto& c : testdata::json_writing_cases()) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto scan = canonical_json_scan(c.text);
    ASSERT_EQ(scan.has_value(), c.canonical);
    if (scan) expect_scan_true_to_the_value(c.text, *scan);
    // A text the scan refuses is either not canonical JSON or written otherwise.
    if (!scan) {
      auto written = canonical_json_text(c.text);
      EXPECT_TRUE(!written || *written != c.text);
    }
  }
  // Both texts are canonical, yet to_json_text writes 1e+16 differently and 1e-7 the same, so the
  // flag is tested both ways.
  auto floats = canonical_json_scan("[1e+16,2.5]");
  ASSERT_TRUE(floats);
  EXPECT_TRUE(floats->compact_differs);
  EXPECT_FALSE(canonical_json_scan("[1e-7,2.5]")->compact_differs);
}

// A value of every kind the canonical form tells apart: strings with each escape and raw
// characters, keys that sort differently written and read, integers at the kinds' edges, floats
// of every layout.
nlohmann::json random_value(std::mt19937_64& rng, int depth) {
  // Gives 0 to n - 1; n must be above zero.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  static const char* const kPieces[] = {"a", "Z", "\"", "\\", "\b", "\t", "\n", "\f", "\r", "\x01", "\x1f", "\x7f",
                                        "/", "é", "正极", "\xE2\x80\xA8", "😀", " ", ""};
  auto text = [&] {
    std::string s;
    for (int i = 0, n = pick(4); i < n; ++i) s += kPieces[pick(std::size(kPieces))];
    return s;
  };
  // Choices 6 and 7 are the containers. From depth 5 on only 0 to 5 can come up, which ends the
  // recursion and keeps nesting far below the reader's limit.
  switch (depth >= 5 ? pick(6) : pick(8)) {
    case 0: return nullptr;
    case 1: return pick(2) == 0;
    case 2: {
      static const std::int64_t kInts[] = {0, 1, -1, 256, INT64_MAX, INT64_MIN};
      return kInts[pick(std::size(kInts))];
    }
    // Unsigned numbers start at INT64_MAX + 1, matching the kinds the reader assigns.
    case 3: return pick(2) ? nlohmann::json(UINT64_MAX) : nlohmann::json(static_cast<std::uint64_t>(INT64_MAX) + 1);
    case 4: {
      static const double kFloats[] = {0.0, -0.0, 0.1, 1.0, 2.5, 1e-5, 1e-6, 1e15, 1e16, 1.5e300, -2.5e-10, 5e-324};
      if (pick(3)) return kFloats[pick(std::size(kFloats))];
      double d;
      do {
        const std::uint64_t b = rng();
        std::memcpy(&d, &b, sizeof d);
      } while (!std::isfinite(d));
      return d;
    }
    case 5: return text();
    case 6: {
      nlohmann::json a = nlohmann::json::array();
      for (int i = 0, n = pick(4); i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      nlohmann::json o = nlohmann::json::object();
      // text() can repeat a key; the later value then replaces the earlier, so the object may hold
      // fewer than n members.
      for (int i = 0, n = pick(5); i < n; ++i) o[text()] = random_value(rng, depth + 1);
      return o;
    }
  }
}

// Over the canonical writings of seeded values the scan says yes and agrees with the value; over
// those writings spoilt a byte at a time (white space, a byte dropped, swapped or replaced) it
// says yes only where the text is still a canonical writing.
TEST(CanonicalJson, ScanAgreesWithTheValueOverSeededTexts) {
  std::mt19937_64 rng(20261221);
  static const char kBytes[] = {' ', '\n', '"', '\\', ',', ':', '[', ']', '{', '}', '0', '1', '-', '+', '.', 'e',
                                'E', 'u', 'a', 'n', '\x01', '\x7f'};
  // Shows that the accepting branch below really ran; with a count of zero the sweep would only
  // have tested refusals.
  int spoilt_still_canonical = 0;
  for (int i = 0; i < 2000; ++i) {
    const std::string text = canonical_json_string(random_value(rng, 0));
    SCOPED_TRACE(text.substr(0, 120));
    auto scan = canonical_json_scan(text);
    ASSERT_TRUE(scan);
    expect_scan_true_to_the_value(text, *scan);
    for (int k = 0; k < 8 && !text.empty(); ++k) {
      // Each round edits a fresh copy, so edits never pile up.
      std::string spoilt = text;
      const std::size_t at = rng() % spoilt.size();
      switch (rng() % 4) {
        case 0: spoilt.insert(at, 1, kBytes[rng() % std::size(kBytes)]); break;
        case 1: spoilt.erase(at, 1); break;
        case 2:
          // At the last byte, or between equal neighbours, nothing changes, so a spoilt text can
          // equal the original.
          if (at + 1 < spoilt.size()) std::swap(spoilt[at], spoilt[at + 1]);
          break;
        default: spoilt[at] = kBytes[rng() % std::size(kBytes)]; break;
      }
      SCOPED_TRACE(spoilt.substr(0, 120));
      auto again = canonical_json_scan(spoilt);
      auto written = canonical_json_text(spoilt);
      // The expected answer is computed, not assumed: 256 swapped to 526 is still canonical, while
      // 056 is not JSON.
      ASSERT_EQ(again.has_value(), written && *written == spoilt);
      if (again) {
        ++spoilt_still_canonical;
        expect_scan_true_to_the_value(spoilt, *again);
      }
    }
  }
  // Some spoilt texts are canonical still (a digit for a digit, a letter in a string).
  EXPECT_GT(spoilt_still_canonical, 0);
}

TEST(CanonicalJson, RandomIdsAreThirtyTwoLowercaseHexDigits) {
  // One hex digit in sixteen is a zero, so over 200 ids a writer that dropped leading zeros would
  // almost surely fail the length check.
  for (int i = 0; i < 200; ++i) {
    std::string id = random_hex_id();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace linvo::base
