/*
 * Checks, decodes, encodes and repairs UTF-8. valid_seq holds the rules for a well-formed
 * sequence; validation, decoding, counting and offsets go through it, apart from the fast paths in
 * utf8_first_invalid, so they agree on where a sequence ends. When text is decoded or counted, an
 * ill-formed byte stands for one character and moves the position by one, which keeps the loops
 * advancing. Encoding goes through utf8_append, which puts U+FFFD in place of a value that has no
 * UTF-8 form.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace linvo::base {

namespace {
// Returns the sequence length if well-formed at i, else 0.
std::size_t valid_seq(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  unsigned char c = p[i];
  if (c < 0x80) return 1;
  // 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only start overlong forms of
  // ASCII.
  if (c < 0xC2) return 0;
  // Checks the bound as well, so p[i + 1] may be read below only after cont(1) has held.
  auto cont = [&](std::size_t k) { return i + k < n && (p[i + k] & 0xC0) == 0x80; };
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[i + 1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[i + 1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be 0x110000, past the last
    // code point.
    if (c == 0xF0 && p[i + 1] < 0x90) return 0;
    if (c == 0xF4 && p[i + 1] >= 0x90) return 0;
    return 4;
  }
  return 0;
}
}  // namespace

std::size_t utf8_first_invalid(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    // Fast paths: eight ASCII bytes at a time, and the three-byte sequences of CJK text.
    if (p[i] < 0x80) {
      while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // A set top bit in any of the eight bytes ends the wide steps; the byte loop then finds
        // the exact position.
        if (w & 0x8080808080808080ULL) break;
        i += 8;
      }
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    // 0xE0 and 0xED are left out because their second byte has a narrower range, which valid_seq
    // checks.
    if (p[i] >= 0xE1 && p[i] <= 0xEC && i + 2 < n && (p[i + 1] & 0xC0) == 0x80 &&
        (p[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    std::size_t l = valid_seq(s, i);
    if (l == 0) return i;
    i += l;
  }
  return std::string_view::npos;
}

bool utf8_valid(std::string_view s) { return utf8_first_invalid(s) == std::string_view::npos; }

std::string utf8_replace_invalid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t bad = utf8_first_invalid(s);
    if (bad == std::string_view::npos) {
      out.append(s);
      break;
    }
    out.append(s.substr(0, bad));
    out += "\xEF\xBF\xBD";
    // Only one byte is dropped, so a truncated E4 B8 yields two U+FFFD here, where utf8_lossy
    // yields one.
    s.remove_prefix(bad + 1);
  }
  return out;
}

std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  std::size_t l = valid_seq(s, i);
  // Never 0 inside the text, so callers that add the result always advance.
  return l == 0 ? 1 : l;
}

std::size_t utf8_count(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += utf8_seq_len(s, i)) ++count;
  return count;
}

bool utf8_is_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  // Tested before s[pos] is read.
  if (pos > s.size()) return false;
  return (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80;
}

// `i` must be below s.size(), because valid_seq reads that byte without a check.
char32_t utf8_decode(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t l = valid_seq(s, i);
  char32_t cp;
  switch (l) {
    case 1: cp = p[i]; break;
    case 2: cp = ((p[i] & 0x1Fu) << 6) | (p[i + 1] & 0x3Fu); break;
    // E2 82 AC: 0x2000 | 0x80 | 0x2C = U+20AC.
    case 3: cp = ((p[i] & 0x0Fu) << 12) | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu); break;
    case 4:
      cp = ((p[i] & 0x07u) << 18) | ((p[i + 1] & 0x3Fu) << 12) | ((p[i + 2] & 0x3Fu) << 6) |
           (p[i + 3] & 0x3Fu);
      break;
    default: i += 1; return 0xFFFD;
  }
  i += l;
  return cp;
}

void utf8_append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // U+FFFD takes the three-byte branch, so this recurses once.
    utf8_append(out, 0xFFFD);
  }
}

std::string utf8_lossy(std::string_view s) {
  std::size_t bad = utf8_first_invalid(s);
  if (bad == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, bad));
  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t i = bad;
  while (i < s.size()) {
    std::size_t l = valid_seq(s, i);
    if (l != 0) {
      out.append(s.substr(i, l));
      i += l;
      continue;
    }
    // The longest prefix of a well-formed sequence that starts here, at least the lead byte.
    unsigned char b = p[i];
    std::size_t want = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
    std::size_t n = 1;
    while (n < want && i + n < s.size()) {
      unsigned char c = p[i + n];
      // Same second-byte limits as in valid_seq, so a byte that rules out a well-formed sequence
      // ends the part.
      unsigned char lo = 0x80, hi = 0xBF;
      if (n == 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
      ++n;
    }
    // For E2 82 41, 0x82 fits and 0x41 does not: one U+FFFD stands for two bytes and the scan
    // resumes at 0x41.
    utf8_append(out, 0xFFFD);
    i += n;
  }
  return out;
}

std::string utf8_encode(char32_t cp) {
  std::string s;
  utf8_append(s, cp);
  return s;
}

std::size_t utf8_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += utf8_seq_len(s, i);
    --n;
  }
  return i;
}

std::string_view utf8_first_chars(std::string_view s, std::size_t n) {
  return s.substr(0, utf8_offset_of_char(s, n));
}

std::u32string utf8_to_u32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(utf8_decode(s, i));
  return out;
}

std::string u32_to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t units = bytes.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    // Built from single bytes, so host byte order and alignment do not matter: 3D D8 is the unit
    // 0xD83D.
    char32_t u = static_cast<char32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const char32_t low = static_cast<char32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A high surrogate without its partner ends up here alone; the next unit is read on its own.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    utf8_append(out, u);
  }
  return out;
}

}  // namespace linvo::base
