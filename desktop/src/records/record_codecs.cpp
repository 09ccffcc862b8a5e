#include "desktop/src/records/record_codecs.hpp"

#include <cstdio>

#include "base/utf8.hpp"

namespace linvo::app::records {

namespace {

// Characters that are not shown as they are: controls, and the invisible format and separator
// characters that would make an error text misleading.
bool non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F))
    return true;
  if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB)) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;  // private use
  if ((c & 0xFFFE) == 0xFFFE) return true;                         // noncharacters
  return false;
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = base::utf8_decode(s, i);
    if (i == start) ++i;  // never stall on a malformed byte
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (non_printable(c)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out += "\"";
  return out;
}

}  // namespace linvo::app::records
