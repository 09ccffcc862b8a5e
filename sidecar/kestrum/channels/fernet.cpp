/*
 * Seals text into tokens and opens them again with OpenSSL. from_key splits one 32-byte key into a
 * signing half and an encryption half, which the other methods only read. Encryption writes the
 * header, appends the ciphertext, signs all of that and encodes the result; decryption goes the
 * other way and checks the signature before it runs the cipher.
 */
#include "sidecar/kestrum/channels/fernet.hpp"

#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "base/base64.hpp"

namespace kestrum::channels {
namespace {

using linvo::base::Error;
using linvo::base::Result;

constexpr unsigned char kVersion = 0x80;
constexpr std::size_t kHeader = 1 + 8 + 16;  // version, time stamp, IV
constexpr std::size_t kMac = 32;
constexpr std::int64_t kMaxClockSkew = 60;

// One error for every refusal in decrypt keeps a caller from telling a wrong signature from bad
// padding.
Error invalid_token() { return Error("INVALID_TOKEN"); }

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::array<unsigned char, 32> hmac_sha256(const std::array<unsigned char, 16>& key, std::string_view data) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string urlsafe_base64_encode(std::string_view bytes) {
  std::string s = linvo::base::base64_encode(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// The standard characters are refused before the translation, because afterwards they could not be
// told from translated ones, and one value would have two spellings.
Result<std::string> urlsafe_base64_decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '+' || c == '/') return Error("INVALID_BASE64", "not the url-safe alphabet");
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  return linvo::base::base64_decode(s);
}

// Each copy of the object holds its own key bytes and wipes them here. OPENSSL_cleanse is used
// because a plain memset just before the end of life may be optimised away.
Fernet::~Fernet() {
  OPENSSL_cleanse(signing_.data(), signing_.size());
  OPENSSL_cleanse(encryption_.data(), encryption_.size());
}

Result<Fernet> Fernet::from_key(std::string_view key) {
  auto raw = urlsafe_base64_decode(key);
  if (!raw || raw->size() != 32) {
    // Bytes of the wrong length may still be key material, so they are wiped too.
    if (raw) OPENSSL_cleanse(raw->data(), raw->size());
    return Error("INVALID_KEY", "Fernet key must be 32 url-safe base64-encoded bytes.");
  }
  Fernet f;
  std::memcpy(f.signing_.data(), raw->data(), 16);
  std::memcpy(f.encryption_.data(), raw->data() + 16, 16);
  OPENSSL_cleanse(raw->data(), raw->size());
  return f;
}

Result<std::string> Fernet::encrypt(std::string_view plaintext) const {
  std::array<unsigned char, 16> iv{};
  if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) return Error("RANDOM_FAILED", "no random bytes");
  // The IV must be fresh for every token: under one key, a repeated IV would show which plaintexts
  // begin with the same blocks.
  return TEST_encrypt_at(plaintext, unix_now(), iv);
}

Result<std::string> Fernet::TEST_encrypt_at(std::string_view plaintext, std::int64_t timestamp,
                                            const std::array<unsigned char, 16>& iv) const {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_.data(), iv.data()) != 1)
    return Error("CIPHER_FAILED", "AES-128-CBC could not start");
  std::string body;
  body.push_back(static_cast<char>(kVersion));
  // The time stamp is written as eight bytes, the highest first, whatever the byte order of the
  // machine; decrypt reads it back the same way.
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>((static_cast<std::uint64_t>(timestamp) >> shift) & 0xff));
  body.append(reinterpret_cast<const char*>(iv.data()), iv.size());
  const std::size_t at = body.size();
  // Padding adds 1 to 16 bytes, so 16 spare bytes are enough. A plaintext of 5 bytes becomes 16
  // and one of 16 becomes 32; the resize after the final step cuts off what was not used.
  body.resize(at + plaintext.size() + 16);
  int n1 = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(body.data() + at);
  if (EVP_EncryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) != 1)
    return Error("CIPHER_FAILED", "AES-128-CBC failed");
  body.resize(at + static_cast<std::size_t>(n1 + n2));
  // The signature covers version, time stamp, IV and ciphertext, so it has to be computed after
  // the body has its final length. With 5 bytes of plaintext the token is 25 + 16 + 32 = 73 bytes
  // before encoding.
  const auto mac = hmac_sha256(signing_, body);
  body.append(reinterpret_cast<const char*>(mac.data()), mac.size());
  return urlsafe_base64_encode(body);
}

Result<std::string> Fernet::decrypt(std::string_view token, std::optional<std::int64_t> ttl_seconds,
                                    std::optional<std::int64_t> now) const {
  auto raw = urlsafe_base64_decode(token);
  if (!raw) return invalid_token();
  const std::string& data = *raw;
  // This length check comes first because the fixed offsets below, and the subtractions of header
  // and signature sizes, rely on at least 57 bytes.
  if (data.size() < kHeader + kMac || static_cast<unsigned char>(data[0]) != kVersion) return invalid_token();
  std::uint64_t ts = 0;
  for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
  if (ttl_seconds) {
    const std::int64_t current = now.value_or(unix_now());
    const auto stamp = static_cast<std::int64_t>(ts);
    // Both limits are inclusive. With a ttl of 100 and a current time of 1000, stamps from 900 to
    // 1060 pass. The stamp is not yet authenticated here, but a changed one still fails the
    // signature check below.
    if (stamp + *ttl_seconds < current || current + kMaxClockSkew < stamp) return invalid_token();
  }
  const std::string_view signed_part(data.data(), data.size() - kMac);
  const auto mac = hmac_sha256(signing_, signed_part);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how much
  // of a guessed signature was right.
  if (CRYPTO_memcmp(mac.data(), data.data() + data.size() - kMac, kMac) != 0) return invalid_token();
  const std::size_t cipher_len = data.size() - kHeader - kMac;
  // Padding makes even an empty plaintext one full block, so a valid ciphertext is never empty and
  // always a multiple of 16.
  if (cipher_len == 0 || cipher_len % 16 != 0) return invalid_token();
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const auto* iv = reinterpret_cast<const unsigned char*>(data.data() + 9);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, encryption_.data(), iv) != 1)
    return invalid_token();
  std::string plain(cipher_len + 16, '\0');
  int n1 = 0, n2 = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  if (EVP_DecryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(data.data() + kHeader),
                        static_cast<int>(cipher_len)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n1, &n2) != 1)
    return invalid_token();
  // The two counts give the length without padding, which is removed in the final step.
  plain.resize(static_cast<std::size_t>(n1 + n2));
  return plain;
}

}  // namespace kestrum::channels
