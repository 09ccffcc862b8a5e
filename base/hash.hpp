#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace linvo::base {

std::uint32_t fnv1a_32(std::string_view data);
std::uint64_t fnv1a_64(std::string_view data);

// FNV-1a 64 over data given in pieces: feeding "ab" then "c" gives fnv1a_64("abc").
class Fnv1a64 {
 public:
  void feed(std::string_view data) {
    for (unsigned char c : data) {
      h_ ^= c;
      h_ *= 0x00000100000001B3ull;
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ull;
};

std::array<unsigned char, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // lowercase hex
std::array<unsigned char, 20> sha1(std::string_view data);

std::string to_hex(std::string_view bytes);  // lowercase

}  // namespace linvo::base
