#include "desktop/src/records/results_files.hpp"

#include "base/record.hpp"

namespace linvo::app {

using base::Emit;

std::span<const std::string_view> enum_names(const PatentSection*) {
  static constexpr std::string_view k[] = {"claims", "spec"};
  return k;
}

std::span<const std::string_view> enum_names(const SectionConfidence*) {
  static constexpr std::string_view k[] = {"high", "low"};
  return k;
}

const base::RecordSpec<SheetText>& record_spec(const SheetText*) {
  static const auto members = base::RecordSpec<SheetText>("SheetText")
      .required("text", &SheetText::text)
      .required("rows", &SheetText::rows)
      .build();
  return members;
}

const base::RecordSpec<ByokStatus>& record_spec(const ByokStatus*) {
  static const auto members = base::RecordSpec<ByokStatus>("ByokStatus")
      .required("configured", &ByokStatus::configured)
      .required("source", &ByokStatus::source)
      .optional("suffix", &ByokStatus::suffix, Emit::always)
      .optional("store", &ByokStatus::store, Emit::always)
      .build();
  return members;
}

const base::RecordSpec<PromptContract>& record_spec(const PromptContract*) {
  static const auto members = base::RecordSpec<PromptContract>("PromptContract")
      .required("translate", &PromptContract::translate)
      .required("review", &PromptContract::review)
      .required("translateBase", &PromptContract::translate_base)
      .required("reviewBase", &PromptContract::review_base)
      .required("contractVersion", &PromptContract::contract_version)
      .build();
  return members;
}

const base::RecordSpec<EagerLibraryPlan>& record_spec(const EagerLibraryPlan*) {
  static const auto members = base::RecordSpec<EagerLibraryPlan>("EagerLibraryPlan")
      .required("id", &EagerLibraryPlan::id)
      .required("source", &EagerLibraryPlan::source)
      .required("suggestSelect", &EagerLibraryPlan::suggest_select)
      .required("alreadyExists", &EagerLibraryPlan::already_exists)
      .required("count", &EagerLibraryPlan::count)
      .required("lib", &EagerLibraryPlan::lib)
      .build();
  return members;
}

const base::RecordSpec<EagerMigrationPlan>& record_spec(const EagerMigrationPlan*) {
  static const auto members = base::RecordSpec<EagerMigrationPlan>("EagerMigrationPlan")
      .required("libs", &EagerMigrationPlan::libs)
      .required("revivedDupes", &EagerMigrationPlan::revived_dupes)
      .required("skippedEmpty", &EagerMigrationPlan::skipped_empty)
      .build();
  return members;
}

const base::RecordSpec<EagerMigrationApplied>& record_spec(const EagerMigrationApplied*) {
  static const auto members = base::RecordSpec<EagerMigrationApplied>("EagerMigrationApplied")
      .required("created", &EagerMigrationApplied::created)
      .required("skippedExisting", &EagerMigrationApplied::skipped_existing)
      .build();
  return members;
}

const base::RecordSpec<EagerMigrationResult>& record_spec(const EagerMigrationResult*) {
  static const auto members = base::RecordSpec<EagerMigrationResult>("EagerMigrationResult")
      .required("plan", &EagerMigrationResult::plan)
      .optional("applied", &EagerMigrationResult::applied, Emit::always)
      .build();
  return members;
}

const base::RecordSpec<PromptLibMigrationResult>& record_spec(const PromptLibMigrationResult*) {
  static const auto members = base::RecordSpec<PromptLibMigrationResult>("PromptLibMigrationResult")
      .required("id", &PromptLibMigrationResult::id)
      .required("created", &PromptLibMigrationResult::created)
      .build();
  return members;
}

const base::RecordSpec<MinedCorrection>& record_spec(const MinedCorrection*) {
  static const auto members = base::RecordSpec<MinedCorrection>("MinedCorrection")
      .required("old", &MinedCorrection::old_text)
      .required("new", &MinedCorrection::new_text)
      .required("freq", &MinedCorrection::freq)
      .required("sample", &MinedCorrection::sample)
      .required("lowValue", &MinedCorrection::low_value)
      .build();
  return members;
}

const base::RecordSpec<CorrectionMiningReport>& record_spec(const CorrectionMiningReport*) {
  static const auto members = base::RecordSpec<CorrectionMiningReport>("CorrectionMiningReport")
      .required("origOnly", &CorrectionMiningReport::orig_only)
      .required("finalOnly", &CorrectionMiningReport::final_only)
      .required("srcMismatch", &CorrectionMiningReport::src_mismatch)
      .required("lowValue", &CorrectionMiningReport::low_value)
      .build();
  return members;
}

const base::RecordSpec<MineCorrectionsResult>& record_spec(const MineCorrectionsResult*) {
  static const auto members = base::RecordSpec<MineCorrectionsResult>("MineCorrectionsResult")
      .required("cands", &MineCorrectionsResult::cands)
      .required("report", &MineCorrectionsResult::report)
      .build();
  return members;
}

const base::RecordSpec<MinedTermCandidate>& record_spec(const MinedTermCandidate*) {
  static const auto members = base::RecordSpec<MinedTermCandidate>("MinedTermCandidate")
      .required("sourceDisplay", &MinedTermCandidate::source_display)
      .required("sourceKey", &MinedTermCandidate::source_key)
      .required("target", &MinedTermCandidate::target)
      .required("kind", &MinedTermCandidate::kind)
      .required("confidence", &MinedTermCandidate::confidence)
      .required("freq", &MinedTermCandidate::freq)
      .required("provenance", &MinedTermCandidate::provenance)
      .required("sampleSrc", &MinedTermCandidate::sample_src)
      .required("sampleTgt", &MinedTermCandidate::sample_tgt)
      .build();
  return members;
}

const base::RecordSpec<TermbaseListItem>& record_spec(const TermbaseListItem*) {
  static const auto members = base::RecordSpec<TermbaseListItem>("TermbaseListItem")
      .required("id", &TermbaseListItem::id)
      .required("name", &TermbaseListItem::name)
      .required("count", &TermbaseListItem::count)
      .optional("error", &TermbaseListItem::error)
      .build();
  return members;
}

const base::RecordSpec<MigratedCategory>& record_spec(const MigratedCategory*) {
  static const auto members = base::RecordSpec<MigratedCategory>("MigratedCategory")
      .required("name", &MigratedCategory::name)
      .required("id", &MigratedCategory::id)
      .build();
  return members;
}

const base::RecordSpec<FileRuleLibMigration>& record_spec(const FileRuleLibMigration*) {
  static const auto members = base::RecordSpec<FileRuleLibMigration>("FileRuleLibMigration")
      .required("id", &FileRuleLibMigration::id)
      .required("lib", &FileRuleLibMigration::lib)
      .build();
  return members;
}

const base::RecordSpec<LoadedLibrary>& record_spec(const LoadedLibrary*) {
  static const auto members = base::RecordSpec<LoadedLibrary>("LoadedLibrary")
      .required("lib", &LoadedLibrary::lib)
      .required("digest", &LoadedLibrary::digest)
      .build();
  return members;
}

}  // namespace linvo::app
