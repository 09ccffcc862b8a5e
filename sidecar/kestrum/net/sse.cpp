/*
 * Turns body pieces into events. Bytes gather in `pending_` until a line feed completes a line;
 * each line then adds to `current_`, and an empty line passes the event to the sink. Errors from
 * the cap or the sink travel back through `feed`.
 */
#include "sidecar/kestrum/net/sse.hpp"

namespace kestrum::net {

using linvo::base::Error;
using linvo::base::Result;

Result<void> SseReader::feed(std::string_view piece) {
  std::size_t start = 0;
  while (start < piece.size()) {
    const std::size_t lf = piece.find('\n', start);
    if (lf == std::string_view::npos) {
      pending_.append(piece.substr(start));
      // Unfinished text counts too, so a line that never ends cannot grow past the cap unnoticed.
      if (pending_.size() + current_.data.size() > max_)
        return Error("SSE_EVENT_TOO_LARGE", "an event is larger than " + std::to_string(max_) + " bytes");
      return {};
    }
    pending_.append(piece.substr(start, lf - start));
    start = lf + 1;
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    // Swapping empties `pending_` before the line is handled, so the next line starts fresh.
    std::string text;
    text.swap(pending_);
    LINVO_TRY(line(text));
  }
  return {};
}

Result<void> SseReader::finish() {
  // An event the body did not close with an empty line is incomplete: it is dropped.
  pending_.clear();
  current_ = SseEvent{};
  has_data_ = false;
  return {};
}

Result<void> SseReader::line(std::string_view text) {
  if (text.empty()) return dispatch();
  if (text[0] == ':') return {};
  const std::size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  // Only one space is dropped: "data:  x" yields " x".
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) current_.data.push_back('\n');
    current_.data.append(value);
    has_data_ = true;
    if (current_.data.size() > max_)
      return Error("SSE_EVENT_TOO_LARGE", "an event is larger than " + std::to_string(max_) + " bytes");
  } else if (field == "event") {
    current_.event = std::string(value);
  } else if (field == "id") {
    current_.id = std::string(value);
  }
  return {};
}

Result<void> SseReader::dispatch() {
  // Without a data line nothing is sent, and any event name or id gathered so far is discarded.
  if (!has_data_) {
    current_ = SseEvent{};
    return {};
  }
  SseEvent ev = std::move(current_);
  current_ = SseEvent{};
  has_data_ = false;
  if (ev.event.empty()) ev.event = "message";
  return sink_(ev);
}

}  // namespace kestrum::net
