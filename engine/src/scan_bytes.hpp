#pragma once
// Byte-search primitives of the markup scanners (scan.cpp, extract.cpp, patch.cpp). Internal to
// the engine.
//
// The scanners find "<" with memchr and fixed texts with memmem, and test the character after a
// name the way the fixed patterns would (Unicode-aware \w and \s): ASCII bytes by table, the rare
// non-ASCII character through a one-character pattern.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace linvo::engine::scan_bytes {

inline constexpr std::size_t npos = std::string_view::npos;

inline std::size_t find_byte(std::string_view t, char c, std::size_t from) {
  if (from >= t.size()) return npos;
  const void* p = std::memchr(t.data() + from, c, t.size() - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - t.data()) : npos;
}

// find_byte for a byte that usually lies close: the next 32 bytes are looked at one by one before
// the rest is handed to memchr, whose call costs more than such a short look.
inline std::size_t find_byte_near(std::string_view t, char c, std::size_t from) {
  const std::size_t stop = std::min(t.size(), from + 32);
  for (std::size_t i = from; i < stop; ++i) {
    if (t[i] == c) return i;
  }
  return find_byte(t, c, stop);
}

// The first `needle` at or after `from`. Sixteen positions at a time: a position is a candidate
// when it holds the needle's first byte and the needle's last byte lies where it should, and only
// candidates are compared whole. glibc's memmem sets up a general search per call, which costs
// more than the search itself on the short needles and spans the scanners use.
inline std::size_t find_str(std::string_view t, std::string_view needle, std::size_t from) {
  const std::size_t n = t.size(), k = needle.size();
  if (from > n || k > n - from) return npos;
  if (k == 0) return from;
  const char* s = t.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[k - 1]);
  for (; i + 16 + k - 1 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + k - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const auto bit = static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(s + i + bit, needle.data(), k) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  // The rest (fewer than 16 candidate positions with room for the needle): byte by byte, since a
  // call of memchr and memcmp per candidate costs more on a span this short; by memchr where
  // there is no vector loop above.
  if (n - i < 64 + k) {
    for (; i + k <= n; ++i) {
      if (s[i] == needle[0] && s[i + k - 1] == needle[k - 1] &&
          std::memcmp(s + i, needle.data(), k) == 0)
        return i;
    }
    return npos;
  }
  while (i + k <= n) {
    const void* p = std::memchr(s + i, needle[0], n - k + 1 - i);
    if (!p) return npos;
    i = static_cast<std::size_t>(static_cast<const char*>(p) - s);
    if (std::memcmp(s + i, needle.data(), k) == 0) return i;
    ++i;
  }
  return npos;
}

// The first "<" at or after `from` that is followed by `c` or by "/" and `c`: the start or end
// tag of an element whose name begins with `c`. A scanner that acts only on such names skips
// every other tag sixteen bytes at a time instead of stopping at each "<".
inline std::size_t find_tag_start(std::string_view t, char c, std::size_t from) {
  const std::size_t n = t.size();
  const char* s = t.data();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i name = _mm_set1_epi8(c);
  for (; i + 18 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 1));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 2));
    const __m128i start = _mm_cmpeq_epi8(b, name);
    const __m128i end = _mm_and_si128(_mm_cmpeq_epi8(b, slash), _mm_cmpeq_epi8(d, name));
    const auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lt), _mm_or_si128(start, end))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (s[i] != '<' || i + 1 >= n) continue;
    if (s[i + 1] == c || (s[i + 1] == '/' && i + 2 < n && s[i + 2] == c)) return i;
  }
  return npos;
}

// find_tag_start with the widest vectors the processor has (checked once, at the first call): for
// scans over a whole document, where most tags are passed over.
std::size_t find_tag_start_wide(std::string_view t, char c, std::size_t from);

// Bit i of masks[k] is set when p[64 * k + i] is "<", for the 256 bytes at p. Uses the widest
// vectors the processor has (checked once).
void lt_masks_256(const char* p, std::uint64_t masks[4]);

