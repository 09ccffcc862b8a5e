/*
 * Asks the sidecar on the loopback port for /health and accepts the answer only if it comes from
 * the expected launch and reports "healthy". The probe opens a fresh connection, sends one
 * request, reads until the peer closes, then checks status line, identity headers and body in that
 * order. The first check that fails decides the "HEALTH_" error returned. It blocks the calling
 * thread and keeps no state between calls.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/agent/sidecar_supervisor/sidecar.hpp"
#include "base/unique_fd.hpp"
#include "base/fs.hpp"

namespace linvo::app::agent::sidecar_supervisor {

namespace {

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// Connects in non-blocking mode so that poll can limit the wait to 250 ms, then restores the old
// flags, because the send and receive timeouts set later only matter on a blocking socket.
base::Result<void> connect_with_timeout(int fd, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) return base::Error{"HEALTH_CONNECT:" + base::errno_text(errno)};
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, 250);
    // poll returns 0 on a timeout without setting errno, so ETIMEDOUT is filled in.
    if (n <= 0) return base::Error{"HEALTH_CONNECT:" + base::errno_text(n == 0 ? ETIMEDOUT : errno)};
    // A refused connection also wakes poll; SO_ERROR tells whether the connect really succeeded.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Error{"HEALTH_CONNECT:" + base::errno_text(err)};
  }
  ::fcntl(fd, F_SETFL, flags);
  return {};
}

}  // namespace

base::Result<void> sidecar_health_probe_http(const SidecarEndpoint& endpoint) {
  base::UniqueFd s{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::Error{"HEALTH_CONNECT:" + base::errno_text(errno)};
  LINVO_TRY(connect_with_timeout(s.fd, endpoint.port));
  // Half a second, applied to each single send or recv call and not to the exchange as a whole.
  timeval tv{0, 500000};
  if (::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
    return base::Error{"HEALTH_READ_TIMEOUT:" + base::errno_text(errno)};
  if (::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return base::Error{"HEALTH_WRITE_TIMEOUT:" + base::errno_text(errno)};
  // "Connection: close" is needed: the read loop ends only when the peer closes, and a connection
  // kept open would end in a read timeout instead.
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint.port) +
                          "\r\nX-Kestrum-Internal-Token: " + endpoint.identity.internal_token +
                          "\r\nConnection: close\r\n\r\n";
  std::string_view rest(req);
  while (!rest.empty()) {
    // send may take only part of the request, so the loop continues with the rest. MSG_NOSIGNAL
    // turns a closed peer into EPIPE instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(s.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Error{"HEALTH_REQUEST_WRITE:" + base::errno_text(n < 0 ? errno : EPIPE)};
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string resp;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error{"HEALTH_RESPONSE_READ:" + base::errno_text(errno)};
    if (n == 0) break;
    resp.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::utf8_valid(resp)) return base::Error{"HEALTH_RESPONSE_UTF8:invalid utf-8"};
  auto split = resp.find("\r\n\r\n");
  if (split == std::string::npos) return base::Error{"HEALTH_RESPONSE_MALFORMED"};
  std::string_view head(resp.data(), split);
  std::string body = resp.substr(split + 4);
  if (head.empty()) return base::Error{"HEALTH_STATUS_MISSING"};
  auto eol = head.find("\r\n");
  std::string status_line(head.substr(0, eol));
  // The space after 200 is part of the match, so "HTTP/1.1 204 No Content" and a bare "HTTP/1.1
  // 200" are both rejected.
  if (status_line.rfind("HTTP/1.1 200 ", 0) != 0 && status_line.rfind("HTTP/1.0 200 ", 0) != 0)
    return base::Error{"HEALTH_STATUS_REJECTED:" + status_line};
  std::map<std::string, std::string> headers;
  // Without a line end the head is only a status line; the loop is skipped and the identity check
  // below fails.
  std::size_t at = eol == std::string_view::npos ? head.size() : eol + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    std::string_view line = head.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
    at = next == std::string_view::npos ? head.size() : next + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = trim(line.substr(0, colon));
    // HTTP header names ignore case, and the wanted names below are in lower case. A repeated
    // header keeps its last value.
    name = base::ascii_lower(name);
    headers[name] = trim(line.substr(colon + 1));
  }
  const std::pair<const char*, const std::string*> wanted[] = {
      {"x-linvo-boot-nonce", &endpoint.identity.boot_nonce},
      {"x-linvo-driver-version", &endpoint.identity.driver_version},
      {"x-linvo-kestrum-digest", &endpoint.identity.kestrum_digest}};
  for (const auto& [name, value] : wanted) {
    auto it = headers.find(name);
    // A missing header and a differing value give the same error. A sidecar from another start
    // that answers on this port with a different nonce is turned away here.
    if (it == headers.end() || it->second != *value) return base::Error{std::string("HEALTH_HEADER_IDENTITY_MISMATCH:") + name};
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::Error{std::string("HEALTH_BODY_INVALID:") + e.what()};
  }
  // Identity belongs in the headers only: one of these keys in the body fails the probe even when
  // its value is right.
  if (j.is_object()) {
    for (const char* key : {"boot_nonce", "kestrum_digest", "driver_version"})
      if (j.contains(key)) return base::Error{std::string("HEALTH_BODY_LEAKS_IDENTITY:") + key};
  }
  // A body that is valid JSON but no object, such as an array, skips the check above and is
  // rejected here.
  if (!j.is_object() || !j.contains("status") || !j["status"].is_string())
    return base::Error{"HEALTH_BODY_INVALID:the body needs a text \"status\""};
  const std::string status = j["status"].get<std::string>();
  if (status != "healthy") return base::Error{"HEALTH_BODY_STATUS_REJECTED:" + status};
  return {};
}

}  // namespace linvo::app::agent::sidecar_supervisor
