#include "platform/socket_interpose.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_set>

namespace linvo::platform {
namespace {

std::atomic<SocketCheck> g_check{nullptr};
std::atomic<ConnectCall> g_test_connect{nullptr};
std::atomic<SendtoCall> g_test_sendto{nullptr};

// The sockets marked for one connect past the check; the count keeps every other connect() off
// the lock.
std::mutex g_exempt_mu;
std::unordered_set<int> g_exempt;
std::atomic<std::size_t> g_exempt_count{0};

// With 5 and 7 marked, a call for 5 erases it, stores a count of 1 and returns true; a second call
// for 5 returns false.
bool take_exemption(int fd) {
  if (g_exempt_count.load() == 0) return false;
  std::lock_guard lock(g_exempt_mu);
  if (g_exempt.erase(fd) == 0) return false;
  g_exempt_count.store(g_exempt.size());
  return true;
}

ConnectCall real_connect() {
  // RTLD_NEXT skips this object's own definition; calling connect by name here would re-enter the
  // wrapper and recurse.
  static ConnectCall c = reinterpret_cast<ConnectCall>(::dlsym(RTLD_NEXT, "connect"));
  return c;
}

SendtoCall real_sendto() {
  static SendtoCall c = reinterpret_cast<SendtoCall>(::dlsym(RTLD_NEXT, "sendto"));
  return c;
}

}  // namespace

void socket_check_exempt_next_connect(int fd) {
  std::lock_guard lock(g_exempt_mu);
  // Marking a descriptor twice still gives one exemption, since the set holds it once.
  g_exempt.insert(fd);
  g_exempt_count.store(g_exempt.size());
}

void socket_check_exempt_clear(int fd) { (void)take_exemption(fd); }

SocketCheck set_socket_check(SocketCheck check) { return g_check.exchange(check); }
SocketCheck socket_check() { return g_check.load(); }

int system_connect(int fd, const sockaddr* addr, socklen_t len) {
  if (auto t = g_test_connect.load()) return t(fd, addr, len);
  return real_connect()(fd, addr, len);
}

ssize_t system_sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* addr, socklen_t len) {
  if (auto t = g_test_sendto.load()) return t(fd, buf, n, flags, addr, len);
  return real_sendto()(fd, buf, n, flags, addr, len);
}

void TEST_set_system_socket_calls(ConnectCall connect_call, SendtoCall sendto_call) {
  g_test_connect.store(connect_call);
  g_test_sendto.store(sendto_call);
}

}  // namespace linvo::platform

extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  // Taken before the check is loaded, so the mark is used up even when no check is set.
  const bool exempt = linvo::platform::take_exemption(fd);
  if (auto check = linvo::platform::g_check.load(); check && !exempt) {
    if (int e = check(fd, addr, len, false); e != 0) {
      errno = e;
      return -1;
    }
  }
  return linvo::platform::system_connect(fd, addr, len);
}

extern "C" ssize_t sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* addr, socklen_t len) {
  // Without an address this is a send on a connected socket: nothing to check.
  if (auto check = linvo::platform::g_check.load(); check && addr != nullptr) {
    // The flag is true for any sendto() with an address, whatever the socket's type; connect()
    // passes false even for UDP.
    if (int e = check(fd, addr, len, true); e != 0) {
      errno = e;
      return -1;
    }
  }
  return linvo::platform::system_sendto(fd, buf, n, flags, addr, len);
}
