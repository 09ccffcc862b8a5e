#pragma once
// A ledger with a veto on the process's own socket layer: every connect or datagram to anything
// but a loopback address literal or a Unix-domain socket is refused (EPERM) and appended as one
// line to "outbound-connects.jsonl". Child processes, and clients that bring their own network
// stack, are outside it; it is not a network boundary.
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo_kestrum {

// A destination as the caller gave it: an address tuple (host text, port and, for IPv6, flow
// and scope) or, for a Unix socket, a path.
struct SocketDestination {
  bool tuple = true;
  std::string host;  // the path when not a tuple
  std::vector<long long> rest;  // port first
};

// The destination a system call names; none for an address this layer cannot read.
std::optional<SocketDestination> destination_of(const sockaddr* addr, socklen_t len);

class OutboundSocketGuard {
 public:
  // The operations a guard passes allowed calls on to. connect: 0 or an errno.
  struct Calls {
    std::function<int(int fd, int family, const SocketDestination&)> connect;
    std::function<linvo::base::Result<long long>(int fd, std::string_view data, int family, const SocketDestination&)>
        sendto;
  };
  // `underlying` defaults to the system calls (through the platform layer, unchecked).
  explicit OutboundSocketGuard(std::filesystem::path log_path, Calls underlying = {});
  ~OutboundSocketGuard();

  static bool is_allowed(int family, const SocketDestination& destination);
  // Appends {"address", "family", "result": "denied"}; the file and its folder come with the
  // first refusal.
  linvo::base::Result<void> record_denied(int family, const SocketDestination& destination);

  // Refused: OSError "[Errno 1] linvo-embedded denied external connect: <address>".
  linvo::base::Result<void> connect(int fd, int family, const SocketDestination& destination);
  // Refused: EPERM returned, nothing raised (a failed log write gives its own errno).
  int connect_ex(int fd, int family, const SocketDestination& destination);
  // Refused: OSError "[Errno 1] linvo-embedded denied external datagram: <address>".
  linvo::base::Result<long long> sendto(int fd, std::string_view data, int family, const SocketDestination& destination);

  // Puts the guard over every connect() and sendto() of the process; a second call does
  // nothing. uninstall() puts back the check that was in force at install.
  void install();
  void uninstall();
  bool installed() const { return installed_; }

 private:
  std::filesystem::path log_path_;
  Calls calls_;
  bool installed_ = false;
  void* previous_check_ = nullptr;
};

}  // namespace linvo_kestrum
