/*
 * Describes how the event and result structs of the language-model jobs are written as records, by
 * binding key strings to member pointers, and lists the strings for their enums. The overloads
 * take an unnamed pointer that is never read; its type alone picks the struct or enum. Each key
 * table is built on the first call, kept in a function-local static and handed out by reference,
 * so the reference stays valid after the call. A struct nested in another has its own table, so a
 * change to an inner table reaches the records that contain it. A small helper composes the
 * message for a translation in which every group failed.
 */
#include "desktop/src/records/results_jobs.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

using base::Emit;

// The strings stand in enumerator order: Requesting has value 0 and k[0] is "requesting", Parsing
// has 1 and k[1] is "parsing". A new enumerator needs its string at the matching position.
std::span<const std::string_view> enum_names(const TranslationPhase*) {
  // Static storage lets the returned span outlive the call; a plain local array would leave it
  // pointing at memory that is gone.
  static constexpr std::string_view k[] = {"requesting", "parsing"};
  return k;
}

std::span<const std::string_view> enum_names(const LedgerOutcome*) {
  static constexpr std::string_view k[] = {"success", "failed"};
  return k;
}

// A default-built ReviewFinding holds Warning, value 1, which matches k[1], "warning"; reordering
// either list alone would give findings the wrong severity name.
std::span<const std::string_view> enum_names(const FindingSeverity*) {
  static constexpr std::string_view k[] = {"error", "warning", "suggestion"};
  return k;
}

// The count is printed as passed and nothing checks it, so the caller decides that every group
// failed. With 3 groups and no failure text the result is "全部 3 段翻译失败:模型未返回可用译文"; with a failure
// text, that text takes the place of the part after the colon.
std::string translate_all_failed_message(std::uint64_t failed_groups,
                                         const std::optional<std::string>& last_failure) {
  std::string t = "全部 " + std::to_string(failed_groups) + " 段翻译失败:";
  // This tests whether the optional holds a value, not whether its text is non-empty: a present
  // but empty string leaves nothing after the colon and does not bring in the fixed text.
  t += last_failure ? *last_failure : std::string("模型未返回可用译文");
  return t;
}

// The order of the calls below sets the order of the keys, not the order of the members. That is
// how kind comes first in the record although the struct declares it last.
const base::RecordMembers<TranslationProgressEvent>& record_members(const TranslationProgressEvent*) {
  // Plain auto makes the static own the finished table, so it does not depend on temporaries of
  // the builder chain. C++ runs this initialisation once, even when several threads make the first
  // call together; the other tables here work the same way.
  static const auto members = base::RecordMembers<TranslationProgressEvent>("TranslationProgressEvent")
      .required("kind", &TranslationProgressEvent::kind)
      .required("phase", &TranslationProgressEvent::phase)
      .required("jobId", &TranslationProgressEvent::job_id)
      .required("batchSeq", &TranslationProgressEvent::batch_seq)
      .required("totalBatches", &TranslationProgressEvent::total_batches)
      .required("representativeMids", &TranslationProgressEvent::representative_mids)
      .required("memberMids", &TranslationProgressEvent::member_mids)
      .required("requestId", &TranslationProgressEvent::request_id)
      .build();
  return members;
}

// outcome is required while translation and reason are optional, because an entry carries just one
// of the two texts. A failed group writes "failed" with a reason, for instance
// kLedgerMissingTranslation, and has no translation.
const base::RecordMembers<BatchLedgerEntry>& record_members(const BatchLedgerEntry*) {
  static const auto members = base::RecordMembers<BatchLedgerEntry>("BatchLedgerEntry")
      .required("batchSeq", &BatchLedgerEntry::batch_seq)
      .required("requestId", &BatchLedgerEntry::request_id)
      .required("representativeMid", &BatchLedgerEntry::representative_mid)
      .required("memberMids", &BatchLedgerEntry::member_mids)
      .required("outcome", &BatchLedgerEntry::outcome)
      .optional("translation", &BatchLedgerEntry::translation)
      .optional("reason", &BatchLedgerEntry::reason)
      .required("terminal", &BatchLedgerEntry::terminal)
      .build();
  return members;
}

