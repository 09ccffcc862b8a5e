/*
 * Converts translation-memory and mechanical-check results to JSON objects, key by key, and
 * decides whether a rule applies to the segments at hand. Lists of structs are converted element
 * by element through the same to_json_value overloads. For the rule decision, compute_scope_flags
 * first condenses the segments into two flags, and rule_in_scope then tests a rule's scope against
 * them, so the segments need to be walked only once for many rules.
 */
#include "desktop/src/records/results_tm_mech.hpp"

namespace linvo::app {

OJson to_json_value(const TmOverview& r) {
  OJson o = OJson::object();
  o["pairCount"] = r.pair_count;
  o["registeredSources"] = r.registered_sources;
  o["linkedSources"] = r.linked_sources;
  o["missingSources"] = r.missing_sources;
  o["generation"] = r.generation;
  // Both arms are wrapped in OJson so that the conditional has one type. The key is therefore
  // always present, with null standing for no rebuild time.
  o["lastRebuiltAt"] = r.last_rebuilt_at ? OJson(*r.last_rebuilt_at) : OJson(nullptr);
  o["migrationError"] = text_or_null(r.migration_error);
  return o;
}

OJson to_json_value(const TmPairRow& r) {
  OJson o = OJson::object();
  o["id"] = r.id;
  o["srcRaw"] = r.src_raw;
  o["tgt"] = r.tgt;
  o["sourceFile"] = text_or_null(r.source_file);
  o["len"] = r.len;
  o["useCount"] = r.use_count;
  o["createdSeq"] = r.created_seq;
  o["lastSeenSeq"] = r.last_seen_seq;
  return o;
}

OJson to_json_value(const TmPairPage& r) {
  OJson o = OJson::object();
  // The lambda is needed because to_json_value is overloaded and its bare name does not say which
  // version is meant; the element type decides inside the call.
  o["items"] = array_of(r.items, [](const auto& x) { return to_json_value(x); });
  o["total"] = r.total;
  return o;
}

OJson to_json_value(const TmStats& r) {
  OJson o = OJson::object();
  o["count"] = r.count;
  return o;
}

OJson to_json_value(const TmClearPreview& r) {
  OJson o = OJson::object();
  o["token"] = r.token;
  o["count"] = r.count;
  o["sourceLang"] = r.source_lang;
  o["targetLang"] = r.target_lang;
  return o;
}

OJson to_json_value(const TmSourceIssue& r) {
  OJson o = OJson::object();
  o["path"] = r.path;
  o["reason"] = r.reason;
  return o;
}

OJson to_json_value(const TmRebuildPreview& r) {
  OJson o = OJson::object();
  o["token"] = r.token;
  o["readableFiles"] = r.readable_files;
  o["missing"] = array_of(r.missing, [](const auto& x) { return to_json_value(x); });
  o["candidatePairs"] = r.candidate_pairs;
  o["filteredSegs"] = r.filtered_segs;
  o["estimatedAfterDedup"] = r.estimated_after_dedup;
  return o;
}

OJson to_json_value(const TmRebuildResult& r) {
  OJson o = OJson::object();
  o["written"] = r.written;
  o["skippedFiles"] = array_of(r.skipped_files, [](const auto& x) { return to_json_value(x); });
  o["filteredSegs"] = r.filtered_segs;
  return o;
}

OJson to_json_value(const MechanicalFinding& r) {
  OJson o = OJson::object();
  o["mid"] = r.mid;
  o["kind"] = r.kind;
  o["subkind"] = r.subkind;
  o["severity"] = r.severity;
  o["source"] = r.source;
  o["expected"] = r.expected;
  o["actual"] = r.actual;
  o["unitFamily"] = r.unit_family;
  o["fingerprint"] = r.fingerprint;
  o["side"] = r.side;
  o["spanStart"] = r.span_start;
  o["spanEnd"] = r.span_end;
  return o;
}

OJson to_json_value(const MechanicalReport& r) {
  OJson o = OJson::object();
  o["passed"] = r.passed;
  o["errors"] = r.errors;
  o["warnings"] = r.warnings;
  o["findings"] = array_of(r.findings, [](const auto& x) { return to_json_value(x); });
  o["divergenceTerms"] = r.divergence_terms;
  o["scopedSkipped"] = r.scoped_skipped;
  return o;
}

OJson to_json_value(const RulePreviewResult& r) {
  OJson o = OJson::object();
  o["sourceHits"] = r.source_hits;
  o["violations"] = r.violations;
  o["sampleMids"] = string_list(r.sample_mids);
  o["error"] = r.error;
  return o;
}

// A segment missing from the map counts as "spec". With segments m1 and m2 and a map holding only
// m1 as "claims", m1 sets claims_present and m2 sets spec_present. Any other section name sets
// neither flag.
ScopeFlags compute_scope_flags(const std::vector<std::string>& segment_mids,
                               const std::map<std::string, std::string>* section_map) {
  ScopeFlags f;
  // No map differs from an empty one: here no flag is set, while an empty map makes each segment
  // count as "spec".
  if (section_map == nullptr) return f;
  for (const auto& mid : segment_mids) {
    auto it = section_map->find(mid);
    // The end test must come first, since the iterator may be read only when the segment was
    // found.
    if (it == section_map->end() || it->second == "spec") f.spec_present = true;
    if (it != section_map->end() && it->second == "claims") f.claims_present = true;
  }
  return f;
}

// An empty scope means the same as "all" and ignores the flags. The comparison is exact, so "Spec"
// does not match "spec".
bool rule_in_scope(std::string_view scope, const ScopeFlags& flags) {
  if (scope.empty() || scope == "all") return true;
  if (scope == "spec") return flags.spec_present;
  if (scope == "claims") return flags.claims_present;
  // An unknown scope keeps the rule out, even when both flags are set; a new scope name needs its
  // own branch above.
  return false;
}

}  // namespace linvo::app
