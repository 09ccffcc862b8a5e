#pragma once
// Checks of results for the tests of every program:
//   ASSERT_OK(open(path));                    // stops the test, printing the error text
//   EXPECT_OK(store.put(x));
//   EXPECT_THAT(parse(text), IsOk());
//   EXPECT_THAT(read(path), HasCode("NOT_FOUND"));
// They read only a result's public face (ok(), error(), is()), so they serve every value type.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::testing {
namespace internal {

class IsOkMatcher {
 public:
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.ok()) return true;
    *listener << "which failed with \"" << result.error() << "\"";
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "is ok"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "is a failure"; }
};

class HasCodeMatcher {
 public:
  explicit HasCodeMatcher(std::string code) : code_(std::move(code)) {}
  template <class R>
  bool MatchAndExplain(const R& result, ::testing::MatchResultListener* listener) const {
    if (result.ok()) {
      *listener << "which is ok";
      return false;
    }
    *listener << "which failed with \"" << result.error() << "\"";
    return result.is(code_);
  }
  void DescribeTo(std::ostream* os) const { *os << "fails with code " << code_; }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not fail with code " << code_; }

 private:
  std::string code_;
};

}  // namespace internal

// Matches a result that holds a value.
inline ::testing::PolymorphicMatcher<internal::IsOkMatcher> IsOk() {
  return ::testing::MakePolymorphicMatcher(internal::IsOkMatcher());
}

// Matches a failed result whose error has `code` ("NOT_FOUND" matches "NOT_FOUND:no such run").
inline ::testing::PolymorphicMatcher<internal::HasCodeMatcher> HasCode(std::string_view code) {
  return ::testing::MakePolymorphicMatcher(internal::HasCodeMatcher(std::string(code)));
}

}  // namespace linvo::testing

namespace linvo::base {

// How a result reads in a failed check: its error text, or that it is ok (the value's type need
// not be printable).
template <class T>
void PrintTo(const Result<T>& result, std::ostream* os) {
  if (result.ok())
    *os << "ok";
  else
    *os << "error \"" << result.error() << "\"";
}

}  // namespace linvo::base

#define LINVO_TEST_OK_(check, expr)                                                \
  do {                                                                             \
    const auto& linvo_test_result_ = (expr);                                       \
    check(linvo_test_result_.ok()) << #expr << ": " << linvo_test_result_.error(); \
  } while (0)
// The error text of a failed result is printed with the expression.
#define ASSERT_OK(expr) LINVO_TEST_OK_(ASSERT_TRUE, expr)
#define EXPECT_OK(expr) LINVO_TEST_OK_(EXPECT_TRUE, expr)
