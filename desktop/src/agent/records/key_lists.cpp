/*
 * Holds the key tables of a group of records and finds the position of a given key in them. Each
 * public object ties a record name to a span over one of the constant arrays and to a flag for
 * unlisted keys. The arrays have static storage, so the spans stay valid for the whole run. A
 * position is an index into the array, so inserting or reordering keys shifts the results for the
 * keys behind them.
 */
#include "desktop/src/agent/records/key_lists.hpp"

#include "base/json.hpp"

namespace linvo::app::agent::records {

std::string RecordKeys::expecting() const { return "struct " + std::string(name); }

// The count comes from the table itself: kCorrectionRowKeys gives "struct CorrectionRow with 4
// elements".
std::string RecordKeys::array_expecting() const {
  return expecting() + " with " + std::to_string(keys.size()) + (keys.size() == 1 ? " element" : " elements");
}

// Test the result for an error first, then whether the optional holds a value, and not whether the
// position is nonzero: "src" in kCorrectionRowKeys is found at 0.
base::Result<std::optional<std::size_t>> RecordKeys::match(std::string_view key) const {
  for (std::size_t k = 0; k < keys.size(); ++k)
    if (keys[k] == key) return std::optional<std::size_t>(k);
  if (refuses_unknown) return base::Error{base::json_unknown_field(key, keys)};
  // An unlisted key of a tolerant record is a success with an empty optional, which keeps it apart
  // from the error above.
  return std::optional<std::size_t>();
}

namespace {

// The multi-word keys here are camelCase, unlike those of the row tables. As this record skips
// unlisted keys, "item_key" would be passed over without an error.
constexpr std::string_view kDraftItem[] = {"itemKey",   "source",    "target",       "note",
                                           "decision",  "group",     "freq",         "confidence",
                                           "kind",      "sampleSrc", "sampleTgt",    "lifecycle",
                                           "origins",   "freqEvidence", "supersedesCandidateId", "v2"};
constexpr std::string_view kBilingualRow[] = {"src",     "tgt",      "note",    "source_id", "pos",
                                              "src_lang", "tgt_lang", "context", "status"};
constexpr std::string_view kTermCandidateRow[] = {"term_src",   "term_tgt",     "note",          "kind",
                                                  "confidence", "freq",         "sample_src",    "sample_tgt",
                                                  "candidate_id", "origins",    "evidence_refs", "supersedes_candidate_id",
                                                  "verification"};
constexpr std::string_view kRuleCandidateRow[] = {"item_id",      "item_type",        "term",
                                                  "rule_label",   "rule_text",        "rule_scope",
                                                  "execution_status", "suggested_mechanism", "quotes",
                                                  "origins",      "note",             "supersedes_item_id",
                                                  "verification"};
constexpr std::string_view kRuleSourceDocRow[] = {"text", "section", "pos", "source_file_handle", "source_pos"};
constexpr std::string_view kCorrectionRow[] = {"src", "wrong", "right", "reason"};
// Shared by a refusing record, CorrectionCandidateRowIn, and a skipping one,
// CorrectionCandidateItem; an edit changes both.
constexpr std::string_view kCorrectionCandidate[] = {
    "item_id",    "item_type",  "operation", "old",          "new",       "term",       "rule_label",
    "rule_text",  "rule_scope", "execution_status", "suggested_mechanism", "group", "origins", "freq",
    "evidence_refs", "sample_src", "sample_old", "sample_new", "note",     "supersedes_item_id", "verification"};
constexpr std::string_view kCorrectionEvidenceRef[] = {"corpus_artifact_id", "pos", "old_span", "new_span"};
constexpr std::string_view kGroupMeta[] = {"name", "kind", "repr_old", "repr_new"};
// Close to kCorrectionCandidate but not interchangeable with it: "item_type" is at 0 here and at 1
// there, and "quotes" and "scope_key" exist only here.
constexpr std::string_view kDraftItemV2[] = {
    "item_type",  "operation",  "old",         "new",         "term",       "rule_label", "rule_text",
    "rule_scope", "execution_status", "suggested_mechanism", "group", "evidence_refs", "quotes", "sample_src",
    "sample_old", "sample_new", "scope_key",   "supersedes_item_id", "verification"};
constexpr std::string_view kScopeMeta[] = {"scope_key", "tenant", "domain", "src_lang", "tgt_lang"};
// Shared by the three payload records, which differ only in the name used in their messages.
constexpr std::string_view kPayload[] = {"meta", "rows"};

}  // namespace

// A const object at namespace scope is local to its file by default; the extern declarations in
// the header give these external linkage, so the include must stay. Their initializers are
// constant expressions, so they are ready before any dynamic initialization runs.
const RecordKeys kDraftItemKeys{"DraftItem", kDraftItem, false};
const RecordKeys kBilingualRowKeys{"BilingualRow", kBilingualRow, true};
const RecordKeys kTermCandidateRowKeys{"TermCandidateRow", kTermCandidateRow, true};
const RecordKeys kRuleCandidateRowInKeys{"RuleCandidateRowIn", kRuleCandidateRow, true};
const RecordKeys kRuleSourceDocRowInKeys{"RuleSourceDocRowIn", kRuleSourceDocRow, true};
const RecordKeys kCorrectionRowKeys{"CorrectionRow", kCorrectionRow, true};
const RecordKeys kCorrectionCandidateRowInKeys{"CorrectionCandidateRowIn", kCorrectionCandidate, true};
const RecordKeys kCorrectionEvidenceRefV2Keys{"CorrectionEvidenceRefV2", kCorrectionEvidenceRef, true};
const RecordKeys kGroupMetaKeys{"GroupMeta", kGroupMeta, true};
const RecordKeys kCorrectionCandidateItemKeys{"CorrectionCandidateItem", kCorrectionCandidate, false};
const RecordKeys kDraftItemV2Keys{"DraftItemV2", kDraftItemV2, false};
const RecordKeys kScopeMetaKeys{"ScopeMeta", kScopeMeta, false};
const RecordKeys kRuleSourceDocPayloadKeys{"RuleSourceDocPayload", kPayload, false};
const RecordKeys kRuleCandidatesPayloadKeys{"RuleCandidatesPayload", kPayload, false};
const RecordKeys kCorrectionCandidatesPayloadKeys{"CorrectionCandidatesPayload", kPayload, false};

}  // namespace linvo::app::agent::records
