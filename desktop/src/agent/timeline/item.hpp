#pragma once
// One step of an agent run as the translator's timeline shows it, its JSON for the page, and its
// copy in the run log as an "agent" entry. The provenance stays inside the program: it goes to
// the run log, never to the page.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/src/agent/permission/batch_event.hpp"
#include "desktop/src/runlog/entry.hpp"

namespace linvo::app::agent::timeline {

struct ToolActivity {
  std::string tool;
  std::string phase;  // "started", "finished", "denied" or "interrupted"
  bool ok = true;
  std::optional<std::string> brief;
  std::optional<std::string> result;  // at most 32,000 characters, redacted
  bool operator==(const ToolActivity&) const = default;
};

struct AssistantDeltaBody {
  std::string delta;
  bool replace = true;
  std::optional<std::string> errorDetail;
  bool operator==(const AssistantDeltaBody&) const = default;
};
struct ReasoningBody {
  std::string text;
  bool replace = true;
  bool operator==(const ReasoningBody&) const = default;
};
struct ToolActivityBody {
  ToolActivity activity;
  bool operator==(const ToolActivityBody&) const = default;
};
struct PermissionInterruptBody {
  agent::permission::PermissionBatchEvent batch;
  bool operator==(const PermissionInterruptBody&) const = default;
};
struct AttemptBoundaryBody {
  std::string phase;  // "started", "interrupted" or "finished"
  std::string state;
  std::string reason;
  bool operator==(const AttemptBoundaryBody&) const = default;
};
struct RecoveryBody {
  std::string gap_state;
  std::string source;
  bool operator==(const RecoveryBody&) const = default;
};
struct TerminalBody {
  std::string state;
  std::optional<std::string> error_code;
  bool operator==(const TerminalBody&) const = default;
};

using TimelineItemBody = std::variant<AssistantDeltaBody, ReasoningBody, ToolActivityBody, PermissionInterruptBody,
                                      AttemptBoundaryBody, RecoveryBody, TerminalBody>;

// "assistant_delta", "reasoning", "tool_activity", "permission_interrupt", "attempt_boundary",
// "recovery" or "terminal".
std::string_view timeline_body_kind(const TimelineItemBody& body);

struct TimelineItem {
  std::string eventId;
  std::string conversationId;
  std::string executionId;
  TimelineItemBody body;
  std::int64_t attemptNo = 0;
  std::int64_t revision = 0;
  std::int64_t occurredAt = 0;
  std::int64_t sortKey = 0;
  std::int64_t turnOrdinal = 0;
  std::int64_t subOrder = 0;
  std::int64_t anchorSeq = 0;
  runlog::AgentProvenance provenance;
  bool operator==(const TimelineItem&) const = default;
};

// Appends the item's compact JSON object: the envelope, "kind", then the body's keys beside it.
void timeline_item_json_write(const TimelineItem& item, std::string& out);
// The page's array of items, compact; "[]" when empty.
std::string timeline_items_json(const std::vector<TimelineItem>& items);

// The run-log entry of an item: id "agent:<eventId>:<revision>", so each revision of a record
// is logged once and a changed record gets a new entry.
runlog::RunLogEntry timeline_item_to_run_log_entry(const TimelineItem& item);

// An AgentPermissionDecision as {"batchId","itemIndex","toolName","decision"}, in that order.
std::string agent_permission_decision_json_compact(const runlog::AgentPermissionDecision& d);
std::string agent_permission_decision_json_pretty(const runlog::AgentPermissionDecision& d);
nlohmann::ordered_json agent_permission_decision_json_value(const runlog::AgentPermissionDecision& d);

}  // namespace linvo::app::agent::timeline
