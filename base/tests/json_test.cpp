#include "base/json.hpp"
#include "base/json_reader.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace linvo::base;
using nlohmann::json;

namespace {

std::string parse_error(std::string_view text) {
  auto r = parse_json(text);
  return r.ok() ? std::string("<ok>") : r.error();
}

// The same text read through and dropped (check_json), which must answer as the parse does.
std::string check_error(std::string_view text) {
  JsonStatus st = check_json(text);
  return st.ok() ? std::string("<ok>") : st.text();
}

struct ErrCase {
  const char* text;
  const char* error;
};

}  // namespace

// Every syntax error with the position at which it is detected. Columns count bytes.
TEST(JsonRead, SyntaxErrorsWithPositions) {
  const ErrCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru e", "expected ident at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // A raw line feed in a string: the position is right after it, column 0 of the next line.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"1x", "trailing characters at line 1 column 2"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      // Chinese text: 名 and 称 are three bytes each, so x stands at byte column 12.
      {"{\"名称\": x}", "expected value at line 1 column 12"},
      {"{\"名称\": 1,\n \"说明\": [1 2]}", "expected `,` or `]` at line 2 column 15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_error(c.text), c.error) << "input: " << c.text;
    EXPECT_EQ(check_error(c.text), c.error) << "checked: " << c.text;
  }
}

