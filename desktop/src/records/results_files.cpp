/*
 * Maps the reply structs of the document, file and library commands to their JSON keys, and two
 * enums to their stored names. There is no command logic here: the record layer finds a table or
 * name list by overload on a pointer type and walks it. Nested replies work the same way, a struct
 * member being handled through its own table. Each table is a function-local static, built on the
 * first call and kept until the program ends, so the returned references stay valid.
 */
#include "desktop/src/records/results_files.hpp"

#include "base/record.hpp"
#include "engine/src/sections.hpp"

namespace linvo::app::records {

using base::Emit;

// A name's position must equal the enumerator's value: Claims is 0 and takes the first name,
// Description is 1 and takes the second. The array is static because the returned span only points
// at it.
std::span<const std::string_view> enum_names(const PatentSection*) {
  static constexpr std::string_view k[] = {engine::kClaimsSection, engine::kDescriptionSection};
  return k;
}

std::span<const std::string_view> enum_names(const SectionConfidence*) {
  // The order follows the enum, High before Low; swapping the two names would invert the meaning
  // of stored values.
  static constexpr std::string_view k[] = {"high", "low"};
  return k;
}

const base::RecordMembers<SheetText>& record_members(const SheetText*) {
  static const auto members = base::RecordMembers<SheetText>("SheetText")
      .required("text", &SheetText::text)
      .required("rows", &SheetText::rows)
      .build();
  return members;
}

const base::RecordMembers<ByokStatus>& record_members(const ByokStatus*) {
  // Emit::always writes suffix and store even when they are unset, so the front end finds both
  // keys in each status, with null for a missing value.
  static const auto members = base::RecordMembers<ByokStatus>("ByokStatus")
      .required("configured", &ByokStatus::configured)
      .required("source", &ByokStatus::source)
      .optional("suffix", &ByokStatus::suffix, Emit::always)
      .optional("store", &ByokStatus::store, Emit::always)
      .build();
  return members;
}

const base::RecordMembers<PromptContract>& record_members(const PromptContract*) {
  // Keys are camelCase literals while the fields are snake_case, so renaming a field leaves the
  // reply unchanged, but editing a literal changes what the front end receives.
  static const auto members = base::RecordMembers<PromptContract>("PromptContract")
      .required("translate", &PromptContract::translate)
      .required("review", &PromptContract::review)
      .required("translateBase", &PromptContract::translate_base)
      .required("reviewBase", &PromptContract::review_base)
      .required("contractVersion", &PromptContract::contract_version)
      .build();
  return members;
}

const base::RecordMembers<EagerLibraryPlan>& record_members(const EagerLibraryPlan*) {
  // lib goes through the RawJson codec, so its text is embedded as a JSON value and not as a
  // quoted string; an empty text becomes null. The text writer parses it with ordered keys, so
  // {"b":1,"a":2} keeps b first, whereas the to_value path uses the plain json type, which sorts a
  // first.
  static const auto members = base::RecordMembers<EagerLibraryPlan>("EagerLibraryPlan")
      .required("id", &EagerLibraryPlan::id)
      .required("source", &EagerLibraryPlan::source)
      .required("suggestSelect", &EagerLibraryPlan::suggest_select)
      .required("alreadyExists", &EagerLibraryPlan::already_exists)
      .required("count", &EagerLibraryPlan::count)
      .required("lib", &EagerLibraryPlan::lib)
      .build();
  return members;
}

const base::RecordMembers<EagerMigrationPlan>& record_members(const EagerMigrationPlan*) {
  // Each element of libs is written through the EagerLibraryPlan table, so a key added there also
  // appears in this reply.
  static const auto members = base::RecordMembers<EagerMigrationPlan>("EagerMigrationPlan")
      .required("libs", &EagerMigrationPlan::libs)
      .required("revivedDupes", &EagerMigrationPlan::revived_dupes)
      .required("skippedEmpty", &EagerMigrationPlan::skipped_empty)
      .build();
  return members;
}

const base::RecordMembers<EagerMigrationApplied>& record_members(const EagerMigrationApplied*) {
  static const auto members = base::RecordMembers<EagerMigrationApplied>("EagerMigrationApplied")
      .required("created", &EagerMigrationApplied::created)
      .required("skippedExisting", &EagerMigrationApplied::skipped_existing)
      .build();
  return members;
}

const base::RecordMembers<EagerMigrationResult>& record_members(const EagerMigrationResult*) {
  // A dry run yields the plan with "applied":null. Without Emit::always that key would fall under
  // the default rule for unset optionals.
  static const auto members = base::RecordMembers<EagerMigrationResult>("EagerMigrationResult")
      .required("plan", &EagerMigrationResult::plan)
      .optional("applied", &EagerMigrationResult::applied, Emit::always)
      .build();
  return members;
}

const base::RecordMembers<PromptLibMigrationResult>& record_members(const PromptLibMigrationResult*) {
  static const auto members = base::RecordMembers<PromptLibMigrationResult>("PromptLibMigrationResult")
      .required("id", &PromptLibMigrationResult::id)
      .required("created", &PromptLibMigrationResult::created)
      .build();
  return members;
}

const base::RecordMembers<MinedCorrection>& record_members(const MinedCorrection*) {
  // The keys are shorter than the fields because new is a C++ keyword and cannot name a member.
  static const auto members = base::RecordMembers<MinedCorrection>("MinedCorrection")
      .required("old", &MinedCorrection::old_text)
      .required("new", &MinedCorrection::new_text)
      .required("freq", &MinedCorrection::freq)
      .required("sample", &MinedCorrection::sample)
      .required("lowValue", &MinedCorrection::low_value)
      .build();
  return members;
}

const base::RecordMembers<CorrectionMiningReport>& record_members(const CorrectionMiningReport*) {
  // lowValue is a count in this report, though the same key is a true or false flag on a single
  // MinedCorrection.
  static const auto members = base::RecordMembers<CorrectionMiningReport>("CorrectionMiningReport")
      .required("origOnly", &CorrectionMiningReport::orig_only)
      .required("finalOnly", &CorrectionMiningReport::final_only)
      .required("srcMismatch", &CorrectionMiningReport::src_mismatch)
      .required("lowValue", &CorrectionMiningReport::low_value)
      .build();
  return members;
}

const base::RecordMembers<MineCorrectionsResult>& record_members(const MineCorrectionsResult*) {
  static const auto members = base::RecordMembers<MineCorrectionsResult>("MineCorrectionsResult")
      .required("cands", &MineCorrectionsResult::cands)
      .required("report", &MineCorrectionsResult::report)
      .build();
  return members;
}

const base::RecordMembers<MinedTermCandidate>& record_members(const MinedTermCandidate*) {
  // confidence is a std::uint8_t here and has nothing to do with the SectionConfidence names, so
  // its values range from 0 to 255.
  static const auto members = base::RecordMembers<MinedTermCandidate>("MinedTermCandidate")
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

const base::RecordMembers<TermbaseListItem>& record_members(const TermbaseListItem*) {
  // error is the one optional member in these tables without Emit::always, so do not rely on its
  // key being present the way applied or store can be.
  static const auto members = base::RecordMembers<TermbaseListItem>("TermbaseListItem")
      .required("id", &TermbaseListItem::id)
      .required("name", &TermbaseListItem::name)
      .required("count", &TermbaseListItem::count)
      .optional("error", &TermbaseListItem::error)
      .build();
  return members;
}

const base::RecordMembers<MigratedCategory>& record_members(const MigratedCategory*) {
  static const auto members = base::RecordMembers<MigratedCategory>("MigratedCategory")
      .required("name", &MigratedCategory::name)
      .required("id", &MigratedCategory::id)
      .build();
  return members;
}

const base::RecordMembers<FileRuleLibMigration>& record_members(const FileRuleLibMigration*) {
  // lib is raw JSON text here as well, so this table stays the same when the rule library gains
  // members.
  static const auto members = base::RecordMembers<FileRuleLibMigration>("FileRuleLibMigration")
      .required("id", &FileRuleLibMigration::id)
      .required("lib", &FileRuleLibMigration::lib)
      .build();
  return members;
}

const base::RecordMembers<LoadedLibrary>& record_members(const LoadedLibrary*) {
  // One table serves both rule and prompt libraries: LoadedRuleLibrary and LoadedPromptLibrary are
  // aliases of this type, so a separate overload for either would be a redefinition. Giving them
  // different keys would first need two distinct structs.
  static const auto members = base::RecordMembers<LoadedLibrary>("LoadedLibrary")
      .required("lib", &LoadedLibrary::lib)
      .required("digest", &LoadedLibrary::digest)
      .build();
  return members;
}

}  // namespace linvo::app::records
