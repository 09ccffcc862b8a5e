/*
 * Maps rule candidates, their quotes and source documents to and from JSON, and puts quote lists
 * in a fixed order. The tables nest: a candidate holds quotes and an optional verification block,
 * and a document payload holds its meta block and rows. The conversion functions at the end go
 * through these tables and check nothing beyond them, so ranges and admitted values are up to the
 * caller. Sorting is a separate step that neither reading nor writing performs.
 */
#include "desktop/src/agent/records/rule_candidates.hpp"

#include <algorithm>
#include <tuple>

#include "base/record.hpp"

namespace linvo::app::agent::records {

using base::RecordMembers;

// The only table here that refuses unknown keys. The refusal belongs to the quote itself, so it
// also applies to quotes nested in a candidate, although the candidate's own table does not ask
// for it.
const RecordMembers<RuleQuoteV2>& record_members(const RuleQuoteV2*) {
  using Q = RuleQuoteV2;
  static const auto members = RecordMembers<Q>("RuleQuoteV2")
                                  .required("corpus_artifact_id", &Q::corpus_artifact_id)
                                  .required("pos", &Q::pos)
                                  .required("char_start", &Q::char_start)
                                  .required("char_end", &Q::char_end)
                                  .required("excerpt", &Q::excerpt)
                                  .deny_unknown_fields()
                                  .build();
  return members;
}

const RecordMembers<RuleCandidateItem>& record_members(const RuleCandidateItem*) {
  using I = RuleCandidateItem;
  // Absent optional keys are left out when written; null is never written.
  static const auto members = RecordMembers<I>("RuleCandidateItem")
                                  .required("item_id", &I::item_id)
                                  .required("item_type", &I::item_type)
                                  .optional("term", &I::term)
                                  .optional("rule_label", &I::rule_label)
                                  .optional("rule_text", &I::rule_text)
                                  .optional("rule_scope", &I::rule_scope)
                                  .optional("execution_status", &I::execution_status)
                                  .optional("suggested_mechanism", &I::suggested_mechanism)
                                  .required("quotes", &I::quotes)
                                  .required("origins", &I::origins)
                                  .optional("note", &I::note)
                                  .optional("supersedes_item_id", &I::supersedes_item_id)
                                  .optional("verification", &I::verification)
                                  .build();
  return members;
}

const RecordMembers<RuleSourceDocMeta>& record_members(const RuleSourceDocMeta*) {
  using M = RuleSourceDocMeta;
  static const auto members = RecordMembers<M>("RuleSourceDocMeta")
                                  .required("source_role", &M::source_role)
                                  .required("parser_version", &M::parser_version)
                                  .required("normalizer_version", &M::normalizer_version)
                                  .build();
  return members;
}

// Only section may be missing. The numbers pos and source_pos are both required, so a zero in
// either was really given in the input.
const RecordMembers<RuleSourceSegment>& record_members(const RuleSourceSegment*) {
  using S = RuleSourceSegment;
  static const auto members = RecordMembers<S>("RuleSourceSegment")
                                  .required("text", &S::text)
                                  .optional("section", &S::section)
                                  .required("pos", &S::pos)
                                  .required("source_file_handle", &S::source_file_handle)
                                  .required("source_pos", &S::source_pos)
                                  .build();
  return members;
}

const RecordMembers<RuleSourceDocPayload>& record_members(const RuleSourceDocPayload*) {
  static const auto members = RecordMembers<RuleSourceDocPayload>("RuleSourceDocPayload")
                                  .required("meta", &RuleSourceDocPayload::meta)
                                  .required("rows", &RuleSourceDocPayload::rows)
                                  .build();
  return members;
}

// Works in place. For example, quotes at (A,2,0,5) "x", (A,1,3,9) "y" and (A,2,0,5) "z" end as
// "y", "x": pos 1 sorts before pos 2, and "z" is dropped because "x" came first at the same place.
void rule_quotes_sort_unique(std::vector<RuleQuoteV2>& quotes) {
  // The key leaves out excerpt, so two quotes with the same range but different text count as one
  // place; the struct's own == would keep both. std::tie holds references, so comparing copies no
  // strings.
  auto place = [](const RuleQuoteV2& q) { return std::tie(q.corpus_artifact_id, q.pos, q.char_start, q.char_end); };
  // The sort must be stable: it keeps quotes of one place in their given order, and that decides
  // which of them survives below.
  std::stable_sort(quotes.begin(), quotes.end(),
                   [&](const RuleQuoteV2& a, const RuleQuoteV2& b) { return place(a) < place(b); });
  // std::unique drops only neighbours that are equal, so it relies on the sort above using the
  // same key. It keeps the first of each run, and erase then cuts off the leftover tail.
  quotes.erase(std::unique(quotes.begin(), quotes.end(),
                           [&](const RuleQuoteV2& a, const RuleQuoteV2& b) { return place(a) == place(b); }),
               quotes.end());
}

base::Result<RuleSourceDocPayload> rule_source_doc_payload_from_json(std::string_view bytes) {
  return base::read_record_text<RuleSourceDocPayload>(bytes);
}
std::string rule_source_doc_payload_to_json(const RuleSourceDocPayload& p) { return base::to_compact(p); }
// Quotes come back in the order of the text, duplicates included; a caller that needs one per
// place runs rule_quotes_sort_unique afterwards.
base::Result<RuleCandidateItem> rule_candidate_item_from_json(std::string_view text) {
  return base::read_record_text<RuleCandidateItem>(text);
}
std::string rule_candidate_item_to_json(const RuleCandidateItem& item) { return base::to_compact(item); }

}  // namespace linvo::app::agent::records
