/*
 * Reads the expiry out of a JSON Web Token by cutting out the part between the first two dots,
 * decoding it and looking up one claim. Any step that fails gives none, so a caller cannot tell a
 * malformed token from one without the claim.
 */
#include "desktop/src/auth/token_claims.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.hpp"
#include "base/json.hpp"

namespace linvo::app::auth {

namespace {

// base64url without (or with) padding, turned into the standard alphabet with padding.
std::optional<std::string> from_base64url(std::string_view part) {
  while (!part.empty() && part.back() == '=') part.remove_suffix(1);
  std::string text;
  text.reserve(part.size() + 3);
  for (char c : part) {
    // Only the URL-safe alphabet is accepted; '=' can appear here only in the middle, since the
    // trailing ones are already stripped.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    text.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // One leftover character carries 6 bits, less than a byte, so 5 characters are refused, while 6
  // get "==" and 7 get "=".
  if (text.size() % 4 == 1) return std::nullopt;
  while (text.size() % 4 != 0) text.push_back('=');
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(bytes.value());
}

}  // namespace

std::optional<std::int64_t> jwt_expiry_claim(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto payload = from_base64url(token.substr(first + 1, second - first - 1));
  if (!payload) return std::nullopt;
  auto claims = base::parse_json(*payload);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    // A larger value would not fit the signed result.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace linvo::app::auth
