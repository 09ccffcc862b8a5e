// Narrowing model replies to their JSON object.
#include <gtest/gtest.h>

#include "desktop/src/records/json_span.hpp"

namespace linvo::app {
namespace {

// The span runs from the first opening brace to its matching close, whatever lies between. Braces
// inside strings do not count, an escaped quote does not end a string, and an escaped backslash
// does not escape the quote after it. Validity is not checked, so {word} wins over real JSON
// further on.
TEST(JsonObjectSpan, Replies) {
  struct Case {
    const char* reply;
    const char* span;  // nullptr: nothing found
  } cases[] = {
      {"{}", "{}"},
      {"```json\n{\"groups\":[]}\n```\nDone.", "{\"groups\":[]}"},
      {"Here it is: {\"a\":{\"b\":1}} and more {\"c\":2}", "{\"a\":{\"b\":1}}"},
      {"{\"a\":\"}\"}", "{\"a\":\"}\"}"},
      {"{\"a\":\"x\\\"}\"}", "{\"a\":\"x\\\"}\"}"},
      {"{\"a\":\"x\\\\\"}tail", "{\"a\":\"x\\\\\"}"},
      {"the {word} then {\"groups\":[]}", "{word}"},
      {"{\"groups\":[", nullptr},
      {"no object at all", nullptr},
      {"", nullptr},
      {"} stray {\"a\":1}", "{\"a\":1}"},
      {"{\"a\":\"unterminated}", nullptr},
  };
  for (const auto& c : cases) {
    auto got = find_json_object_span(c.reply);
    if (c.span == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.reply;
    } else {
      // Asserting stops the test before an empty optional is dereferenced.
      ASSERT_TRUE(got.has_value()) << c.reply;
      EXPECT_EQ(*got, c.span) << c.reply;
    }
  }
}

}  // namespace
}  // namespace linvo::app
