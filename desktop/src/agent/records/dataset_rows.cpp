/*
 * Reads the rows handed in for ingestion, one JSON object per call, into typed records. Each type
 * has a static member table that says which keys must be present, which may be missing and which
 * fall back to a default; the row functions at the end only pick the type and return the reader's
 * result. The tables here all refuse unknown keys, so a misspelt optional key is reported and not
 * silently dropped. CorrectionEvidenceRefV2 and GroupMeta are parts of rows and have no reader of
 * their own here.
 */
#include "desktop/src/agent/records/dataset_rows.hpp"

#include "base/record.hpp"
#include "desktop/src/agent/records/span_codec.hpp"

namespace linvo::app::agent::records {

using base::RecordMembers;

// Also used for the evidence inside stored CorrectionCandidateItem records, so a change to these
// keys affects sealed artifacts as well as input rows.
const RecordMembers<CorrectionEvidenceRefV2>& record_members(const CorrectionEvidenceRefV2*) {
  using R = CorrectionEvidenceRefV2;
  // Either span may be given without the other; the table does not tie them together. The artifact
  // id and position are needed in each reference.
  static const auto members = RecordMembers<R>("CorrectionEvidenceRefV2")
                                  .required("corpus_artifact_id", &R::corpus_artifact_id)
                                  .required("pos", &R::pos)
                                  .optional("old_span", &R::old_span)
                                  .optional("new_span", &R::new_span)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Shared in the same way by input rows and stored items through their group member. A group needs
// a name and a kind, while the two representative texts may each be missing.
const RecordMembers<GroupMeta>& record_members(const GroupMeta*) {
  using G = GroupMeta;
  static const auto members = RecordMembers<G>("GroupMeta")
                                  .required("name", &G::name)
                                  .required("kind", &G::kind)
                                  .optional("repr_old", &G::repr_old)
                                  .optional("repr_new", &G::repr_new)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// section is the one key that may be missing. pos and source_pos are separate required keys, and
// neither stands in for the other.
const RecordMembers<RuleSourceDocRowIn>& record_members(const RuleSourceDocRowIn*) {
  using R = RuleSourceDocRowIn;
  static const auto members = RecordMembers<R>("RuleSourceDocRowIn")
                                  .required("text", &R::text)
                                  .optional("section", &R::section)
                                  .required("pos", &R::pos)
                                  .required("source_file_handle", &R::source_file_handle)
                                  .required("source_pos", &R::source_pos)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// For example {"wrong":"teh","right":"the"} reads with src and reason absent. Without "right" the
// row fails, and so it does with an extra key such as "comment".
const RecordMembers<CorrectionRow>& record_members(const CorrectionRow*) {
  using R = CorrectionRow;
  static const auto members = RecordMembers<R>("CorrectionRow")
                                  .optional("src", &R::src)
                                  .required("wrong", &R::wrong)
                                  .required("right", &R::right)
                                  .optional("reason", &R::reason)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Only the two texts are required. Source id, position and languages may all be missing here,
// whereas the stored UnitRecord requires each of them, so they must be supplied between reading a
// row and storing a unit.
const RecordMembers<BilingualRow>& record_members(const BilingualRow*) {
  using R = BilingualRow;
  // Keys are in snake case, unlike the camel case of UnitRecord: source_id here is sourceId there,
  // and src is source. A stored unit therefore does not read as a BilingualRow.
  static const auto members = RecordMembers<R>("BilingualRow")
                                  .required("src", &R::src)
                                  .required("tgt", &R::tgt)
                                  .optional("note", &R::note)
                                  .optional("source_id", &R::source_id)
                                  .optional("pos", &R::pos)
                                  .optional("src_lang", &R::src_lang)
                                  .optional("tgt_lang", &R::tgt_lang)
                                  .optional("context", &R::context)
                                  .optional("status", &R::status)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// The input form of a term candidate. Unlike PetCandidate, which reads from an empty object, it
// fails without both term_src and term_tgt.
const RecordMembers<TermCandidateRow>& record_members(const TermCandidateRow*) {
  using R = TermCandidateRow;
  using Freq = FrequencyCodec<FreqKeys::both>;
  // Most members are optional and not defaulted, so later code can tell a confidence that was not
  // given from one given as 0. The two lists are the exception: for them a missing key reads as
  // the row's default. The freq codec is set to FreqKeys::both here, while PetCandidate uses
  // FreqKeys::camel, so the two tables must not be assumed to take the same frequency keys.
  static const auto members = RecordMembers<R>("TermCandidateRow")
                                  .required("term_src", &R::term_src)
                                  .required("term_tgt", &R::term_tgt)
                                  .optional("note", &R::note)
                                  .optional("kind", &R::kind)
                                  .optional("confidence", &R::confidence)
                                  .optional<Freq>("freq", &R::freq)
                                  .optional("sample_src", &R::sample_src)
                                  .optional("sample_tgt", &R::sample_tgt)
                                  .optional("candidate_id", &R::candidate_id)
                                  .defaulted("origins", &R::origins)
                                  .defaulted("evidence_refs", &R::evidence_refs)
                                  .optional("supersedes_candidate_id", &R::supersedes_candidate_id)
                                  .optional("verification", &R::verification)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Quotes are the evidence of a rule and the key is required, in contrast to evidence_refs in the
// correction row, which may be missing. An item_id is optional, so a row without one still reads.
const RecordMembers<RuleCandidateRowIn>& record_members(const RuleCandidateRowIn*) {
  using R = RuleCandidateRowIn;
  // The table does not link item_type to the other members: a row reads with term, rule_label and
  // rule_text all absent whatever its type. Code that needs one of them for a given type has to
  // check for it after the read.
  static const auto members = RecordMembers<R>("RuleCandidateRowIn")
                                  .optional("item_id", &R::item_id)
                                  .required("item_type", &R::item_type)
                                  .optional("term", &R::term)
                                  .optional("rule_label", &R::rule_label)
                                  .optional("rule_text", &R::rule_text)
                                  .optional("rule_scope", &R::rule_scope)
                                  .optional("execution_status", &R::execution_status)
                                  .optional("suggested_mechanism", &R::suggested_mechanism)
                                  .required("quotes", &R::quotes)
                                  .defaulted("origins", &R::origins)
                                  .optional("note", &R::note)
                                  .optional("supersedes_item_id", &R::supersedes_item_id)
                                  .optional("verification", &R::verification)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// One flat shape covers both text corrections and rules, which is why old, new, term and the rule
// members are all optional. As above, only item_type is required, and which of the others belong
// to it is not checked here.
const RecordMembers<CorrectionCandidateRowIn>& record_members(const CorrectionCandidateRowIn*) {
  using R = CorrectionCandidateRowIn;
  // A new member needs an entry here, or rows that carry it are refused. It also needs one in
  // CorrectionCandidateItem if it is to be stored, because the two tables are kept separately.
  static const auto members = RecordMembers<R>("CorrectionCandidateRowIn")
                                  .optional("item_id", &R::item_id)
                                  .required("item_type", &R::item_type)
                                  .optional("operation", &R::operation)
                                  .optional("old", &R::old)
                                  .optional("new", &R::new_)
                                  .optional("term", &R::term)
                                  .optional("rule_label", &R::rule_label)
                                  .optional("rule_text", &R::rule_text)
                                  .optional("rule_scope", &R::rule_scope)
                                  .optional("execution_status", &R::execution_status)
                                  .optional("suggested_mechanism", &R::suggested_mechanism)
                                  .optional("group", &R::group)
                                  .defaulted("origins", &R::origins)
                                  .optional("freq", &R::freq)
                                  .defaulted("evidence_refs", &R::evidence_refs)
                                  .optional("sample_src", &R::sample_src)
                                  .optional("sample_old", &R::sample_old)
                                  .optional("sample_new", &R::sample_new)
                                  .optional("note", &R::note)
                                  .optional("supersedes_item_id", &R::supersedes_item_id)
                                  .optional("verification", &R::verification)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

// Takes the text of one row, not a whole file, so splitting the input into lines is up to the
// caller. A row that does not fit its table comes back as a failed Result, and since no state is
// kept between calls, a caller may go on with the next line.
base::Result<RuleSourceDocRowIn> rule_source_doc_row_from_json(std::string_view line) {
  return base::read_record_text<RuleSourceDocRowIn>(line);
}
base::Result<CorrectionRow> correction_row_from_json(std::string_view line) {
  return base::read_record_text<CorrectionRow>(line);
}
base::Result<BilingualRow> bilingual_row_from_json(std::string_view line) {
  return base::read_record_text<BilingualRow>(line);
}
base::Result<TermCandidateRow> term_candidate_row_from_json(std::string_view line) {
  return base::read_record_text<TermCandidateRow>(line);
}
base::Result<RuleCandidateRowIn> rule_candidate_row_from_json(std::string_view line) {
  return base::read_record_text<RuleCandidateRowIn>(line);
}
// Reads the strict input form. Stored items are read through the correction payload in
// dataset_records, whose item table requires more keys but skips those it does not know.
base::Result<CorrectionCandidateRowIn> correction_candidate_row_from_json(std::string_view line) {
  return base::read_record_text<CorrectionCandidateRowIn>(line);
}

}  // namespace linvo::app::agent::records
