/*
 * Draws bytes from OpenSSL's generator and shapes them into hex text or UUIDs. random_hex and
 * uuid_v4 both go through random_bytes, which ends the process when the generator fails, so
 * callers have no error to check. uuid_v5 draws nothing: it hashes its inputs.
 */
#include "base/random.hpp"

#include <openssl/rand.h>

#include <cstdlib>
#include <cstdio>

#include "base/diagnostic.hpp"
#include "base/hash.hpp"

namespace linvo::base {

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a working generator no secret or identifier can be trusted.
    diagnostic_line("FATAL: RAND_bytes failed");
    std::abort();
  }
  return out;
}

std::string random_hex(std::size_t n) { return to_hex(random_bytes(n)); }

namespace {
std::string uuid_text(const std::string& h) {
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string uuid_v5(std::string_view ns, std::string_view name) {
  std::string data;
  data.reserve(16 + name.size());
  int hi = -1;
  for (char c : ns) {
    const int v = hex_value(c);
    if (v < 0) continue;  // the hyphens
    // Two hex digits make one byte: hi holds the first until the second comes, so '6' then 'b'
    // push 0x6b.
    if (hi < 0) {
      hi = v;
    } else {
      data.push_back(static_cast<char>((hi << 4) | v));
      hi = -1;
    }
  }
  data.append(name);
  const auto digest = sha1(data);
  std::string b(reinterpret_cast<const char*>(digest.data()), 16);
  // The high half of byte 6 becomes the version, 5, and the top two bits of byte 8 the variant,
  // binary 10: 0xff would turn into 0x5f and 0xbf.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  return uuid_text(to_hex(b));
}

std::string uuid_v4() {
  std::string b = random_bytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string h = to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

}  // namespace linvo::base
