/*
 * Upper-cases ASCII letters, the string form by applying the character form to each byte of a
 * copy.
 */
#include "base/ascii.hpp"

namespace linvo::base {

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace linvo::base
