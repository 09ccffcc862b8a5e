#include "platform/socket_interpose.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace linvo::platform {
namespace {

std::atomic<SocketCheck> g_check{nullptr};
std::atomic<ConnectCall> g_test_connect{nullptr};
std::atomic<SendtoCall> g_test_sendto{nullptr};

ConnectCall real_connect() {
  static ConnectCall c = reinterpret_cast<ConnectCall>(::dlsym(RTLD_NEXT, "connect"));
  return c;
}

SendtoCall real_sendto() {
  static SendtoCall c = reinterpret_cast<SendtoCall>(::dlsym(RTLD_NEXT, "sendto"));
  return c;
}

}  // namespace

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
  if (auto check = linvo::platform::g_check.load()) {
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
    if (int e = check(fd, addr, len, true); e != 0) {
      errno = e;
      return -1;
    }
  }
  return linvo::platform::system_sendto(fd, buf, n, flags, addr, len);
}
