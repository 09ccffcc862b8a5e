// open-document FILE
//
// Runs the body of the `open_sdlxliff` command on FILE as the window's command does (path guards,
// read, extraction, the reply's JSON text written straight from the document) and prints its wall
// time, CPU time, the reply's size and the process's peak resident memory against the file's size,
// with the goals they are held to: under 3 s, and under 3 times the file in memory. The
// application data folders point into a fresh temporary folder, never the user's own.
// Exit status 1 when the command fails or a goal is missed.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "desktop/src/documents/documents.hpp"
#include "desktop/src/shell/app.hpp"

namespace {

double cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) * 1024.0;  // kilobytes on Linux
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: open-document FILE\n");
    return 2;
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = fs::absolute(argv[1], ec);
  const auto size = static_cast<double>(fs::file_size(file, ec));
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", argv[1], ec.message().c_str());
    return 2;
  }
  char tmpl[] = "/tmp/linvo-open-document-XXXXXX";
  const char* root = ::mkdtemp(tmpl);
  if (!root) return 2;
  ::setenv("HOME", (fs::path(root) / "home").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (fs::path(root) / "data").c_str(), 1);
  fs::create_directories(fs::path(root) / "home", ec);

  const double rss_before = peak_rss_bytes();
  linvo::app::shell::AppConfig config;
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_s();
  auto reply = linvo::app::documents::open_sdlxliff_json(config, file.string());
  const double cpu = cpu_s() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double peak = peak_rss_bytes();
  fs::remove_all(root, ec);
  if (!reply) {
    std::fprintf(stderr, "open_sdlxliff: %s\n", reply.error().c_str());
    return 1;
  }
  const bool time_met = wall < 3.0;
  const bool memory_met = peak < 3.0 * size;
  std::printf("file %.1f MB, reply %.1f MB\n", size / 1e6, static_cast<double>(reply->size()) / 1e6);
  std::printf("open_sdlxliff body: %.2f s wall, %.2f s CPU (goal < 3 s)  %s\n", wall, cpu,
              time_met ? "met" : "MISSED");
  std::printf("peak memory: %.0f MB = %.2fx the file (before the call %.0f MB; goal < 3x)  %s\n",
              peak / 1e6, peak / size, rss_before / 1e6, memory_met ? "met" : "MISSED");
  return time_met && memory_met ? 0 : 1;
}
