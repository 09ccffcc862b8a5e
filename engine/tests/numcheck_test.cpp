/*
 * Checks how text is split into number tokens, how the unit table is ordered, a few text helpers,
 * and how a source segment is compared with its target. Expected tokens are written as short rows;
 * tokens() brings the tokenizer's result into the same shape and checks the optional fields on the
 * way, so a table case compares a whole token list at once. The comparison test uses a second
 * short form, for issues. Its cases expect a finding where the target lacks something the source
 * has, and none for numbers that stand in the target alone.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/src/numcheck.hpp"

using namespace linvo::engine;

namespace {

using Strings = std::vector<std::string>;

// Compact form of a token for tables: kind, norm, keys, raw, unit, start, end.
struct Tok {
  // The kind decides which fields are filled. An integer has one key equal to its norm; a date or
  // range has its parts as keys and an empty norm; a time or version has both; decimals,
  // identifiers and alnum tokens have a norm and no keys.
  std::string kind;
  std::string norm;
  Strings keys;
  // The matched text after full-width signs and digits are folded, so １２ reads 12. An ASCII minus
  // is left out although the span covers it: "-5" gives raw "5" and span 0..2, while "负三" keeps
  // its sign character.
  std::string raw;
  std::string unit;
  // Half-open range counted in characters, not bytes: nine full-width characters give 0..9. Unit
  // letters joined to the number count ("5mm" is 0..3), a unit after a space does not ("5 mm" is
  // 0..1), and neither does a percent sign.
  std::size_t start, end;
  bool operator==(const Tok&) const = default;
};

// GoogleTest uses this operator to show both token lists when a table case fails; without it the
// struct would be printed as raw bytes.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  os << "{" << t.kind << " norm=" << t.norm << " keys=[";
  for (const auto& k : t.keys) os << k << ",";
  return os << "] raw=" << t.raw << " unit=" << t.unit << " " << t.start << ".." << t.end << "}";
}

std::vector<Tok> tokens(const std::string& text) {
  std::vector<Tok> out;
  for (const auto& t : numcheck_tokenize(text)) {
    // An absent unit becomes an empty string here, so that the table rows can simply write "".
    out.push_back({t.kind, t.norm, t.keys, t.raw, t.unit.value_or(""), t.start, t.end});
    // value is norm exactly for integers and decimals, absent otherwise
    if (t.kind == "integer" || t.kind == "decimal") {
      EXPECT_EQ(t.value, t.norm) << text;
    } else {
      // This holds even where unit letters follow: "1.0.2mm" is a version whose span takes in the
      // mm, but it carries no unit.
      EXPECT_FALSE(t.value.has_value()) << text;
      EXPECT_FALSE(t.unit.has_value()) << text;
    }
  }
  return out;
}

}  // namespace

// The order matters to a search that takes the first match: with m ahead of mm, "5mm" would be
// read as metres.
TEST(NumcheckUnits, SortedLongestFirstAndStable) {
  ASSERT_EQ(numcheck_units().size(), 64u);
  const auto& sorted = numcheck_units_sorted();
  ASSERT_EQ(sorted.size(), 64u);
  // A text that is not in the table gives the table's size, so a missing unit on the left of a
  // comparison below makes that comparison fail.
  auto pos = [&](const std::u32string& text) {
    for (std::size_t i = 0; i < sorted.size(); ++i)
      if (sorted[i].text == text) return i;
    return sorted.size();
  };
  EXPECT_LT(pos(U"摄氏度"), pos(U"°C"));
  EXPECT_LT(pos(U"mm"), pos(U"m"));
  EXPECT_LT(pos(U"ohm"), pos(U"Ω"));
  // Both names have two characters, so length does not decide; they must keep their order from the
  // unsorted table.
  EXPECT_LT(pos(U"毫米"), pos(U"厘米"));
  for (std::size_t i = 1; i < sorted.size(); ++i)
    EXPECT_GE(sorted[i - 1].text.size(), sorted[i].text.size());
  EXPECT_EQ(sorted.back().key, "percent");  // "%" is the last one-character row
}

// The rows pin down neighbouring readings. A comma groups thousands when three digits follow, so
// "1,234" is the integer 1234 but "1,23" an identifier. Leading zeros go ("007" is 7, "09:05" is
// 9:5), while the last zero of "1.50" stays.
TEST(NumcheckTokenize, Table) {
  struct Case { std::string text; std::vector<Tok> toks; };
  const Case cases[] = {
      {"", {}},
      {"１２，３４５．６７", {{"decimal", "12345.67", {}, "12,345.67", "", 0, 9}}},
      {"007 000", {{"integer", "7", {"7"}, "007", "", 0, 3}, {"integer", "0", {"0"}, "000", "", 4, 7}}},
      {"1,234", {{"integer", "1234", {"1234"}, "1,234", "", 0, 5}}},
      {"1,23", {{"identifier", "123", {}, "1,23", "", 0, 4}}},
      {"12/34", {{"identifier", "1234", {}, "12/34", "", 0, 5}}},
      {"2023-01-05", {{"date", "", {"2023", "1", "5"}, "2023-01-05", "", 0, 10}}},
      {"10-20", {{"range", "", {"10", "20"}, "10-20", "", 0, 5}}},
      {"1-2-3-4", {{"identifier", "1234", {}, "1-2-3-4", "", 0, 7}}},
      {"09:05", {{"time", "9:5", {"9", "5"}, "09:05", "", 0, 5}}},
      {"1.02.3", {{"version", "1.2.3", {"1", "2", "3"}, "1.02.3", "", 0, 6}}},
      {"1.50", {{"decimal", "1.50", {}, "1.50", "", 0, 4}}},
      {"0.5", {{"decimal", "0.5", {}, "0.5", "", 0, 3}}},
      {"-5", {{"integer", "-5", {"-5"}, "5", "", 0, 2}}},
      {"a -5", {{"integer", "-5", {"-5"}, "5", "", 2, 4}}},
      {"x-5", {{"alnum", "X5", {}, "x-5", "", 0, 3}}},
      {"3-5", {{"range", "", {"3", "5"}, "3-5", "", 0, 3}}},
      {"-3.5", {{"decimal", "-3.5", {}, "3.5", "", 0, 4}}},
      {"-2023-01-05", {{"date", "", {"2023", "1", "5"}, "2023-01-05", "", 0, 11}}},
      {"5.", {{"integer", "5", {"5"}, "5", "", 0, 1}}},
      {"5mm", {{"integer", "5", {"5"}, "5", "length_mm", 0, 3}}},
      {"5 mm", {{"integer", "5", {"5"}, "5", "length_mm", 0, 1}}},
      {"5 mmol", {{"integer", "5", {"5"}, "5", "", 0, 1}}},
      {"5Mm", {{"alnum", "5MM", {}, "5Mm", "", 0, 3}}},
      {"50%", {{"integer", "50", {"50"}, "50", "percent", 0, 2}}},
      {"50 ％", {{"integer", "50", {"50"}, "50", "percent", 0, 2}}},
      {"5℃", {{"integer", "5", {"5"}, "5", "celsius", 0, 1}}},
      {"2.5μm", {{"decimal", "2.5", {}, "2.5", "length_um", 0, 3}}},
      {"5  mm", {{"integer", "5", {"5"}, "5", "", 0, 1}}},  // only one space is skipped
      {"1.0.2mm", {{"version", "1.0.2", {"1", "0", "2"}, "1.0.2", "", 0, 7}}},
      {"A1 H2O ABC", {{"alnum", "A1", {}, "A1", "", 0, 2}, {"alnum", "H2O", {}, "H2O", "", 3, 6}}},
      {"3.5GB", {{"alnum", "35GB", {}, "3.5GB", "", 0, 5}}},
      {"二十五", {{"integer", "25", {"25"}, "二十五", "", 0, 3}}},
      {"一百零五", {{"integer", "105", {"105"}, "一百零五", "", 0, 4}}},
      {"三万", {{"integer", "30000", {"30000"}, "三万", "", 0, 2}}},
      {"一亿二千万", {{"integer", "120000000", {"120000000"}, "一亿二千万", "", 0, 5}}},
      {"负三", {{"integer", "-3", {"-3"}, "负三", "", 0, 2}}},
      {"十", {{"integer", "10", {"10"}, "十", "", 0, 1}}},
      {"几百 约三 万 三负", {}},
      // Written digit by digit: the number the digits spell.
      {"二〇二〇年", {{"integer", "2020", {"2020"}, "二〇二〇", "", 0, 4}}},
      {"一九九八", {{"integer", "1998", {"1998"}, "一九九八", "", 0, 4}}},
      {"二零一", {{"integer", "201", {"201"}, "二零一", "", 0, 3}}},
      // Two neighbouring digits are an estimate ("three or four"), not 34.
      {"三四个", {}},
      // Other pairs are words (一一, one by one) and keep the last-digit reading.
      {"一一", {{"integer", "1", {"1"}, "一一", "", 0, 2}}},
      {"一〇", {{"integer", "10", {"10"}, "一〇", "", 0, 2}}},
      // A unit word that starts with a numeral character adds no number of its own.
      {"3千米", {{"integer", "3", {"3"}, "3", "length_km", 0, 1}}},
      {"5千瓦", {{"integer", "5", {"5"}, "5", "kwatt", 0, 1}}},
      {"百分之五十", {{"integer", "50", {"50"}, "五十", "", 3, 5}}},
      {"三千米", {{"integer", "3000", {"3000"}, "三千", "", 0, 2}}},
      {"99999999999999999999", {{"integer", "99999999999999999999", {"99999999999999999999"},
                                 "99999999999999999999", "", 0, 20}}},
      {"九九九九九九九九九九九九九九九九九九九九九", {}},  // overflows 64 bits
  };
  // Whole lists are compared, so a surplus token, a missing one or a changed order fails the case
  // too.
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.toks) << c.text;
}

TEST(NumcheckTokenize, DigitsField) {
  const auto t = numcheck_tokenize("12/34 二十五 A-1");
  ASSERT_EQ(t.size(), 3u);
  // Separators and letters are dropped, and a Chinese numeral gives the digits of its value, so
  // 二十五 becomes 25.
  EXPECT_EQ(t[0].digits, "1234");
  EXPECT_EQ(t[1].digits, "25");
  EXPECT_EQ(t[2].digits, "1");
}

TEST(NumcheckUtilities, Table) {
  // Folding covers the signs and digits listed here, while the full-width letter Ａ comes back
  // unchanged.
  EXPECT_EQ(fold_fullwidth("％，－．／０９：Ａ"), "%,-./09:Ａ");
  // The full-width ２ is dropped, not converted, so text has to be folded first if such digits
  // should count.
  EXPECT_EQ(digits_only("a1b２3"), "13");
  EXPECT_EQ(ascii_alnum_only("A-1 b/2"), "A1b2");
  // The limit counts characters, not UTF-8 bytes: three takes two Chinese characters and the a.
  EXPECT_EQ(take_chars("中文abc", 3), "中文a");
  EXPECT_EQ(take_chars("ab", 5), "ab");
}

TEST(NumcheckCompareSegment, Table) {
  // Compact issue: kind, subkind, severity, source, expected, span.
  struct Issue {
    // For a missing number, expected can be just the part that was not found: of 2023-01-05 the
    // target "January 5, 2023" has 2023 and 5 but no 1, so it is "1". For a missing unit it is the
    // unit's key.
    std::string kind, subkind, severity, source, expected;
    std::size_t start, end;
    bool operator==(const Issue&) const = default;
  };
  struct Case { std::string src, tgt; std::vector<Issue> issues; };
  // A number in the target answers for one in the source: with "10 and 10" against "10" the
  // second, at 7..9, is reported. Missing 3, 10 and -5 are warnings, a missing 300 is an error.
  const Case cases[] = {
      {"25", "二十五", {}},
      {"2023", "2,023", {}},
      {"1.5", "1.50", {{"number", "decimal", "error", "1.5", "1.5", 0, 3}}},
      {"3", "none", {{"number", "integer", "warning", "3", "3", 0, 1}}},
      {"300", "none", {{"number", "integer", "error", "300", "300", 0, 3}}},
      {"-5", "5", {{"number", "integer", "warning", "5", "-5", 0, 2}}},
      {"10 and 10", "10", {{"number", "integer", "warning", "10", "10", 7, 9}}},
      {"5mm", "5 cm", {{"unit", "length_mm", "warning", "5", "length_mm", 0, 3}}},
      {"5 mm", "5", {{"unit", "length_mm", "warning", "5", "length_mm", 0, 1}}},
      {"5", "5 mm", {}},
      {"5mm", "5毫米", {}},
      {"2023-01-05", "January 5, 2023", {{"number", "date", "error", "2023-01-05", "1", 0, 10}}},
      {"10-20", "10", {{"number", "range", "error", "10-20", "20", 0, 5}}},
      {"12/34", "1234", {}},
      {"A-1", "a1", {}},
      {"v1.2.3", "V1.2.3", {}},
      {"1.2.3", "1.2.4", {{"number", "version", "error", "1.2.3", "1.2.3", 0, 5}}},
      {"09:05", "9:5", {}},
      {"2020-05-01 and 5", "5 and 2020-05-01", {}},
      {"", "1 2 3", {}},
      {"3 km", "3千米", {}},        // the 千 of 千米 is part of the unit
      {"3千米", "3 km", {}},        // and is not required in the target
      {"二〇二〇年", "in 2020", {}},
      {"in 2020", "二〇二〇年", {}},
      {"百分之五十", "50%", {}},
      {"5 and 7", "5 and 7", {}},
  };
  for (const auto& c : cases) {
    std::vector<Issue> got;
    for (const auto& i : numcheck_compare_segment("m1", c.src, c.tgt)) {
      EXPECT_EQ(i.mid, "m1");
      EXPECT_EQ(i.actual, "(缺失)");
      // The unit family repeats the subkind for unit issues and is empty for number issues.
      EXPECT_EQ(i.unitFamily, i.kind == "unit" ? i.subkind : "");
      got.push_back({i.kind, i.subkind, i.severity, i.source, i.expected, i.spanStart, i.spanEnd});
    }
    EXPECT_EQ(got, c.issues) << c.src << " | " << c.tgt;
  }
}
