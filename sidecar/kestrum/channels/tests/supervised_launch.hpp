#pragma once
// kestrum-sidecar started as its supervisor starts it: the secrets written to a hand-off pipe,
// a listening socket on 127.0.0.1 and the lifeline pipe, at the descriptor numbers the program
// expects. For the tests and benchmarks that run the real program; each keeps its own way of
// reading the program and of ending it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.hpp"

namespace kestrum::testing {

// The environment of a supervised start on the descriptors below, under the fixed driver version
// and digest, with no MCP server behind its address.
inline std::map<std::string, std::string> supervised_environment(const std::string& boot_nonce,
                                                                 const std::filesystem::path& state_dir,
                                                                 const std::string& connector_url) {
  return {
      {"PATH", "/usr/bin:/bin"},
      {"LINVO_SECRET_HANDOFF_FD", "10"},
      {"LINVO_LISTEN_FD", "11"},
      {"LINVO_SUPERVISOR_LIFELINE_FD", "12"},
      {"LINVO_SUPERVISOR_CHANNEL", "fd"},
      {"LINVO_BOOT_NONCE", boot_nonce},
      {"LINVO_DRIVER_VERSION", "driver 7"},
      {"LINVO_KESTRUM_DIGEST", "sha256:" + std::string(64, 'c')},
      {"LINVO_KESTRUM_STATE_DIR", state_dir.string()},
      {"GATEWAY_HOST", "127.0.0.1"},
      {"GATEWAY_ENABLE_DOCS", "false"},
      {"LINVO_MCP_URL", "http://127.0.0.1:9/mcp"},
      {"LINVO_MODEL_CONNECTOR_URL", connector_url},
  };
}

struct SupervisedLaunch {
  std::string program;
  std::string secrets;  // the JSON text written to the hand-off pipe
  std::map<std::string, std::string> environment;
  linvo::platform::StdStream err = linvo::platform::StdStream::pipe;
  int backlog = 16;
};

// The started program and the supervisor's ends of its descriptors, which the caller closes:
// closing `lifeline_w` asks the program to stop.
struct SupervisedStart {
  std::unique_ptr<linvo::platform::ChildProcess> child;  // none when the start failed
  int listen_fd = -1;
  int lifeline_w = -1;
  int port = 0;
  std::chrono::steady_clock::time_point spawned_at;  // just before the program was started
  std::string error;  // the step that failed, empty when the program runs
};

inline SupervisedStart start_supervised(const SupervisedLaunch& launch) {
  SupervisedStart s;
  auto failed = [&](const char* step) {
    s.error = std::string(step) + ": " + std::strerror(errno);
    return std::move(s);
  };
  int handoff[2], lifeline[2];
  if (::pipe2(handoff, O_CLOEXEC) != 0) return failed("pipe");
  if (::pipe2(lifeline, O_CLOEXEC) != 0) {
    ::close(handoff[0]);
    ::close(handoff[1]);
    return failed("pipe");
  }
  s.lifeline_w = lifeline[1];
  const bool written = ::write(handoff[1], launch.secrets.data(), launch.secrets.size()) ==
                       static_cast<ssize_t>(launch.secrets.size());
  ::close(handoff[1]);
  auto close_child_ends = [&] {
    ::close(handoff[0]);
    ::close(lifeline[0]);
  };
  if (!written) {
    close_child_ends();
    return failed("write");
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s.listen_fd < 0 || ::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(s.listen_fd, launch.backlog) != 0 ||
      ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close_child_ends();
    return failed("listening socket");
  }
  s.port = ntohs(a.sin_port);
  linvo::platform::ChildOptions o{linvo::platform::StdStream::null, linvo::platform::StdStream::pipe, launch.err};
  o.environment.emplace();
  for (const auto& [k, v] : launch.environment) o.environment->push_back(k + "=" + v);
  o.fds = {{handoff[0], 10}, {s.listen_fd, 11}, {lifeline[0], 12}};
  s.spawned_at = std::chrono::steady_clock::now();
  auto c = linvo::platform::ChildProcess::spawn(launch.program, {}, o);
  close_child_ends();
  if (!c.ok()) {
    s.error = c.error();
    return s;
  }
  s.child = std::move(*c);
  return s;
}

}  // namespace kestrum::testing
