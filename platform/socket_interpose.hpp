#pragma once
// Our own layer over the process's connect() and sendto(): the program defines both symbols, so
// every caller in the process (its own code and the libraries it loaded) passes through here.
// A check, when set, sees the destination first and may refuse it with an errno; otherwise the
// system call runs. Sends on connected sockets, binds, accepts and name resolution are untouched.
#include <sys/socket.h>
#include <sys/types.h>

namespace linvo::platform {

// 0 lets the call through; anything else refuses it with that errno.
using SocketCheck = int (*)(int fd, const sockaddr* addr, socklen_t len, bool datagram);

// Sets the check (nullptr: none) and returns the one in force before.
SocketCheck set_socket_check(SocketCheck check);
SocketCheck socket_check();

// Marks a socket whose next connect() goes to the system without the check: the one road
// around it, for a client that must reach a service the check refuses (the mark is used up by
// that connect; clear it when the socket is closed without one).
void socket_check_exempt_next_connect(int fd);
void socket_check_exempt_clear(int fd);

// The system's own calls, bypassing the check.
int system_connect(int fd, const sockaddr* addr, socklen_t len);
ssize_t system_sendto(int fd, const void* buf, size_t n, int flags, const sockaddr* addr, socklen_t len);

// Test seam: stand-ins for the system calls behind the layer (nullptr: the real ones), so a test
// can act out a refused destination without a packet ever leaving the machine.
using ConnectCall = int (*)(int, const sockaddr*, socklen_t);
using SendtoCall = ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t);
void TEST_set_system_socket_calls(ConnectCall connect_call, SendtoCall sendto_call);

}  // namespace linvo::platform
