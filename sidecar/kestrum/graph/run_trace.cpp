/*
 * Writes trace points to one append-mode file shared by the process. The first call to reach
 * trace_file() reads the environment and opens the file; with the variable unset or empty, or the
 * open failed, `file` stays null and every later point returns early.
 */
#include "sidecar/kestrum/graph/run_trace.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kestrum::graph {

namespace {

struct TraceFile {
  std::FILE* file = nullptr;
  std::mutex mu;
  TraceFile() {
    const char* path = std::getenv("KESTRUM_RUN_TRACE");
    if (path && *path) file = std::fopen(path, "a");
  }
};

TraceFile& trace_file() {
  static TraceFile t;
  return t;
}

}  // namespace

bool run_trace_on() { return trace_file().file != nullptr; }

void run_trace(std::string_view who, std::string_view what) {
  auto& t = trace_file();
  if (!t.file) return;
  // Taken before the lock, so two threads' lines can stand in the file slightly out of time order.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count();
  const long tid = static_cast<long>(::syscall(SYS_gettid));
  std::lock_guard lock(t.mu);
  std::fprintf(t.file, "%lld %ld %.*s %.*s\n", static_cast<long long>(us), tid, static_cast<int>(who.size()), who.data(),
               static_cast<int>(what.size()), what.data());
  // Flushed per line, so points already written outlive a crash of the process.
  std::fflush(t.file);
}

void RunTraceSpan::point(std::string_view when) const {
  std::string what(what_);
  what += ' ';
  what += when;
  run_trace(who_, what);
}

}  // namespace kestrum::graph
