#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "base/unicode.hpp"

using namespace linvo::base;

TEST(Unicode, LowerCaseTable) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"", ""},
      {"ABC def", "abc def"},
      {"ÀÉÎ", "àéî"},
      {"ΟΔΟΣ", "οδος"},                  // final sigma at the end of the word
      {"ΣΟΦΟΣ ΣΟΦΟΣ", "σοφος σοφος"},     // medial and final sigma in each word
      {"Ａ ＢＣ", "ａ ｂｃ"},              // full-width letters
      {"İ", "i\u0307"},                   // one character becomes two
      {"中文 ABC", "中文 abc"},
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret, outside the BMP
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, ClassesAndTrim) {
  EXPECT_TRUE(unicode_is_alnum(U'a'));
  EXPECT_TRUE(unicode_is_alnum(U'中'));
  EXPECT_TRUE(unicode_is_alnum(U'\uFF11'));  // full-width digit one
  EXPECT_TRUE(unicode_is_numeral(U'\u2164'));  // roman numeral five (Nl)
  EXPECT_TRUE(unicode_is_numeral(U'\u00BD'));  // one half (No)
  EXPECT_FALSE(unicode_is_alnum(U'-'));
  EXPECT_FALSE(unicode_is_alnum(U'\uFF08'));
  EXPECT_FALSE(unicode_is_letter(U'1'));
  EXPECT_EQ(unicode_trim("\u3000 a b\t\u00A0"), "a b");
  EXPECT_EQ(unicode_trim(" \u2028 "), "");
  EXPECT_EQ(unicode_trim("x"), "x");
}

TEST(Unicode, WhiteSpaceRunsAndAsciiCase) {
  struct Case {
    std::string in, collapsed, stripped;
  };
  const Case cases[] = {
      {"", "", ""},
      {"\u3000 a\t\n b\u00A0", "a b", "ab"},
      {" a\u3000b\tc\u00A0", "a b c", "abc"},
      {" a\tb\u3000c\u00A0d\u2028e\u200Bf\n", "a b c d e\u200Bf", "abcde\u200Bf"},  // ZWSP is no white space
      {"x", "x", "x"},
      {"\u2003 \u2003", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(collapse_whitespace(c.in), c.collapsed);
    EXPECT_EQ(strip_white_space(c.in), c.stripped);
  }
  EXPECT_EQ(ascii_lower("AbC-Ä"), "abc-Ä");  // bytes beyond ASCII unchanged
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_upper("aBc-ä"), "ABC-ä");  // bytes beyond ASCII unchanged
  EXPECT_EQ(ascii_upper('a'), 'A');
  EXPECT_EQ(ascii_upper('@'), '@');
}

TEST(Unicode, NormalizationFormC) {
  struct Case {
    std::string in, nfc;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"e\u0301", "\u00e9"},
      {"\u00e9", "\u00e9"},
      {"A\u030a\u0323", "\u1ea0\u030a"},  // canonical reordering before composition
      {"\u2126", "\u03a9"},               // a singleton decomposition
      {"\ufb01", "\ufb01"},               // compatibility forms stay
      {"术语\u0041\u0308", "术语\u00c4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unicode_nfc(c.in), c.nfc);
  }
}
