#include "base/json_layout.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace linvo::base {
namespace {

using OJ = nlohmann::ordered_json;

TEST(JsonLayout, WireFormKeepsOrderAndSpacesSeparators) {
  OJ v = OJ::parse(R"({"b": [1, 2, {"z": null, "a": true}], "a": "x"})");
  JsonLayout l;
  EXPECT_EQ(*write_json_layout(v, l), R"({"b": [1, 2, {"z": null, "a": true}], "a": "x"})");
  l.sort_keys = true;
  EXPECT_EQ(*write_json_layout(v, l), R"({"a": "x", "b": [1, 2, {"a": true, "z": null}]})");
}

TEST(JsonLayout, DocumentFormIndentsAndWritesUtf8) {
  OJ v = OJ::parse(R"({"skills": {"b": {}, "a": []}, "k": ["术语", 1]})");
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

TEST(JsonLayout, NumbersInShortestReprForm) {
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
  JsonLayout strict;
  strict.allow_non_finite = false;
  EXPECT_FALSE(write_json_layout(v, strict).ok());
}

}  // namespace
}  // namespace linvo::base
