#pragma once
// The scan that the JSON readers of base/ share over a string's plain bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace linvo::base {

// The first index from `i` whose byte ends a string's run of plain bytes: a quote, a backslash or
// a control character (below 0x20); the size when there is none. Eight bytes are tested at a time,
// as a check of a long string is mostly this scan.
inline std::size_t json_string_stop(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  // Non-zero when some byte of w is below b (b <= 0x80); exact as a yes or no for the word.
  auto has_below = [](std::uint64_t w, unsigned b) { return (w - kOnes * b) & ~w & kHigh; };
  while (i + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (has_below(w, 0x20) | has_below(w ^ (kOnes * '"'), 1) | has_below(w ^ (kOnes * '\\'), 1))
      break;
    i += 8;
  }
  while (i < n && p[i] != '"' && p[i] != '\\' && p[i] >= 0x20) ++i;
  return i;
}

}  // namespace linvo::base
