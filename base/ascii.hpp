#pragma once
// Upper-casing of ASCII letters, the counterpart of `ascii_lower` (unicode.hpp), for texts whose
// case rule is ASCII's: protocol words, currency codes, column letters.
#include <string>
#include <string_view>

namespace linvo::base {

// a-z to A-Z; every other byte unchanged (the byte length never changes).
char ascii_upper(char c);
std::string ascii_upper(std::string_view text);

}  // namespace linvo::base
