#pragma once
// Server-sent-event frames of the run streams, and the consumers that turn a run's bridged event
// stream into them: heartbeats while the run is quiet, replay after `Last-Event-ID`, the end
// frame, and cancellation of the run when its client leaves (for runs that asked for it).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sidecar/gateway/http/server.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"

namespace kestrum::gateway::services {

// The JSON text of a frame's data: one line, ", " between members and ": " after keys,
// non-ASCII unescaped, non-finite floats as NaN, Infinity and -Infinity.
std::string sse_json(const nlohmann::json& value);

// "event: E\ndata: JSON\n" + ("id: I\n" when the id is non-empty) + "\n".
std::string format_sse(std::string_view event, const nlohmann::json& data, std::string_view event_id = {});
// The same frame of data already in its wire form (sse_json's text).
std::string format_sse_text(std::string_view event, std::string_view data_text, std::string_view event_id = {});
inline constexpr std::string_view kHeartbeatFrame = ": heartbeat\n\n";
// The end frame: event end, data null, an id line only for a non-empty id.
std::string end_frame(std::string_view event_id = {});

// True only when the run is terminal and the bridge keeps no stream for it. Runs on the
// runtime's loop.
bool stream_missing(const runtime::StreamBridge& bridge, const runtime::RunRecord& record);

struct SseSource {
  boost::asio::any_io_executor executor;  // the runtime's loop
  runtime::StreamBridge* bridge = nullptr;
  runtime::RunManager* manager = nullptr;
  runtime::RunRecordPtr record;
  std::optional<std::string> last_event_id;  // the request's Last-Event-ID
  double heartbeat_interval = 15.0;
};

// The producer of a streamed response (http::Response::stream). Whichever way it ends (end
// frame, client gone, server stop, an error, or never run at all), a run that is not store-only,
// still pending or running and set to cancel on disconnect is cancelled with "interrupt".
http::StreamProducer sse_consumer(SseSource source);

// Waits on the runtime's loop for the run's end: true when it ended, false when
// `disconnected` said the client left first (the disconnect mode then applies as above).
boost::asio::awaitable<bool> wait_for_run_completion(SseSource source, std::function<bool()> disconnected);

}  // namespace kestrum::gateway::services
