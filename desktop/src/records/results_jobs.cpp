#include "desktop/src/records/results_jobs.hpp"

namespace linvo::app {

const char* translation_phase_name(TranslationPhase p) {
  return p == TranslationPhase::Requesting ? "requesting" : "parsing";
}

const char* ledger_outcome_name(LedgerOutcome o) {
  return o == LedgerOutcome::Success ? "success" : "failed";
}

const char* finding_severity_name(FindingSeverity s) {
  switch (s) {
    case FindingSeverity::Error: return "error";
    case FindingSeverity::Warning: return "warning";
    case FindingSeverity::Suggestion: return "suggestion";
  }
  return "warning";
}

std::string translate_all_failed_message(std::uint64_t failed_groups,
                                         const std::optional<std::string>& last_failure) {
  std::string t = "全部 " + std::to_string(failed_groups) + " 段翻译失败:";
  t += last_failure ? *last_failure : std::string("模型未返回可用译文");
  return t;
}

OJson to_json_value(const TranslationProgressEvent& e) {
  OJson o = OJson::object();
  o["kind"] = "translate";
  o["phase"] = translation_phase_name(e.phase);
  o["jobId"] = e.job_id;
  o["batchSeq"] = e.batch_seq;
  o["totalBatches"] = e.total_batches;
  o["representativeMids"] = string_list(e.representative_mids);
  o["memberMids"] = string_list(e.member_mids);
  o["requestId"] = e.request_id;
  return o;
}

OJson to_json_value(const BatchLedgerEntry& e) {
  OJson o = OJson::object();
  o["batchSeq"] = e.batch_seq;
  o["requestId"] = e.request_id;
  o["representativeMid"] = e.representative_mid;
  o["memberMids"] = string_list(e.member_mids);
  o["outcome"] = ledger_outcome_name(e.outcome);
  if (e.translation) o["translation"] = *e.translation;
  if (e.reason) o["reason"] = *e.reason;
  o["terminal"] = e.terminal;
  return o;
}

OJson to_json_value(const BatchLedgerEvent& e) {
  OJson o = OJson::object();
  o["kind"] = "translate";
  o["jobId"] = e.job_id;
  o["batchSeq"] = e.batch_seq;
  o["requestId"] = e.request_id;
  o["entries"] = array_of(e.entries, [](const auto& x) { return to_json_value(x); });
  return o;
}

OJson to_json_value(const BatchResultEvent& e) {
  OJson o = OJson::object();
  o["jobId"] = e.job_id;
  o["batchSeq"] = e.batch_seq;
  o["sourceHash"] = e.source_hash;
  o["results"] = string_map(e.results);
  o["requestId"] = text_or_null(e.request_id);
  o["usage"] = to_json_value(e.usage);
  return o;
}

OJson to_json_value(const JobProgressEvent& e) {
  OJson o = OJson::object();
  o["jobId"] = e.job_id;
  o["done"] = e.done;
  o["total"] = e.total;
  o["failed"] = e.failed;
  if (e.phase) o["phase"] = *e.phase;
  if (e.current_batch) o["currentBatch"] = *e.current_batch;
  if (e.total_batches) o["totalBatches"] = *e.total_batches;
  if (e.findings) o["findings"] = *e.findings;
  return o;
}

OJson to_json_value(const ReviewFinding& f) {
  OJson o = OJson::object();
  o["id"] = f.id;
  o["mid"] = f.mid;
  o["severity"] = finding_severity_name(f.severity);
  o["rule"] = f.rule;
  o["issue"] = f.issue;
  o["suggestion"] = f.suggestion;
  o["baseTarget"] = f.base_target;
  o["src"] = f.src;
  if (f.rule_id) o["ruleId"] = *f.rule_id;
  if (f.rule_kind) o["ruleKind"] = *f.rule_kind;
  return o;
}

OJson to_json_value(const ReviewFindingsEvent& e) {
  OJson o = OJson::object();
  o["jobId"] = e.job_id;
  o["findings"] = array_of(e.findings, [](const auto& x) { return to_json_value(x); });
  return o;
}

OJson to_json_value(const StyleTrace& t) {
  OJson o = OJson::object();
  o["memberMids"] = string_list(t.member_mids);
  o["fewshotMids"] = string_list(t.fewshot_mids);
  o["summaryText"] = t.summary_text;
  return o;
}

OJson to_json_value(const StyleDivergence& d) {
  OJson o = OJson::object();
  o["termSource"] = d.termSource;
  o["termbaseTarget"] = d.termbaseTarget;
  o["lockedMids"] = string_list(d.lockedMids);
  return o;
}

OJson to_json_value(const StyleRefMeta& m) {
  OJson o = OJson::object();
  o["truncated"] = m.truncated;
  o["totalRefs"] = m.total_refs;
  o["usedRefs"] = m.used_refs;
  o["taggedSkipped"] = m.tagged_skipped;
  o["punctConflict"] = text_or_null(m.punct_conflict);
  return o;
}

OJson to_json_value(const TranslateBatchResult& r) {
  OJson o = OJson::object();
  o["status"] = r.status;
  if (r.terminal_code) o["terminalCode"] = *r.terminal_code;
  if (r.terminal_message) o["terminalMessage"] = *r.terminal_message;
  if (r.error_message) o["errorMessage"] = *r.error_message;
  if (!r.ledger.empty())
    o["ledger"] = array_of(r.ledger, [](const auto& x) { return to_json_value(x); });
  if (!r.unprocessed_representative_mids.empty())
    o["unprocessedRepresentativeMids"] = string_list(r.unprocessed_representative_mids);
  o["result"] = string_map(r.result);
  if (r.style_trace)
    o["styleTrace"] = array_of(*r.style_trace, [](const auto& x) { return to_json_value(x); });
  if (r.style_divergences)
    o["styleDivergences"] =
        array_of(*r.style_divergences, [](const auto& x) { return to_json_value(x); });
  if (r.style_ref_meta) o["styleRefMeta"] = to_json_value(*r.style_ref_meta);
  if (r.style_warnings) o["styleWarnings"] = string_list(*r.style_warnings);
  return o;
}

OJson to_json_value(const ReviewResult& r) {
  OJson o = OJson::object();
  o["status"] = r.status;
  o["findings"] = array_of(r.findings, [](const auto& x) { return to_json_value(x); });
  o["warnings"] = string_list(r.warnings);
  o["reviewOnlyInjected"] = r.review_only_injected;
  o["reviewOnlyTotal"] = r.review_only_total;
  if (r.terminal_code) o["terminalCode"] = *r.terminal_code;
  if (r.terminal_message) o["terminalMessage"] = *r.terminal_message;
  return o;
}

OJson to_json_value(const PromptSection& s) {
  OJson o = OJson::object();
  o["source"] = s.source;
  o["text"] = s.text;
  return o;
}

OJson to_json_value(const PromptSkip& s) {
  OJson o = OJson::object();
  o["source"] = s.source;
  o["reason"] = s.reason;
  return o;
}

OJson to_json_value(const PromptPreview& p) {
  auto sections = [](const std::vector<PromptSection>& xs) {
    return array_of(xs, [](const auto& x) { return to_json_value(x); });
  };
  OJson o = OJson::object();
  o["system"] = sections(p.system);
  o["user"] = sections(p.user);
  o["full"] = sections(p.full);
  o["followup"] = sections(p.followup);
  o["systemText"] = p.system_text;
  o["userText"] = p.user_text;
  o["fullText"] = p.full_text;
  o["followupText"] = p.followup_text;
  o["skipped"] = array_of(p.skipped, [](const auto& x) { return to_json_value(x); });
  o["effectiveInstructionsNote"] = text_or_null(p.effective_instructions_note);
  return o;
}

OJson to_json_value(const AssetImportReport& r) {
  OJson o = OJson::object();
  o["mode"] = r.mode;
  o["imported"] = r.imported;
  o["chunks"] = r.chunks;
  o["failedChunks"] = r.failed_chunks;
  o["dropped"] = r.dropped;
  o["truncations"] = r.truncations;
  o["conflicts"] = string_list(r.conflicts);
  return o;
}

OJson to_json_value(const ParseAssetResult& r) {
  OJson o = OJson::object();
  o["asset"] = to_json_value(r.asset);
  o["report"] = to_json_value(r.report);
  return o;
}

}  // namespace linvo::app
