#pragma once
// One stored agent event's payload turned into what the timeline shows: streamed text, assistant
// messages, reasoning and tool steps. Tool results are redacted here, before any of their text
// enters an item: secrets become "[REDACTED]" and the runtime's run, thread and checkpoint ids
// are dropped.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace linvo::app::agent::timeline {

// The limit, in characters, of a tool result's text in an item.
inline constexpr std::size_t kToolResultLimit = 32000;

struct AssistantDelta {
  std::string text;
  bool operator==(const AssistantDelta&) const = default;
};
struct AssistantMessage {
  std::string id;
  std::string content;
  std::optional<std::string> errorDetail;
  bool hasToolCalls = false;
  bool operator==(const AssistantMessage&) const = default;
};
struct ToolStep {
  std::string callId;
  std::string toolName;
  std::string status;  // "started", "finished" or "denied"
  std::optional<std::string> brief;
  std::optional<std::string> result;
  bool ok = true;
  bool operator==(const ToolStep&) const = default;
};
struct Reasoning {
  std::string id;
  std::string text;
  bool operator==(const Reasoning&) const = default;
};
using TimelineMessage = std::variant<AssistantDelta, AssistantMessage, ToolStep, Reasoning>;

// Never fails; a payload without messages gives an empty list.
std::vector<TimelineMessage> timeline_messages_from_payload(std::string_view event_type, const nlohmann::json& payload);
// The same for message objects the caller took from `payload` itself, in the order
// collect_message_objects gives them: a caller that leaves some out walks a shared payload
// without copying it.
std::vector<TimelineMessage> timeline_messages_from_objects(std::string_view event_type, const nlohmann::json& payload,
                                                            const std::vector<const nlohmann::json*>& objects);

// Every assistant or tool message object of `value`, depth first (nested ones after their parent).
void collect_message_objects(const nlohmann::json& value, std::vector<const nlohmann::json*>& out);
// True when `value` itself is one of those objects (its members are not looked into).
bool is_message_object(const nlohmann::json& value);
// The handle members (plan, draft, receipt, library, artifact, file, operation, output and
// result ids, however spelled) found anywhere in `value`, under their keys as written.
void collect_tool_result_handles(const nlohmann::json& value, std::map<std::string, std::string>& handles);
// The readable text of a message's content; none when it holds none.
std::optional<std::string> message_content_text(const nlohmann::json& value);
// Canonical JSON text (keys sorted); the compact text when no canonical form can be made.
std::string canonical_value_text(const nlohmann::json& value);
// A redacted copy: the run log's JSON redaction, and the runtime's own ids removed at every depth.
nlohmann::json redact_tool_result_value(const nlohmann::json& value);

}  // namespace linvo::app::agent::timeline
