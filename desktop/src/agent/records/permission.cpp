/*
 * Gives the JSON form of permission decisions, shell state and stream deltas. Each record_members
 * overload returns a table tying keys to struct members, and the reading and serializing functions
 * at the end leave the work to the base record layer. PermissionDecision is a tagged variant, so
 * it has a codec of its own, which uses the tables of its two alternatives. That codec stands
 * before the batch table and the functions that need it, because C++ requires an explicit
 * specialization to be declared before a use that would instantiate the template.
 */
#include "desktop/src/agent/records/permission.hpp"

#include "base/record.hpp"
#include "desktop/src/records/tagged.hpp"

namespace linvo::app::agent::records {

using base::Emit;
using base::RecordMembers;
using json = nlohmann::json;

// The pointer parameter has no name and is never read: it only selects the overload by type. The
// table is a function-local static, built on the first call, and later calls return the same
// object, so callers may keep the reference.
const RecordMembers<PermissionApprove>& record_members(const PermissionApprove*) {
  // No fields: other keys are ignored, and the array form takes no element after the tag.
  static const auto members = RecordMembers<PermissionApprove>("Approve").variant_of("PermissionDecision").build();
  return members;
}

const RecordMembers<PermissionReject>& record_members(const PermissionReject*) {
  static const auto members = RecordMembers<PermissionReject>("Reject")
                                  .variant_of("PermissionDecision")
                                  .required("message", &PermissionReject::message)
                                  .build();
  return members;
}

}  // namespace linvo::app::agent::records

namespace linvo::base {

// Reads from a parsed tree and from raw text both end in body(), so the two ways in accept the
// same decisions. The two ways out are written separately and have to be changed together.
template <>
struct Codec<app::agent::records::PermissionDecision> {
  static std::string expected() { return std::string(app::records::kPermissionDecisionTag.expected); }
  static JsonStatus from_value(const json& v, app::agent::records::PermissionDecision& out) {
    TaggedParts parts;
    LINVO_JSON_TRY(read_tagged(v, app::records::kPermissionDecisionTag, parts));
    return body(parts, out);
  }
  static JsonStatus from_text(JsonTextReader& r, app::agent::records::PermissionDecision& out) {
    return read_tagged_text(r, app::records::kPermissionDecisionTag, [&](const TaggedParts& p) { return body(p, out); });
  }
  // The tag goes out first, then the members of a reject. A reject with message "no" becomes
  // {"type":"reject","message":"no"}, while an approve ends right after its tag.
  static void write(JsonWriter& w, const app::agent::records::PermissionDecision& d) {
    w.begin_object();
    w.key(app::records::kPermissionDecisionTag.key);
    // The variant index picks the name, so kPermissionDecisionNames must keep the order of the
    // alternatives: 0 approve, 1 reject.
    w.string(app::records::kPermissionDecisionNames[d.value.index()]);
    if (const auto* r = std::get_if<app::agent::records::PermissionReject>(&d.value)) members_of<app::agent::records::PermissionReject>().write_members(w, *r);
    w.end_object();
  }
  // The keys are spelled out here instead of coming from the tag and the member table, so a
  // renamed key must be changed here too. nlohmann::json keeps object keys sorted, so dumping this
  // tree puts "message" before "type", unlike write().
  static json to_value(const app::agent::records::PermissionDecision& d) {
    json o = json::object();
    o["type"] = std::string(app::records::kPermissionDecisionNames[d.value.index()]);
    // The test is on the alternative, not on the text, so a reject with an empty message still
    // carries the key.
    if (const auto* r = std::get_if<app::agent::records::PermissionReject>(&d.value)) o["message"] = r->message;
    return o;
  }

