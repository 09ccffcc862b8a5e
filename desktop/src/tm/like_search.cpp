#include "desktop/src/tm/like_search.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::tm {

namespace {

constexpr std::array<unsigned char, 256> kAsciiLower = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}();

// SQLite reads U+FFFE and U+FFFF as U+FFFD, so a search text holding any of the three can match
// other characters than its own bytes.
bool holds_replacement_like(std::string_view s) {
  for (const char* c : {"\xEF\xBF\xBD", "\xEF\xBF\xBE", "\xEF\xBF\xBF"})
    if (s.find(c) != std::string_view::npos) return true;
  return false;
}

std::size_t find_folded(std::string_view text, std::string_view lower_needle) {
  const auto* t = reinterpret_cast<const unsigned char*>(text.data());
  const auto* n = reinterpret_cast<const unsigned char*>(lower_needle.data());
  const std::size_t m = lower_needle.size();
  if (m > text.size()) return std::string_view::npos;
  for (std::size_t i = 0, end = text.size() - m; i <= end; ++i) {
    if (kAsciiLower[t[i]] != n[0]) continue;
    std::size_t k = 1;
    while (k < m && kAsciiLower[t[i + k]] == n[k]) ++k;
    if (k == m) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool tm_like_reads_literally(std::string_view search) {
  return search.find_first_of(std::string_view("%_\0", 3)) == std::string_view::npos && base::utf8_valid(search) &&
         !holds_replacement_like(search);
}

TmLikeSearch::TmLikeSearch(std::string_view search)
    : pattern_("%" + std::string(search) + "%"), needle_(base::ascii_lower(search)) {
  literal_ = !search.empty() && tm_like_reads_literally(search);
  ascii_ = true;
  for (unsigned char ch : search) {
    if (ch >= 0x80) ascii_ = false;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) folds_ = true;
  }
}

bool TmLikeSearch::sqlite_like(std::string_view text) const {
  // SQLite's matcher reads up to the NUL that follows the text (see matches()).
  return sqlite3_strlike(pattern_.c_str(), text.data(), 0) == 0;
}

bool TmLikeSearch::matches(std::string_view text) const {
  if (!literal_) return sqlite_like(text);
  // SQLite's text ends at its first NUL.
  if (const void* nul = std::memchr(text.data(), 0, text.size()))
    text = text.substr(0, static_cast<std::size_t>(static_cast<const char*>(nul) - text.data()));
  const std::size_t at =
      folds_ ? find_folded(text, needle_)
             : [&] {
                 const void* p = ::memmem(text.data(), text.size(), needle_.data(), needle_.size());
                 return p == nullptr ? std::string_view::npos
                                     : static_cast<std::size_t>(static_cast<const char*>(p) - text.data());
               }();
  // An ASCII character is one byte in any text, so for an ASCII needle the bytes decide. A longer
  // character is read by SQLite together with every continuation byte that follows it.
  const std::size_t end = at + needle_.size();
  if (at != std::string_view::npos &&
      (ascii_ || end == text.size() || (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80))
    return true;
  // In well-formed text every character is read as its own bytes, so no bytes, no match; only
  // ill-formed text (read by SQLite's rules, which accept overlong and stray bytes) needs its matcher.
  if (ascii_ || base::utf8_valid(text)) return false;
  return sqlite_like(text);
}

}  // namespace linvo::app::tm
