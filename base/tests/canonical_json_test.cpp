#include "base/canonical_json.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/random.hpp"

namespace linvo::base {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(CanonicalJson, WritesTheCanonicalTextOfEachInput) {
  struct Case {
    std::string in, out;
  };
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
  EXPECT_THAT(r.error(), HasSubstr(" at line 3 column "));
}

TEST(CanonicalJson, IntegerKindsFollowTheSignedRange) {
  auto small = canonical_json_read("[5,9223372036854775807,9223372036854775808,-1]");
  ASSERT_TRUE(small) << small.error();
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
    std::uint64_t b = bits(rng);
    double d;
    std::memcpy(&d, &b, sizeof d);
    if (!std::isfinite(d)) continue;
    ++checked;
    std::string t = canonical_float_text(d);
    SCOPED_TRACE(t);
    double back = std::strtod(t.c_str(), nullptr);
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0);
    // And the reader classifies the text as a float again, written back unchanged.
    auto again = canonical_json_text(t);
    ASSERT_TRUE(again) << again.error();
    ASSERT_EQ(*again, t);
  }
}

TEST(CanonicalJson, RandomIdsAreThirtyTwoLowercaseHexDigits) {
  for (int i = 0; i < 200; ++i) {
    std::string id = random_hex_id();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace linvo::base
