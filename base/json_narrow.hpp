#pragma once
// Narrowing a language model's reply to the JSON it was asked for. Models wrap their JSON in
// code fences, prose and second thoughts; every reader of a model reply finds its JSON here, in
// time linear in the reply, and then parses each candidate once.
//
// Braces and quotes are ASCII, so every span starts and ends on a character boundary.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace linvo::base {

// The text from the first "{" through the last "}", with no balancing and no look at strings.
struct OuterBraces {
  enum class Fault { none, no_brace, close_before_open };
  Fault fault = Fault::none;
  std::string_view span;  // set when fault is none
};
OuterBraces outer_brace_span(std::string_view reply);

// The text from the first "{" at or after `from` through the "}" that balances it. Braces count
// only outside JSON strings (a string runs from an unescaped double quote to the next one; inside
// it a backslash escapes the byte after it). Nothing when no "{" is left or the reply ends before
// the count returns to zero.
std::optional<std::string_view> first_balanced_object(std::string_view reply, std::size_t from = 0);

// Every balanced object of the reply, left to right: from each "{", the object it opens when it
// closes (the scan then goes on after its "}"), else that "{" is passed over and the scan goes on
// at the next byte, so that an object inside an unclosed one is still found. The spans never
// overlap. Linear time even for replies full of unclosed braces.
std::vector<std::string_view> balanced_object_fragments(std::string_view reply);

}  // namespace linvo::base
