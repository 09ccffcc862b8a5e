// Key lists of the dataset and draft records read by other code: matching, the unknown-key
// policy and the expecting texts; and that the stored rule records agree with their row lists.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/records/key_lists.hpp"
#include "desktop/src/agent/records/rule_candidates.hpp"

namespace linvo::app {
namespace {

// A match has three possible outcomes: the position of a known key, an empty position for an
// unknown key that the list lets pass, or an error for an unknown key that the list refuses. The
// table covers all three.
TEST(AgentRecordsKeys, MatchingAndPolicies) {
  struct Case {
    // Points at the shared list, so the test checks the same object other code reads and not a
    // copy.
    const agent::records::RecordKeys* keys;
    std::string key;
    // Counted from zero in list order: source is 1 in the draft item because itemKey comes first.
    std::optional<std::size_t> position;  // when the key reads
    // A non-empty text selects the refusal branch below, and position is then not looked at.
    std::string error;                    // when it is refused
  };
  // The incoming row lists, the group list and the evidence reference list refuse strangers and
  // name the keys they expect. The draft and stored item lists let them pass. Matching is exact in
  // case and spelling, so ItemKey, item_key and ITEM_ID count as unknown even where a similar key
  // exists.
  const std::vector<Case> cases = {
      {&agent::records::kTermCandidateRowKeys, "termSrc", std::nullopt,
       "unknown field `termSrc`, expected one of `term_src`, `term_tgt`, `note`, `kind`, `confidence`, `freq`, "
       "`sample_src`, `sample_tgt`, `candidate_id`, `origins`, `evidence_refs`, `supersedes_candidate_id`, "
       "`verification`"},
      {&agent::records::kTermCandidateRowKeys, "pairCount", std::nullopt, "unknown field `pairCount`, expected one of `term_src`, "
       "`term_tgt`, `note`, `kind`, `confidence`, `freq`, `sample_src`, `sample_tgt`, `candidate_id`, `origins`, "
       "`evidence_refs`, `supersedes_candidate_id`, `verification`"},
      {&agent::records::kTermCandidateRowKeys, "verification", 12, ""},
      {&agent::records::kBilingualRowKeys, "source", std::nullopt,
       "unknown field `source`, expected one of `src`, `tgt`, `note`, `source_id`, `pos`, `src_lang`, `tgt_lang`, "
       "`context`, `status`"},
      {&agent::records::kDraftItemKeys, "source", 1, ""},
      {&agent::records::kDraftItemKeys, "ItemKey", std::nullopt, ""},
      {&agent::records::kDraftItemKeys, "item_key", std::nullopt, ""},
      {&agent::records::kDraftItemKeys, "candidateId", std::nullopt, ""},
      {&agent::records::kDraftItemKeys, "v2", 15, ""},
      {&agent::records::kGroupMetaKeys, "label", std::nullopt, "unknown field `label`, expected one of `name`, `kind`, `repr_old`, `repr_new`"},
      {&agent::records::kCorrectionEvidenceRefV2Keys, "char_start", std::nullopt,
       "unknown field `char_start`, expected one of `corpus_artifact_id`, `pos`, `old_span`, `new_span`"},
      {&agent::records::kRuleCandidateRowInKeys, "itemId", std::nullopt,
       "unknown field `itemId`, expected one of `item_id`, `item_type`, `term`, `rule_label`, `rule_text`, "
       "`rule_scope`, `execution_status`, `suggested_mechanism`, `quotes`, `origins`, `note`, `supersedes_item_id`, "
       "`verification`"},
      {&agent::records::kCorrectionCandidateItemKeys, "quotes", std::nullopt, ""},
      {&agent::records::kCorrectionCandidateItemKeys, "ITEM_ID", std::nullopt, ""},
      {&agent::records::kCorrectionCandidateRowInKeys, "verification", 20, ""},
      {&agent::records::kDraftItemV2Keys, "item_id", std::nullopt, ""},
      {&agent::records::kDraftItemV2Keys, "verification", 18, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keys->name) + " " + c.key);
    auto m = c.keys->match(c.key);
    // The message is checked in full, so adding, removing or moving a key in a strict list means
    // updating the texts above.
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error();
    // Compares optionals: an empty one means the key was accepted but belongs to no member, which
    // is different from position 0.
    EXPECT_EQ(*m, c.position);
  }
  // A key that spells letters as escapes is the same key once read.
  auto v = base::parse_json(R"({"\u0069tem_\u0069d":1})");
  ASSERT_TRUE(v.ok());
  // Matching sees the decoded name item_id, the first key of the list, and so gives position 0.
  auto m = agent::records::kRuleCandidateRowInKeys.match(v->begin().key());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, std::optional<std::size_t>(0));
  // The element count follows the list length: v2 sits at position 15 above, which makes 16
  // elements.
  EXPECT_EQ(agent::records::kDraftItemKeys.array_expecting(), "struct DraftItem with 16 elements");
  EXPECT_EQ(agent::records::kRuleCandidateRowInKeys.array_expecting(), "struct RuleCandidateRowIn with 13 elements");
  EXPECT_EQ(agent::records::kCorrectionCandidateRowInKeys.array_expecting(), "struct CorrectionCandidateRowIn with 21 elements");
  // The plain form carries the record name without an element count.
  EXPECT_EQ(agent::records::kScopeMetaKeys.expecting(), "struct ScopeMeta");
}

// The stored rule records hold exactly the keys of the incoming rows, in the same order.
TEST(AgentRecordsKeys, StoredRuleRecordsFollowTheRowLists) {
  // Takes a member table and a key list and compares them position by position, so the same keys
  // in another order also fail.
  auto same = [](const auto& table, const agent::records::RecordKeys& keys) {
    // Must stop on a size mismatch, because the loop runs to the table's size and would index past
    // the end of a shorter key list. It leaves just this lambda, so the remaining pairs are still
    // compared.
    ASSERT_EQ(table.size(), keys.keys.size());
    for (std::size_t k = 0; k < table.size(); ++k) EXPECT_EQ(table.key(k), keys.keys[k]);
  };
  // Each line pairs a stored record with the list that goes with it. A member added to one side
  // and not the other fails on size, and a renamed or moved one fails on its key.
  same(base::members_of<agent::records::RuleCandidateItem>(), agent::records::kRuleCandidateRowInKeys);
  same(base::members_of<agent::records::RuleSourceSegment>(), agent::records::kRuleSourceDocRowInKeys);
  same(base::members_of<agent::records::RuleSourceDocPayload>(), agent::records::kRuleSourceDocPayloadKeys);
}

}  // namespace
}  // namespace linvo::app
