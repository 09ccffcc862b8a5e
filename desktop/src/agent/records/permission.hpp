#pragma once
// The user's answers to the companion agent and the agent's live payloads to the front end:
// permission decisions (tagged by "type": "approve" or "reject" with a message), the user's
// decision for one batch item, and the "pet-shell-state" and "pet-stream-delta" payloads.
// (The clarification answer lives with the other command arguments, records/neighbour_records;
// the decision as recorded in run-log provenance with the run-log entry, runlog/entry.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::agent::records {

// Marks a reject of an item that expired undecided.
inline constexpr std::string_view kPermissionExpired = "PERMISSION_EXPIRED";

struct PermissionApprove {
  bool operator==(const PermissionApprove&) const = default;
};
struct PermissionReject {
  std::string message;  // may be empty
  bool operator==(const PermissionReject&) const = default;
};
const base::RecordMembers<PermissionApprove>& record_members(const PermissionApprove*);
const base::RecordMembers<PermissionReject>& record_members(const PermissionReject*);

struct PermissionDecision {
  std::variant<PermissionApprove, PermissionReject> value;
  bool operator==(const PermissionDecision&) const = default;
  bool approved() const { return value.index() == 0; }
};

struct PermissionBatchDecisionInput {
  std::uint64_t itemIndex = 0;  // read as "usize"
  PermissionDecision decision;
  bool operator==(const PermissionBatchDecisionInput&) const = default;
};
const base::RecordMembers<PermissionBatchDecisionInput>& record_members(const PermissionBatchDecisionInput*);

struct ShellTodoItem {
  std::string content;
  std::string status;
  bool operator==(const ShellTodoItem&) const = default;
};
const base::RecordMembers<ShellTodoItem>& record_members(const ShellTodoItem*);

struct ShellStatePayload {
  std::string conversationId;
  std::optional<std::string> title;                 // left out when absent
  std::optional<std::vector<ShellTodoItem>> todos;  // left out when absent; [] when empty
  std::optional<std::vector<std::string>> artifacts;
  bool operator==(const ShellStatePayload&) const = default;
};
const base::RecordMembers<ShellStatePayload>& record_members(const ShellStatePayload*);

struct StreamDeltaPayload {
  std::string conversationId;
  std::string executionId;
  std::int64_t attemptNo = 0;
  std::string messageKey;
  std::string channel;  // "content" or "reasoning"
  std::string delta;
  std::uint64_t seq = 0;
  bool operator==(const StreamDeltaPayload&) const = default;
};
const base::RecordMembers<StreamDeltaPayload>& record_members(const StreamDeltaPayload*);

// From stored text (`decision_json`); errors end with the position.
base::Result<PermissionDecision> permission_decision_deserialize(std::string_view text);
base::Result<PermissionDecision> permission_decision_from_value(const nlohmann::json& v);
// A stored `decisions_json`: the decisions of a batch in item order.
base::Result<std::vector<PermissionDecision>> permission_decisions_deserialize(std::string_view text);
// {"type":"approve"} / {"type":"reject","message":"..."}, compact.
std::string permission_decision_serialize_text(const PermissionDecision& d);
nlohmann::json permission_decision_serialize(const PermissionDecision& d);
std::string permission_decisions_serialize_text(const std::vector<PermissionDecision>& ds);

base::Result<PermissionBatchDecisionInput> permission_batch_decision_input_from_value(const nlohmann::json& v);
// The command argument "decisions": the first element that fails ends the read.
base::Result<std::vector<PermissionBatchDecisionInput>> permission_batch_decisions_from_value(
    const nlohmann::json& v);

std::string shell_state_payload_serialize(const ShellStatePayload& p);
std::string stream_delta_payload_serialize(const StreamDeltaPayload& p);

}  // namespace linvo::app::agent::records
