#pragma once
// Reading a reviewer model's reply: findings as a JSON array, as JSON Lines, or as objects in
// prose and code fences. Reading never fails; whatever cannot be used becomes a warning for the
// user, and only the value concerned is skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "desktop/src/records/command_args.hpp"
#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app::replies {

inline constexpr const char* kReviewNoObject = "二审输出中未找到任何 JSON 对象,已忽略";
inline constexpr const char* kReviewFragmentUnparsed = "JSON 片段解析失败,已忽略:";
inline constexpr const char* kReviewFindingIncomplete = "发现缺字段或建议为空,已忽略:";
inline constexpr const char* kRuleKindReviewOnly = "review_only";

struct ReviewParseOutcome {
  std::vector<records::ReviewFinding> findings;  // in the order accepted
  std::vector<std::string> warnings;    // in the order they arose
};

// The batch as the reader looks it up: mid to tgtPlain and mid to src, exact keys; the later of
// two records with one mid wins.
struct ReviewBatchIndex {
  std::unordered_map<std::string, std::string> tgt_plain;
  std::unordered_map<std::string, std::string> src;
  explicit ReviewBatchIndex(const std::vector<records::ReviewSeg>& batch);
};

ReviewParseOutcome review_reply_parse(std::string_view reply, const std::vector<records::ReviewSeg>& batch);

// Reads one value as the summary ({"summary": <i64>}, which sets `summary`) or as a finding of
// the batch (appended), or adds the warning that says why it is neither.
void review_reply_object_read(const nlohmann::json& value, const ReviewBatchIndex& batch,
                              ReviewParseOutcome& outcome, std::optional<std::int64_t>& summary);

// A cited review-only rule: "RO-", "ro-" or "Ro-" and the id up to white space or a colon
// (ASCII or full-width).
struct RuleRef {
  std::optional<std::string> ruleId;
  std::optional<std::string> ruleKind;  // kRuleKindReviewOnly with an id
};
RuleRef review_rule_ref_parse(std::string_view rule);

// Compact JSON: id, mid, severity, rule, issue, suggestion, baseTarget, src, then ruleId and
// ruleKind only when present.
std::string serialize_review_finding(const records::ReviewFinding& finding);

}  // namespace linvo::app::replies
