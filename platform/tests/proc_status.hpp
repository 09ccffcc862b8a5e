#pragma once
// What /proc tells about processes, for tests of child-process lifetimes.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace linvo::testing {

struct ProcStat {
  bool exists = false;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// A process may go while its file is read: then reading fails (ESRCH and the like), and the
// process counts as gone, never as an error.
inline std::string read_proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      text.clear();
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

inline ProcStat proc_stat(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  ProcStat s;
  auto close = text.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return s;
  std::istringstream rest(text.substr(close + 1));
  s.exists = static_cast<bool>(rest >> s.state >> s.ppid >> s.pgrp);
  return s;
}

// Running: present and not a zombie.
inline bool process_running(pid_t pid) {
  ProcStat s = proc_stat(pid);
  return s.exists && s.state != 'Z' && s.state != 'X';
}

// Waits a little for a killed process to go (a process reparented to init is reaped there).
inline bool process_gone_soon(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The numeric names of a /proc folder. Entries come and go while it is listed (processes end,
// descriptors close), so every step takes an error code: the range-for's increment would throw.
inline std::vector<long> proc_numbers(const std::string& dir) {
  std::vector<long> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    out.push_back(std::stol(name));
  }
  return out;
}

// The children of this process that have ended and were never reaped.
inline std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (long n : proc_numbers("/proc")) {
    const auto pid = static_cast<pid_t>(n);
    ProcStat s = proc_stat(pid);
    if (s.exists && s.ppid == self && s.state == 'Z') out.push_back(pid);
  }
  return out;
}

// The open descriptors of a process (none once it is gone).
inline std::vector<int> open_fds(pid_t pid) {
  std::vector<int> out;
  for (long n : proc_numbers("/proc/" + std::to_string(pid) + "/fd")) out.push_back(static_cast<int>(n));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace linvo::testing
