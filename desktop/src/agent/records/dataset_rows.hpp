#pragma once
// The input rows of the dataset ingest: one JSON object per line of an intake file, as the agent
// writes them. Every reader here is strict: a key outside the row's list ("unknown field"), a key
// given twice ("duplicate field"), a missing required key, a value of the wrong JSON type (a
// negative or fractional number, or one with an exponent, for a count; a number for a text) and
// anything but white space after the object are refused with the JSON reader's message, which
// ends in " at line L column C". An optional member given as null reads as absent; a list given as
// null is refused, an absent one is empty. Each row may also be written as a JSON array of its
// members in declaration order.
//
// The stored records the ingest builds from these rows (units, candidates, payloads) live in
// dataset_records.hpp; they skip unknown keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/records/evidence.hpp"
#include "desktop/src/agent/records/frequency_evidence.hpp"
#include "desktop/src/agent/records/rule_candidates.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::app::agent::records {

// A correction item's pointer at one unit (its 1-based line) of a sealed correction_pairs
// artifact, with the optional character ranges of the old and new texts. Unknown keys refused
// wherever it is read (rows, stored payloads, draft bodies).
struct CorrectionEvidenceRefV2 {
  std::string corpus_artifact_id;
  std::uint64_t pos = 0;
  std::optional<Span> old_span;
  std::optional<Span> new_span;
  bool operator==(const CorrectionEvidenceRefV2&) const = default;
  auto operator<=>(const CorrectionEvidenceRefV2&) const = default;
};
const base::RecordMembers<CorrectionEvidenceRefV2>& record_members(const CorrectionEvidenceRefV2*);

// A named group of related correction items. `name` and `kind` are required; unknown keys refused.
struct GroupMeta {
  std::string name;
  std::string kind;
  std::optional<std::string> repr_old;
  std::optional<std::string> repr_new;
  bool operator==(const GroupMeta&) const = default;
};
const base::RecordMembers<GroupMeta>& record_members(const GroupMeta*);

// kind "rule_source_doc": one segment of a style guide or client feedback.
struct RuleSourceDocRowIn {
  std::string text;
  std::optional<std::string> section;
  std::uint64_t pos = 0;
  std::string source_file_handle;
  std::uint64_t source_pos = 0;
  bool operator==(const RuleSourceDocRowIn&) const = default;
};
const base::RecordMembers<RuleSourceDocRowIn>& record_members(const RuleSourceDocRowIn*);

// kind "correction_pairs": a wrong translation and its correction.
struct CorrectionRow {
  std::optional<std::string> src;
  std::string wrong;
  std::string right;
  std::optional<std::string> reason;
  bool operator==(const CorrectionRow&) const = default;
};
const base::RecordMembers<CorrectionRow>& record_members(const CorrectionRow*);

// kind "bilingual_units": a source text and its translation. `pos` is a label (text), not a number.
struct BilingualRow {
  std::string src;
  std::string tgt;
  std::optional<std::string> note, source_id, pos, src_lang, tgt_lang, context, status;
  bool operator==(const BilingualRow&) const = default;
};
const base::RecordMembers<BilingualRow>& record_members(const BilingualRow*);

// kind "term_candidates": one term pair. `confidence` is 0 to 255; `freq` a count or a frequency
// object (snake_case or camelCase keys).
struct TermCandidateRow {
  std::string term_src;
  std::string term_tgt;
  std::optional<std::string> note;
  std::optional<std::string> kind;
  std::optional<std::uint8_t> confidence;
  std::optional<FrequencyEvidence> freq;
  std::optional<std::string> sample_src;
  std::optional<std::string> sample_tgt;
  std::optional<std::string> candidate_id;
  std::vector<std::string> origins;
  std::vector<RowEvidenceRef> evidence_refs;
  std::optional<std::string> supersedes_candidate_id;
  std::optional<RowVerification> verification;
  bool operator==(const TermCandidateRow&) const = default;
};
const base::RecordMembers<TermCandidateRow>& record_members(const TermCandidateRow*);

// kind "rule_candidates": a proposed review rule or forbidden term with the quotes that back it.
// `item_type` and `quotes` are required.
struct RuleCandidateRowIn {
  std::optional<std::string> item_id;
  std::string item_type;
  std::optional<std::string> term, rule_label, rule_text, rule_scope, execution_status, suggested_mechanism;
  std::vector<RuleQuoteV2> quotes;
  std::vector<std::string> origins;
  std::optional<std::string> note, supersedes_item_id;
  std::optional<RowVerificationV2In> verification;
  bool operator==(const RuleCandidateRowIn&) const = default;
};
const base::RecordMembers<RuleCandidateRowIn>& record_members(const RuleCandidateRowIn*);

// kind "correction_candidates": a proposed correction term, forbidden term or review rule with
// its evidence in correction pairs. Only `item_type` is required.
struct CorrectionCandidateRowIn {
  std::optional<std::string> item_id;
  std::string item_type;
  std::optional<std::string> operation, old, new_, term, rule_label, rule_text, rule_scope, execution_status,
      suggested_mechanism;
  std::optional<GroupMeta> group;
  std::vector<std::string> origins;
  std::optional<std::uint64_t> freq;
  std::vector<CorrectionEvidenceRefV2> evidence_refs;
  std::optional<std::string> sample_src, sample_old, sample_new, note, supersedes_item_id;
  std::optional<RowVerificationV2In> verification;
  bool operator==(const CorrectionCandidateRowIn&) const = default;
};
const base::RecordMembers<CorrectionCandidateRowIn>& record_members(const CorrectionCandidateRowIn*);

// One line's text as the row of its kind.
base::Result<RuleSourceDocRowIn> rule_source_doc_row_from_json(std::string_view line);
base::Result<CorrectionRow> correction_row_from_json(std::string_view line);
base::Result<BilingualRow> bilingual_row_from_json(std::string_view line);
base::Result<TermCandidateRow> term_candidate_row_from_json(std::string_view line);
base::Result<RuleCandidateRowIn> rule_candidate_row_from_json(std::string_view line);
base::Result<CorrectionCandidateRowIn> correction_candidate_row_from_json(std::string_view line);

}  // namespace linvo::app::agent::records
