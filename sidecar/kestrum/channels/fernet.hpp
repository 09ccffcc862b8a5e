#pragma once
// Fernet tokens: AES-128-CBC with PKCS#7 padding, authenticated by HMAC-SHA256, versioned (0x80),
// time-stamped, URL-safe Base64 with padding. The key never leaves this object: it is not
// printable and no error text carries it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrum::channels {

class Fernet {
 public:
  // `key` is the URL-safe Base64 text of 32 bytes: the signing key, then the encryption key.
  // Fails with "INVALID_KEY:Fernet key must be 32 url-safe base64-encoded bytes."
  static linvo::base::Result<Fernet> from_key(std::string_view key);

  // A token of `plaintext` with a random IV and the current time.
  linvo::base::Result<std::string> encrypt(std::string_view plaintext) const;
  // The plaintext of an authentic token. With `ttl_seconds`, a token older than that or more than
  // 60 seconds in the future of `now` (Unix seconds; the current time when absent) is refused.
  // Every refusal is "INVALID_TOKEN", with no detail.
  linvo::base::Result<std::string> decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds = {},
                                           std::optional<std::int64_t> now = {}) const;

  // Test seam: a token with a given time stamp and IV, for the published vectors.
  linvo::base::Result<std::string> TEST_encrypt_at(std::string_view plaintext, std::int64_t timestamp,
                                                   const std::array<unsigned char, 16>& iv) const;

  ~Fernet();
  Fernet(const Fernet&) = default;
  Fernet& operator=(const Fernet&) = default;

 private:
  Fernet() = default;
  std::array<unsigned char, 16> signing_{};
  std::array<unsigned char, 16> encryption_{};
};

// URL-safe Base64 (RFC 4648 section 5) with padding; the decoder accepts only that form.
std::string urlsafe_base64_encode(std::string_view bytes);
linvo::base::Result<std::string> urlsafe_base64_decode(std::string_view text);

}  // namespace kestrum::channels
