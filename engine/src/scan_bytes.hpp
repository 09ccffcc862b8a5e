#pragma once
// Byte-search primitives of the markup scanners (scan.cpp, extract.cpp, patch.cpp). Internal to
// the engine.
//
// The scanners find "<" with memchr and fixed texts with memmem, and test the character after a
// name the way the fixed patterns would (Unicode-aware \w and \s): ASCII bytes by table, the rare
// non-ASCII character through a one-character pattern.
#include <cstddef>
#include <cstring>
#include <string_view>

namespace linvo::engine::scan_bytes {

inline constexpr std::size_t npos = std::string_view::npos;

inline std::size_t find_byte(std::string_view t, char c, std::size_t from) {
  if (from >= t.size()) return npos;
  const void* p = std::memchr(t.data() + from, c, t.size() - from);
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - t.data()) : npos;
}

inline std::size_t find_str(std::string_view t, std::string_view needle, std::size_t from) {
  if (from > t.size() || needle.size() > t.size() - from) return npos;
  const void* p = ::memmem(t.data() + from, t.size() - from, needle.data(), needle.size());
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - t.data()) : npos;
}

// True when every byte of the text is ASCII.
inline bool ascii_only(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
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
