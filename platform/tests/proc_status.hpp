#pragma once
// What /proc tells about processes, for tests of child-process lifetimes.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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

inline ProcStat proc_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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

// The children of this process that have ended and were never reaped.
inline std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::stol(name));
    ProcStat s = proc_stat(pid);
    if (s.exists && s.ppid == self && s.state == 'Z') out.push_back(pid);
  }
  return out;
}

// The open descriptors of a process.
inline std::vector<int> open_fds(pid_t pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    out.push_back(std::stoi(e.path().filename().string()));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace linvo::testing
