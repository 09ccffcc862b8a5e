#include "desktop/src/records/results_files.hpp"

namespace linvo::app {

const char* patent_section_name(PatentSection s) {
  return s == PatentSection::Claims ? "claims" : "spec";
}

const char* section_confidence_name(SectionConfidence c) {
  return c == SectionConfidence::High ? "high" : "low";
}

OJson to_json_value(const RawJson& r) {
  if (r.text.empty()) return OJson(nullptr);
  return OJson::parse(r.text, nullptr, /*allow_exceptions=*/false);
}

OJson to_json_value(const ExtractedSegment& s) {
  OJson o = OJson::object();
  o["mid"] = s.mid;
  o["locked"] = s.locked;
  o["conf"] = text_or_null(s.conf);
  o["tag"] = s.tag;
  o["src"] = s.src;
  o["plain"] = s.plain;
  o["tgt"] = s.tgt;
  o["tgt_plain"] = s.tgt_plain;
  if (s.origin) o["origin"] = *s.origin;
  if (s.origin_system) o["origin_system"] = *s.origin_system;
  if (s.percent) o["percent"] = *s.percent;
  if (s.struct_match) o["struct_match"] = true;
  if (s.text_match) o["text_match"] = *s.text_match;
  return o;
}

OJson to_json_value(const OpenedDocument& d) {
  OJson o = OJson::object();
  o["segments"] = array_of(d.segments, [](const auto& s) { return to_json_value(s); });
  o["sourceLanguage"] = text_or_null(d.source_language);
  o["targetLanguage"] = text_or_null(d.target_language);
  return o;
}

OJson to_json_value(const SectionVerdictView& v) {
  OJson o = OJson::object();
  o["mid"] = v.mid;
  o["section"] = patent_section_name(v.section);
  o["confidence"] = section_confidence_name(v.confidence);
  o["reason"] = v.reason;
  return o;
}

OJson to_json_value(const SectionDetection& d) {
  OJson o = OJson::object();
  o["verdicts"] = array_of(d.verdicts, [](const auto& v) { return to_json_value(v); });
  o["claimsCount"] = d.claims_count;
  o["specCount"] = d.spec_count;
  o["mode"] = d.mode;
  o["available"] = d.available;
  o["anomalyCodes"] = string_list(d.anomaly_codes);
  o["hasTitleEvidence"] = d.has_title_evidence;
  return o;
}

OJson to_json_value(const VerifyReport& r) {
  OJson o = OJson::object();
  o["passed"] = r.passed;
  o["wellFormed"] = r.well_formed;
  o["revIntegrityOk"] = r.rev_integrity_ok;
  o["tagMismatch"] = string_list(r.tag_mismatch);
  o["lockedChanged"] = string_list(r.locked_changed);
  return o;
}

OJson to_json_value(const ApplyFixesResult& r) {
  OJson o = OJson::object();
  o["applied"] = string_list(r.applied);
  o["skipped"] = string_list(r.skipped);
  o["already"] = string_list(r.already);
  o["droppedLocked"] = string_list(r.dropped_locked);
  o["droppedStale"] = string_list(r.dropped_stale);
  o["verify"] = to_json_value(r.verify);
  return o;
}

OJson to_json_value(const SheetText& r) {
  OJson o = OJson::object();
  o["text"] = r.text;
  o["rows"] = r.rows;
  return o;
}

OJson to_json_value(const ByokStatus& r) {
  OJson o = OJson::object();
  o["configured"] = r.configured;
  o["source"] = r.source;
  o["suffix"] = text_or_null(r.suffix);
  return o;
}

OJson to_json_value(const PromptContract& r) {
  OJson o = OJson::object();
  o["translate"] = r.translate;
  o["review"] = r.review;
  o["translateBase"] = r.translate_base;
  o["reviewBase"] = r.review_base;
  o["contractVersion"] = r.contract_version;
  return o;
}

OJson to_json_value(const EagerLibraryPlan& r) {
  OJson o = OJson::object();
  o["id"] = r.id;
  o["source"] = r.source;
  o["suggestSelect"] = r.suggest_select;
  o["alreadyExists"] = r.already_exists;
  o["count"] = r.count;
  o["lib"] = to_json_value(r.lib);
  return o;
}

OJson to_json_value(const EagerMigrationPlan& r) {
  OJson o = OJson::object();
  o["libs"] = array_of(r.libs, [](const auto& l) { return to_json_value(l); });
  o["revivedDupes"] = r.revived_dupes;
  o["skippedEmpty"] = string_list(r.skipped_empty);
  return o;
}

OJson to_json_value(const EagerMigrationApplied& r) {
  OJson o = OJson::object();
  o["created"] = string_list(r.created);
  o["skippedExisting"] = string_list(r.skipped_existing);
  return o;
}

OJson to_json_value(const EagerMigrationResult& r) {
  OJson o = OJson::object();
  o["plan"] = to_json_value(r.plan);
  o["applied"] = r.applied ? to_json_value(*r.applied) : OJson(nullptr);
  return o;
}

OJson to_json_value(const PromptLibMigrationResult& r) {
  OJson o = OJson::object();
  o["id"] = r.id;
  o["created"] = r.created;
  return o;
}

OJson to_json_value(const MinedCorrection& r) {
  OJson o = OJson::object();
  o["old"] = r.old_text;
  o["new"] = r.new_text;
  o["freq"] = r.freq;
  o["sample"] = r.sample;
  o["lowValue"] = r.low_value;
  return o;
}

OJson to_json_value(const CorrectionMiningReport& r) {
  OJson o = OJson::object();
  o["origOnly"] = r.orig_only;
  o["finalOnly"] = r.final_only;
  o["srcMismatch"] = r.src_mismatch;
  o["lowValue"] = r.low_value;
  return o;
}

OJson to_json_value(const MineCorrectionsResult& r) {
  OJson o = OJson::object();
  o["cands"] = array_of(r.cands, [](const auto& c) { return to_json_value(c); });
  o["report"] = to_json_value(r.report);
  return o;
}

OJson to_json_value(const MinedTermCandidate& r) {
  OJson o = OJson::object();
  o["sourceDisplay"] = r.source_display;
  o["sourceKey"] = r.source_key;
  o["target"] = r.target;
  o["kind"] = r.kind;
  o["confidence"] = static_cast<std::uint64_t>(r.confidence);
  o["freq"] = r.freq;
  o["provenance"] = string_list(r.provenance);
  o["sampleSrc"] = r.sample_src;
  o["sampleTgt"] = r.sample_tgt;
  return o;
}

OJson to_json_value(const TermbaseListItem& r) {
  OJson o = OJson::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["count"] = r.count;
  return o;
}

OJson to_json_value(const MigratedCategory& r) {
  OJson o = OJson::object();
  o["name"] = r.name;
  o["id"] = r.id;
  return o;
}

OJson to_json_value(const FileRuleLibMigration& r) {
  OJson o = OJson::object();
  o["id"] = r.id;
  o["lib"] = to_json_value(r.lib);
  return o;
}

OJson to_json_value(const LoadedLibrary& r) {
  OJson o = OJson::object();
  o["lib"] = to_json_value(r.lib);
  o["digest"] = r.digest;
  return o;
}

}  // namespace linvo::app
