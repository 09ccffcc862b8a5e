#pragma once
// Browser plumbing of the stock gateway: cookies in and out, URL-encoded forms and texts, and the
// random tokens of the sign-in flows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sidecar/gateway/http/server.hpp"

namespace kestrum::gateway::stock {

// The value of the request's cookie `name` (first of that name), or none.
std::optional<std::string> get_cookie(const http::Request& request, std::string_view name);

struct Cookie {
  std::string name;
  std::string value;
  std::string path = "/";
  bool http_only = true;
  bool secure = false;
  std::string same_site = "lax";      // "lax" or "strict"
  std::optional<long long> max_age;  // none: a browser-session cookie
};
// Adds one Set-Cookie field.
void set_cookie(http::Response& response, const Cookie& cookie);
// Tells the browser to drop the cookie of that name and path (empty value, Max-Age 0).
void delete_cookie(http::Response& response, Cookie cookie);


// URL-safe Base64 without padding of `bytes` cryptographically random bytes.
std::string random_urlsafe(std::size_t bytes);

// A 302 to `location`.
http::Response redirect_to(std::string location);

// A plausible e-mail address: one "@", a non-empty local part, a dotted domain of letters,
// digits, "-" and "."; no blanks or controls; at most 320 characters.
bool is_valid_email(std::string_view email);

}  // namespace kestrum::gateway::stock
