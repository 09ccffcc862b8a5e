#pragma once
// The assistant's reply as the timeline shows it. The runtime reports a reply twice over: as
// streamed deltas without a message id, and as snapshots carrying the whole text so far (with
// the runtime's id or a per-event placeholder "ai:N"). One accumulator per run attempt folds
// both into segments, each shown once, split where tool calls cut the reply, so that a delta
// stream and a snapshot of the same message never show the text twice.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace linvo::app::agent::timeline {

struct AssistantSegment {
  std::string message_id;
  std::string text;
  std::optional<std::string> error_detail;
  std::uint64_t ordinal = 0;  // among the segments of its message, from 0
  std::int64_t first_ingest = 0;
  std::int64_t first_occurred_at = 0;
  std::int64_t last_ingest = 0;
};

struct AssistantMessageEntry {
  std::string full_text;
  std::vector<std::size_t> segments;  // indexes into the accumulator's segments
  // The message's last segment takes no more text: a delta then starts a new message, a
  // snapshot a new segment of this one.
  bool closed = false;
};

struct AssistantTextAccumulator {
  std::vector<AssistantSegment> segments;  // in creation order
  std::vector<std::string> message_order;  // ids in order of first appearance
  std::optional<std::string> current;      // the message that receives deltas
  std::unordered_map<std::string, AssistantMessageEntry> entries;
};

void assistant_segment_push(AssistantTextAccumulator& acc, const std::string& message_id, std::string text,
                            std::int64_t ingest, std::int64_t occurred);
// The message's last segment while the message is open; null otherwise.
AssistantSegment* assistant_open_segment(AssistantTextAccumulator& acc, const std::string& message_id);
void assistant_delta_append(AssistantTextAccumulator& acc, std::string_view text, std::int64_t ingest,
                            std::int64_t occurred);
void assistant_message_merge(AssistantTextAccumulator& acc, std::string_view id, std::string_view content,
                             bool has_tool_calls, const std::optional<std::string>& error_detail,
                             std::int64_t ingest, std::int64_t occurred);
// A tool call started: text after it forms a new segment.
void assistant_close_current(AssistantTextAccumulator& acc);

}  // namespace linvo::app::agent::timeline
