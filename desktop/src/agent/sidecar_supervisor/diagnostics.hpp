#pragma once
// What the sidecar writes on standard error: every line is masked (tokens, bearer values, long
// hex runs), kept in a 200-line tail that start errors carry, and appended to a size-capped log
// under the state directory ("supervision/sidecar-stderr-<nonce>.log", two rotations).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent::sidecar_supervisor {

inline constexpr std::size_t kStderrTailLines = 200;
inline constexpr std::uint64_t kStderrLogLimit = 2 * 1024 * 1024;

std::string sidecar_redact_line(std::string_view line);

// The last lines of standard error, oldest first, already masked. Shared by the reader thread
// and the process handle.
class SidecarStderrTail {
 public:
  void append(std::string line);
  // The lines joined by a backslash and "n" (one line of text); "<stderr-lock-poisoned>" once
  // poisoned.
  std::string joined() const;
  std::deque<std::string> lines() const;
  // Called by the reader once standard error has ended.
  void close();
  // Waits until close() was called or `limit` has passed. A sidecar that fails writes its words
  // on standard error and exits; its standard output may be seen closed first, and an error read
  // then must still carry those words.
  void wait_closed(std::chrono::milliseconds limit) const;
  void TEST_poison() { poisoned_ = true; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable closed_cv_;
  std::deque<std::string> lines_;
  bool poisoned_ = false;
  bool closed_ = false;
};

// `error` + ":stderr=" + the tail, or `error` alone when the tail is empty.
std::string sidecar_error_with_stderr(const SidecarStderrTail& tail, std::string_view error);

class SidecarStderrLog {
 public:
  // Makes the "supervision" folder (a file or link standing there is removed), prunes the logs
  // of earlier starts to the 9 newest and opens this start's log for appending.
  static base::Result<std::unique_ptr<SidecarStderrLog>> open(const std::filesystem::path& state_dir,
                                                              std::string_view boot_nonce,
                                                              std::uint64_t limit = kStderrLogLimit);
  // Appends one line (rotating first when it would pass the limit); never fails: a failed write
  // or rotation turns logging off for good.
  void append(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  bool reopen();
  std::filesystem::path path_;
  std::ofstream file_;
  bool open_ = false;
  std::uint64_t written_ = 0;
  std::uint64_t limit_ = kStderrLogLimit;
};

}  // namespace linvo::app::agent::sidecar_supervisor
