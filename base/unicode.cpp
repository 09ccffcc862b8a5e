/*
 * Lower-cases, normalises, classifies and trims UTF-8 text. Lower-casing and NFC deal with pure
 * ASCII early; other text goes through to_utf16, is mapped by ICU in UTF-16 and comes back through
 * to_utf8, and if ICU reports an error the caller gets the input unchanged. The white-space
 * functions walk the text with utf8_decode but cut or copy the original bytes, so an ill-formed
 * byte stays as it was in their results. The ascii_ functions work on single bytes and need no
 * decoding.
 */
#include "base/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <vector>

#include "base/utf8.hpp"

namespace linvo::base {

namespace {

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  // The byte count is enough room: a sequence of one to three bytes gives one unit, one of four
  // gives two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = utf8_decode(text, i);
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten 0x200 give
      // 0xDE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string to_utf8(const char16_t* s, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    // A high surrogate joins with the next unit only if that is a low one: 0xD83D 0xDE00 gives
    // 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // cannot come from well-formed input; keep the output well-formed anyway
    }
    utf8_append(out, c);
  }
  return out;
}

}  // namespace

std::string unicode_nfc(std::string_view text) {
  // ASCII is its own normal form.
  bool ascii = true;
  for (unsigned char ch : text) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || nfc == nullptr) return std::string(text);
  const std::u16string src = to_utf16(text);
  // `in` only aliases the buffer of `src` (false: no terminating zero is promised), so `src` must
  // outlive it.
  icu::UnicodeString in(false, src.data(), static_cast<int32_t>(src.size()));
  icu::UnicodeString out = nfc->normalize(in, status);
  if (U_FAILURE(status)) return std::string(text);
  return to_utf8(reinterpret_cast<const char16_t*>(out.getBuffer()), static_cast<std::size_t>(out.length()));
}

std::string unicode_to_lower(std::string_view text) {
  // ASCII needs no context and no table: the common case of term keys.
  bool ascii = true;
  for (unsigned char ch : text) {
    if (ch >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    return ascii_lower(text);
  }
  const std::u16string src = to_utf16(text);
  // Lower-casing grows a text by at most a factor of three (U+0130 is the worst case, 1 -> 2).
  std::vector<UChar> dst(src.size() * 3 + 4);
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()),
                           reinterpret_cast<const UChar*>(src.data()),
                           static_cast<int32_t>(src.size()), "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow `n` is the length ICU needs. The status has to be reset, since ICU functions
    // return at once when handed a failure.
    dst.resize(static_cast<std::size_t>(n) + 1);
    status = U_ZERO_ERROR;
    n = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()),
                     reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                     "", &status);
  }
  if (U_FAILURE(status) || n < 0) return std::string(text);
  return to_utf8(reinterpret_cast<const char16_t*>(dst.data()), static_cast<std::size_t>(n));
}

// The macro turns the category into a single bit, so one mask covers all letter categories.
bool unicode_is_letter(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0;
}

bool unicode_is_numeral(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

bool unicode_is_alnum(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool unicode_is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

std::string_view unicode_trim(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t i = b;
    if (!is_unicode_white_space(utf8_decode(text, i))) break;
    b = i;
  }
  std::size_t e = text.size();
  while (e > b) {
    // Step back from the last byte to a possible sequence start, without passing `b`.
    std::size_t p = e - 1;
    while (p > b && !utf8_is_boundary(text, p)) --p;
    std::size_t i = p;
    // The decoded character must end exactly at `e`: in "a " followed by a stray 0x80, stepping
    // back lands on the space, which ends one byte short, so trimming stops and the byte stays.
    if (!is_unicode_white_space(utf8_decode(text, i)) || i != e) break;
    e = p;
  }
  return text.substr(b, e - b);
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (is_unicode_white_space(utf8_decode(text, i))) {
      pending_space = true;
      continue;
    }
    // A run at the start is dropped; one at the end never reaches a following character.
    if (pending_space && !out.empty()) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string strip_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    if (!is_unicode_white_space(utf8_decode(text, i))) out.append(text.substr(start, i - start));
  }
  return out;
}

std::string_view ascii_trim(std::string_view text) {
  constexpr std::string_view kAsciiSpace = " \t\r\n\f\v";
  const std::size_t b = text.find_first_not_of(kAsciiSpace);
  if (b == std::string_view::npos) return {};
  // Cannot miss: `b` already found a character that is not white space.
  return text.substr(b, text.find_last_not_of(kAsciiSpace) - b + 1);
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  // Equal sizes also keep the index valid for `b` below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace linvo::base
