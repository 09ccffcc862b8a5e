/*
 * Defines the JSON shape of the stored dataset records, one static member table per type, and the
 * functions that read and write whole artifacts with them. Tables nest: a payload's table names
 * meta and rows, and the tables of those types handle the parts. Arrays go through read_text_as
 * and write_as, single records through read_record_text and to_compact. The key strings and their
 * order are the stored format, so changing them alters the bytes of newly written artifacts and
 * may stop sealed ones from being read.
 */
#include "desktop/src/agent/records/dataset_records.hpp"

#include "base/record.hpp"
#include "desktop/src/agent/records/span_codec.hpp"

namespace linvo::app::agent::records {

using base::Emit;
using base::RecordMembers;

// The pointer only selects the overload and is never read. All five keys are required, so a
// payload whose meta lacks even one of them fails as a whole.
const RecordMembers<ScopeMeta>& record_members(const ScopeMeta*) {
  using S = ScopeMeta;
  static const auto members = RecordMembers<S>("ScopeMeta")
                                  .required("scope_key", &S::scope_key)
                                  .required("tenant", &S::tenant)
                                  .required("domain", &S::domain)
                                  .required("src_lang", &S::src_lang)
                                  .required("tgt_lang", &S::tgt_lang)
                                  .build();
  return members;
}

// The stored counterpart of CorrectionCandidateRowIn, with stricter demands: item_id and origins
// may be missing from an input row but are required here, so both must be filled in before an item
// is stored.
const RecordMembers<CorrectionCandidateItem>& record_members(const CorrectionCandidateItem*) {
  using I = CorrectionCandidateItem;
  // The member new_ has its underscore because new is a C++ keyword; the JSON key is plain "new".
  // Optional members without an Emit argument leave their key out when absent, and Emit::non_empty
  // does the same for an empty evidence_refs, so an item without evidence has no such key and
  // reads back as an empty list.
  static const auto members = RecordMembers<I>("CorrectionCandidateItem")
                                  .required("item_id", &I::item_id)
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
                                  .required("origins", &I::origins)
                                  .optional("freq", &I::freq)
                                  .defaulted("evidence_refs", &I::evidence_refs, Emit::non_empty)
                                  .optional("sample_src", &I::sample_src)
                                  .optional("sample_old", &I::sample_old)
                                  .optional("sample_new", &I::sample_new)
                                  .optional("note", &I::note)
                                  .optional("supersedes_item_id", &I::supersedes_item_id)
                                  .optional("verification", &I::verification)
                                  .build();
  return members;
}

// Both keys are required, so a payload without candidates must still carry "rows" as an empty
// array.
const RecordMembers<RuleCandidatesPayload>& record_members(const RuleCandidatesPayload*) {
  using P = RuleCandidatesPayload;
  static const auto members =
      RecordMembers<P>("RuleCandidatesPayload").required("meta", &P::meta).required("rows", &P::rows).build();
  return members;
}

// Same shape as the rule payload; only the item type of rows differs, and JSON keys alone do not
// tell the two apart when rows is empty.
const RecordMembers<CorrectionCandidatesPayload>& record_members(const CorrectionCandidatesPayload*) {
  using P = CorrectionCandidatesPayload;
  static const auto members =
      RecordMembers<P>("CorrectionCandidatesPayload").required("meta", &P::meta).required("rows", &P::rows).build();
  return members;
}

// context and status may be missing when read but are always written, so a unit stored without
// them gains two null keys when it is written again. Other keys are required, rawMap and
// contentHash included.
const RecordMembers<UnitRecord>& record_members(const UnitRecord*) {
  using U = UnitRecord;
  static const auto members = RecordMembers<U>("UnitRecord")
                                  .required("sourceId", &U::sourceId)
                                  .required("pos", &U::pos)
                                  .required("source", &U::source)
                                  .required("target", &U::target)
                                  .required("srcLang", &U::srcLang)
                                  .required("tgtLang", &U::tgtLang)
                                  .optional("context", &U::context, Emit::always)
                                  .optional("status", &U::status, Emit::always)
                                  .required("rawMap", &U::rawMap)
                                  .required("contentHash", &U::contentHash)
                                  .build();
  return members;
}

// row has a default of 0 in the struct, yet the key is required, so a missing row number is an
// error and does not read as 0.
const RecordMembers<GridRow>& record_members(const GridRow*) {
  using G = GridRow;
  static const auto members = RecordMembers<G>("GridRow")
                                  .required("sheet", &G::sheet)
                                  .required("row", &G::row)
                                  .required("cells", &G::cells)
                                  .build();
  return members;
}

base::Result<std::vector<UnitRecord>> units_array_from_json(std::string_view bytes) {
  return base::read_text_as<std::vector<UnitRecord>>(bytes);
}
std::string units_array_to_json(const std::vector<UnitRecord>& units) { return base::write_as(units); }
// Appends to out without clearing it and adds no comma or bracket, so a caller building an array
// piece by piece must write those itself.
void unit_record_write(const UnitRecord& unit, std::string& out) { out += base::to_compact(unit); }
base::Result<std::vector<GridRow>> grid_array_from_json(std::string_view bytes) {
  return base::read_text_as<std::vector<GridRow>>(bytes);
}
base::Result<RuleCandidatesPayload> rule_candidates_payload_from_json(std::string_view bytes) {
  return base::read_record_text<RuleCandidatesPayload>(bytes);
}
std::string rule_candidates_payload_to_json(const RuleCandidatesPayload& p) { return base::to_compact(p); }
base::Result<CorrectionCandidatesPayload> correction_candidates_payload_from_json(std::string_view bytes) {
  return base::read_record_text<CorrectionCandidatesPayload>(bytes);
}
// Writes meta before rows, following the table, whatever the number of rows.
std::string correction_candidates_payload_to_json(const CorrectionCandidatesPayload& p) {
  return base::to_compact(p);
}
std::string correction_candidate_item_to_json(const CorrectionCandidateItem& item) { return base::to_compact(item); }

// These four return a JSON value instead of text, for use inside a larger document. Such an object
// sorts its keys, so rendering it can give another member order than the tables do: GroupMeta
// declares name before kind, but its value renders kind first.
nlohmann::json rule_quote_serialize(const RuleQuoteV2& q) { return base::to_value(q); }
nlohmann::json row_verification_v2_serialize(const RowVerificationV2& v) { return base::to_value(v); }
nlohmann::json correction_evidence_ref_serialize(const CorrectionEvidenceRefV2& r) { return base::to_value(r); }
nlohmann::json group_meta_serialize(const GroupMeta& g) { return base::to_value(g); }

}  // namespace linvo::app::agent::records
