#pragma once
// Replies of the translation-memory and mechanical-check commands, and the rule-scope filter that
// the mechanical check applies to terms, forbidden terms and required patterns.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/records/json_out.hpp"

namespace linvo::app {

struct TmOverview {
  std::uint64_t pair_count = 0;
  std::uint64_t registered_sources = 0;
  std::uint64_t linked_sources = 0;
  std::uint64_t missing_sources = 0;
  std::int64_t generation = 0;
  std::optional<std::int64_t> last_rebuilt_at;  // Unix seconds; none when never rebuilt
  std::optional<std::string> migration_error;
};

struct TmPairRow {
  std::int64_t id = 0;
  std::string src_raw;
  std::string tgt;
  std::optional<std::string> source_file;
  std::int64_t len = 0;
  std::int64_t use_count = 0;
  std::int64_t created_seq = 0;
  std::int64_t last_seen_seq = 0;
};

struct TmPairPage {
  std::vector<TmPairRow> items;
  std::uint64_t total = 0;
};

struct TmStats {
  std::uint64_t count = 0;
};

struct TmClearPreview {
  std::string token;
  std::uint64_t count = 0;
  std::string source_lang;
  std::string target_lang;
};

struct TmSourceIssue {
  std::string path;
  std::string reason;
};

struct TmRebuildPreview {
  std::string token;
  std::uint64_t readable_files = 0;
  std::vector<TmSourceIssue> missing;
  std::uint64_t candidate_pairs = 0;
  std::uint64_t filtered_segs = 0;
  std::uint64_t estimated_after_dedup = 0;
};

struct TmRebuildResult {
  std::uint64_t written = 0;
  std::vector<TmSourceIssue> skipped_files;
  std::uint64_t filtered_segs = 0;
};

struct MechanicalFinding {
  std::string mid;
  std::string kind;
  std::string subkind;
  std::string severity;  // plain text here, not the review severity enumeration
  std::string source;
  std::string expected;
  std::string actual;
  std::string unit_family;
  std::string fingerprint;
  std::string side;
  std::uint64_t span_start = 0;
  std::uint64_t span_end = 0;
};

struct MechanicalReport {
  bool passed = true;
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  std::vector<MechanicalFinding> findings;
  std::uint64_t divergence_terms = 0;
  std::uint64_t scoped_skipped = 0;
};

struct RulePreviewResult {
  std::uint64_t source_hits = 0;
  std::uint64_t violations = 0;
  std::vector<std::string> sample_mids;
  std::string error;  // empty when none
};

OJson to_json_value(const TmOverview& r);
OJson to_json_value(const TmPairRow& r);
OJson to_json_value(const TmPairPage& r);
OJson to_json_value(const TmStats& r);
OJson to_json_value(const TmClearPreview& r);
OJson to_json_value(const TmSourceIssue& r);
OJson to_json_value(const TmRebuildPreview& r);
OJson to_json_value(const TmRebuildResult& r);
OJson to_json_value(const MechanicalFinding& r);
OJson to_json_value(const MechanicalReport& r);
OJson to_json_value(const RulePreviewResult& r);

// ---- Rule-scope filter ----

struct ScopeFlags {
  bool claims_present = false;
  bool spec_present = false;
};

// `section_map` maps mids to "claims"/"spec"; a segment missing from the map counts as members.
// Without a map, or without segments, both flags are false.
ScopeFlags compute_scope_flags(const std::vector<std::string>& segment_mids,
                               const std::map<std::string, std::string>* section_map);

// Whether a rule with this scope text takes part (exact, case-sensitive comparison).
bool rule_in_scope(std::string_view scope, const ScopeFlags& flags);

// Keeps the rules in scope (order unchanged) and adds one to `skipped` per rule left out.
// `scope_of` gives a rule's scope text.
template <class Rule, class ScopeOf>
std::vector<Rule> filter_rules_by_scope(const std::vector<Rule>& rules, const ScopeFlags& flags,
                                        ScopeOf&& scope_of, std::uint64_t& skipped) {
  std::vector<Rule> kept;
  kept.reserve(rules.size());
  for (const auto& r : rules) {
    if (rule_in_scope(scope_of(r), flags))
      kept.push_back(r);
    else
      ++skipped;
  }
  return kept;
}

}  // namespace linvo::app
