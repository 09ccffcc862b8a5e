/*
 * Turns the text of one HTTP request into a whole reply by checking route, token and forced
 * failure in that order, so a wrong token gives 401 even with health_500 on.
 */
#include "http_answer.hpp"

#include <cctype>

namespace {

// Names compare in lower case and the first match wins; an absent header and an empty one both
// give an empty string.
std::string header_value(const std::string& request, std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = request.find("\r\n");
  while (at != std::string::npos) {
    at += 2;
    std::size_t end = request.find("\r\n", at);
    // end == at is the blank line that closes the head, so the body is never searched.
    if (end == std::string::npos || end == at) break;
    std::string line = request.substr(at, end - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string n = line.substr(0, colon);
      for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (n == name) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    at = end;
  }
  return {};
}

// `headers` must be empty or end in CRLF, since the Connection line follows it directly.
std::string response(int status, const std::string& reason, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

}  // namespace

std::string fake_sidecar_http_answer(const std::string& request, const FakeSidecarIdentity& id,
                                     const std::set<std::string>& modes) {
  // The space after the path makes the match exact: "GET /health?x=1" gets 404.
  const bool health = request.rfind("GET /health ", 0) == 0;
  if (!health) return response(404, "Not Found", "", "{\"detail\":\"Not Found\"}");
  if (header_value(request, "X-Kestrum-Internal-Token") != id.internal_token)
    return response(401, "Unauthorized", "", "{\"detail\":\"internal token required\"}");
  if (modes.count("health_500")) return response(500, "Internal Server Error", "", "{\"detail\":\"boom\"}");
  std::string identity;
  if (!modes.count("no_identity_headers"))
    identity = "X-Linvo-Boot-Nonce: " + id.boot_nonce + "\r\nX-Linvo-Driver-Version: " + id.driver_version +
               "\r\nX-Linvo-Kestrum-Digest: " + id.kestrum_digest + "\r\n";
  return response(200, "OK", identity, "{\"status\":\"healthy\"}");
}
