/*
 * Turns a model's free-text merge reply into a MergeResult and writes such results back as compact
 * JSON. Readers and writer share the member tables below, so a key is spelt in one place.
 * merge_reply_to_result never hands an error to its caller: both of its failure paths return no
 * groups and one report line.
 */
#include "desktop/src/records/model_replies.hpp"

#include "base/record.hpp"
#include "base/json_narrow.hpp"

namespace linvo::app::records {

// The pointer is never read; its type alone selects the overload.
const base::RecordMembers<MergedGroup>& record_members(const MergedGroup*) {
  using G = MergedGroup;
  static const auto members = base::RecordMembers<G>("MergedGroup")
                               .defaulted("name", &G::name)
                               .defaulted("kind", &G::kind)
                               .defaulted("reprOld", &G::reprOld)
                               .defaulted("reprNew", &G::reprNew)
                               .defaulted("coreOld", &G::coreOld)
                               .defaulted("coreNew", &G::coreNew)
                               .defaulted("memberIds", &G::memberIds)
                               .defaulted("note", &G::note)
                               .build();
  return members;
}

const base::RecordMembers<MergeResult>& record_members(const MergeResult*) {
  static const auto members = base::RecordMembers<MergeResult>("MergeResult")
                               .defaulted("groups", &MergeResult::groups)
                               .defaulted("report", &MergeResult::report)
                               .build();
  return members;
}

base::Result<MergeResult> merge_result_from_json(std::string_view text) {
  return base::read_record_text<MergeResult>(text);
}

base::Result<MergedGroup> merged_group_from_json(std::string_view text) {
  return base::read_record_text<MergedGroup>(text);
}

std::string serialize_merge_result(const MergeResult& r) { return base::to_compact(r); }

MergeResult merge_reply_to_result(std::string_view reply) {
  MergeResult out;
  auto span = base::first_balanced_object(reply);
  if (!span) {
    out.report.emplace_back(kReplyNoJsonObject);
    return out;
  }
  auto read = merge_result_from_json(*span);
  if (!read.ok()) {
    // The reader's error follows a fixed prefix, which keeps this case distinct from the missing
    // object.
    out.report.push_back(std::string(kMergeParseFailed) + read.error());
    return out;
  }
  // A report array written by the model passes through unchanged, so a non-empty report does not
  // by itself mean failure.
  return std::move(read).value();
}

}  // namespace linvo::app::records
