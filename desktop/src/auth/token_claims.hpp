#pragma once
// What the program reads out of an access token without verifying it: the cloud verifies its
// own tokens; the client only wants to know when to renew one before it is refused.
#include <cstdint>
#include <optional>
#include <string_view>

namespace linvo::app::auth {

// The "exp" claim (Unix seconds) of a JSON Web Token: the payload, its second dot-separated
// part, decoded from base64url (padding optional) and read as a JSON object. None when the
// token has no such claim, the claim is not an integer, or the token cannot be decoded.
std::optional<std::int64_t> jwt_expiry_claim(std::string_view token);

}  // namespace linvo::app::auth
