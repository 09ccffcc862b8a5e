/*
 * Reads cookies out of requests, writes them into responses, and supplies the redirects, random
 * tokens and e-mail check that go with them. Setting and deleting a cookie share one formatter, so
 * both produce the same attributes in the same order. The functions keep no state between calls.
 */
#include "sidecar/gateway/stock/web.hpp"

#include "base/random.hpp"
#include "base/unicode.hpp"
#include "sidecar/gateway/auth/access_token.hpp"

namespace kestrum::gateway::stock {

// Walks each Cookie field pair by pair. With `a=1; sid="x"`, asking for sid skips the first pair
// and returns x without its quotes. A cookie that is present but empty gives an empty string, not
// nullopt.
std::optional<std::string> get_cookie(const http::Request& request, std::string_view name) {
  for (const auto& [field, value] : request.headers.fields()) {
    if (linvo::base::ascii_lower(field) != "cookie") continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = linvo::base::ascii_trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos || linvo::base::ascii_trim(pair.substr(0, eq)) != name) continue;
      std::string_view v = linvo::base::ascii_trim(pair.substr(eq + 1));
      // The size check keeps a single quote character from counting as both the opening and the
      // closing one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

namespace {

std::string cookie_line(const Cookie& c) {
  std::string line = c.name + "=" + c.value;
  if (c.max_age) line += "; Max-Age=" + std::to_string(*c.max_age);
  line += "; Path=" + c.path;
  line += "; SameSite=" + c.same_site;
  if (c.secure) line += "; Secure";
  if (c.http_only) line += "; HttpOnly";
  return line;
}

}  // namespace

void set_cookie(http::Response& response, const Cookie& cookie) { response.headers.add("set-cookie", cookie_line(cookie)); }

// Works on its own copy, so the caller's cookie is unchanged. Browsers match cookies by name and
// path, so the path must be the one used when setting it.
void delete_cookie(http::Response& response, Cookie cookie) {
  cookie.value = "\"\"";
  cookie.max_age = 0;
  // Older browsers read only the expiry date.
  response.headers.add("set-cookie", cookie_line(cookie) + "; expires=Thu, 01 Jan 1970 00:00:00 GMT");
}

// The text is longer than the byte count: 32 bytes give 43 characters.
std::string random_urlsafe(std::size_t bytes) { return auth::base64url_encode(linvo::base::random_bytes(bytes)); }

http::Response redirect_to(std::string location) {
  http::Response r;
  r.status = 302;
  r.headers.set("location", std::move(location));
  return r;
}

bool is_valid_email(std::string_view email) {
  if (email.empty() || email.size() > 320) return false;
  const auto at = email.find('@');
  // Rejecting a leading "@" here guarantees a non-empty local part, which front() and back() below
  // rely on.
  if (at == 0 || at == std::string_view::npos || email.find('@', at + 1) != std::string_view::npos) return false;
  for (unsigned char c : email)
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '(' || c == ')' || c == ',' || c == ':' || c == ';' || c == '<' ||
        c == '>' || c == '[' || c == '\\' || c == ']')
      return false;
  const std::string_view local = email.substr(0, at), domain = email.substr(at + 1);
  if (local.size() > 64 || local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
    return false;
  // An empty domain has no dot, so it is refused before front() is reached.
  if (domain.find('.') == std::string_view::npos || domain.front() == '.' || domain.back() == '.' ||
      domain.find("..") != std::string_view::npos)
    return false;
  // Bytes from 0x80 up pass, which lets domains written in UTF-8 through.
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          static_cast<unsigned char>(c) >= 0x80))
      return false;
  return true;
}

}  // namespace kestrum::gateway::stock
