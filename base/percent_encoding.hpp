#pragma once
// Percent-encoding of URL parts and form bodies (RFC 3986 unreserved set, upper-case hex).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linvo::base {

// Every byte outside the unreserved set (letters, digits, "-._~") and `keep` as %XX.
std::string percent_encode(std::string_view text, std::string_view keep = "");
// application/x-www-form-urlencoded, in the given order (a blank is "+").
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace linvo::base
