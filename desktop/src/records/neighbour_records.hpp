#pragma once
// Reading the tag of the tagged records of neighbouring subsystems (draft patch operations,
// run-log payloads, permission decisions, engines) and the answer to an agent's clarification
// request. The tag tables themselves live in tagged.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"

namespace linvo::app::records {

// Values are the positions of the names in the tag tables.
enum class PatchOpKind { SetDecision, EditItem, AssignLibrary, DropGroup, SetKind, AddItems, AssignTarget };
enum class PayloadKind { Llm, Mechanical, Agent };
enum class PermissionDecisionKind { Approve, Reject };
enum class EngineTag { Api, Acp, Cloud };

// The tag chosen and what is left for the variant's own reader.
template <class Kind>
struct Tagged {
  Kind kind{};
  bool positional = false;
  std::vector<std::pair<std::string, nlohmann::json>> members;  // object form, in the order met
  std::vector<nlohmann::json> elements;                         // array form, after the tag
};

// The object step of a draft patch operation, and the same for the other tagged records; from a
// parsed value (members in key order) or from text (document order, a repeated tag refused).
base::Result<Tagged<PatchOpKind>> read_patch_op_tag(const nlohmann::json& v);
base::Result<Tagged<PatchOpKind>> read_patch_op_tag_json(std::string_view text);
base::Result<Tagged<PayloadKind>> read_payload_tag(const nlohmann::json& v);
base::Result<Tagged<PayloadKind>> read_payload_tag_json(std::string_view text);
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag(const nlohmann::json& v);
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag_json(std::string_view text);
base::Result<Tagged<EngineTag>> read_engine_tag(const nlohmann::json& v);
base::Result<Tagged<EngineTag>> read_engine_tag_json(std::string_view text);

// A run-log payload tag name on its own.
base::Result<PayloadKind> deserialize_run_payload_kind(std::string_view name);

struct ClarificationAnswer {
  std::string requestId;
  std::string source;
  std::string responseKind;
  std::optional<std::string> optionId;
  std::string value;
  std::optional<std::string> readable;
  bool operator==(const ClarificationAnswer&) const = default;
};
const base::RecordMembers<ClarificationAnswer>& record_members(const ClarificationAnswer*);
base::Result<ClarificationAnswer> clarification_answer_from_value(const nlohmann::json& v);
base::Result<ClarificationAnswer> clarification_answer_from_json(std::string_view text);

}  // namespace linvo::app::records
