/*
 * Finds the first balanced object in one forward pass, without checking that it is valid JSON.
 */
#include "desktop/src/records/json_span.hpp"

#include <cstddef>

namespace linvo::app {

std::optional<std::string_view> find_json_object_span(std::string_view reply) {
  const std::size_t start = reply.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < reply.size(); ++i) {
    const char c = reply[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character, whatever it is
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      // Depth is at least 1 here because the scan starts on a brace. In {"a":"}"} the quoted brace
      // is skipped and all 9 characters are returned.
      if (--depth == 0) return reply.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

}  // namespace linvo::app