// batchSeq and requestId stand here and again in each entry. The same entry type also fills
// TranslateBatchResult::ledger, where no surrounding event supplies them, so removing them from
// the entries would lose that link.
const base::RecordMembers<BatchLedgerEvent>& record_members(const BatchLedgerEvent*) {
  static const auto members = base::RecordMembers<BatchLedgerEvent>("BatchLedgerEvent")
      .required("kind", &BatchLedgerEvent::kind)
      .required("jobId", &BatchLedgerEvent::job_id)
      .required("batchSeq", &BatchLedgerEvent::batch_seq)
      .required("requestId", &BatchLedgerEvent::request_id)
      .required("entries", &BatchLedgerEvent::entries)
      .build();
  return members;
}

// requestId may have no value, yet Emit::always keeps its key in the record, so a reader finds it
// either way. usage is required even though its text may be empty, since empty text stands for a
// JSON null.
const base::RecordMembers<BatchResultEvent>& record_members(const BatchResultEvent*) {
  static const auto members = base::RecordMembers<BatchResultEvent>("BatchResultEvent")
      .required("jobId", &BatchResultEvent::job_id)
      .required("batchSeq", &BatchResultEvent::batch_seq)
      .required("sourceHash", &BatchResultEvent::source_hash)
      .required("results", &BatchResultEvent::results)
      .optional("requestId", &BatchResultEvent::request_id, Emit::always)
      .required("usage", &BatchResultEvent::usage)
      .build();
  return members;
}

// The last four keys are optional because only the review job fills them. A missing findings key
// therefore means that the job does not report a count, which differs from a count of 0.
const base::RecordMembers<JobProgressEvent>& record_members(const JobProgressEvent*) {
  static const auto members = base::RecordMembers<JobProgressEvent>("JobProgressEvent")
      .required("jobId", &JobProgressEvent::job_id)
      .required("done", &JobProgressEvent::done)
      .required("total", &JobProgressEvent::total)
      .required("failed", &JobProgressEvent::failed)
      .optional("phase", &JobProgressEvent::phase)
      .optional("currentBatch", &JobProgressEvent::current_batch)
      .optional("totalBatches", &JobProgressEvent::total_batches)
      .optional("findings", &JobProgressEvent::findings)
      .build();
  return members;
}

// suggestion and the other plain strings are required, so a finding that lacks one carries an
// empty string under its key. Only ruleId and ruleKind can be left without a value.
const base::RecordMembers<ReviewFinding>& record_members(const ReviewFinding*) {
  static const auto members = base::RecordMembers<ReviewFinding>("ReviewFinding")
      .required("id", &ReviewFinding::id)
      .required("mid", &ReviewFinding::mid)
      .required("severity", &ReviewFinding::severity)
      .required("rule", &ReviewFinding::rule)
      .required("issue", &ReviewFinding::issue)
      .required("suggestion", &ReviewFinding::suggestion)
      .required("baseTarget", &ReviewFinding::base_target)
      .required("src", &ReviewFinding::src)
      .optional("ruleId", &ReviewFinding::rule_id)
      .optional("ruleKind", &ReviewFinding::rule_kind)
      .build();
  return members;
}

// Its elements have the same type as ReviewResult::findings, so a key changed in the ReviewFinding
// table changes in both the event and the final result.
const base::RecordMembers<ReviewFindingsEvent>& record_members(const ReviewFindingsEvent*) {
  static const auto members = base::RecordMembers<ReviewFindingsEvent>("ReviewFindingsEvent")
      .required("jobId", &ReviewFindingsEvent::job_id)
      .required("findings", &ReviewFindingsEvent::findings)
      .build();
  return members;
}

const base::RecordMembers<StyleTrace>& record_members(const StyleTrace*) {
  static const auto members = base::RecordMembers<StyleTrace>("StyleTrace")
      .required("memberMids", &StyleTrace::member_mids)
      .required("fewshotMids", &StyleTrace::fewshot_mids)
      .required("summaryText", &StyleTrace::summary_text)
      .build();
  return members;
}

// punctConflict is the only member here that may have no value; Emit::always keeps its key in
// place, so the record shows the same five keys each time.
const base::RecordMembers<StyleRefMeta>& record_members(const StyleRefMeta*) {
  static const auto members = base::RecordMembers<StyleRefMeta>("StyleRefMeta")
      .required("truncated", &StyleRefMeta::truncated)
      .required("totalRefs", &StyleRefMeta::total_refs)
      .required("usedRefs", &StyleRefMeta::used_refs)
      .required("taggedSkipped", &StyleRefMeta::tagged_skipped)
      .optional("punctConflict", &StyleRefMeta::punct_conflict, Emit::always)
      .build();
  return members;
}

