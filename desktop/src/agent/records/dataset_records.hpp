#pragma once
// The stored records of ingested datasets: what sealed artifacts hold. Unlike the input rows
// (dataset_rows.hpp) these readers skip keys they do not know, so that a later writer may add
// members; a missing required key, a repeated key or a value of the wrong type still fails the
// whole document. Writers are compact, members in declaration order, and give the same bytes for
// the same records, which is what makes a sealed artifact content-addressed.
//
// - units / correction_pairs artifacts: a JSON array of `UnitRecord` (all ten keys always written;
//   `context` and `status` as null when absent; `rawMap` as the value it holds, keys sorted);
// - grid artifacts: a JSON array of `GridRow` (read only: nothing in the program writes one);
// - rule_candidates / correction_candidates artifacts: {"meta": ScopeMeta, "rows": [...]}.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/records/dataset_rows.hpp"
#include "desktop/src/agent/records/rule_candidates.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::app::agent::records {

// The dataset scope of a candidate payload; `scope_key` is the last component of every item
// identity. All five members are always written.
struct ScopeMeta {
  std::string scope_key;
  std::string tenant;
  std::string domain;
  std::string src_lang;
  std::string tgt_lang;
  bool operator==(const ScopeMeta&) const = default;
};
const base::RecordMembers<ScopeMeta>& record_members(const ScopeMeta*);

// One item of a correction_candidates artifact. `item_id`, `item_type` and `origins` are always
// written; every other member only when present, `evidence_refs` only when not empty.
struct CorrectionCandidateItem {
  std::string item_id;
  std::string item_type;
  std::optional<std::string> operation, old, new_, term, rule_label, rule_text, rule_scope, execution_status,
      suggested_mechanism;
  std::optional<GroupMeta> group;
  std::vector<std::string> origins;
  std::optional<std::uint64_t> freq;
  std::vector<CorrectionEvidenceRefV2> evidence_refs;
  std::optional<std::string> sample_src, sample_old, sample_new, note, supersedes_item_id;
  std::optional<RowVerificationV2> verification;
  bool operator==(const CorrectionCandidateItem&) const = default;
};
const base::RecordMembers<CorrectionCandidateItem>& record_members(const CorrectionCandidateItem*);

struct RuleCandidatesPayload {
  ScopeMeta meta;
  std::vector<RuleCandidateItem> rows;
  bool operator==(const RuleCandidatesPayload&) const = default;
};
const base::RecordMembers<RuleCandidatesPayload>& record_members(const RuleCandidatesPayload*);

struct CorrectionCandidatesPayload {
  ScopeMeta meta;
  std::vector<CorrectionCandidateItem> rows;
  bool operator==(const CorrectionCandidatesPayload&) const = default;
};
const base::RecordMembers<CorrectionCandidatesPayload>& record_members(const CorrectionCandidatesPayload*);

// One bilingual unit. `contentHash` is carried as stored; reading never recomputes it.
struct UnitRecord {
  std::string sourceId;
  std::string pos;
  std::string source;
  std::string target;
  std::string srcLang;
  std::string tgtLang;
  std::optional<std::string> context;
  std::optional<std::string> status;
  nlohmann::json rawMap;
  std::string contentHash;
  bool operator==(const UnitRecord&) const = default;
};
const base::RecordMembers<UnitRecord>& record_members(const UnitRecord*);

// One spreadsheet row.
struct GridRow {
  std::string sheet;
  std::uint64_t row = 0;
  std::vector<std::string> cells;
  bool operator==(const GridRow&) const = default;
};
const base::RecordMembers<GridRow>& record_members(const GridRow*);

// Whole artifacts; only JSON white space may follow the document.
base::Result<std::vector<UnitRecord>> units_array_from_json(std::string_view bytes);
std::string units_array_to_json(const std::vector<UnitRecord>& units);
// One unit as written inside the array.
void unit_record_write(const UnitRecord& unit, std::string& out);
base::Result<std::vector<GridRow>> grid_array_from_json(std::string_view bytes);
base::Result<RuleCandidatesPayload> rule_candidates_payload_from_json(std::string_view bytes);
std::string rule_candidates_payload_to_json(const RuleCandidatesPayload& p);
base::Result<CorrectionCandidatesPayload> correction_candidates_payload_from_json(std::string_view bytes);
std::string correction_candidates_payload_to_json(const CorrectionCandidatesPayload& p);
std::string correction_candidate_item_to_json(const CorrectionCandidateItem& item);

// The nested records as JSON values (keys therefore sorted when rendered), with the same
// omissions as their text forms.
nlohmann::json rule_quote_serialize(const RuleQuoteV2& q);
nlohmann::json row_verification_v2_serialize(const RowVerificationV2& v);
nlohmann::json correction_evidence_ref_serialize(const CorrectionEvidenceRefV2& r);
nlohmann::json group_meta_serialize(const GroupMeta& g);

}  // namespace linvo::app::agent::records
