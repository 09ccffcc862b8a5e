/*
 * Computes hashes of byte strings, converts bytes to and from hex, and makes and checks Ed25519
 * signatures. The FNV hashes and the lane hash are worked out here in plain arithmetic, while SHA
 * and Ed25519 go to OpenSSL. No state is shared between the functions: each takes views and
 * returns its result by value, and the hex forms are built on top of the binary ones. The
 * signature functions report failure as false or as empty strings, so a caller has to look at the
 * result.
 */
#include "base/hash.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <memory>

namespace linvo::base {

// Takes the text in three steps: blocks of 64 bytes, then words of 8, then single bytes. A text of
// 100 bytes gives one block, four words and four bytes.
std::uint64_t fast_text_hash(std::string_view text) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull,
                          k3 = 0x589965cc75374cc3ull;
  // Folds the high half of the 128-bit product into the low half, so the upper bits still count.
  auto mix = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  // memcpy because p need not be aligned for a 64-bit load. The word has the byte order of the
  // machine, and so does the resulting hash.
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  std::uint64_t lane[4] = {k0, k1, k2, k3};
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 64; p += 64, n -= 64) {
    lane[0] = mix(word(p) ^ k1, word(p + 8) ^ lane[0]);
    lane[1] = mix(word(p + 16) ^ k2, word(p + 24) ^ lane[1]);
    lane[2] = mix(word(p + 32) ^ k3, word(p + 40) ^ lane[2]);
    lane[3] = mix(word(p + 48) ^ k0, word(p + 56) ^ lane[3]);
  }
  std::uint64_t h = mix(lane[0] ^ k2, lane[1] ^ k3) ^ mix(lane[2] ^ k0, lane[3] ^ k1);
  for (; n >= 8; p += 8, n -= 8) h = mix(word(p) ^ k1, h ^ k2);
  for (; n > 0; ++p, --n) h = mix(static_cast<unsigned char>(*p) ^ k3, h ^ k0);
  // n has been counted down to zero by now, so the length comes from the view.
  return mix(h ^ text.size(), k1);
}


std::uint32_t fnv1a_32(std::string_view data) {
  std::uint32_t h = 0x811C9DC5u;
  // unsigned char matters: a sign-extended byte from 0x80 up would also flip the upper 24 bits of
  // h.
  for (unsigned char c : data) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

std::string fnv1a_32_hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::uint32_t h = fnv1a_32(data);
  std::string out(8, '0');
  // Filled from the right, lowest four bits first, so leading zeros stay: 0x1A becomes "0000001a".
  for (int i = 7; i >= 0; --i, h >>= 4) out[static_cast<std::size_t>(i)] = kDigits[h & 0xF];
  return out;
}

std::uint64_t fnv1a_64(std::string_view data) {
  Fnv1a64 h;
  h.feed(data);
  return h.value();
}

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::array<unsigned char, 20> sha1(std::string_view data) {
  std::array<unsigned char, 20> out{};
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // As unsigned char, both halves index 0 to 15; a negative char would index before the table.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Each pair gives one byte, high digit first: "4a4B" becomes "JK". Empty input gives an empty
// string, not nullopt.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

namespace {
// These deleters let every early return below release its OpenSSL objects.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
}  // namespace

bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // No digest is named because Ed25519 does its own hashing; for the same reason the message goes
  // in whole, in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL returns 1 only for a match; 0 and negative error codes both become false.
  return EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size()) == 1;
}

Ed25519KeyPair ed25519_generate() {
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                             EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) return {};
  // keygen allocated the key into raw; from here on the smart pointer owns it.
  Pkey key(raw);
  Ed25519KeyPair out;
  out.private_key.resize(32);
  out.public_key.resize(32);
  // In: the room in each buffer. Out: the number of bytes written.
  std::size_t n = 32, m = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(out.private_key.data()), &n) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &m) != 1)
    return {};
  return out;
}

std::string ed25519_sign(std::string_view private_key, std::string_view message) {
  // A successful signature is 64 bytes long, so an empty result can only mean failure.
  if (private_key.size() != 32) return {};
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(private_key), private_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return {};
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message), message.size()) != 1)
    return {};
  // len held the buffer size going in and holds the signature's real length now.
  sig.resize(len);
  return sig;
}

std::string ed25519_public_key(std::string_view private_key) {
  if (private_key.size() != 32) return {};
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(private_key), private_key.size()));
  if (!key) return {};
  std::string pub(32, '\0');
  std::size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &n) != 1 || n != 32) return {};
  return pub;
}

}  // namespace linvo::base