// Three presence rules meet here. status and result are required; the ledger and the unprocessed
// list are plain vectors whose keys Emit::non_empty drops when they hold nothing; the rest are
// optionals. For the optional lists, no value and an empty list are different states, so an
// engaged but empty styleWarnings is still a value.
const base::RecordMembers<TranslateBatchResult>& record_members(const TranslateBatchResult*) {
  static const auto members = base::RecordMembers<TranslateBatchResult>("TranslateBatchResult")
      .required("status", &TranslateBatchResult::status)
      .optional("terminalCode", &TranslateBatchResult::terminal_code)
      .optional("terminalMessage", &TranslateBatchResult::terminal_message)
      .optional("errorMessage", &TranslateBatchResult::error_message)
      .defaulted("ledger", &TranslateBatchResult::ledger, Emit::non_empty)
      .defaulted("unprocessedRepresentativeMids", &TranslateBatchResult::unprocessed_representative_mids, Emit::non_empty)
      .required("result", &TranslateBatchResult::result)
      .optional("styleTrace", &TranslateBatchResult::style_trace)
      .optional("styleDivergences", &TranslateBatchResult::style_divergences)
      .optional("styleRefMeta", &TranslateBatchResult::style_ref_meta)
      .optional("styleWarnings", &TranslateBatchResult::style_warnings)
      .build();
  return members;
}

// findings and warnings are required here, unlike the ledger in TranslateBatchResult, so a result
// without either still writes both lists, empty.
const base::RecordMembers<ReviewResult>& record_members(const ReviewResult*) {
  static const auto members = base::RecordMembers<ReviewResult>("ReviewResult")
      .required("status", &ReviewResult::status)
      .required("findings", &ReviewResult::findings)
      .required("warnings", &ReviewResult::warnings)
      .required("reviewOnlyInjected", &ReviewResult::review_only_injected)
      .required("reviewOnlyTotal", &ReviewResult::review_only_total)
      .optional("terminalCode", &ReviewResult::terminal_code)
      .optional("terminalMessage", &ReviewResult::terminal_message)
      .build();
  return members;
}

const base::RecordMembers<PromptSection>& record_members(const PromptSection*) {
  static const auto members = base::RecordMembers<PromptSection>("PromptSection")
      .required("source", &PromptSection::source)
      .required("text", &PromptSection::text)
      .build();
  return members;
}

const base::RecordMembers<PromptSkip>& record_members(const PromptSkip*) {
  static const auto members = base::RecordMembers<PromptSkip>("PromptSkip")
      .required("source", &PromptSkip::source)
      .required("reason", &PromptSkip::reason)
      .build();
  return members;
}

// The skipped list is required and so present even when empty, while effectiveInstructionsNote has
// no value at times and relies on Emit::always to keep its key.
const base::RecordMembers<PromptPreview>& record_members(const PromptPreview*) {
  static const auto members = base::RecordMembers<PromptPreview>("PromptPreview")
      .required("system", &PromptPreview::system)
      .required("user", &PromptPreview::user)
      .required("full", &PromptPreview::full)
      .required("followup", &PromptPreview::followup)
      .required("systemText", &PromptPreview::system_text)
      .required("userText", &PromptPreview::user_text)
      .required("fullText", &PromptPreview::full_text)
      .required("followupText", &PromptPreview::followup_text)
      .required("skipped", &PromptPreview::skipped)
      .optional("effectiveInstructionsNote", &PromptPreview::effective_instructions_note, Emit::always)
      .build();
  return members;
}

const base::RecordMembers<AssetImportReport>& record_members(const AssetImportReport*) {
  static const auto members = base::RecordMembers<AssetImportReport>("AssetImportReport")
      .required("mode", &AssetImportReport::mode)
      .required("imported", &AssetImportReport::imported)
      .required("chunks", &AssetImportReport::chunks)
      .required("failedChunks", &AssetImportReport::failed_chunks)
      .required("dropped", &AssetImportReport::dropped)
      .required("truncations", &AssetImportReport::truncations)
      .required("conflicts", &AssetImportReport::conflicts)
      .build();
  return members;
}

// asset is JSON text that already exists and is carried as it is, while report goes through the
// AssetImportReport table above.
const base::RecordMembers<ParseAssetResult>& record_members(const ParseAssetResult*) {
  static const auto members = base::RecordMembers<ParseAssetResult>("ParseAssetResult")
      .required("asset", &ParseAssetResult::asset)
      .required("report", &ParseAssetResult::report)
      .build();
  return members;
}

}  // namespace linvo::app::records
