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

namespace linvo::app {

// Event names, fixed literals.
inline constexpr const char* kEventTranslationProgress = "translation-progress";
inline constexpr const char* kEventTranslationBatchLedger = "translation-batch-ledger";
inline constexpr const char* kEventBatchResult = "batch-result";
inline constexpr const char* kEventJobProgress = "job-progress";
inline constexpr const char* kEventReviewFindings = "review-findings";

enum class TranslationPhase { Requesting, Parsing };
enum class LedgerOutcome { Success, Failed };
enum class FindingSeverity { Error, Warning, Suggestion };

// Written by name: "requesting"/"parsing", "success"/"failed", "error"/"warning"/"suggestion".
std::span<const std::string_view> enum_names(const TranslationPhase*);
std::span<const std::string_view> enum_names(const LedgerOutcome*);
std::span<const std::string_view> enum_names(const FindingSeverity*);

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

struct BatchLedgerEvent {
  std::string job_id;
  std::uint64_t batch_seq = 0;
  std::string request_id;
  std::vector<BatchLedgerEntry> entries;
  std::string kind = "translate";  // always; written first
};

struct BatchResultEvent {
  std::string job_id;
  std::uint64_t batch_seq = 0;
  std::string source_hash;
  std::map<std::string, std::string> results;
  std::optional<std::string> request_id;
  RawJson usage;  // empty text: null (the translation job always writes null)
};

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

struct ReviewFinding {
  std::string id;
  std::string mid;
  FindingSeverity severity = FindingSeverity::Warning;
  std::string rule;
  std::string issue;
  std::string suggestion;
  std::string base_target;
  std::string src;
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

struct StyleRefMeta {
  bool truncated = false;
  std::uint32_t total_refs = 0;
  std::uint32_t used_refs = 0;
  bool tagged_skipped = false;
  std::optional<std::string> punct_conflict;
};

struct TranslateBatchResult {
  std::string status;  // "done", "cancelled", "error", "terminated"
  std::optional<std::string> terminal_code;
  std::optional<std::string> terminal_message;
  std::optional<std::string> error_message;
  std::vector<BatchLedgerEntry> ledger;                       // omitted when empty
  std::vector<std::string> unprocessed_representative_mids;  // omitted when empty
  std::map<std::string, std::string> result;
  std::optional<std::vector<StyleTrace>> style_trace;
  std::optional<std::vector<StyleDivergence>> style_divergences;
  std::optional<StyleRefMeta> style_ref_meta;
  std::optional<std::vector<std::string>> style_warnings;
};

// "全部 N 段翻译失败:" + last failure text, or the fixed text when there is none.
std::string translate_all_failed_message(std::uint64_t failed_groups,
                                         const std::optional<std::string>& last_failure);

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

struct ParseAssetResult {
  RawJson asset;  // Asset, compact
  AssetImportReport report;
};

const base::RecordSpec<TranslationProgressEvent>& record_spec(const TranslationProgressEvent*);
const base::RecordSpec<BatchLedgerEntry>& record_spec(const BatchLedgerEntry*);
const base::RecordSpec<BatchLedgerEvent>& record_spec(const BatchLedgerEvent*);
const base::RecordSpec<BatchResultEvent>& record_spec(const BatchResultEvent*);
const base::RecordSpec<JobProgressEvent>& record_spec(const JobProgressEvent*);
const base::RecordSpec<ReviewFinding>& record_spec(const ReviewFinding*);
const base::RecordSpec<ReviewFindingsEvent>& record_spec(const ReviewFindingsEvent*);
const base::RecordSpec<StyleTrace>& record_spec(const StyleTrace*);
const base::RecordSpec<StyleRefMeta>& record_spec(const StyleRefMeta*);
const base::RecordSpec<TranslateBatchResult>& record_spec(const TranslateBatchResult*);
const base::RecordSpec<ReviewResult>& record_spec(const ReviewResult*);
const base::RecordSpec<PromptSection>& record_spec(const PromptSection*);
const base::RecordSpec<PromptSkip>& record_spec(const PromptSkip*);
const base::RecordSpec<PromptPreview>& record_spec(const PromptPreview*);
const base::RecordSpec<AssetImportReport>& record_spec(const AssetImportReport*);
const base::RecordSpec<ParseAssetResult>& record_spec(const ParseAssetResult*);

}  // namespace linvo::app
