#pragma once
#include <string>
#include <cstddef>
#include <string_view>

namespace linvo::base {

// `n` random bytes from the system's cryptographic generator, as 2n lowercase hex characters.
std::string random_hex(std::size_t n);
// Random bytes (cryptographic).
std::string random_bytes(std::size_t n);
// A random version-4 UUID in lowercase 8-4-4-4-12 form.
std::string uuid_v4();
// The name-based version-5 UUID (SHA-1) of `name` within the namespace `ns` (a UUID text), in
// lowercase 8-4-4-4-12 form; the same inputs always give the same text.
std::string uuid_v5(std::string_view ns, std::string_view name);
// The URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
inline constexpr std::string_view kUuidNamespaceUrl = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

}  // namespace linvo::base
