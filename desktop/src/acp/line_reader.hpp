#pragma once
// Reads one line at a time from a byte stream (a child's standard output) through a fixed read
// buffer. A line is found in time linear in its bytes: the search for the line end resumes where
// the previous read stopped. A line may be capped, so that a peer that never sends a line feed
// cannot make this side hold its output without bound.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/child_process.hpp"

namespace linvo::app::acp {

class LineReader {
 public:
  static constexpr std::size_t kReadBuffer = 8192;
  // Fills at most `size` bytes, waiting until the deadline.
  using Source = std::function<platform::ReadOutcome(char* buf, std::size_t size, const platform::Deadline&)>;

  enum class Status { line, eof, timed_out, failed };
  struct Next {
    Status status = Status::line;
    std::string_view line;  // line: without its "\n" or "\r\n"; valid until the next call
    std::string error;      // failed: the reader's text
  };

  // `max_line`: the most bytes a line may hold (without its line end); 0: no cap.
  explicit LineReader(Source source, std::size_t max_line = 0) : source_(std::move(source)), max_line_(max_line) {}

  // The next line. The last bytes before the end of the stream count as a line even without a
  // line feed. A line that is not UTF-8 fails with "stream did not contain valid UTF-8"; a time-out
  // keeps what was read, so a later call goes on with the same line. A line past the cap fails
  // with "line longer than <cap> bytes", and so does every later call.
  Next next(const platform::Deadline& deadline);

 private:
  Source source_;
  std::size_t max_line_ = 0;
  bool over_cap_ = false;
  std::string buf_;
  std::size_t start_ = 0;  // first byte not yet handed out
  std::size_t scan_ = 0;   // bytes before this (from start_) hold no line feed
  bool eof_ = false;
};

}  // namespace linvo::app::acp
