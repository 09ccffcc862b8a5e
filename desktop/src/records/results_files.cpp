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