 private:
  static JsonStatus body(const TaggedParts& parts, app::agent::records::PermissionDecision& out) {
    // Tag 0 is approve and every other tag is read as a reject, so a third alternative would need
    // its own branch here.
    if (parts.tag == 0) {
      app::agent::records::PermissionApprove a;
      LINVO_JSON_TRY(read_variant_body(parts, a));
      out.value = a;
      return {};
    }
    app::agent::records::PermissionReject r;
    LINVO_JSON_TRY(read_variant_body(parts, r));
    // Assigned only after the body was read without error, so a failed read leaves the caller's
    // decision as it was.
    out.value = std::move(r);
    return {};
  }
};

}  // namespace linvo::base

namespace linvo::app::agent::records {

// The decision member goes through the codec above, so a batch item nests the same tagged object
// that is read on its own.
const RecordMembers<PermissionBatchDecisionInput>& record_members(const PermissionBatchDecisionInput*) {
  using P = PermissionBatchDecisionInput;
  static const auto members = RecordMembers<P>("PermissionBatchDecisionInput")
                                  .required<base::UsizeCodec>("itemIndex", &P::itemIndex)
                                  .required("decision", &P::decision)
                                  .build();
  return members;
}

const RecordMembers<ShellTodoItem>& record_members(const ShellTodoItem*) {
  static const auto members = RecordMembers<ShellTodoItem>("ShellTodoItem")
                                  .required("content", &ShellTodoItem::content)
                                  .required("status", &ShellTodoItem::status)
                                  .build();
  return members;
}

const RecordMembers<ShellStatePayload>& record_members(const ShellStatePayload*) {
  using P = ShellStatePayload;
  static const auto members = RecordMembers<P>("ShellStatePayload")
                                  .required("conversationId", &P::conversationId)
                                  .optional("title", &P::title)
                                  .optional("todos", &P::todos)
                                  .optional("artifacts", &P::artifacts)
                                  .build();
  return members;
}

// Every key is required, so the zero defaults of attemptNo and seq never stand in for a missing
// key.
const RecordMembers<StreamDeltaPayload>& record_members(const StreamDeltaPayload*) {
  using P = StreamDeltaPayload;
  static const auto members = RecordMembers<P>("StreamDeltaPayload")
                                  .required("conversationId", &P::conversationId)
                                  .required("executionId", &P::executionId)
                                  .required("attemptNo", &P::attemptNo)
                                  .required("messageKey", &P::messageKey)
                                  .required("channel", &P::channel)
                                  .required("delta", &P::delta)
                                  .required("seq", &P::seq)
                                  .build();
  return members;
}

base::Result<PermissionDecision> permission_decision_deserialize(std::string_view text) {
  return base::read_text_as<PermissionDecision>(text);
}
base::Result<PermissionDecision> permission_decision_from_value(const json& v) {
  return base::read_as<PermissionDecision>(v);
}
base::Result<std::vector<PermissionDecision>> permission_decisions_deserialize(std::string_view text) {
  return base::read_text_as<std::vector<PermissionDecision>>(text);
}
std::string permission_decision_serialize_text(const PermissionDecision& d) { return base::write_as(d); }
// Returns a tree for embedding in a larger JSON value; the text form goes through the writer
// instead and does not build this tree.
json permission_decision_serialize(const PermissionDecision& d) {
  return base::Codec<PermissionDecision>::to_value(d);
}
std::string permission_decisions_serialize_text(const std::vector<PermissionDecision>& ds) {
  return base::write_as(ds);
}

base::Result<PermissionBatchDecisionInput> permission_batch_decision_input_from_value(const json& v) {
  return base::read_record<PermissionBatchDecisionInput>(v);
}
base::Result<std::vector<PermissionBatchDecisionInput>> permission_batch_decisions_from_value(const json& v) {
  return base::read_as<std::vector<PermissionBatchDecisionInput>>(v);
}

std::string shell_state_payload_serialize(const ShellStatePayload& p) { return base::to_compact(p); }
std::string stream_delta_payload_serialize(const StreamDeltaPayload& p) { return base::to_compact(p); }

}  // namespace linvo::app::agent::records
