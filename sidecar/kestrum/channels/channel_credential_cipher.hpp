#pragma once
// The cipher of stored channel credentials: "fernet:v1:" followed by the Fernet token of the
// text, under the key derived from a configured key text (the URL-safe Base64 of its SHA-256).
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "sidecar/kestrum/channels/fernet.hpp"

namespace kestrum::channels {

inline constexpr std::string_view kCredentialPrefix = "fernet:v1:";

class ChannelCredentialCipher {
 public:
  static ChannelCredentialCipher from_key(std::string_view key_text);

  // An absent value stays absent in both directions.
  linvo::base::Result<std::optional<std::string>> encrypt_text(const std::optional<std::string>& value) const;
  // Removes the prefix when present, then decrypts; a refusal is "INVALID_TOKEN".
  linvo::base::Result<std::optional<std::string>> decrypt_text(const std::optional<std::string>& value) const;

 private:
  explicit ChannelCredentialCipher(Fernet f) : fernet_(std::move(f)) {}
  Fernet fernet_;
};

}  // namespace kestrum::channels
