/*
 * Checks percent-encoding against exact outputs: unreserved characters stay, other bytes become
 * upper-case %XX, and characters in the keep argument pass too. Form encoding differs in writing a
 * blank as plus, so a real plus must become %2B.
 */
#include "base/percent_encoding.hpp"

#include <gtest/gtest.h>

namespace linvo::base {
namespace {

TEST(PercentEncoding, UnreservedKeptTheRestEncodedUpperCase) {
  struct Case {
    std::string text, keep, encoded;
  };
  // The last row passes a length so the zero byte stays in the text.
  for (const Case& c : std::vector<Case>{
           {"AZaz09-._~", "", "AZaz09-._~"},
           {"a b/c?d=e&f", "", "a%20b%2Fc%3Fd%3De%26f"},
           {"/workspace/x y", "/", "/workspace/x%20y"},
           {"报告.pdf", "", "%E6%8A%A5%E5%91%8A.pdf"},
           {std::string("\0\xff", 2), "", "%00%FF"},
       })
    EXPECT_EQ(percent_encode(c.text, c.keep), c.encoded) << c.text;
}

TEST(PercentEncoding, FormFieldsInOrderWithPlusForBlanks) {
  EXPECT_EQ(form_encode({{"grant_type", "client_credentials"}, {"scope", "read write"}, {"k&=", "a+b"}}),
            "grant_type=client_credentials&scope=read+write&k%26%3D=a%2Bb");
  EXPECT_EQ(form_encode({}), "");
}

}  // namespace
}  // namespace linvo::base
