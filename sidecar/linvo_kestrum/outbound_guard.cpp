/*
 * Refuses connects and datagrams whose destination is neither a loopback literal nor a Unix
 * socket, and writes a log line for the refusal before answering. Calls arrive in two ways:
 * through the guard's own connect, connect_ex and sendto, or, once install has run, through
 * guarded_check, which is handed to the platform layer as its socket check. Both ways share
 * is_allowed for the verdict and record_denied for the log. guarded_check is a plain function with
 * no object of its own, so it finds its guard through g_installed, which holds one guard at most.
 */
#include "sidecar/linvo_kestrum/outbound_guard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "sidecar/linvo_kestrum/errors.hpp"
#include "sidecar/linvo_kestrum/line_json.hpp"
#include "platform/socket_interpose.hpp"

namespace linvo_kestrum {

using linvo::base::Error;
using linvo::base::Result;

namespace {

// Null while no guard is installed. install claims it by compare-exchange, so of two guards trying
// at once only one gets in.
std::atomic<OutboundSocketGuard*> g_installed{nullptr};

// Gives none when family and shape disagree, the port is missing, the host is no address literal
// or the path is too long. `len` is set only on success.
std::optional<sockaddr_storage> to_sockaddr(int family, const SocketDestination& d, socklen_t& len) {
  sockaddr_storage ss{};
  if (family == AF_INET && d.tuple && !d.rest.empty()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(d.rest[0]));
    if (::inet_pton(AF_INET, d.host.c_str(), &a->sin_addr) != 1) return std::nullopt;
    len = sizeof(sockaddr_in);
    return ss;
  }
  if (family == AF_INET6 && d.tuple && !d.rest.empty()) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(d.rest[0]));
    if (::inet_pton(AF_INET6, d.host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    len = sizeof(sockaddr_in6);
    return ss;
  }
  // Strictly less, so that the zero-filled storage leaves a terminator after the path: with a
  // 108-byte sun_path the longest path is 107 bytes.
  if (family == AF_UNIX && !d.tuple && d.host.size() < sizeof(sockaddr_un::sun_path)) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    a->sun_family = AF_UNIX;
    std::memcpy(a->sun_path, d.host.data(), d.host.size());
    // Header, path and terminator: with sun_path at offset 2, "/tmp/a" gives 2 + 6 + 1 = 9.
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + d.host.size() + 1);
    return ss;
  }
  return std::nullopt;
}

// The two defaults report failure differently: connect returns the errno itself, sendto wraps it
// in an Error. An address that cannot be built ends in EINVAL before any system call.
OutboundSocketGuard::Calls system_calls() {
  OutboundSocketGuard::Calls c;
  c.connect = [](int fd, int family, const SocketDestination& d) {
    socklen_t len = 0;
    auto ss = to_sockaddr(family, d, len);
    if (!ss) return EINVAL;  // names are never resolved here
    return linvo::platform::system_connect(fd, reinterpret_cast<const sockaddr*>(&*ss), len) == 0 ? 0 : errno;
  };
  c.sendto = [](int fd, std::string_view data, int family, const SocketDestination& d) -> Result<long long> {
    socklen_t len = 0;
    auto ss = to_sockaddr(family, d, len);
    if (!ss) return errno_error(EINVAL, std::strerror(EINVAL));
    ssize_t n = linvo::platform::system_sendto(fd, data.data(), data.size(), 0,
                                               reinterpret_cast<const sockaddr*>(&*ss), len);
    if (n < 0) return errno_error(errno, std::strerror(errno));
    return static_cast<long long>(n);
  };
  return c;
}

nlohmann::json address_json(const SocketDestination& d) {
  if (!d.tuple) return d.host;
  nlohmann::json a = nlohmann::json::array({d.host});
  for (long long x : d.rest) a.push_back(x);
  return a;
}

// Renders the address as record_denied does, so a message can be matched to its log line.
std::string denied_text(std::string_view what, const SocketDestination& d) {
  return "[Errno " + std::to_string(EPERM) + "] linvo-embedded denied external " + std::string(what) + ": " +
         line_json(address_json(d), true);
}

int errno_of(const Error& e) {
  // record_denied's failures carry the system's errno as a field.
  const std::string_view n = e.field("errno");
  // EIO stands in for a missing field, because 0 would read as success to the callers.
  return n.empty() ? EIO : std::atoi(std::string(n).c_str());
}

// The process-wide check while a guard is installed.
int guarded_check(int fd, const sockaddr* addr, socklen_t len, bool datagram) {
  OutboundSocketGuard* g = g_installed.load();
  if (!g) return 0;
  auto d = destination_of(addr, len);
  const int family = addr ? addr->sa_family : AF_UNSPEC;
  // An address that could not be read has no destination and so falls through to the refusal.
  if (d && OutboundSocketGuard::is_allowed(family, *d)) return 0;
  (void)fd;
  (void)datagram;
  auto recorded = g->record_denied(family, d.value_or(SocketDestination{false, "", {}}));
  // When the log line cannot be written, the caller gets that failure's errno in place of EPERM.
  if (!recorded) return errno_of(std::move(recorded).take_error());
  return EPERM;
}

}  // namespace

