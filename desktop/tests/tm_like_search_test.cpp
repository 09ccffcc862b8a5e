#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "desktop/src/tm/like_search.hpp"

using namespace linvo;

namespace {

using namespace std::string_literals;

// SQLite's own answer for `text LIKE '%' || search || '%'`, the reference the matcher must equal.
bool sqlite_like(base::SqliteConnection& db, const std::string& search, const std::string& text) {
  auto st = db.prepare("SELECT ?1 LIKE '%' || ?2 || '%'");
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(st->bind(1, std::string_view(text)).ok());
  EXPECT_TRUE(st->bind(2, std::string_view(search)).ok());
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row);
  return st->column_int64(0) != 0;
}

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// Searches and texts that reach every way SQLite's LIKE reads a text: wildcards, ASCII and
// non-ASCII letter case, a NUL that ends the text, and ill-formed UTF-8 that SQLite decodes by its
// own rules (a stray continuation byte is read as U+0080..U+00BF, an overlong form as its value,
// surrogates and U+FFFE/U+FFFF as U+FFFD, trailing continuation bytes as part of a character).
const std::vector<std::string> kSearches = {
    "电", "电池", "池电", "正极材料", "a", "A", "Ab", "tery", "é", "É", "café", "CAFÉ", "ß", "K",
    "%", "_", "a%b", "a_c", "%池", "池_", "_池", "50%", "\"hi\"", " ", "a b", "Ā", "ā", "\xC2\x80",
    "\xC2\xB5", "\xEF\xBF\xBD", "\xEF\xBF\xBF", "\x80", "\xE7\x94", "\xC0\x80", "\xFF", "电\x80",
    "\xE7\x94\xB5\xE6\xB1\xA0", "a\0b"s, "\0"s, "电\0"s,
};
const std::vector<std::string> kTexts = {
    "", "电池组", "电", "池电", "正极材料的电池", "正极 材料", "ABC", "abc", "aBc", "Battery", "Café",
    "CAFÉ", "café", "straße", "STRASSE", "\xE2\x84\xAA", "k", "50%", "a_b", "a%b", "axb", "say \"hi\"",
    "a  b", "x\0电池"s, "电池\0x"s, "A\0b"s, "\xE7\x94\xB5\x80", "\xE7\x94\xB5\x80\xE6\xB1\xA0",
    "\xE0\x84\x80", "\xC4\x80", "\xC4\x81", "\x80", "\xB5", "\xC2\x80", "\xED\xA0\x80", "\xEF\xBF\xBF",
    "\xEF\xBF\xBE", "\xEF\xBF\xBD", "\xC0\x80", "\xC0\xB1", "\xF8\x88\x80\x80\x80", "\xFF", "\xE7\x94",
    "\xE7\x94\xB5\xE6\xB1", "末尾是电池", "电池在开头", std::string(300, 'x') + "电池",
    std::string(300, 'x') + "ab\xC3",
};

}  // namespace

TEST(TmLikeSearch, DecidesAsSqliteLikeOnEverySearchAndText) {
  auto db = base::SqliteConnection::open(":memory:", {});
  ASSERT_TRUE(db.ok()) << db.error();
  int matched = 0, missed = 0;
  for (const auto& search : kSearches) {
    const linvo::app::tm::TmLikeSearch matcher(search);
    for (const auto& text : kTexts) {
      SCOPED_TRACE("search " + shown(search) + " | text " + shown(text));
      const bool expected = sqlite_like(*db, search, text);
      EXPECT_EQ(matcher.matches(text), expected);
      (expected ? matched : missed) += 1;
    }
  }
  EXPECT_GT(matched, 100);
  EXPECT_GT(missed, 100);
}

TEST(TmLikeSearch, TheTableHoldsTextsThatMatchOnlyBySqlitesReadingOfIllFormedBytes) {
  // Without these the table above would not show a matcher that only compares bytes.
  auto db = base::SqliteConnection::open(":memory:", {});
  ASSERT_TRUE(db.ok()) << db.error();
  struct Case {
    std::string search, text;
  };
  const std::vector<Case> cases = {
      {"\xC2\x80", "\x80"},              // a stray continuation byte is read as U+0080
      {"Ā", "\xE0\x84\x80"},             // an overlong form is read as its value
      {"\xEF\xBF\xBD", "\xED\xA0\x80"},  // a surrogate is read as U+FFFD
      {"\xEF\xBF\xBD", "\xEF\xBF\xBF"},  // so is U+FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.search) + " in " + shown(c.text));
    EXPECT_TRUE(sqlite_like(*db, c.search, c.text));
    EXPECT_TRUE(linvo::app::tm::TmLikeSearch(c.search).matches(c.text));
  }
  // And a character followed by a stray continuation byte is another character to SQLite.
  EXPECT_FALSE(sqlite_like(*db, "电", "\xE7\x94\xB5\x80"));
  EXPECT_FALSE(linvo::app::tm::TmLikeSearch("电").matches("\xE7\x94\xB5\x80"));
}
