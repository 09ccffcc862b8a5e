#pragma once
// The typed body of a rule or correction draft item (the "v2" member of a stored DraftItem).
// Reading skips unknown keys, refuses a repeated key and requires item_type and scope_key; the
// writer emits the members in declaration order, the optional ones only when present and the two
// lists only when not empty.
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

struct DraftItemV2 {
  std::string item_type;
  std::optional<std::string> operation, old, new_, term, rule_label, rule_text, rule_scope, execution_status,
      suggested_mechanism;
  std::optional<GroupMeta> group;
  std::vector<CorrectionEvidenceRefV2> evidence_refs;
  std::vector<RuleQuoteV2> quotes;
  std::optional<std::string> sample_src, sample_old, sample_new;
  std::string scope_key;
  std::optional<std::string> supersedes_item_id;
  std::optional<RowVerificationV2> verification;
  bool operator==(const DraftItemV2&) const = default;
};
const base::RecordMembers<DraftItemV2>& record_members(const DraftItemV2*);

base::Result<DraftItemV2> draft_item_v2_from_value(const nlohmann::ordered_json& v);
base::Result<DraftItemV2> draft_item_v2_from_json(std::string_view text);
std::string draft_item_v2_to_json(const DraftItemV2& v);
// The members in declaration order (the form a DraftItem carries and writes back as it is).
nlohmann::ordered_json draft_item_v2_to_value(const DraftItemV2& v);

}  // namespace linvo::app::agent::records