// Each cast waits for its length check, so no field beyond what the caller supplied is read.
std::optional<SocketDestination> destination_of(const sockaddr* addr, socklen_t len) {
  if (!addr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return std::nullopt;
  char host[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return SocketDestination{true, host, {ntohs(a->sin_port)}};
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return SocketDestination{true, host, {ntohs(a->sin6_port), ntohl(a->sin6_flowinfo), a->sin6_scope_id}};
  }
  if (addr->sa_family == AF_UNIX) {
    const auto* a = reinterpret_cast<const sockaddr_un*>(addr);
    // The path ends at the supplied length, the size of sun_path or the first zero byte, whichever
    // comes first. An unnamed address, or one whose path starts with a zero byte, gives an empty
    // path.
    std::size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(a->sun_path, strnlen(a->sun_path, std::min(n, sizeof a->sun_path)));
    return SocketDestination{false, path, {}};
  }
  // Other families, and IP addresses too short for their structure, end up here; is_allowed
  // refuses them because they are not tuples or not a known family.
  return SocketDestination{false, "", {}};
}

// Only empty operations are filled in, so a caller can replace one and keep the system call for
// the other.
OutboundSocketGuard::OutboundSocketGuard(std::filesystem::path log_path, Calls underlying)
    : log_path_(std::move(log_path)), calls_(std::move(underlying)) {
  Calls sys = system_calls();
  if (!calls_.connect) calls_.connect = sys.connect;
  if (!calls_.sendto) calls_.sendto = sys.sendto;
}

// Without this, g_installed would go on pointing at a destroyed guard.
OutboundSocketGuard::~OutboundSocketGuard() { uninstall(); }

bool OutboundSocketGuard::is_allowed(int family, const SocketDestination& d) {
  if (family == AF_UNIX) return true;
  if (family != AF_INET && family != AF_INET6) return false;
  if (!d.tuple || (d.host.empty() && d.rest.empty())) return false;
  std::string host = d.host;
  // inet_pton takes no scope suffix, so "::1%lo0" is cut to "::1" first.
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // an IPv6 scope
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;  // a host name, "localhost" included: never resolved here
}

Result<void> OutboundSocketGuard::record_denied(int family, const SocketDestination& d) {
  nlohmann::json line = {{"address", address_json(d)}, {"family", family}, {"result", "denied"}};
  std::error_code ec;
  std::filesystem::create_directories(log_path_.parent_path(), ec);
  if (ec) return errno_error(ec.value(), ec.message());
  auto r = linvo::base::append_file(log_path_, line_json(line, true) + "\n");
  if (!r) {
    // EIO again replaces a zero errno, so the error carries a real number.
    int e = errno != 0 ? errno : EIO;
    return errno_error(e, r.error());
  }
  return {};
}

// A failed log write is returned in place of the refusal text; either way the underlying connect
// is not reached.
Result<void> OutboundSocketGuard::connect(int fd, int family, const SocketDestination& d) {
  if (!is_allowed(family, d)) {
    LINVO_TRY(record_denied(family, d));
    return os_error(denied_text("connect", d));
  }
  int e = calls_.connect(fd, family, d);
  if (e != 0) return errno_error(e, std::strerror(e));
  return {};
}

int OutboundSocketGuard::connect_ex(int fd, int family, const SocketDestination& d) {
  if (!is_allowed(family, d)) {
    auto r = record_denied(family, d);
    if (!r) return errno_of(std::move(r).take_error());
    return EPERM;
  }
  return calls_.connect(fd, family, d);
}

Result<long long> OutboundSocketGuard::sendto(int fd, std::string_view data, int family, const SocketDestination& d) {
  if (!is_allowed(family, d)) {
    LINVO_TRY(record_denied(family, d));
    return os_error(denied_text("datagram", d));
  }
  return calls_.sendto(fd, data, family, d);
}

// g_installed is claimed before the check is set, since guarded_check lets everything pass while
// it finds no guard. If another guard holds the place, installed_ stays false.
void OutboundSocketGuard::install() {
  if (installed_) return;
  OutboundSocketGuard* expected = nullptr;
  if (!g_installed.compare_exchange_strong(expected, this)) return;  // another guard rules
  previous_check_ = reinterpret_cast<void*>(linvo::platform::set_socket_check(guarded_check));
  installed_ = true;
}

// The flag keeps a guard that never got in from removing the check of the one that did.
void OutboundSocketGuard::uninstall() {
  if (!installed_) return;
  linvo::platform::set_socket_check(reinterpret_cast<linvo::platform::SocketCheck>(previous_check_));
  g_installed.store(nullptr);
  installed_ = false;
}

}  // namespace linvo_kestrum
