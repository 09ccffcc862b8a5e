// Errors carry their code: what code(), detail() and is() make of the texts the system writes.
#include <gtest/gtest.h>

#include <string>

#include "base/result.hpp"

namespace linvo::base {
namespace {

TEST(Error, CodeAndDetailOfTexts) {
  struct Case {
    const char* text;
    const char* code;
    const char* detail;
  } cases[] = {
      {"FILE_TOO_LARGE:limit 10", "FILE_TOO_LARGE", "limit 10"},
      {"KESTRUM_RUNTIME_STATE_HOME_MISSING", "KESTRUM_RUNTIME_STATE_HOME_MISSING", ""},
      {"CLOUD_ACCOUNT_ERROR:401:expired:again", "CLOUD_ACCOUNT_ERROR", "401:expired:again"},
      {"E2:", "E2", ""},
      // Texts the system fixes without a code keep their whole text as the detail.
      {"canonicalize: unexpected end", "", "canonicalize: unexpected end"},
      {"invalid args `x` for command `y`: bad", "", "invalid args `x` for command `y`: bad"},
      {"HTTP 500: down", "", "HTTP 500: down"},
      {"2FA:x", "", "2FA:x"},
      {"_X:y", "", "_X:y"},
      {"修订冲突:x", "", "修订冲突:x"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Error e(std::string{c.text});
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.detail(), c.detail);
    EXPECT_EQ(e.is(c.code), *c.code != '\0');
  }
}

TEST(Error, IsMatchesTheWholeCodeOnly) {
  const Error e("FILE_TOO_LARGE", "limit");
  EXPECT_EQ(e.text, "FILE_TOO_LARGE:limit");
  EXPECT_TRUE(e.is("FILE_TOO_LARGE"));
  EXPECT_FALSE(e.is("FILE_TOO"));
  EXPECT_FALSE(e.is("FILE_TOO_LARGE:limit"));
  EXPECT_FALSE(e.is(""));
  EXPECT_EQ(make_error("A", "b").text, "A:b");
}

Result<int> half(int v) {
  if (v % 2) return make_error("ODD", std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  LINVO_ASSIGN_OR_RETURN(int h, half(v));
  LINVO_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

Result<void> check_quarter(int v) {
  LINVO_TRY(quarter(v));
  return {};
}

TEST(Result, CodesTravelThroughPropagation) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "ODD:3");
  EXPECT_TRUE(r.is("ODD"));
  EXPECT_EQ(r.code(), "ODD");
  EXPECT_EQ(r.detail(), "3");
  auto v = check_quarter(5);
  EXPECT_TRUE(v.is("ODD"));
  EXPECT_EQ(v.error(), "ODD:5");
  EXPECT_EQ(std::move(v).take_error().text, "ODD:5");
  EXPECT_FALSE(check_quarter(4).is("ODD"));
  EXPECT_FALSE(quarter(4).is("ODD"));
}

}  // namespace
}  // namespace linvo::base
