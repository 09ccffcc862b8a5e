/*
 * Pins down the exact text write_json_layout produces: key order, separators, indentation, string
 * escapes and number forms, as the JsonLayout passed in selects them. Input is held as
 * ordered_json, which keeps keys in insertion order, so sorted and unsorted output can be told
 * apart. Expected text is mostly literal; for runs of string bytes, a second writer defined here
 * builds it one character at a time.
 */
#include "base/json_layout.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace linvo::base {
namespace {

using OJ = nlohmann::ordered_json;

TEST(JsonLayout, WireFormKeepsOrderAndSpacesSeparators) {
  OJ v = OJ::parse(R"({"b": [1, 2, {"z": null, "a": true}], "a": "x"})");
  JsonLayout l;
  EXPECT_EQ(*write_json_layout(v, l), R"({"b": [1, 2, {"z": null, "a": true}], "a": "x"})");
  // Sorting reaches objects nested in arrays, where z, a becomes a, z, while the array elements
  // keep their places.
  l.sort_keys = true;
  EXPECT_EQ(*write_json_layout(v, l), R"({"a": "x", "b": [1, 2, {"a": true, "z": null}]})");
}

TEST(JsonLayout, DocumentFormIndentsAndWritesUtf8) {
  OJ v = OJ::parse(R"({"skills": {"b": {}, "a": []}, "k": ["术语", 1]})");
  // This layout sorts too: skills comes first in the input but k in the output. Empty containers
  // stay on one line, and no line feed follows the last brace.
  EXPECT_EQ(*write_json_layout(v, document_layout()),
            "{\n  \"k\": [\n    \"术语\",\n    1\n  ],\n  \"skills\": {\n    \"a\": [],\n    \"b\": {}\n  }\n}");
}

TEST(JsonLayout, StringEscapes) {
  struct Case {
    std::string in;
    bool ascii;
    std::string out;
  } cases[] = {
      {"a\"b\\c", true, R"("a\"b\\c")"},
      {"\n\r\t\b\f\x01", true, R"("\n\r\t\b\f\u0001")"},
      {"/\x7f", true, R"("/\u007f")"},
      {"/\x7f", false, "\"/\x7f\""},
      {"术", true, R"("\u672f")"},
      {"术", false, "\"术\""},
      {"\xF0\x9F\x98\x80", true, R"("\ud83d\ude00")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    JsonLayout l;
    l.ascii_only = c.ascii;
    EXPECT_EQ(*write_json_layout(OJ(c.in), l), c.out);
  }
}

// The string writer as it was before it copied runs of plain bytes at once: one character at a
// time, multi-byte sequences decoded (an ill-formed byte stands alone).
std::string string_one_character_at_a_time(std::string_view s, bool ascii_only) {
  auto hex4 = [](std::string& out, unsigned cp) {
    // Room for the backslash, the u, four digits and the terminator. Four digits are enough
    // because code points from 0x10000 up are split before they get here.
    char b[8];
    std::snprintf(b, sizeof b, "\\u%04x", cp);
    out += b;
  };
  // Returns the code point at i and moves i past it. An ill-formed sequence gives 0xFFFD and moves
  // i by one byte only, so what follows is read afresh: a final E4 B8 yields 0xFFFD twice.
  auto next = [](std::string_view t, std::size_t& i) -> unsigned {
    auto c = static_cast<unsigned char>(t[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > t.size()) return ++i, 0xFFFD;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For E6 9C AF
    // that is 6, then 0x19C, then 0x672F.
    unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(t[i + static_cast<std::size_t>(k)]);
      if ((cc >> 6) != 2) return ++i, 0xFFFD;
      cp = (cp << 6) | (cc & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (c == 0x7f && ascii_only)) hex4(out, c);
          else out.push_back(static_cast<char>(c));
      }
      continue;
    }
    const std::size_t start = i;
    unsigned cp = next(s, i);
    if (!ascii_only) {
      // Copies the source bytes rather than encoding cp, so ill-formed input goes out unchanged
      // instead of as U+FFFD.
      out.append(s.substr(start, i - start));
    } else if (cp >= 0x10000) {
      // For U+1F600 the offset is 0xF600: its upper bits give 0xD83D, its lower ten 0xDE00.
      hex4(out, 0xD800 + ((cp - 0x10000) >> 10));
      hex4(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      hex4(out, cp);
    }
  }
  return out + "\"";
}

// Strings go out in the same bytes as when they were written one character at a time: prose,
// escapes at the edges of runs, and ill-formed or cut UTF-8 (a stray continuation byte, a lead
// byte before ASCII or at the end), in both modes; then random bytes drawn from the same kinds.
TEST(JsonLayout, StringRunsWriteWhatOneCharacterAtATimeWrote) {
  std::vector<std::string> texts = {"",
                                    "plain ascii text",
                                    "好的，这是权利要求 1 所述装置的译文。",
                                    "\"quoted\" and \\back\\slashed\\",
                                    "\x01start and end\x1f",
                                    "tab\there\nnew line\r\n",
                                    "del\x7f and 术\x7f",
                                    "\xF0\x9F\x98\x80 emoji \xF0\x9F\x98\x80",
                                    "stray \x80 continuation",
                                    "lead \xE4 before ascii",
                                    "lead at the end \xE4\xB8",
                                    "\xC3\x22 lead before a quote",
                                    "\xFF\xFE bytes that lead nothing"};
  // Five bytes fit the longest piece, a four-byte sequence, with its terminator. Bare lead and
  // continuation bytes can join into broken sequences or, as C3 80, into a whole one.
  const char pieces[][5] = {"a", " ", "\"", "\\", "\n", "\x01", "\x7f", "\xE6\x9C\xAF", "\xE4", "\x80", "\xF0\x9F\x98\x80", "\xC3"};
  std::mt19937 random(7);
  for (int n = 0; n < 300; ++n) {
    std::string t;
    for (int k = static_cast<int>(random() % 24); k > 0; --k) t += pieces[random() % std::size(pieces)];
    texts.push_back(t);
  }
  for (const bool ascii : {true, false}) {
    JsonLayout l;
    l.ascii_only = ascii;
    for (const auto& t : texts) {
      SCOPED_TRACE(t);
      EXPECT_EQ(*write_json_layout(OJ(t), l), string_one_character_at_a_time(t, ascii));
      // Keys must be escaped just as values are, so the same text stands on both sides of the
      // colon.
      EXPECT_EQ(*write_json_layout(OJ::object({{t, t}}), l),
                "{" + string_one_character_at_a_time(t, ascii) + ": " + string_one_character_at_a_time(t, ascii) + "}");
    }
  }
}

TEST(JsonLayout, NumbersInShortestReprForm) {
  // Whole doubles keep .0 so that they still read as floating point. The cases straddle the switch
  // to exponent form (0.0001 against 1e-05), and negative zero keeps its sign.
  struct Case {
    double in;
    const char* out;
  } cases[] = {{1.0, "1.0"},          {0.1, "0.1"},       {100.0, "100.0"},   {1e16, "1e+16"},
               {1.5e-7, "1.5e-07"},   {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5, "-2.5"},
               {123456789.125, "123456789.125"}, {-0.0, "-0.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(*write_json_layout(OJ(c.in), JsonLayout{}), c.out);
  }
  EXPECT_EQ(*write_json_layout(OJ(std::int64_t{-5}), JsonLayout{}), "-5");
  EXPECT_EQ(*write_json_layout(OJ(std::uint64_t{18446744073709551615ull}), JsonLayout{}), "18446744073709551615");
}

TEST(JsonLayout, NonFiniteNumbersAreNamedOrRefused) {
  OJ v = OJ::array({std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()});
  EXPECT_EQ(*write_json_layout(v, JsonLayout{}), "[NaN, Infinity, -Infinity]");
  // Without this permission a non-finite number fails the whole write, so the result is tested
  // with ok() and not dereferenced.
  JsonLayout strict;
  strict.allow_non_finite = false;
  EXPECT_FALSE(write_json_layout(v, strict).ok());
}

}  // namespace
}  // namespace linvo::base
