#include "sidecar/kestrum/channels/fernet.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/hash.hpp"
#include "sidecar/kestrum/channels/channel_credential_cipher.hpp"

namespace kestrum::channels {
namespace {

// The published Fernet vectors: one secret, IV 0..15, "hello" at 1985-10-26T01:20:00-07:00.
constexpr const char* kSecret = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* kToken =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::int64_t kStamp = 499162800;
constexpr std::array<unsigned char, 16> kIv{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

Fernet key() { return *Fernet::from_key(kSecret); }

// A token re-signed with the vector's signing key after `edit` changed its decoded bytes, so
// that the checks behind the MAC are reached.
std::string resigned(const std::function<void(std::string&)>& edit) {
  std::string raw = *urlsafe_base64_decode(kToken);
  raw.resize(raw.size() - 32);
  edit(raw);
  const std::string secret = *urlsafe_base64_decode(kSecret);
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), 16, reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), mac, &len);
  raw.append(reinterpret_cast<const char*>(mac), 32);
  return urlsafe_base64_encode(raw);
}

TEST(Fernet, PublishedVectorsGenerateAndVerify) {
  const auto made = key().TEST_encrypt_at("hello", kStamp, kIv);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, kToken);
  const auto read = key().decrypt(kToken, 60, kStamp + 1);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "hello");
  // Without a time-to-live the age of a token does not matter.
  EXPECT_EQ(*key().decrypt(kToken), "hello");
}

TEST(Fernet, InvalidTokensAreRefused) {
  std::string wrong_mac = kToken;
  wrong_mac[wrong_mac.size() - 4] = wrong_mac[wrong_mac.size() - 4] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::int64_t> ttl, now;
  } cases[] = {
      {"incorrect mac", wrong_mac, 60, kStamp + 1},
      {"too short", "gAAAAAAdwJ6xAAECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA==", 60, kStamp + 1},
      {"invalid base64", "%%%%%%%%%%%%%AECAwQFBgcICQoLDA0OD3HkMATM5lFqGaerZ-fWPA==", 60, kStamp + 1},
      {"standard alphabet", std::string(kToken).replace(std::string(kToken).find('_'), 1, "/"), 60, kStamp + 1},
      {"payload size not a multiple of the block size", resigned([](std::string& r) { r.pop_back(); }), 60,
       kStamp + 1},
      {"padding error after a changed IV", resigned([](std::string& r) { r[9 + 15] ^= 0x5a; }), 60, kStamp + 1},
      {"wrong version", resigned([](std::string& r) { r[0] = static_cast<char>(0x81); }), std::nullopt,
       std::nullopt},
      {"empty payload", resigned([](std::string& r) { r.resize(25); }), std::nullopt, std::nullopt},
      {"expired time-to-live", kToken, 60, kStamp + 61},
      {"far-future time stamp", kToken, 60, kStamp - 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = key().decrypt(c.token, c.ttl, c.now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "INVALID_TOKEN");
  }
  // The edge of each window still passes.
  EXPECT_TRUE(key().decrypt(kToken, 60, kStamp + 60).ok());
  EXPECT_TRUE(key().decrypt(kToken, 60, kStamp - 60).ok());
}

TEST(Fernet, KeysMustBeThirtyTwoUrlSafeBytes) {
  for (const char* bad : {"", "c2hvcnQ=", "cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4="}) {
    SCOPED_TRACE(bad);
    const auto r = Fernet::from_key(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "INVALID_KEY:Fernet key must be 32 url-safe base64-encoded bytes.");
  }
}

TEST(ChannelCredentialCipher, PrefixedTokensRoundTripUnderTheDerivedKey) {
  const auto cipher = ChannelCredentialCipher::from_key("deployment key text");
  const auto sealed = cipher.encrypt_text(std::string("xoxb-secret-token"));
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  ASSERT_TRUE(sealed->has_value());
  EXPECT_EQ(sealed->value().rfind("fernet:v1:", 0), 0u);
  EXPECT_EQ(sealed->value().find("xoxb"), std::string::npos);
  EXPECT_EQ(cipher.decrypt_text(*sealed)->value(), "xoxb-secret-token");

  // The key is the URL-safe Base64 of the key text's SHA-256: a plain Fernet of that key reads
  // the token, and a token without the prefix (an older file) reads as well.
  const auto digest = linvo::base::sha256("deployment key text");
  const auto plain_fernet =
      *Fernet::from_key(urlsafe_base64_encode(std::string(reinterpret_cast<const char*>(digest.data()), 32)));
  const std::string token = sealed->value().substr(10);
  EXPECT_EQ(*plain_fernet.decrypt(token), "xoxb-secret-token");
  EXPECT_EQ(cipher.decrypt_text(token)->value(), "xoxb-secret-token");

  EXPECT_FALSE(cipher.encrypt_text(std::nullopt)->has_value());
  EXPECT_FALSE(cipher.decrypt_text(std::nullopt)->has_value());

  const auto other = ChannelCredentialCipher::from_key("another key");
  const auto refused = other.decrypt_text(*sealed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "INVALID_TOKEN");
}

}  // namespace
}  // namespace kestrum::channels
