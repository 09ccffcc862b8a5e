#pragma once
// Text placed between tags of a prompt's markup: "&", "<" and ">" become character references, so
// that no text a user or a tool wrote can open or close a tag; every other byte stays as it is.
#include <string>
#include <string_view>

namespace linvo::base {

inline std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

// Text placed in a quoted attribute value: the text's escapes, and both quotes.
inline std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  for (char c : escape_xml_text(text)) {
    if (c == '"') out += "&quot;";
    else if (c == '\'') out += "&#x27;";
    else out += c;
  }
  return out;
}

}  // namespace linvo::base
