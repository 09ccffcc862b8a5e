/*
 * Converts the `v2` object of a draft item to and from its typed record. Both readers end in the
 * same text reader and both writers start from the same compact text, so the member table alone
 * decides which keys are known and in what order they are written.
 */
#include "desktop/src/agent/records/draft_item_v2.hpp"

#include "base/record.hpp"
#include "desktop/src/agent/records/span_codec.hpp"

namespace linvo::app::agent::records {

using base::Emit;
using base::RecordMembers;

// The key "new" maps to `new_` because `new` is a C++ keyword. A missing list reads as empty and
// an empty list is not written, so a body with "quotes":[] loses that key when it is read and
// written back.
const RecordMembers<DraftItemV2>& record_members(const DraftItemV2*) {
  using I = DraftItemV2;
  static const auto members = RecordMembers<I>("DraftItemV2")
                                  .required("item_type", &I::item_type)
                                  .optional("operation", &I::operation)
                                  .optional("old", &I::old)
                                  .optional("new", &I::new_)
                                  .optional("term", &I::term)
                                  .optional("rule_label", &I::rule_label)
                                  .optional("rule_text", &I::rule_text)
                                  .optional("rule_scope", &I::rule_scope)
                                  .optional("execution_status", &I::execution_status)
                                  .optional("suggested_mechanism", &I::suggested_mechanism)
                                  .optional("group", &I::group)
                                  .defaulted("evidence_refs", &I::evidence_refs, Emit::non_empty)
                                  .defaulted("quotes", &I::quotes, Emit::non_empty)
                                  .optional("sample_src", &I::sample_src)
                                  .optional("sample_old", &I::sample_old)
                                  .optional("sample_new", &I::sample_new)
                                  .required("scope_key", &I::scope_key)
                                  .optional("supersedes_item_id", &I::supersedes_item_id)
                                  .optional("verification", &I::verification)
                                  .build();
  return members;
}

base::Result<DraftItemV2> draft_item_v2_from_json(std::string_view text) {
  return base::read_record_text<DraftItemV2>(text);
}

base::Result<DraftItemV2> draft_item_v2_from_value(const nlohmann::ordered_json& v) {
  // Through the text, so that a repeated key or a member order the value kept is read exactly as
  // the stored body would be.
  return draft_item_v2_from_json(v.dump());
}

std::string draft_item_v2_to_json(const DraftItemV2& v) { return base::to_compact(v); }

// Parsing into ordered_json keeps the written order. A plain json value would sort the keys,
// turning item_type, term, scope_key into item_type, scope_key, term.
nlohmann::ordered_json draft_item_v2_to_value(const DraftItemV2& v) {
  return nlohmann::ordered_json::parse(draft_item_v2_to_json(v));
}

}  // namespace linvo::app::agent::records
