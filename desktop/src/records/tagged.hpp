#pragma once
// Tag tables of the tagged records of neighbouring subsystems, the cloud error code table, the
// clarification answer and the object step of draft patch operations.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"

namespace linvo::base {
struct TagTable;
struct TaggedParts;
}  // namespace linvo::base

namespace linvo::base {
template <class T>
class RecordSpec;
}  // namespace linvo::base

namespace linvo::app {

// ---- tagged records ----
enum class PatchOpKind { SetDecision, EditItem, AssignLibrary, DropGroup, SetKind, AddItems, AssignTarget };
enum class PayloadKind { Llm, Mechanical, Agent };
enum class PermissionDecisionKind { Approve, Reject };
enum class EngineKind { Api, Acp, Cloud };

const base::TagTable& patch_op_tags();             // "op", "internally tagged enum PatchOp"
const base::TagTable& payload_tags();              // "type", "internally tagged enum Payload"
const base::TagTable& permission_decision_tags();  // "type", "internally tagged enum PermissionDecision"
const base::TagTable& engine_tags();               // "kind", "internally tagged enum Engine"

// The tag chosen and the members (or elements) left for the variant's reader.
template <class Kind>
struct Tagged {
  Kind kind{};
  bool positional = false;
  std::vector<std::pair<std::string, nlohmann::json>> members;  // object form, in the order met
  std::vector<nlohmann::json> elements;                         // array form, after the tag
};

base::Result<Tagged<PatchOpKind>> read_patch_op_tag(const nlohmann::json& v);
base::Result<Tagged<PatchOpKind>> read_patch_op_tag_json(std::string_view text);
base::Result<Tagged<PayloadKind>> read_payload_tag(const nlohmann::json& v);
base::Result<Tagged<PayloadKind>> read_payload_tag_json(std::string_view text);
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag(const nlohmann::json& v);
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag_json(std::string_view text);
base::Result<Tagged<EngineKind>> read_engine_tag(const nlohmann::json& v);
base::Result<Tagged<EngineKind>> read_engine_tag_json(std::string_view text);

// A tag name on its own (a string compared with the table).
base::Result<PayloadKind> deserialize_run_payload_kind(std::string_view name);

// ---- cloud error codes ----
enum class CloudErrorCode {
  Unauthorized,
  SessionRevoked,
  AccountBanned,
  CloudSuspended,
  QuotaInsufficient,
  RateLimited,
  PowRequired,
  PayloadInvalid,
  PayloadTooLarge,
  UpstreamBusy,
  UpstreamTimeout,
  RequestAlreadyRunning,
  ResultExpired,
  ClientUpdateRequired,
  NetworkError,
  Unknown,  // the catch-all for every other name
};
std::string_view cloud_error_code_name(CloudErrorCode c);
// Never fails: a name not in the table is the catch-all.
CloudErrorCode cloud_error_code_from_name(std::string_view name);
// `code` of the cloud error body: a string, or an object with one member whose value is null.
base::Result<CloudErrorCode> cloud_error_code_from_value(const nlohmann::json& v);

// ---- the answer to an agent's clarification request ----
struct ClarificationAnswer {
  std::string requestId;
  std::string source;
  std::string responseKind;
  std::optional<std::string> optionId;
  std::string value;
  std::optional<std::string> readable;
  bool operator==(const ClarificationAnswer&) const = default;
};
const base::RecordSpec<ClarificationAnswer>& record_spec(const ClarificationAnswer*);
base::Result<ClarificationAnswer> clarification_answer_from_value(const nlohmann::json& v);
base::Result<ClarificationAnswer> clarification_answer_from_json(std::string_view text);

}  // namespace linvo::app
