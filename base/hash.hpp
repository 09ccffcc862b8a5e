#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace linvo::base {

std::uint32_t fnv1a_32(std::string_view data);
// fnv1a_32 as eight lower-case hex digits, zero-padded: the form that names files and ids.
std::string fnv1a_32_hex(std::string_view data);
std::uint64_t fnv1a_64(std::string_view data);

std::array<unsigned char, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // lowercase hex
std::array<unsigned char, 20> sha1(std::string_view data);

std::string to_hex(std::string_view bytes);  // lowercase

}  // namespace linvo::base
