#pragma once
#include <string>
#include <cstddef>

namespace linvo::base {

// `n` random bytes from the system's cryptographic generator, as 2n lowercase hex characters.
std::string random_hex(std::size_t n);
// Random bytes (cryptographic).
std::string random_bytes(std::size_t n);
// A random version-4 UUID in lowercase 8-4-4-4-12 form.
std::string uuid_v4();

}  // namespace linvo::base
