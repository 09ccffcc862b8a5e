/*
 * Refuses an address on suspicious text first, then lets libcurl's URL parser split what remains
 * and judges scheme, user information, port, host and path from the parsed parts. The first failed
 * test ends the check with a refusal.
 */
#include "platform/url_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "base/unicode.hpp"

#ifndef LINVO_DOWNLOAD_HOST
#define LINVO_DOWNLOAD_HOST "download.linvo.invalid"
#endif

namespace linvo::platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  out = base::ascii_lower(out);
  return out;
}

// Owns one parser handle for the length of a check. get copies the part out before freeing
// libcurl's string, and its false also covers a part that is absent.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  bool get(CURLUPart part, std::string& out, unsigned flags = 0) const {
    char* v = nullptr;
    if (curl_url_get(h, part, &v, flags) != CURLUE_OK) return false;
    out = v;
    curl_free(v);
    return true;
  }
};

}  // namespace

std::string_view download_host() { return LINVO_DOWNLOAD_HOST; }

bool url_opener_allows(std::string_view url, std::string_view host) {
  if (url.empty() || host.empty()) return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == 0x7f) return false;
  }
  // Escaped dots and separators are path steps for a browser but not for the check below.
  std::string low = lower(url);
  for (const char* bad : {"%2e", "%2f", "%5c", "%00"}) {
    if (low.find(bad) != std::string::npos) return false;
  }
  UrlHandle u;
  if (!u.h) return false;
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  std::string scheme, got_host, path, tmp;
  if (!u.get(CURLUPART_SCHEME, scheme) || lower(scheme) != "https") return false;
  if (u.get(CURLUPART_USER, tmp) || u.get(CURLUPART_PASSWORD, tmp)) return false;
  // Without flags libcurl reports no port when the address names none, so a missing port and an
  // explicit 443 both pass, while 8443 is refused.
  if (u.get(CURLUPART_PORT, tmp) && tmp != "443") return false;
  if (!u.get(CURLUPART_HOST, got_host) || lower(got_host) != lower(host)) return false;
  if (!u.get(CURLUPART_PATH, path)) return false;
  static constexpr std::string_view kPrefix = "/releases/";
  // The size test refuses the bare prefix: its 10 characters need at least one more behind them.
  return path.size() > kPrefix.size() && path.compare(0, kPrefix.size(), kPrefix) == 0;
}

}  // namespace linvo::platform
