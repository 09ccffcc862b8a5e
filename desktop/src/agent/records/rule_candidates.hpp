#pragma once
// The inner records of the sealed rule payloads: the candidates the agent proposes, the quotes
// that back them, and the segments of a source document. Readers check the form only; the
// ingest checks the admitted values before it seals a payload.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_fwd.hpp"
#include "base/result.hpp"
#include "desktop/src/agent/records/verification.hpp"

namespace linvo::app::agent::records {

// A character range of one segment of a sealed source document; unknown keys refused wherever
// a quote is read.
struct RuleQuoteV2 {
  std::string corpus_artifact_id;
  std::uint64_t pos = 0;
  std::uint64_t char_start = 0;
  std::uint64_t char_end = 0;  // exclusive
  std::string excerpt;
  bool operator==(const RuleQuoteV2&) const = default;
};
const base::RecordMembers<RuleQuoteV2>& record_members(const RuleQuoteV2*);

// Orders the quotes by their place (artifact, pos, character range) and keeps one per place:
// of quotes at one place, the first given.
void rule_quotes_sort_unique(std::vector<RuleQuoteV2>& quotes);

struct RuleCandidateItem {
  std::string item_id;
  std::string item_type;
  std::optional<std::string> term, rule_label, rule_text, rule_scope, execution_status, suggested_mechanism;
  std::vector<RuleQuoteV2> quotes;
  std::vector<std::string> origins;
  std::optional<std::string> note, supersedes_item_id;
  std::optional<RowVerificationV2> verification;
  bool operator==(const RuleCandidateItem&) const = default;
};
const base::RecordMembers<RuleCandidateItem>& record_members(const RuleCandidateItem*);

struct RuleSourceDocMeta {
  std::string source_role;
  std::string parser_version;
  std::string normalizer_version;
  bool operator==(const RuleSourceDocMeta&) const = default;
};
const base::RecordMembers<RuleSourceDocMeta>& record_members(const RuleSourceDocMeta*);

struct RuleSourceSegment {
  std::string text;
  std::optional<std::string> section;
  std::uint64_t pos = 0;
  std::string source_file_handle;
  std::uint64_t source_pos = 0;
  bool operator==(const RuleSourceSegment&) const = default;
};
const base::RecordMembers<RuleSourceSegment>& record_members(const RuleSourceSegment*);

// The whole content of a sealed rule_source_doc artifact.
struct RuleSourceDocPayload {
  RuleSourceDocMeta meta;
  std::vector<RuleSourceSegment> rows;
  bool operator==(const RuleSourceDocPayload&) const = default;
};
const base::RecordMembers<RuleSourceDocPayload>& record_members(const RuleSourceDocPayload*);

base::Result<RuleSourceDocPayload> rule_source_doc_payload_from_json(std::string_view bytes);
std::string rule_source_doc_payload_to_json(const RuleSourceDocPayload& p);
base::Result<RuleCandidateItem> rule_candidate_item_from_json(std::string_view text);
std::string rule_candidate_item_to_json(const RuleCandidateItem& item);

}  // namespace linvo::app::agent::records
