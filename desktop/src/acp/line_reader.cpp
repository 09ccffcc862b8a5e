/*
 * Cuts a byte stream into lines: next() searches the bytes it already holds and asks the source
 * for more only when they contain no line feed. start_ and scan_ keep the position between calls,
 * and checked_line strips the carriage return and checks the encoding.
 */
#include "desktop/src/acp/line_reader.hpp"

#include "base/utf8.hpp"

namespace linvo::app::acp {

namespace {

LineReader::Next checked_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!base::utf8_valid(line)) return {LineReader::Status::failed, {}, "stream did not contain valid UTF-8"};
  return {LineReader::Status::line, line, {}};
}

}  // namespace

LineReader::Next LineReader::next(const platform::Deadline& deadline) {
  const auto too_long = [this] {
    over_cap_ = true;
    buf_.clear();
    start_ = scan_ = 0;
    return Next{Status::failed, {}, "line longer than " + std::to_string(max_line_) + " bytes"};
  };
  if (over_cap_) return too_long();
  for (;;) {
    std::size_t nl = buf_.find('\n', start_ + scan_);
    // With a cap of 10, 11 bytes before the line feed pass only if the last is '\r'.
    if (nl != std::string::npos && max_line_ > 0 && nl - start_ > max_line_ &&
        !(nl - start_ == max_line_ + 1 && buf_[nl - 1] == '\r'))
      return too_long();
    if (nl != std::string::npos) {
      std::string_view line(buf_.data() + start_, nl - start_);
      start_ = nl + 1;
      scan_ = 0;
      return checked_line(line);
    }
    scan_ = buf_.size() - start_;
    // With a cap of 10, 11 waiting bytes may still be ten and a '\r'; 12 cannot fit. At the end of
    // the stream no line feed can follow, so 11 already fails below.
    if (max_line_ > 0 && scan_ > max_line_ + 1) return too_long();
    if (eof_) {
      if (max_line_ > 0 && scan_ > max_line_) return too_long();
      if (scan_ == 0) return {Status::eof, {}, {}};
      std::string_view line(buf_.data() + start_, scan_);
      start_ = buf_.size();
      scan_ = 0;
      return checked_line(line);
    }
    // Handed-out bytes are dropped once they are at least half of the buffer: each byte moves a
    // bounded number of times, so reading stays linear.
    if (start_ > 0 && start_ >= buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
    std::size_t old = buf_.size();
    buf_.resize(old + kReadBuffer);
    auto r = source_(buf_.data() + old, kReadBuffer, deadline);
    // Cuts off the unfilled part, which would otherwise be read as data.
    buf_.resize(old + (r.status == platform::IoStatus::ok ? r.bytes : 0));
    switch (r.status) {
      case platform::IoStatus::ok: break;
      case platform::IoStatus::eof: eof_ = true; break;
      case platform::IoStatus::timed_out: return {Status::timed_out, {}, {}};
      case platform::IoStatus::failed: return {Status::failed, {}, r.error};
    }
  }
}

}  // namespace linvo::app::acp
