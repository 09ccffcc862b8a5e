#pragma once
// Access tokens of the stock gateway's browser sessions: compact JWS with HS256 over the claims
// {sub, exp, iat, ver}, signed with the process secret. No other algorithm is accepted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/auth/auth_errors.hpp"

namespace kestrum::gateway::auth {

struct TokenPayload {
  std::string sub;                    // the user's id, canonical UUID text
  std::int64_t exp = 0;               // NumericDate (UTC seconds)
  std::optional<std::int64_t> iat;    // NumericDate
  std::int64_t ver = 0;               // the user's token_version at issue
};

using DecodedToken = std::variant<TokenPayload, TokenError>;

// Signs {sub, exp = now + lifetime, iat = now, ver} with the process settings' secret; the
// lifetime defaults to their `token_expiry_days`. Fails only when the settings cannot be built.
linvo::base::Result<std::string> create_access_token(const std::string& user_id,
                                                     std::optional<std::chrono::seconds> lifetime = std::nullopt,
                                                     std::int64_t token_version = 0);
// The claims of a good token, else why it is refused; a bad token is never an error. Fails only
// when the settings cannot be built.
linvo::base::Result<DecodedToken> decode_token(std::string_view token);

// The same two with an explicit secret and clock.
std::string encode_hs256(const nlohmann::json& claims, std::string_view secret);
DecodedToken decode_hs256(std::string_view token, std::string_view secret, std::int64_t now_seconds);

// The claims of a compact JWS whose header names HS256 and whose signature is `secret`'s; none
// for anything else. Nothing beyond the signature is checked (a signed state of the caller's own).
std::optional<nlohmann::json> verify_hs256_claims(std::string_view token, std::string_view secret);

// URL-safe Base64 without padding, and back (none for anything else).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kestrum::gateway::auth
