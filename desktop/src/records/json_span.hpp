#pragma once
// Narrowing a language model's reply to the JSON object it was asked for.
#include <optional>
#include <string_view>

namespace linvo::app {

// The text from the first "{" of the reply up to and including the "}" that balances it. Braces
// count only outside JSON strings (a string runs from an unescaped double quote to the next one;
// a backslash escapes the character after it). Nothing when the reply has no "{" or ends before
// the count returns to zero. Prose, code fences and further objects around it are ignored.
std::optional<std::string_view> find_json_object_span(std::string_view reply);

}  // namespace linvo::app
