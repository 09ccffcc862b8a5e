#include <gtest/gtest.h>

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
