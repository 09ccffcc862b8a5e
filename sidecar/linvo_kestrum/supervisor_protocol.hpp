#pragma once
// The sidecar's half of the supervisor protocol: the secret hand-off (a stdin line on the stdio
// channel, an inherited pipe on the fd channel), the listening socket (a grant line, or an
// inherited descriptor), the lifeline, and the lines the sidecar writes (socket request, ready,
// shutdown acknowledgement on standard output; the start failure on standard error).
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/linvo_kestrum/runtime_settings.hpp"

namespace linvo_kestrum {

inline constexpr std::size_t kHandoffLineLimit = 4096;  // bytes, line end included
inline constexpr std::size_t kGrantLineLimit = 65536;

// Buffered line input. The hand-off and the grant come through the same reader, so that bytes
// the first read buffered are not lost to the second.
class LineReader {
 public:
  virtual ~LineReader() = default;
  // Up to and including the next "\n", at most `max_bytes`; empty at end of input.
  virtual linvo::base::Result<std::string> read_line(std::size_t max_bytes) = 0;
};

// The process's standard input.
LineReader& standard_input();
std::unique_ptr<LineReader> fd_line_reader(int fd);  // the reader does not own `fd`

// Reads and exports the hand-off; returns the accepted names sorted (empty: none announced).
linvo::base::Result<std::vector<std::string>> consume_secret_handoff(kestrum::config::Environment& env,
                                                                     PlatformFamily platform,
                                                                     LineReader& input);

std::string build_ready_line(const EmbeddedRuntimeSettings& s, pid_t pid, PlatformFamily platform);
std::string build_shutdown_ack_line(const EmbeddedRuntimeSettings& s, pid_t pid, PlatformFamily platform);
std::string build_failure_line(std::string_view error_text, PlatformFamily platform);
linvo::base::Result<std::string> build_supervisor_socket_request(const EmbeddedRuntimeSettings& s, pid_t pid,
                                                                 PlatformFamily platform);

// The duplicated-socket record of a grant line (non-empty bytes).
linvo::base::Result<std::string> parse_supervisor_socket_grant(std::string_view line,
                                                               const EmbeddedRuntimeSettings& s);

struct SupervisorSocket {
  int listen_fd = -1;  // owned by the caller from here on (close-on-exec)
  int lifeline_fd = -1;
};

// Where the stdio channel writes its request line (standard output by default).
using LineWriter = void (*)(std::string_view line);
void write_stdout_line(std::string_view line);
void write_stderr_line(std::string_view line);

linvo::base::Result<SupervisorSocket> acquire_supervisor_socket(const EmbeddedRuntimeSettings& s,
                                                                PlatformFamily platform, LineReader& input,
                                                                LineWriter write_request = write_stdout_line);

// Checks a listening socket the supervisor handed over: IPv4, bound to 127.0.0.1. Closes it on
// refusal ("supervisor socket must be a listening IPv4 127.0.0.1 socket").
linvo::base::Result<void> validate_supervisor_socket(int fd);

}  // namespace linvo_kestrum
