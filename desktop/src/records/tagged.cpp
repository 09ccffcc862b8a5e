#include "desktop/src/records/tagged.hpp"

#include "base/record.hpp"

namespace linvo::app {

using base::JsonStatus;
using base::TagTable;
using base::TaggedParts;
using json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 7> kPatchOpNames = {
    "set_decision", "edit_item", "assign_library", "drop_group", "set_kind", "add_items", "assign_target"};
constexpr std::array<std::string_view, 3> kPayloadNames = {"llm", "mechanical", "agent"};
constexpr std::array<std::string_view, 2> kDecisionNames = {"approve", "reject"};
constexpr std::array<std::string_view, 3> kEngineNames = {"api", "acp", "cloud"};

constexpr std::array<std::string_view, 16> kCloudErrorNames = {
    "unauthorized",      "session_revoked",  "account_banned",          "cloud_suspended",
    "quota_insufficient", "rate_limited",    "pow_required",            "payload_invalid",
    "payload_too_large", "upstream_busy",    "upstream_timeout",        "request_already_running",
    "result_expired",    "client_update_required", "network_error",     "unknown"};

template <class Kind>
Tagged<Kind> from_parts(TaggedParts&& p) {
  Tagged<Kind> t;
  t.kind = static_cast<Kind>(p.tag);
  t.positional = p.positional;
  t.members = std::move(p.members);
  t.elements = std::move(p.elements);
  return t;
}

template <class Kind>
base::Result<Tagged<Kind>> tag_from_value(const json& v, const TagTable& table) {
  TaggedParts parts;
  auto st = base::read_tagged(v, table, parts);
  if (!st.ok()) return st.to_error();
  return from_parts<Kind>(std::move(parts));
}

template <class Kind>
base::Result<Tagged<Kind>> tag_from_text(std::string_view text, const TagTable& table) {
  TaggedParts parts;
  base::JsonTextReader r(text);
  auto st = base::read_tagged(r, table, parts);
  if (st.ok()) st = r.end();
  if (!st.ok()) return st.to_error();
  return from_parts<Kind>(std::move(parts));
}

}  // namespace

const TagTable& patch_op_tags() {
  static const TagTable t{"op", kPatchOpNames, "internally tagged enum PatchOp"};
  return t;
}
const TagTable& payload_tags() {
  static const TagTable t{"type", kPayloadNames, "internally tagged enum Payload"};
  return t;
}
const TagTable& permission_decision_tags() {
  static const TagTable t{"type", kDecisionNames, "internally tagged enum PermissionDecision"};
  return t;
}
const TagTable& engine_tags() {
  static const TagTable t{"kind", kEngineNames, "internally tagged enum Engine"};
  return t;
}

base::Result<Tagged<PatchOpKind>> read_patch_op_tag(const json& v) {
  return tag_from_value<PatchOpKind>(v, patch_op_tags());
}
base::Result<Tagged<PatchOpKind>> read_patch_op_tag_json(std::string_view text) {
  return tag_from_text<PatchOpKind>(text, patch_op_tags());
}
base::Result<Tagged<PayloadKind>> read_payload_tag(const json& v) {
  return tag_from_value<PayloadKind>(v, payload_tags());
}
base::Result<Tagged<PayloadKind>> read_payload_tag_json(std::string_view text) {
  return tag_from_text<PayloadKind>(text, payload_tags());
}
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag(const json& v) {
  return tag_from_value<PermissionDecisionKind>(v, permission_decision_tags());
}
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag_json(std::string_view text) {
  return tag_from_text<PermissionDecisionKind>(text, permission_decision_tags());
}
base::Result<Tagged<EngineKind>> read_engine_tag(const json& v) {
  return tag_from_value<EngineKind>(v, engine_tags());
}
base::Result<Tagged<EngineKind>> read_engine_tag_json(std::string_view text) {
  return tag_from_text<EngineKind>(text, engine_tags());
}

base::Result<PayloadKind> deserialize_run_payload_kind(std::string_view name) {
  std::size_t k = 0;
  auto st = base::read_tag_name(json(std::string(name)), payload_tags(), k);
  if (!st.ok()) return st.to_error();
  return static_cast<PayloadKind>(k);
}

std::string_view cloud_error_code_name(CloudErrorCode c) {
  auto k = static_cast<std::size_t>(c);
  return k < kCloudErrorNames.size() ? kCloudErrorNames[k] : std::string_view("unknown");
}

CloudErrorCode cloud_error_code_from_name(std::string_view name) {
  for (std::size_t k = 0; k < kCloudErrorNames.size(); ++k)
    if (kCloudErrorNames[k] == name) return static_cast<CloudErrorCode>(k);
  return CloudErrorCode::Unknown;
}

base::Result<CloudErrorCode> cloud_error_code_from_value(const json& v) {
  if (v.is_string()) return cloud_error_code_from_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1)
      return base::Error{base::json_invalid_value(base::kFoundMap, "map with a single key")};
    auto it = v.begin();
    if (!it.value().is_null())
      return base::Error{base::json_invalid_type(base::describe_found(it.value()), "unit")};
    return cloud_error_code_from_name(it.key());
  }
  return base::Error{base::json_invalid_type(base::describe_found(v), "string or map")};
}

const base::RecordSpec<ClarificationAnswer>& record_spec(const ClarificationAnswer*) {
  using A = ClarificationAnswer;
  static const auto spec = base::RecordSpec<A>("ClarificationAnswer")
                               .required("requestId", &A::requestId)
                               .required("source", &A::source)
                               .required("responseKind", &A::responseKind)
                               .optional("optionId", &A::optionId)
                               .required("value", &A::value)
                               .optional("readable", &A::readable)
                               .build();
  return spec;
}

base::Result<ClarificationAnswer> clarification_answer_from_value(const json& v) {
  return base::read_record<ClarificationAnswer>(v);
}

base::Result<ClarificationAnswer> clarification_answer_from_json(std::string_view text) {
  return base::read_record_text<ClarificationAnswer>(text);
}

}  // namespace linvo::app
