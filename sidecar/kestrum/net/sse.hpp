#pragma once
// A reader of server-sent events fed with body pieces as they arrive, wherever the pieces were
// cut. Lines end with LF or CRLF; an empty line ends an event; "data" lines are joined with LF;
// comment lines (":") and unknown fields are skipped. An event whose text would pass `max_event_bytes`
// fails with "SSE_EVENT_TOO_LARGE:...".
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kestrum::net {

struct SseEvent {
  std::string event;  // "message" when the stream named none
  std::string data;
  std::string id;
};

class SseReader {
 public:
  using Sink = std::function<linvo::base::Result<void>(const SseEvent&)>;
  explicit SseReader(Sink sink, std::size_t max_event_bytes = 8 * 1024 * 1024)
      : sink_(std::move(sink)), max_(max_event_bytes) {}
  // Hands every event that this piece completes to the sink; the sink's error stops the reading.
  linvo::base::Result<void> feed(std::string_view piece);
  // The end of the body: an event that was not closed by an empty line is dropped.
  linvo::base::Result<void> finish();

 private:
  linvo::base::Result<void> line(std::string_view text);
  linvo::base::Result<void> dispatch();
  Sink sink_;
  std::size_t max_;
  std::string pending_;
  SseEvent current_;
  bool has_data_ = false;
};

}  // namespace kestrum::net
