/*
 * Reads just enough of a tagged record to learn its variant, and hands the remaining members or
 * elements on unread. Each public reader pairs an enum with its tag table and goes through one of
 * two templates, for parsed values or for text; both end in from_parts. ClarificationAnswer is
 * separate: it is read whole through its member table.
 */
#include "desktop/src/records/neighbour_records.hpp"

#include "base/record.hpp"
#include "desktop/src/records/tagged.hpp"

namespace linvo::app::records {

using base::TagTable;
using base::TaggedParts;
using json = nlohmann::json;

namespace {

// Moves the untyped parts into the typed result, leaving the source's containers spent.
template <class Kind>
Tagged<Kind> from_parts(TaggedParts&& p) {
  Tagged<Kind> t;
  // The tag is an index into the table, so enumerators and table names must keep the same order:
  // index 1 becomes Reject for a permission decision but Acp for an engine. Reordering one side
  // alone would mislabel records without any error.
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
  // The end check rejects text left over after the value. It runs only after a successful read, so
  // it cannot replace the first error with a later one.
  if (st.ok()) st = r.end();
  if (!st.ok()) return st.to_error();
  return from_parts<Kind>(std::move(parts));
}

}  // namespace

base::Result<Tagged<PatchOpKind>> read_patch_op_tag(const json& v) {
  return tag_from_value<PatchOpKind>(v, kPatchOpTag);
}
base::Result<Tagged<PatchOpKind>> read_patch_op_tag_json(std::string_view text) {
  return tag_from_text<PatchOpKind>(text, kPatchOpTag);
}
base::Result<Tagged<PayloadKind>> read_payload_tag(const json& v) {
  return tag_from_value<PayloadKind>(v, kPayloadTag);
}
base::Result<Tagged<PayloadKind>> read_payload_tag_json(std::string_view text) {
  return tag_from_text<PayloadKind>(text, kPayloadTag);
}
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag(const json& v) {
  return tag_from_value<PermissionDecisionKind>(v, kPermissionDecisionTag);
}
base::Result<Tagged<PermissionDecisionKind>> read_permission_decision_tag_json(std::string_view text) {
  return tag_from_text<PermissionDecisionKind>(text, kPermissionDecisionTag);
}
base::Result<Tagged<EngineTag>> read_engine_tag(const json& v) {
  return tag_from_value<EngineTag>(v, kEngineTag);
}
base::Result<Tagged<EngineTag>> read_engine_tag_json(std::string_view text) {
  return tag_from_text<EngineTag>(text, kEngineTag);
}

base::Result<PayloadKind> deserialize_run_payload_kind(std::string_view name) {
  std::size_t k = 0;
  // The bare name is wrapped as a JSON string so that the table's own name reader decides what is
  // accepted; on success k holds the position, 2 giving Agent.
  auto st = base::read_tag_name(json(std::string(name)), kPayloadTag, k);
  if (!st.ok()) return st.to_error();
  return static_cast<PayloadKind>(k);
}

const base::RecordMembers<ClarificationAnswer>& record_members(const ClarificationAnswer*) {
  using A = ClarificationAnswer;
  // optionId and readable may be absent from an answer; a missing key among the other four makes
  // the read fail.
  static const auto members = base::RecordMembers<A>("ClarificationAnswer")
                               .required("requestId", &A::requestId)
                               .required("source", &A::source)
                               .required("responseKind", &A::responseKind)
                               .optional("optionId", &A::optionId)
                               .required("value", &A::value)
                               .optional("readable", &A::readable)
                               .build();
  return members;
}

base::Result<ClarificationAnswer> clarification_answer_from_value(const json& v) {
  return base::read_record<ClarificationAnswer>(v);
}

base::Result<ClarificationAnswer> clarification_answer_from_json(std::string_view text) {
  return base::read_record_text<ClarificationAnswer>(text);
}

}  // namespace linvo::app::records
