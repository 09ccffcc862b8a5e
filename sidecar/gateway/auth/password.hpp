#pragma once
// Stored password hashes of the stock gateway's local accounts, in a versioned format:
//   "$kqv2$" + bcrypt of the standard Base64 of SHA-256(password)  (the only form written)
//   "$kqv1$" + bcrypt of the password itself                      (older)
//   a bcrypt string without a prefix                               (older still; read as version 1)
// The SHA-256 step makes every byte of a long password count: bcrypt reads only 72 bytes.
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace kestrum::gateway::auth {

inline constexpr int kBcryptCost = 12;

// A new version 2 hash with a fresh salt. Fails only when the system's bcrypt does.
linvo::base::Result<std::string> hash_password(std::string_view password);
// True when `password` is the one `stored` was made from; a string bcrypt cannot read is false.
bool verify_password(std::string_view password, std::string_view stored);
// True unless `stored` is in the current (version 2) format.
bool needs_rehash(std::string_view stored);

// The two costly steps on `worker` (bcrypt takes a quarter of a second by design), resumed on
// the caller's executor, so that a request loop never waits on them.
boost::asio::awaitable<linvo::base::Result<std::string>> hash_password_async(std::string password,
                                                                            boost::asio::any_io_executor worker);
boost::asio::awaitable<bool> verify_password_async(std::string password, std::string stored,
                                                   boost::asio::any_io_executor worker);

}  // namespace kestrum::gateway::auth
