#include "sidecar/gateway/auth/password.hpp"

#include <crypt.h>

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "base/base64.hpp"
#include "base/hash.hpp"

namespace kestrum::gateway::auth {

namespace {

namespace asio = boost::asio;
using linvo::base::Error;

constexpr std::string_view kV2 = "$kqv2$";
constexpr std::string_view kV1 = "$kqv1$";

std::string prehash(std::string_view password) {
  const auto digest = linvo::base::sha256(password);
  return linvo::base::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Only bcrypt strings are read: the system library knows other methods too, which a stored
// string must not be able to select.
bool is_bcrypt(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  return h[2] == 'a' || h[2] == 'b' || h[2] == 'y';
}

bool bcrypt_check(std::string_view secret, std::string_view hash) {
  // The C interface ends a text at its first NUL: such a password is never taken as another.
  if (!is_bcrypt(hash) || secret.find('\0') != std::string_view::npos) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string s(secret), h(hash);
  const char* out = crypt_r(s.c_str(), h.c_str(), data.get());
  if (!out || out[0] == '*') return false;
  const std::string_view got(out);
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), hash.size()) == 0;
}

}  // namespace

linvo::base::Result<std::string> hash_password(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: the library draws them from the system's source.
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, salt, sizeof salt))
    return Error("RuntimeError", "bcrypt salt could not be made");
  auto data = std::make_unique<crypt_data>();
  const std::string input = prehash(password);
  const char* out = crypt_r(input.c_str(), salt, data.get());
  if (!out || out[0] == '*') return Error("RuntimeError", "bcrypt failed");
  return std::string(kV2) + out;
}

bool verify_password(std::string_view password, std::string_view stored) {
  if (stored.substr(0, kV2.size()) == kV2) return bcrypt_check(prehash(password), stored.substr(kV2.size()));
  if (stored.substr(0, kV1.size()) == kV1) return bcrypt_check(password, stored.substr(kV1.size()));
  return bcrypt_check(password, stored);
}

bool needs_rehash(std::string_view stored) { return stored.substr(0, kV2.size()) != kV2; }

// The spawned tasks are coroutines of their own, not lambdas: a lambda kept in the frame of a
// coroutine with linkage is a field without linkage to g++ (-Wsubobject-linkage).
namespace {
// The result is carried out of the spawned task in a slot: co_spawn's own result must be default
// constructible, which a Result is not.
asio::awaitable<void> hash_into(std::optional<linvo::base::Result<std::string>>& out, const std::string& password) {
  out = hash_password(password);
  co_return;
}
asio::awaitable<void> verify_into(bool& ok, const std::string& password, const std::string& stored) {
  ok = verify_password(password, stored);
  co_return;
}
}  // namespace

asio::awaitable<linvo::base::Result<std::string>> hash_password_async(std::string password,
                                                                     asio::any_io_executor worker) {
  std::optional<linvo::base::Result<std::string>> out;
  co_await asio::co_spawn(worker, hash_into(out, password), asio::use_awaitable);
  co_return std::move(*out);
}

asio::awaitable<bool> verify_password_async(std::string password, std::string stored, asio::any_io_executor worker) {
  bool ok = false;
  co_await asio::co_spawn(worker, verify_into(ok, password, stored), asio::use_awaitable);
  co_return ok;
}

}  // namespace kestrum::gateway::auth
