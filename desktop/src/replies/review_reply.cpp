/*
 * Reads a reviewer's reply by trying the trimmed text as one JSON array and, if that does not fit,
 * parsing each balanced object in it separately. Both routes pass their values to
 * review_reply_object_read, which adds to one shared outcome and summary and checks mids against
 * an index of the batch. The summary can be compared with the findings only after the last value
 * is read.
 */
#include "desktop/src/replies/review_reply.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "base/json_narrow.hpp"

namespace linvo::app::replies {

using nlohmann::json;

ReviewBatchIndex::ReviewBatchIndex(const std::vector<records::ReviewSeg>& batch) {
  for (const auto& s : batch) {
    tgt_plain[s.mid] = s.tgtPlain;
    src[s.mid] = s.src;
  }
}

namespace {

const std::string* string_member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<std::int64_t> summary_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find("summary");
  if (it == v.end()) return std::nullopt;
  // The unsigned test comes first because nlohmann's is_number_integer is also true for unsigned
  // values. 9223372036854775808 would wrap in a signed read; here it yields no summary, and the
  // object is then read as a finding.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool has_non_space(std::string_view s) { return !base::unicode_trim(s).empty(); }

// Matching is exact, so "Error" or an unknown word becomes a Suggestion.
records::FindingSeverity severity_of(std::string_view s) {
  if (s == "error") return records::FindingSeverity::Error;
  if (s == "warning") return records::FindingSeverity::Warning;
  return records::FindingSeverity::Suggestion;
}

}  // namespace

void review_reply_object_read(const json& value, const ReviewBatchIndex& batch,
                              ReviewParseOutcome& outcome, std::optional<std::int64_t>& summary) {
  // An integer summary wins over any finding fields in the same object, and a later summary
  // replaces an earlier one.
  if (auto count = summary_of(value)) {
    summary = *count;
    return;
  }
  const std::string* mid = string_member(value, "mid");
  const std::string* severity = string_member(value, "severity");
  const std::string* suggestion = string_member(value, "suggestion");
  // Only these three members are required; a missing rule or issue is tolerated further down. The
  // suggestion is trimmed for this test but stored as written.
  if (!mid || !severity || !suggestion || !has_non_space(*suggestion)) {
    outcome.warnings.push_back(std::string(kReviewFindingIncomplete) + base::to_json_text(value));
    return;
  }
  auto target = batch.tgt_plain.find(*mid);
  if (target == batch.tgt_plain.end()) {
    outcome.warnings.push_back("发现的 mid=" + *mid + " 不在送审段中,已忽略");
    return;
  }
  records::ReviewFinding f;
  // The suffix counts accepted findings, so skipped values use no number: a#0, a rejected value,
  // then b#1.
  f.id = *mid + "#" + std::to_string(outcome.findings.size());
  f.mid = *mid;
  f.severity = severity_of(*severity);
  if (const std::string* rule = string_member(value, "rule")) f.rule = *rule;
  if (const std::string* issue = string_member(value, "issue")) f.issue = *issue;
  f.suggestion = *suggestion;
  f.base_target = target->second;
  if (auto src = batch.src.find(*mid); src != batch.src.end()) f.src = src->second;
  RuleRef ref = review_rule_ref_parse(f.rule);
  f.rule_id = std::move(ref.ruleId);
  f.rule_kind = std::move(ref.ruleKind);
  outcome.findings.push_back(std::move(f));
}

ReviewParseOutcome review_reply_parse(std::string_view reply, const std::vector<records::ReviewSeg>& batch) {
  const ReviewBatchIndex index(batch);
  ReviewParseOutcome outcome;
  std::optional<std::int64_t> summary;
  const std::string_view text = base::unicode_trim(reply);

  json whole;
  // A lone object parses but is not an array, so it takes the fragment route below. Empty text
  // matches neither branch and gives no warning.
  if (base::parse_json_into(text, whole).ok() && whole.is_array()) {
    for (const auto& element : whole) review_reply_object_read(element, index, outcome, summary);
  } else if (!text.empty()) {
    const auto fragments = base::balanced_object_fragments(text);
    if (fragments.empty()) outcome.warnings.emplace_back(kReviewNoObject);
    for (std::string_view fragment : fragments) {
      json value;
      if (!base::parse_json_into(fragment, value).ok()) {
        outcome.warnings.push_back(std::string(kReviewFragmentUnparsed) + std::string(fragment));
        continue;
      }
      review_reply_object_read(value, index, outcome, summary);
    }
  }

  // The count is held against accepted findings, so a summary of 3 with one finding skipped warns
  // about 3 and 2.
  if (summary && *summary != static_cast<std::int64_t>(outcome.findings.size())) {
    outcome.warnings.push_back("汇总计数 " + std::to_string(*summary) + " 与解析到的 " +
                               std::to_string(outcome.findings.size()) + " 条不符");
  }
  return outcome;
}

RuleRef review_rule_ref_parse(std::string_view rule) {
  const std::string_view t = base::unicode_trim(rule);
  // Shorter text cannot hold the three-byte prefix. A bare "RO-" passes here and is turned away by
  // the `end == 3` test after the loop.
  if (t.size() <= 2) return {};
  const std::string_view prefix = t.substr(0, 3);
  if (prefix != "RO-" && prefix != "ro-" && prefix != "Ro-") return {};
  std::size_t end = 3;
  while (end < t.size()) {
    // `end` moves only once the character is accepted, so a multi-byte full-width colon stays
    // wholly outside the id. For "RO-12:x" it goes from 3 to 5 and the id is "12".
    std::size_t next = end;
    const char32_t c = base::utf8_decode(t, next);
    if (c == U':' || c == U'\uFF1A' || base::is_unicode_white_space(c)) break;
    end = next;
  }
  if (end == 3) return {};
  return RuleRef{std::string(t.substr(3, end - 3)), std::string(kRuleKindReviewOnly)};
}

std::string serialize_review_finding(const records::ReviewFinding& finding) { return base::to_compact(finding); }

}  // namespace linvo::app::replies
