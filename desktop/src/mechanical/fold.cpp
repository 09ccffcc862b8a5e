/*
 * Classifies characters and folds case through ICU, with ASCII answered by plain comparisons
 * first. Folding one character takes its full lower-case mapping and keeps the first character of
 * it; characters below U+10000 come from a table filled on first use, the others ask ICU on each
 * call. The string folding and the all-capitals test walk UTF-8 text one character at a time on
 * top of these answers.
 */
#include "desktop/src/mechanical/fold.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "base/unicode.hpp"
#include "base/utf8.hpp"

namespace linvo::app::mech {

namespace {

bool is_numeric_char(char32_t c) {
  const auto t = static_cast<UCharCategory>(u_charType(static_cast<UChar32>(c)));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// Full lower-case mapping of one character, computed through ICU on a one-character string.
std::u16string lower_one(char32_t c) {
  UChar src[2];
  int32_t n = 0;
  UBool err = false;
  U16_APPEND(src, n, 2, static_cast<UChar32>(c), err);
  if (err) return {};
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root rules, so the result does not vary with the machine's
  // locale. A mapping too long for the buffer counts as a failure and gives an empty string.
  int32_t len = u_strToLower(dst, 8, src, n, "", &status);
  if (U_FAILURE(status) || len <= 0) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(dst), static_cast<std::size_t>(len));
}

char32_t first_of(const std::u16string& s, char32_t fallback) {
  // Empty means that the mapping failed; the callers pass the character itself as fallback, so it
  // then stays unchanged.
  if (s.empty()) return fallback;
  UChar32 c;
  int32_t i = 0;
  U16_NEXT(reinterpret_cast<const UChar*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return static_cast<char32_t>(c);
}

// The Basic Multilingual Plane is tabled once; other planes ask ICU each time (rare in patents).
const std::vector<char32_t>& bmp_first_lower() {
  // Initialised once even if several threads arrive together, and only read afterwards.
  static const std::vector<char32_t> table = [] {
    std::vector<char32_t> t(0x10000);
    for (char32_t c = 0; c < 0x10000; ++c) {
      if (c < 0x80) {
        t[c] = (c >= 'A' && c <= 'Z') ? c + 32 : c;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        t[c] = c;
      } else {
        t[c] = first_of(lower_one(c), c);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  return u_isUAlphabetic(static_cast<UChar32>(c)) || is_numeric_char(c);
}

bool is_alphabetic_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(c));
}

bool is_upper_char(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_isUUppercase(static_cast<UChar32>(c));
}

char32_t first_lower_char(char32_t c) {
  if (c < 0x10000) return bmp_first_lower()[c];
  if (c > 0x10FFFF) return c;
  return first_of(lower_one(c), c);
}

// The byte length may change: U+0130 takes two bytes and becomes the one-byte i. Only character
// positions therefore carry over to the original text.
std::string simple_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(base::ascii_lower(static_cast<char>(b)));
      ++i;
      continue;
    }
    char32_t c = base::utf8_decode(text, i);
    base::utf8_append(out, first_lower_char(c));
  }
  return out;
}

bool is_blank(std::string_view text) { return base::unicode_trim(text).empty(); }

bool is_all_caps(std::string_view form) {
  bool any_letter = false;
  std::size_t i = 0;
  while (i < form.size()) {
    char32_t c = base::utf8_decode(form, i);
    if (is_alphabetic_char(c)) {
      any_letter = true;
      // Characters that are not alphabetic are passed over, so "PCR-2" qualifies and "123" does
      // not. Ideographs are alphabetic without being upper case and make the answer false.
      if (!is_upper_char(c)) return false;
    }
  }
  return any_letter;
}

std::string repair_utf8(std::string_view text) {
  if (base::utf8_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (i < text.size()) base::utf8_append(out, base::utf8_decode(text, i));
  return out;
}

}  // namespace linvo::app::mech
