// Narrowing a model reply to the JSON objects in it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_narrow.hpp"

namespace linvo::base {
namespace {

// ---- --------------------------------------------------------------------------------

TEST(JsonNarrow, FirstBalancedObject) {
  // The scan weighs braces and strings, not JSON validity: {word} is taken from prose. Braces
  // inside a string don't count, and a quote after one backslash doesn't end the string, while
  // after an escaped backslash it does.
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
    SCOPED_TRACE(c.reply);
    auto got = first_balanced_object(c.reply);
    if (c.span == nullptr) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.span);
    }
  }
}

TEST(JsonNarrow, OuterBraces) {
  using F = OuterBraces::Fault;
  // The span runs from the first opening brace to the last closing one, so {a} {b} comes back
  // whole with the space between. A missing brace of either kind is no_brace; both present but in
  // the wrong order is close_before_open.
  struct Case {
    const char* reply;
    F fault;
    const char* span;
  } cases[] = {
      {"x {a} {b} y", F::none, "{a} {b}"},
      {"} before {", F::close_before_open, ""},
      {"{ only open", F::no_brace, ""},
      {"only close }", F::no_brace, ""},
      {"", F::no_brace, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto got = outer_brace_span(c.reply);
    EXPECT_EQ(got.fault, c.fault);
    EXPECT_EQ(got.span, c.span);
  }
}

std::vector<std::string> fragments(std::string_view text) {
  std::vector<std::string> out;
  for (auto f : balanced_object_fragments(text)) out.emplace_back(f);
  return out;
}

TEST(JsonNarrow, Fragments) {
  // After an object closes, the search goes on behind it, so a nested object isn't listed again.
  // Stray closing braces are passed over.
  struct Case {
    const char* reply;
    std::vector<std::string> fragments;
  } cases[] = {
      {"{\"a\":1}\n{\"b\":2}\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"prose {\"a\":\"{\"} more ``` {\"b\":\"}\\\"\"}", {"{\"a\":\"{\"}", "{\"b\":\"}\\\"\"}"}},
      {"{ unclosed {\"a\":1} {\"b\":2}", {"{\"a\":1}", "{\"b\":2}"}},
      {"{\"x\":{\"y\":1}}", {"{\"x\":{\"y\":1}}"}},
      // The unclosed brace opens a string that swallows the rest; from the next brace, read
      // outside that string, an object closes.
      {"{\"a{b}", {"{b}"}},
      {"no braces", {}},
      {"{{{{", {}},
      {"}}{}}", {"{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(fragments(c.reply), c.fragments);
  }
}

// The scan as the rule reads: from each "{", walk until it closes or the text ends.
std::vector<std::string> fragments_by_rescanning(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string_view::npos) {
    if (auto f = first_balanced_object(text.substr(pos))) {
      out.emplace_back(*f);
      // Jumps behind the object, which relies on it starting at pos, the brace the substring
      // begins with.
      pos += f->size();
    } else {
      // Steps over this one brace only: in { unclosed {"a":1} the next start is the inner brace,
      // whose object does close.
      ++pos;
    }
  }
  return out;
}

TEST(JsonNarrow, FragmentsAgreeWithRescanningOnRandomText) {
  std::mt19937 rng(20261215);
  // A braced list of characters adds no terminator, so sizeof is exactly the number to pick from.
  // Braces, quotes and backslashes make up most of them, so nesting, strings and escapes often
  // collide even in texts of 0 to 39 characters.
  const char alphabet[] = {'{', '}', '"', '\\', 'a', ' ', ':'};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += alphabet[rng() % sizeof(alphabet)];
    SCOPED_TRACE(text);
    ASSERT_EQ(fragments(text), fragments_by_rescanning(text));
  }
}

}  // namespace
}  // namespace linvo::base
