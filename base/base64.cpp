/*
 * Converts bytes to padded Base64 text and back, working on groups of three bytes and four
 * symbols. Both directions gather a group in a 24-bit number, the first byte highest, and cut it
 * into units of the other size. The encoder takes any input, while the decoder stops at the first
 * fault and returns an error instead of partial output.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace linvo::base {

namespace {

// The position of a symbol is its 6-bit value, so the order must agree with the offsets in
// symbol_value.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" gives 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu". The casts to uint8_t keep
    // a negative char from spreading its sign over the higher bytes.
    std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                      std::uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte left over gives two symbols and "==" ("M" is "TQ=="), two give three symbols and "="
  // ("Ma" is "TWE=").
  if (rest > 0) {
    std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // An empty text passes this test, skips the loop and decodes to an empty string.
  if (text.size() % 4 != 0) return Error{"Invalid input length " + std::to_string(text.size())};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    std::uint32_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // An '=' anywhere else falls through to symbol_value, which rejects it.
      if (c == '=' && last && k >= 2) {
        // Padding only at the end, and nothing but padding after it.
        for (std::size_t j = k; j < 4; ++j)
          if (text[i + j] != '=') return Error{"Invalid symbol at offset " + std::to_string(i + j)};
        pad = static_cast<int>(4 - k);
        // Moves the symbols read to where a full group has them: "TQ==" holds 0x4D0 after two
        // symbols and 0x4D0000 after the shift by 12. "TR==" would give 0x4D1000, whose leftover
        // bit fails the check below.
        n <<= 6 * pad;
        break;
      }
      int v = symbol_value(c);
      if (v < 0) return Error{"Invalid symbol at offset " + std::to_string(i + k)};
      n = (n << 6) | static_cast<std::uint32_t>(v);
    }
    // The bits that padding leaves unused must be zero in a canonical text.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return Error{"Invalid last symbol at offset " + std::to_string(i + 3 - pad)};
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace linvo::base