TEST(JsonRead, DepthLimit127Accepted128Refused) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_json(ok).ok());
  std::string bad = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse_error(bad), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(check_error(ok), "<ok>");
  EXPECT_EQ(check_error(bad), "recursion limit exceeded at line 1 column 128");
  std::string objs;
  for (int k = 0; k < 127; ++k) objs += "{\"a\":";
  EXPECT_TRUE(parse_json(objs + "1" + std::string(127, '}')).ok());
  EXPECT_EQ(parse_error(objs + "{\"a\":1" + std::string(128, '}')),
            "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(JsonRead, NumberKindsStayApart) {
  auto v = parse_json(
      "[18446744073709551615,-9223372036854775808,1.0,1e3,1000,18446744073709551616,"
      "-9223372036854775809,-0,1e-400,0.5]");
  ASSERT_TRUE(v.ok()) << v.error();
  const json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[0].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(a[1].is_number_integer() && !a[1].is_number_unsigned());
  EXPECT_EQ(a[1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_EQ(a[2].get<double>(), 1.0);
  EXPECT_TRUE(a[3].is_number_float());
  EXPECT_TRUE(a[4].is_number_unsigned());
  EXPECT_TRUE(a[5].is_number_float());
  EXPECT_EQ(a[5].get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_TRUE(a[7].is_number_float());
  EXPECT_TRUE(std::signbit(a[7].get<double>()));
  EXPECT_TRUE(a[8].is_number_float());
  EXPECT_EQ(a[8].get<double>(), 0.0);
  EXPECT_EQ(a[9].get<double>(), 0.5);
  EXPECT_EQ(to_json_text(a),
            "[18446744073709551615,-9223372036854775808,1.0,1000.0,1000,1.8446744073709552e19,"
            "-9.223372036854776e18,-0.0,0.0,0.5]");
}

TEST(JsonRead, StringsAndRepeatedKeys) {
  auto v = parse_json(R"({"k":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00中","k2":1,"k2":2})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ((*v)["k"].get<std::string>(), "a\"\\/\b\f\n\r\té\xF0\x9F\x98\x80中");
  EXPECT_EQ((*v)["k2"].get<int>(), 2);  // last occurrence wins
  auto o = parse_json_ordered(R"({"z":1,"a":2,"z":3})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(to_json_text(*o), R"({"z":3,"a":2})");
  EXPECT_EQ(to_json_text(*parse_json(R"({"z":1,"a":2})")), R"({"a":2,"z":1})");
}

TEST(JsonWrite, EscapesGolden) {
  std::string s = "\"\\/\b\f\n\r\t\x01\x1f\x7f é 中";
  EXPECT_EQ(to_json_text(json(s)), "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é 中\"");
  EXPECT_EQ(to_json_text(json(std::string("\0", 1))), "\"\\u0000\"");
}

TEST(JsonWrite, FloatForms) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {0.1, "0.1"},        {-2.5, "-2.5"},
      {1e300, "1e300"},     {1.5e-7, "1.5e-7"},  {1e16, "1e16"}, {1e15, "1000000000000000.0"},
      {1e17, "1e17"},       {1.25e17, "1.25e17"}, {0.00001, "0.00001"},
      {0.000001, "1e-6"},   {123456.789, "123456.789"}, {-0.0, "-0.0"},
      {5e-324, "5e-324"},   {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (auto [v, want] : cases) EXPECT_EQ(format_f64(v), want) << v;
  EXPECT_EQ(to_json_text(json(std::nan(""))), "null");
  EXPECT_EQ(to_json_text(json(std::numeric_limits<double>::infinity())), "null");
  EXPECT_EQ(display_f64(1e21), "1000000000000000000000.0");
  EXPECT_EQ(display_f64(1e-7), "0.0000001");
  EXPECT_EQ(display_f64(1.5), "1.5");
  EXPECT_EQ(display_f64(3.0), "3.0");
}

TEST(JsonWrite, PrettyLayoutGolden) {
  auto v = parse_json(R"({"c":{},"a":[1,{"b":[]},"x"],"d":[[]],"e":{"f":null}})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_json_text(*v, JsonStyle::pretty),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": []\n"
            "    },\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [\n"
            "    []\n"
            "  ],\n"
            "  \"e\": {\n"
            "    \"f\": null\n"
            "  }\n"
            "}");
  EXPECT_EQ(to_json_text(*v), R"({"a":[1,{"b":[]},"x"],"c":{},"d":[[]],"e":{"f":null}})");
}

TEST(JsonText, FoundDescriptionsAndErrorTexts) {
  EXPECT_EQ(found_string("a\"b\\\n中\u3000\x01"), "string \"a\\\"b\\\\\\n中\\u{3000}\\u{1}\"");
  EXPECT_EQ(found_f64(1.0), "floating point `1.0`");
  EXPECT_EQ(found_u64(5000000000), "integer `5000000000`");
  EXPECT_EQ(found_i64(-1), "integer `-1`");
  EXPECT_EQ(found_bool(true), "boolean `true`");
  EXPECT_EQ(describe_found(json::array()), "sequence");
  EXPECT_EQ(describe_found(json::object()), "map");
  EXPECT_EQ(describe_found(json(nullptr)), "null");
  EXPECT_EQ(describe_found(json(3)), "integer `3`");
  std::string_view one[] = {"a"}, two[] = {"a", "b"}, three[] = {"a", "b", "c"};
  EXPECT_EQ(json_unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(json_unknown_variant("x", two), "unknown variant `x`, expected `a` or `b`");
  EXPECT_EQ(json_unknown_variant("x", three), "unknown variant `x`, expected one of `a`, `b`, `c`");
}

// A record written in its declared order keeps that order inside a free value, at any depth and
// in both styles; an ordinary binary value is not taken for one.
TEST(JsonWrite, WrittenTextKeepsItsOrderInsideAFreeValue) {
  json v = {{"z", written_json(R"({"b":1,"a":[2]})")}, {"a", json::array({written_json("\"x\"")})}};
  EXPECT_EQ(to_json_text(v), R"({"a":["x"],"z":{"b":1,"a":[2]}})");
  EXPECT_EQ(to_json_text(v, JsonStyle::pretty), "{\n  \"a\": [\n    \"x\"\n  ],\n  \"z\": {\"b\":1,\"a\":[2]}\n}");
  ASSERT_NE(written_json_bytes(v["z"]), nullptr);
  EXPECT_EQ(written_json_bytes(json(1)), nullptr);
  EXPECT_EQ(to_json_text(json::binary({1, 2})), "null");
}

// The parts of a list written apart join into the inside of the one list: empty parts add
// nothing, and every element is separated from the next by one comma.
TEST(JsonWrite, ArrayPartsJoinIntoTheElementsOfOneArray) {
  const struct {
    std::vector<std::string> parts;
    std::string inside;
  } cases[] = {
      {{}, ""},
      {{"[]"}, ""},
      {{"[]", "[]"}, ""},
      {{"[1]"}, "1"},
      {{"[1,2]", "[3]"}, "1,2,3"},
      {{"[]", "[{\"a\":[1,2]}]", "[]", "[\"x,y\",null]"}, "{\"a\":[1,2]},\"x,y\",null"},
      {{"[[]]", "[[],[]]"}, "[],[],[]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& p : c.parts) joined += p;
    SCOPED_TRACE(joined);
    std::string out = "[";
    append_array_elements(out, c.parts);
    EXPECT_EQ(out, "[" + c.inside);
  }
}

TEST(JsonRead, NegativeZeroIsTheDoubleNegativeZero) {
  for (std::string_view text : {"-0", " -0 ", "[-0]"}) {
    SCOPED_TRACE(text);
    auto v = parse_json(text);
    ASSERT_TRUE(v.ok()) << v.error();
    const json& n = v->is_array() ? (*v)[0] : *v;
    ASSERT_TRUE(n.is_number_float());
    EXPECT_TRUE(std::signbit(n.get<double>()));
  }
  EXPECT_EQ(to_json_text(*parse_json("[-0,0,-0.0]")), "[-0.0,0,-0.0]");
}

// The exponent is counted in 32 bits; where it stops fitting decides the outcome.
TEST(JsonRead, ExponentOverflow) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads, to the double `value`
    double value = 0;
  };
  const std::vector<Case> cases = {
      // 2147483647 still fits: the double is infinite, found at the end of the token.
      {"1e2147483647", "number out of range at line 1 column 12"},
      // One more digit value overflows: reported at that digit, not at the end.
      {"1e2147483648", "number out of range at line 1 column 12"},
      {"1e21474836480000", "number out of range at line 1 column 12"},
      {"1e99999999999999", "number out of range at line 1 column 12"},
      {"[0.5e+99999999999]", "number out of range at line 1 column 16"},
      {"1E0000000000000000000001", "", 10.0},
      {"0e99999999999", "", 0.0},
      {"0.000e99999999999", "", 0.0},
      {"-0e99999999999", "", -0.0},
      {"1e-99999999999", "", 0.0},
      {"-1e-99999999999", "", -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parse_json(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), c.error);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error();
    ASSERT_TRUE(v->is_number_float());
    EXPECT_EQ(v->get<double>(), c.value);
    EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(c.value));
  }
  // Exponents of every length around the 32-bit boundary: positive ones of a non-zero number
  // fail at column 3 + the index of the first digit that no longer fits.
  for (std::size_t len = 3; len <= 20; ++len) {  // 1e999 and up are infinite
    std::string digits(len, '9');
    SCOPED_TRACE(digits);
    auto v = parse_json("1e" + digits);
    ASSERT_FALSE(v.ok());
    std::size_t column = len < 10 ? 2 + len : 12;  // 999999999 fits, 9999999999 overflows at its 10th digit
    EXPECT_EQ(v.error(), "number out of range at line 1 column " + std::to_string(column));
    EXPECT_TRUE(parse_json("1e-" + digits).ok());
  }
}

// Doubles in error texts use the writer's shortest form, checked over generated values: the text
// inside the backquotes reads back to the same double and is exactly what the writer writes.
TEST(JsonText, FloatsInErrorTextsUseTheWriterForm) {
  EXPECT_EQ(found_f64(1e16), "floating point `1e16`");
  EXPECT_EQ(found_f64(1e-7), "floating point `1e-7`");
  EXPECT_EQ(found_f64(16000.0), "floating point `16000.0`");
  EXPECT_EQ(found_f64(-0.0), "floating point `-0.0`");
  EXPECT_EQ(found_f64(1e15), "floating point `1000000000000000.0`");
  EXPECT_EQ(found_f64(0.00001), "floating point `0.00001`");
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int k = 0; k < 20000; ++k) {
    std::uint64_t bits = next();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    std::string text = format_f64(d);
    ASSERT_EQ(found_f64(d), "floating point `" + text + "`");
    auto back = parse_json(text);
    ASSERT_TRUE(back.ok()) << text;
    ASSERT_EQ(back->get<double>(), d) << text;
    // The text reader's invalid-type error for that number shows the same text.
    JsonTextReader r(text);
    std::string s;
    auto st = r.read_string(s);
    ASSERT_FALSE(st.ok());
    ASSERT_EQ(st.error().message, "invalid type: floating point `" + text + "`, expected a string");
  }
}

// ---- strings checked without being built ----
//
// check_value checks a string where read_value builds it (escapes decoded, then validated). Both
// must give the same outcome on every input: accept or refuse, error text, line and column,
// whichever error comes first, and the same end. The former check road (strings built, then
// dropped) answers the same as well.

namespace {

enum class Road { read, check, check_building };

std::string outcome(Road road, std::string_view text) {
  JsonTextReader r(text);
  JsonStatus st;
  if (road == Road::read) {
    json v;
    st = r.read_value(v);
  } else if (road == Road::check) {
    st = r.check_value();
  } else {
    st = r.TEST_check_value_building_strings();
  }
  if (!st.ok()) return st.text();
  std::size_t end_of_value = r.index();
  st = r.end();
  return "<ok " + std::to_string(end_of_value) + "> " + (st.ok() ? "" : st.text());
}

// The message without " at line L column C".
std::string message_of(const std::string& outcome_text) {
  return outcome_text.substr(0, outcome_text.find(" at line "));
}

// A string body (between the quotes) in the places a string can stand, the check road reaching it
// as a value, as an element, as a key of a skipped object and beside other strings.
std::vector<std::string> documents_around(const std::string& body) {
  const std::string q = "\"" + body + "\"";
  return {
      q,
      "\"" + body,  // no closing quote
      "[\"x\",\n " + q + ", 1]",
      "{\"k\":\n" + q + "}",
      "{" + q + ": [" + q + "]}",
      "{\"a\": {\"b\": 1,\n  " + q + ":true}, \"c\": \"\\u00e9\"}",
      "[" + q + ",\n" + q + "]",
  };
}

void expect_same_outcome(const std::string& doc) {
  std::string want = outcome(Road::read, doc);
  EXPECT_EQ(outcome(Road::check, doc), want) << "document: " << doc;
  EXPECT_EQ(outcome(Road::check_building, doc), want) << "document: " << doc;
}

}  // namespace

TEST(JsonCheck, HandMadeStringsAnswerAsTheParse) {
  const std::string long_ascii(5000, 'a');
  std::string long_cjk;
  for (int k = 0; k < 2000; ++k) long_cjk += "中文";
  const std::string bodies[] = {
      "",
      "plain ASCII",
      "\x7f DEL is a plain byte",
      long_ascii,
      long_cjk,
      long_cjk + "\\n" + long_ascii + "\\u4e2d",
      "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // 2, 3 and 4 bytes, U+10FFFF
      R"(\" \\ \/ \b \f \n \r \t)",
      R"(\u0000 \u001f \u00e9 \u4E2D \uD83D\uDE00 \uDBFF\uDFFF)",
      // escapes refused
      R"(\x)",
      R"(\u12G4 tail)",
      R"(\u12)",
      "\\",
      R"(\uDC00)",         // a lone low surrogate
      R"(\uD800)",         // a high surrogate, then the quote
      R"(\uD800x)",
      R"(\uD800\n)",
      R"(\uD800\u0041)",   // not followed by a low surrogate
      R"(\uD800\uD800)",
      R"(\uD800\uDC0)",
      R"(\uD800\)",
      // control characters, NUL among them
      std::string("a\x01 b"),
      std::string("nul \0 here", 10),
      "line\nbreak",
      "\x1f",
      // invalid UTF-8 in raw text
      "\x80",
      "abc \xBF",
      "\xC0\x80",            // overlong NUL
      "\xC1\xBF",            // overlong
      "\xE0\x80\x80",        // overlong three bytes
      "\xF0\x80\x80\x80",    // overlong four bytes
      "\xED\xA0\x80",        // a surrogate encoded raw
      "\xED\xBF\xBF",
      "\xF4\x90\x80\x80",    // past U+10FFFF
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xE4\xB8",            // cut before the quote
      "\xF0\x9F\x98",
      // multi-byte sequences split around an escape
      "\xE4\xB8\\u0041\xAD",
      "\xE4\\n\xB8\xAD",
      "\xE4\xB8\\u00AD",
      "\xC3\\u00A9",
      "\\u00E4\xB8\xAD",
      "\\uD83D\xDE\x80",
      "\xF0\x9F\\uD83D\xDE\x80",
      // an invalid sequence behind another error, and other errors behind it
      "\xFF then \x01",
      "\xFF then \\x",
      "\xFF then \\uDC00",
      "\xFF then \\uD800\\u0041",
      "\xC0\x80 then \\u12",
      "\x01 then \xFF",
      "\\x then \xFF",
      "\\uDC00 \x01",
      "ok \\n then \xED\xA0\x80 then \\t ok",
  };
  std::set<std::string> messages;
  for (const std::string& body : bodies) {
    for (const std::string& doc : documents_around(body)) {
      expect_same_outcome(doc);
      messages.insert(message_of(outcome(Road::read, doc)));
    }
  }
  // Plain runs are scanned eight bytes at a time: each byte that ends a run, at every place in a
  // word, the highest control character among them.
  const std::string stops[] = {"\x1f", std::string(1, '\0'), "\x01", "\\n", "\\q", "\"", "\xFF"};
  for (const std::string& stop : stops) {
    for (std::size_t offset = 0; offset < 17; ++offset) {
      for (const std::string& doc :
           documents_around(std::string(offset, 'a') + stop + std::string(17 - offset, 'b'))) {
        expect_same_outcome(doc);
      }
    }
  }
  // The table reaches every error a string can end with.
  for (const char* kind : {"EOF while parsing a string", "invalid escape",
                           "lone leading surrogate in hex escape", "unexpected end of hex escape",
                           "control character (\\u0000-\\u001F) found while parsing a string",
                           "invalid unicode code point"}) {
    EXPECT_TRUE(messages.count(kind)) << kind;
  }
}

// Strings and documents drawn from pieces that meet at every edge: escapes good and bad, raw
// sequences whole, cut or invalid, control characters, quotes that close early.
TEST(JsonCheck, RandomStringsAndDocumentsAnswerAsTheParse) {
  const std::vector<std::string> pieces = {
      "a", "xyz ", "\x7f", "中", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
      "\xE4", "\xB8", "\xAD", "\x80", "\xC0", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF",
      "\\n", "\\\"", "\\\\", "\\/", "\\u00e9", "\\u4e2d", "\\uD83D", "\\uDE00", "\\uDC00",
      "\\uD83D\\uDE00", "\\u12", "\\uZZZZ", "\\q", "\\", "\\u", "\x01", std::string(1, '\0'),
      "\x1f", "\n", "\"", "\": 1, \"", "\"]", std::string(40, 'b'), "文字文字文字文字"};
  const std::vector<std::string> frames = {"%", "[%]", "{%:0}", "{\"k\":%}", "[1,{%:[%]},\n%]"};
  std::mt19937 rng(20261221);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 4000; ++round) {
    auto make_string = [&] {
      std::string s = "\"";
      for (std::size_t k = 0, n = pick(7); k < n; ++k) s += pieces[pick(pieces.size())];
      if (pick(8) != 0) s += "\"";
      return s;
    };
    std::string doc;
    for (char c : frames[pick(frames.size())]) {
      if (c == '%') {
        doc += make_string();
      } else {
        doc += c;
      }
    }
    if (pick(10) == 0) doc.resize(pick(doc.size() + 1));  // the text ends anywhere
    expect_same_outcome(doc);
  }
}
