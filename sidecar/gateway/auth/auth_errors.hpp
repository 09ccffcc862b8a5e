#pragma once
// The words the stock gateway's sign-in speaks on the wire: why an authentication failed, why a
// token was refused, and the body every such failure is sent with.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrum::gateway::auth {

enum class AuthErrorCode {
  invalid_credentials,
  token_expired,
  token_invalid,
  user_not_found,
  email_already_exists,
  provider_not_found,
  not_authenticated,
  system_already_initialized,
};

enum class TokenError { expired, invalid_signature, malformed };

std::string_view to_text(AuthErrorCode code);
std::string_view to_text(TokenError error);

// `token_expired` for an expired token, `token_invalid` for every other refusal.
AuthErrorCode token_error_to_code(TokenError error);

struct AuthErrorResponse {
  AuthErrorCode code;
  std::string message;
};

// {"detail": {"code": ..., "message": ...}}, the body sent with the failure's status.
nlohmann::json auth_error_body(const AuthErrorResponse& error);

}  // namespace kestrum::gateway::auth