// The "<" of a text in order, for a walk that looks at every tag: the positions of 256 bytes are
// found at once and handed out one by one, so that a tag costs a few instructions rather than a
// search call.
class LtCursor {
 public:
  explicit LtCursor(std::string_view t) : s_(t.data()), n_(t.size()) {}
  // The first "<" at or after `from`, or npos.
  std::size_t next(std::size_t from) {
    for (;;) {
      if (from >= n_) return npos;
      const std::size_t window = from & ~std::size_t{255};
      if (window != window_) load(window);
      const std::size_t word = (from & 255) >> 6;
      const std::uint64_t m = masks_[word] & (~std::uint64_t{0} << (from & 63));
      if (m != 0) return window + word * 64 + static_cast<std::size_t>(__builtin_ctzll(m));
      from = window + (word + 1) * 64;
    }
  }

 private:
  void load(std::size_t window) {
    window_ = window;
    if (window + 256 <= n_) {
      lt_masks_256(s_ + window, masks_);
      return;
    }
    // The last window of a text is short: the bytes past its end may not be read. Short texts
    // (a segment's content) live mostly in that window, so it is searched with memchr, not
    // byte by byte.
    masks_[0] = masks_[1] = masks_[2] = masks_[3] = 0;
    for (std::size_t i = window; i < n_; ++i) {
      const void* q = std::memchr(s_ + i, '<', n_ - i);
      if (q == nullptr) break;
      i = static_cast<std::size_t>(static_cast<const char*>(q) - s_);
      masks_[(i - window) >> 6] |= std::uint64_t{1} << ((i - window) & 63);
    }
  }

  const char* s_;
  std::size_t n_;
  std::size_t window_ = npos;
  std::uint64_t masks_[4] = {0, 0, 0, 0};
};

// True when `t` holds `lit` at `p` (a position up to the end of the text).
template <std::size_t N>
inline bool at(std::string_view t, std::size_t p, const char (&lit)[N]) {
  return p <= t.size() && t.size() - p >= N - 1 && std::memcmp(t.data() + p, lit, N - 1) == 0;
}

// True when every byte of the text is ASCII.
inline bool ascii_only(std::string_view s) {
  // Eight bytes at a time: the texts asked about are whole attribute lists and definition blocks.
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

inline bool ascii_word(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Unicode-aware \w / \s for the character that starts at t[i] (i < t.size(), on a boundary).
bool word_at_slow(std::string_view t, std::size_t i);
bool space_at_slow(std::string_view t, std::size_t i);

inline bool word_at(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  return c < 0x80 ? ascii_word(c) : word_at_slow(t, i);
}

inline bool space_at(std::string_view t, std::size_t i) {
  const auto c = static_cast<unsigned char>(t[i]);
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return space_at_slow(t, i);
}

// The pattern's \b after a name that ends in a word character: the text ends at i or the
// character there is not a word character.
inline bool name_ends_at(std::string_view t, std::size_t i) { return i >= t.size() || !word_at(t, i); }

// "<trans-unit" followed by a non-word character, at or after `from`; npos when none.
std::size_t find_unit_open(std::string_view t, std::size_t from);

// When a unit starts ("<trans-unit" + non-word character) or ends ("</trans-unit>") at p: the
// number of bytes of that token; else 0.
std::size_t unit_boundary_at(std::string_view t, std::size_t p);

// Ends of start tags: tag_end(q) is the first ">" at or after q when no "<" comes before it, else
// npos. Remembers a ">" search that found nothing, so that many unfinished tags before the end of
// a text cost one scan, not one each.
class TagEnds {
 public:
  explicit TagEnds(std::string_view t) : t_(t) {}
  std::size_t tag_end(std::size_t q) {
    if (none_from_ != npos && q >= none_from_) return npos;
    std::size_t gt = find_byte(t_, '>', q);
    if (gt == npos) {
      none_from_ = q;
      return npos;
    }
    if (std::memchr(t_.data() + q, '<', gt - q)) return npos;
    return gt;
  }

 private:
  std::string_view t_;
  std::size_t none_from_ = npos;
};

}  // namespace linvo::engine::scan_bytes
