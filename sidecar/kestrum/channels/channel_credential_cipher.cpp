/*
 * Derives a Fernet key from a configured key text and uses it to encrypt and decrypt credential
 * texts; encrypted ones carry a version prefix that is taken off before the token reaches Fernet.
 */
#include "sidecar/kestrum/channels/channel_credential_cipher.hpp"

#include <openssl/crypto.h>

#include "base/hash.hpp"

namespace kestrum::channels {

ChannelCredentialCipher ChannelCredentialCipher::from_key(std::string_view key_text) {
  auto digest = linvo::base::sha256(key_text);
  std::string key = urlsafe_base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  // The raw digest is wiped once the key text exists, and the key text is wiped in turn once
  // Fernet has been built from it.
  OPENSSL_cleanse(digest.data(), digest.size());
  // A 32-byte digest always makes a valid key.
  auto fernet = Fernet::from_key(key);
  OPENSSL_cleanse(key.data(), key.size());
  return ChannelCredentialCipher(std::move(fernet).value());
}

linvo::base::Result<std::optional<std::string>> ChannelCredentialCipher::encrypt_text(
    const std::optional<std::string>& value) const {
  if (!value) return std::optional<std::string>();
  LINVO_ASSIGN_OR_RETURN(std::string token, fernet_.encrypt(*value));
  return std::optional<std::string>(std::string(kCredentialPrefix) + token);
}

linvo::base::Result<std::optional<std::string>> ChannelCredentialCipher::decrypt_text(
    const std::optional<std::string>& value) const {
  if (!value) return std::optional<std::string>();
  std::string_view token(*value);
  // substr stops at the token's end, so a token shorter than the ten-character prefix just fails
  // to match and goes to Fernet unchanged.
  if (token.substr(0, kCredentialPrefix.size()) == kCredentialPrefix) token.remove_prefix(kCredentialPrefix.size());
  LINVO_ASSIGN_OR_RETURN(std::string plain, fernet_.decrypt(token));
  return std::optional<std::string>(std::move(plain));
}

}  // namespace kestrum::channels
