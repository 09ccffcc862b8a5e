#pragma once
// The processes under this test process that still run, read from /proc: a reaped child is gone
// and a zombie does not count.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/tests/test_support.hpp"

namespace linvo::app::testing {

// Every running process with its parent.
inline std::map<pid_t, pid_t> running_process_parents() {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string st = read_text(e.path() / "stat");
    auto close = st.rfind(')');
    if (close == std::string::npos || close + 4 > st.size()) continue;
    std::istringstream rest(st.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state != "Z") parent[std::stoi(name)] = ppid;
  }
  return parent;
}

// This process's children that still run.
inline std::set<pid_t> live_children() {
  std::set<pid_t> out;
  for (auto [pid, ppid] : running_process_parents())
    if (ppid == ::getpid()) out.insert(pid);
  return out;
}

// This process's children that still run, and theirs (the whole tree under this process).
inline std::set<pid_t> live_descendants() {
  const auto parent = running_process_parents();
  std::set<pid_t> out;
  bool grew = true;
  while (grew) {
    grew = false;
    for (auto [pid, ppid] : parent)
      if (!out.count(pid) && (ppid == ::getpid() || out.count(ppid))) grew = out.insert(pid).second || grew;
  }
  return out;
}

// The processes `live()` lists that `before` did not, looked for up to `looks` times 10 ms apart
// until none is left.
template <class Live>
std::set<pid_t> still_running_since(const std::set<pid_t>& before, Live live, int looks) {
  std::set<pid_t> left;
  for (int i = 0; i < looks; ++i) {
    left = live();
    for (pid_t p : before) left.erase(p);
    if (left.empty() || i + 1 == looks) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return left;
}

}  // namespace linvo::app::testing
