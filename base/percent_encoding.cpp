/*
 * Escapes text byte by byte for URLs and builds form bodies on top of that: form_encode runs each
 * key and value through percent_encode and joins the pairs.
 */
#include "base/percent_encoding.hpp"

namespace linvo::base {

std::string percent_encode(std::string_view text, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    // Blanks are kept here for the loop below to turn into '+'; a '+' in the value is already %2B
    // by then, so the two stay distinct.
    std::string ev = percent_encode(v, " ");
    for (char& ch : ev)
      if (ch == ' ') ch = '+';
    out += percent_encode(k) + "=" + ev;
  }
  return out;
}

}  // namespace linvo::base
