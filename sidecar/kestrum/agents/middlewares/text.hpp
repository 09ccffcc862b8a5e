#pragma once
// Text helpers that several middlewares share: the same trim, cut and message-content reading in
// every one of them. Internal to the middlewares.
#include <filesystem>
#include <string>

#include "base/unicode.hpp"
#include "base/xml_text.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/graph/message.hpp"

namespace kestrum::agents::middlewares {

using linvo::base::escape_xml_text;

// The text without ASCII white space at either end.
inline std::string trim(const std::string& s) { return std::string(linvo::base::ascii_trim(s)); }

// The text without Unicode White_Space at either end.
inline std::string trim_white_space(const std::string& s) { return std::string(linvo::base::unicode_trim(s)); }

// The first n characters of the text (all of it when shorter).
inline std::string first_chars(const std::string& s, std::size_t n) {
  return std::string(linvo::base::utf8_first_chars(s, n));
}

// Every occurrence of `from`, left to right, replaced by `to` (a replacement is never searched again).
inline std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// A message's content as text: a string as it is; of a list, its string blocks and the "text" of
// its object blocks, the non-empty ones joined by line feeds; anything else is empty.
inline std::string content_text(const graph::Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& b : content) {
      std::string t;
      if (b.is_string()) t = b.get<std::string>();
      else if (b.is_object() && b.value("text", graph::Json()).is_string()) t = b["text"].get<std::string>();
      if (t.empty()) continue;
      out += (out.empty() ? "" : "\n") + t;
    }
  return out;
}

// The path with "." and ".." steps resolved by text alone, with forward slashes.
inline std::string normalize_path(const std::string& p) {
  return std::filesystem::path(p).lexically_normal().generic_string();
}

}  // namespace kestrum::agents::middlewares
