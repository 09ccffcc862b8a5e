/*
 * Declares the data that the translation, review and asset-import jobs hand out: events sent while
 * a job runs, and the result that ends it. Events carry a job_id to tie them to their job, and the
 * batch events add a batch_seq and mostly a request_id. Ledger entries and review findings use one
 * type in both the events and the results, so the two can be compared directly. The structs are
 * plain data with defaults and enforce none of their own rules; code that fills them must keep
 * them. The overloads at the end connect each struct to its key table.
 */
#pragma once
// Payloads of the language-model jobs' events and the jobs' results.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fwd.hpp"
#include "desktop/src/records/results_files.hpp"
#include "desktop/src/records/rules.hpp"

namespace linvo::app::records {

// Event names, fixed literals.
inline constexpr const char* kEventTranslationProgress = "translation-progress";
inline constexpr const char* kEventTranslationBatchLedger = "translation-batch-ledger";
inline constexpr const char* kEventBatchResult = "batch-result";
inline constexpr const char* kEventJobProgress = "job-progress";
inline constexpr const char* kEventReviewFindings = "review-findings";

// The name list returned by enum_names follows this order, so an enumerator added, removed or
// moved here needs the same change there.
enum class TranslationPhase { Requesting, Parsing };
enum class LedgerOutcome { Success, Failed };
enum class FindingSeverity { Error, Warning, Suggestion };

// Written by name: "requesting"/"parsing", "success"/"failed", "error"/"warning"/"suggestion".
std::span<const std::string_view> enum_names(const TranslationPhase*);
std::span<const std::string_view> enum_names(const LedgerOutcome*);
std::span<const std::string_view> enum_names(const FindingSeverity*);

// batch_seq and total_batches place the event within the job. kind is the last member, so a
// positional aggregate initialiser can stop before it and still get "translate".
struct TranslationProgressEvent {
  TranslationPhase phase = TranslationPhase::Requesting;
  std::string job_id;
  std::uint64_t batch_seq = 0;
  std::uint64_t total_batches = 0;
  std::vector<std::string> representative_mids;
  std::vector<std::string> member_mids;
  std::string request_id;
  std::string kind = "translate";  // always; written first
};

// Reason of a group whose translation the model's reply lacks.
inline constexpr const char* kLedgerMissingTranslation = "模型响应缺少该段译文";

// Outcome of one group of segments: representative_mid names the group and member_mids lists its
// segments. A default-built entry says Success but has no translation yet, so the code that fills
// it must set the outcome and the matching text together.
struct BatchLedgerEntry {
  std::uint64_t batch_seq = 0;
  std::string request_id;
  std::string representative_mid;
  std::vector<std::string> member_mids;
  LedgerOutcome outcome = LedgerOutcome::Success;
  std::optional<std::string> translation;  // exactly with Success
  std::optional<std::string> reason;       // exactly with Failed
  bool terminal = true;
};

// Each entry repeats the batch number and request id of the event; the struct does not enforce
// this, so both copies must be filled with the same values.
struct BatchLedgerEvent {
  std::string job_id;
  std::uint64_t batch_seq = 0;
  std::string request_id;
  std::vector<BatchLedgerEntry> entries;
  std::string kind = "translate";  // always; written first
};

// Results are held in a std::map, so they are ordered by key and hold one text per key; assigning
// a key a second time replaces the first text.
struct BatchResultEvent {
  std::string job_id;
  std::uint64_t batch_seq = 0;
  std::string source_hash;
  std::map<std::string, std::string> results;
  // Without a value the key is still written, because the table marks it Emit::always.
  std::optional<std::string> request_id;
  RawJson usage;  // empty text: null (the translation job always writes null)
};

// The first four members apply to any job, and the counters start at 0, so a default-built event
// reports no progress. The optionals below let a reader tell "not reported" from 0.
struct JobProgressEvent {
  std::string job_id;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t failed = 0;
  // Review job only.
  std::optional<std::string> phase;
  std::optional<std::uint64_t> current_batch;
  std::optional<std::uint64_t> total_batches;
  std::optional<std::uint64_t> findings;
};

// severity starts as Warning, so code that builds a finding must set it explicitly to report an
// Error or a Suggestion.
struct ReviewFinding {
  std::string id;
  std::string mid;
  FindingSeverity severity = FindingSeverity::Warning;
  std::string rule;
  std::string issue;
  std::string suggestion;
  std::string base_target;
  std::string src;
  // These two may have no value, whereas the strings above are present even when empty.
  std::optional<std::string> rule_id;
  std::optional<std::string> rule_kind;
};

struct ReviewFindingsEvent {
  std::string job_id;
  std::vector<ReviewFinding> findings;
};

struct StyleTrace {
  std::vector<std::string> member_mids;
  std::vector<std::string> fewshot_mids;
  std::string summary_text;
};

// A default-built value reports no references, nothing truncated and no conflict; punct_conflict
// without a value is still written under its key.
struct StyleRefMeta {
  bool truncated = false;
  std::uint32_t total_refs = 0;
  std::uint32_t used_refs = 0;
  bool tagged_skipped = false;
  std::optional<std::string> punct_conflict;
};

// status says which of the other members to expect. This result has an "error" status and an
// error_message, which ReviewResult lacks; both results share "terminated" and the terminal code
// and message.
struct TranslateBatchResult {
  std::string status;  // "done", "cancelled", "error", "terminated"
  std::optional<std::string> terminal_code;
  std::optional<std::string> terminal_message;
  std::optional<std::string> error_message;
  std::vector<BatchLedgerEntry> ledger;                       // omitted when empty
  // Plain vectors, not optionals: here empty and absent mean the same, and the record shows no
  // difference.
  std::vector<std::string> unprocessed_representative_mids;  // omitted when empty
  std::map<std::string, std::string> result;
  // From here on, optionals keep "no value" apart from "an empty list", so a reader must test for
  // a value before reading the contents.
  std::optional<std::vector<StyleTrace>> style_trace;
  std::optional<std::vector<StyleDivergence>> style_divergences;
  std::optional<StyleRefMeta> style_ref_meta;
  std::optional<std::vector<std::string>> style_warnings;
};

// "全部 N 段翻译失败:" + last failure text, or the fixed text when there is none.
std::string translate_all_failed_message(std::uint64_t failed_groups,
                                         const std::optional<std::string>& last_failure);

// Unlike TranslateBatchResult there is no "error" status and no member for an error message, so
// code that handles both results cannot share that branch.
struct ReviewResult {
  std::string status;  // "done", "cancelled", "terminated"
  std::vector<ReviewFinding> findings;
  std::vector<std::string> warnings;
  std::uint64_t review_only_injected = 0;
  std::uint64_t review_only_total = 0;
  std::optional<std::string> terminal_code;
  std::optional<std::string> terminal_message;
};

struct PromptSection {
  std::string source;
  std::string text;
};

struct PromptSkip {
  std::string source;
  std::string reason;
};

// Four prompts, each held twice: as a list of sections with their source, and as one text. Nothing
// here derives one form from the other, so whoever changes a section list must also update its
// text.
struct PromptPreview {
  std::vector<PromptSection> system;
  std::vector<PromptSection> user;
  std::vector<PromptSection> full;
  std::vector<PromptSection> followup;
  std::string system_text;
  std::string user_text;
  std::string full_text;
  std::string followup_text;
  std::vector<PromptSkip> skipped;
  std::optional<std::string> effective_instructions_note;
};

struct AssetImportReport {
  std::string mode;
  std::uint64_t imported = 0;
  std::uint64_t chunks = 0;
  std::uint64_t failed_chunks = 0;
  std::uint64_t dropped = 0;
  std::uint64_t truncations = 0;
  std::vector<std::string> conflicts;
};

// asset is already serialised, so a change to it means parsing the text first.
struct ParseAssetResult {
  RawJson asset;  // Asset, compact
  AssetImportReport report;
};

// The pointer is only a tag for overload choice and is not read, so a null pointer of the right
// type is enough. Returning a reference lets this header manage with a forward declaration of the
// table type.
const base::RecordMembers<TranslationProgressEvent>& record_members(const TranslationProgressEvent*);
const base::RecordMembers<BatchLedgerEntry>& record_members(const BatchLedgerEntry*);
const base::RecordMembers<BatchLedgerEvent>& record_members(const BatchLedgerEvent*);
const base::RecordMembers<BatchResultEvent>& record_members(const BatchResultEvent*);
const base::RecordMembers<JobProgressEvent>& record_members(const JobProgressEvent*);
const base::RecordMembers<ReviewFinding>& record_members(const ReviewFinding*);
const base::RecordMembers<ReviewFindingsEvent>& record_members(const ReviewFindingsEvent*);
const base::RecordMembers<StyleTrace>& record_members(const StyleTrace*);
const base::RecordMembers<StyleRefMeta>& record_members(const StyleRefMeta*);
const base::RecordMembers<TranslateBatchResult>& record_members(const TranslateBatchResult*);
const base::RecordMembers<ReviewResult>& record_members(const ReviewResult*);
const base::RecordMembers<PromptSection>& record_members(const PromptSection*);
const base::RecordMembers<PromptSkip>& record_members(const PromptSkip*);
const base::RecordMembers<PromptPreview>& record_members(const PromptPreview*);
const base::RecordMembers<AssetImportReport>& record_members(const AssetImportReport*);
const base::RecordMembers<ParseAssetResult>& record_members(const ParseAssetResult*);

}  // namespace linvo::app::records
