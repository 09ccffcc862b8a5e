/*
 * Turns the sign-in's error values into the fixed words and the JSON body that clients receive. A
 * token's refusal is first narrowed to a general error code, whose word then goes into the body
 * beside a message.
 */
#include "sidecar/gateway/auth/auth_errors.hpp"

namespace kestrum::gateway::auth {

std::string_view to_text(AuthErrorCode code) {
  switch (code) {
    case AuthErrorCode::invalid_credentials: return "invalid_credentials";
    case AuthErrorCode::token_expired: return "token_expired";
    case AuthErrorCode::token_invalid: return "token_invalid";
    case AuthErrorCode::user_not_found: return "user_not_found";
    case AuthErrorCode::email_already_exists: return "email_already_exists";
    case AuthErrorCode::provider_not_found: return "provider_not_found";
    case AuthErrorCode::not_authenticated: return "not_authenticated";
    case AuthErrorCode::system_already_initialized: return "system_already_initialized";
  }
  // Reached just for a value outside the enumerators, such as one cast from an integer; it then
  // reads as a refusal.
  return "token_invalid";
}

std::string_view to_text(TokenError error) {
  switch (error) {
    case TokenError::expired: return "expired";
    case TokenError::invalid_signature: return "invalid_signature";
    case TokenError::malformed: return "malformed";
  }
  return "malformed";
}

AuthErrorCode token_error_to_code(TokenError error) {
  // A bad signature and a malformed token share one code, so the client cannot tell them apart by
  // it.
  return error == TokenError::expired ? AuthErrorCode::token_expired : AuthErrorCode::token_invalid;
}

// The nested braces make objects because each inner list is a pair that starts with a string.
nlohmann::json auth_error_body(const AuthErrorResponse& error) {
  return nlohmann::json{{"detail", {{"code", std::string(to_text(error.code))}, {"message", error.message}}}};
}

}  // namespace kestrum::gateway::auth
