#pragma once
// The reader of a run's server-sent events: it cuts the body into frames, parses them, keeps the
// caller's last event id, journals every event but "end" and "messages" in the run ledger,
// forwards streamed assistant text to the stream-delta sink and "values" events as the
// conversation's shell state.
//
// What the sidecar sends is bounded here: the bytes waiting for a frame separator may not exceed
// kStreamFrameCap ("DRIVER_STREAM_FRAME_TOO_LARGE:<cap>") and the pending bytes of one piece of
// the body kStreamPendingCap ("DRIVER_STREAM_PENDING_TOO_LARGE:<cap>").
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/ledger/events.hpp"
#include "desktop/src/agent/ledger/store.hpp"

namespace linvo::app::agent::driver {

struct SseFrame {
  std::string event;
  nlohmann::json data;
  std::optional<std::string> id;
};

// A frame's fields with its data lines joined, before the data is read as JSON.
struct SseFields {
  std::string event;
  std::string data;
  std::optional<std::string> id;
};
// None for a blank or comment frame.
base::Result<std::optional<SseFields>> parse_sse_fields(std::string_view frame);
// The frame of those fields, its data read as JSON.
base::Result<SseFrame> sse_frame_of(const SseFields& fields);
// Both at once. None for a blank or comment frame.
base::Result<std::optional<SseFrame>> parse_sse_frame(std::string_view frame);

// Cuts a byte stream at the first LF LF or CR LF CR LF. It remembers how far it has looked, so
// a frame that arrives in many small pieces is scanned once, not once per piece.
class SseFrameCutter {
 public:
  explicit SseFrameCutter(std::size_t frame_cap = kStreamFrameCap, std::size_t pending_cap = kStreamPendingCap)
      : frame_cap_(frame_cap), pending_cap_(pending_cap) {}
  base::Result<void> append(std::string_view piece);
  // The next whole frame (without its separator), none when more bytes are needed, or the
  // frame-size error.
  base::Result<std::optional<std::string>> next();
  // True when what is left holds only ASCII white space.
  bool rest_is_blank() const;
  std::size_t pending() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;    // first byte not yet cut off
  std::size_t scanned_ = 0;  // bytes before this (from start_) hold no separator start
  std::size_t frame_cap_;
  std::size_t pending_cap_;
};

struct ShellStateParts {
  std::optional<std::string> title;
  std::optional<std::vector<TodoItem>> todos;
  std::optional<std::vector<std::string>> artifacts;
};
ShellStateParts shell_state_from_values(const nlohmann::json& data);
std::optional<TodoItem> todo_item_from_value(const nlohmann::json& element);

void forward_message_delta(KestrumDriver& d, std::string_view conversation_id, std::string_view execution_id,
                                  std::int64_t attempt_no, std::string_view run_attempt_id, const SseFrame& frame);

// One reader per stream. Feed it the body pieces in order, then finish it once.
class RunStreamReader {
 public:
  // Looks the attempt's conversation up once; without it no deltas and no shell states go out.
  RunStreamReader(KestrumDriver& d, RuntimeStore store, std::string execution_id, std::string run_attempt_id,
                  std::string run_id, std::optional<std::string>& last_event_id);
  // The first error stops the reader; later feeds return it again.
  base::Result<void> feed(std::string_view piece);
  // Whether "end" arrived, or "DRIVER_STREAM_TRUNCATED_FRAME" when a frame was left unfinished.
  base::Result<bool> finish();
  bool end_seen() const { return end_seen_; }
  // For a reader made before the reply named its run.
  void set_run_id(std::string run_id) { run_id_ = std::move(run_id); }

 private:
  base::Result<void> take(SseFields fields);
  base::Result<void> handle(const SseFrame& frame, std::string data_text);
  base::Result<void> journal(const std::string& id, const std::string& event,
                             const std::vector<base::Result<JournalPayload>>& payloads,
                             std::optional<ShellState> shell);

  // The last journalled frame: a frame of the same event whose data is the same text (most steps
  // of a run publish the state they were handed unchanged) takes its journal form and shell state
  // instead of reading the text and making its canonical form again.
  struct Journalled {
    std::string event;
    std::string data;
    std::vector<base::Result<JournalPayload>> payloads;
    std::optional<ShellState> shell;
  };
  std::optional<Journalled> last_;

  KestrumDriver& d_;
  RuntimeStore store_;
  std::string execution_id_, run_attempt_id_, run_id_;
  std::optional<std::string>& last_event_id_;
  std::optional<std::pair<std::string, std::int64_t>> conversation_;
  SseFrameCutter cutter_;
  bool end_seen_ = false;
  std::optional<base::Error> failed_;
};

// How one streamed exchange (run creation or rejoin) ended.
struct RunStreamOutcome {
  enum class Kind {
    ok,         // 2xx and the body read to its end; `end_seen` tells whether "end" arrived
    transport,  // no reply: `error` is the transport code ":" the client's text
    identity,   // the identity headers were wrong: `error` is the identity text
    rejected,   // not 2xx: `error` is the rejection detail
    accepted,   // the caller's check of the accepted head failed: `error` is its text
    read,       // the body broke off: "DRIVER_STREAM_READ_FAILED:<text>"
    reader,     // the reader failed: its text
  } kind = Kind::ok;
  bool end_seen = false;
  base::Error error;
};
// Sends the request and hands a 2xx body to `reader`; `on_accepted` runs on a 2xx head before any
// byte of the body is read (the run creation binds the run there).
RunStreamOutcome run_stream(KestrumDriver& d, const platform::HttpRequest& request,
                                   std::string_view transport_code, std::string_view rejected_code,
                                   const std::function<base::Result<void>(const platform::HttpResponseHead&)>& on_accepted,
                                   RunStreamReader& reader);

}  // namespace linvo::app::agent::driver
