#pragma once
// Base64 of RFC 4648 with the standard alphabet and padding.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {

std::string base64_encode(std::string_view bytes);
// Only the canonical form decodes: length a multiple of 4, padding only at the end, and the
// unused bits of the last symbol zero. Errors name the first offending byte.
Result<std::string> base64_decode(std::string_view text);

}  // namespace linvo::base
