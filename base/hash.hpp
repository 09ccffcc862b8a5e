#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace linvo::base {

std::uint32_t fnv1a_32(std::string_view data);
// fnv1a_32 as eight lower-case hex digits, zero-padded: the form that names files and ids.
std::string fnv1a_32_hex(std::string_view data);
std::uint64_t fnv1a_64(std::string_view data);
// A fast 64-bit hash of a text's bytes (64 at a time in four lanes, each folding two words through
// a 64x64->128-bit product): some 25 times faster than fnv1a_64 and ten times SHA-256 on 100 KB.
// Not for hashes that are stored or compared across builds, nor against texts made to collide:
// it tells apart texts that a memo already keys by something else (an id, a length).
std::uint64_t fast_text_hash(std::string_view data);

// FNV-1a 64 over data given in pieces: feeding "ab" then "c" gives fnv1a_64("abc").
class Fnv1a64 {
 public:
  void feed(std::string_view data) {
    for (unsigned char c : data) {
      h_ ^= c;
      h_ *= 0x00000100000001B3ull;
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xCBF29CE484222325ull;
};

std::array<unsigned char, 32> sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // lowercase hex
std::array<unsigned char, 20> sha1(std::string_view data);

std::string to_hex(std::string_view bytes);  // lowercase
// The bytes of an even-length text of hex digits (either case); none for anything else.
std::optional<std::string> from_hex(std::string_view hex);

// Ed25519: true when `signature` (64 bytes) is the signature of `message` by the holder of the
// private key of `public_key` (32 bytes, raw). Wrong sizes simply do not verify.
bool ed25519_verify(std::string_view public_key, std::string_view message, std::string_view signature);
// A fresh key pair (raw 32-byte private seed, raw 32-byte public key) and a signature with it;
// used by tests and by tooling that signs bundles. Empty texts when the library fails.
struct Ed25519KeyPair {
  std::string private_key;
  std::string public_key;
};
Ed25519KeyPair ed25519_generate();
std::string ed25519_sign(std::string_view private_key, std::string_view message);
// The raw 32-byte public key of a raw 32-byte private seed; empty for a seed of another size.
std::string ed25519_public_key(std::string_view private_key);

}  // namespace linvo::base
