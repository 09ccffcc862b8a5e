/*
 * Describes how the replies of the companion-agent commands are written as records and builds the
 * size-limited preview of a file. Each struct has a key table, created on the first call and then
 * shared by reference; the pointer argument serves only to choose the overload. Nested structs
 * have tables of their own: a draft view contains a draft's metadata, and a draft check contains
 * commit conflicts. Emit::always marks the optional members whose keys must appear even without a
 * value.
 */
#include "desktop/src/records/results_pet.hpp"

#include "base/record.hpp"

namespace linvo::app::records {

using base::Emit;

// These names are upper case and stand in enumerator order: Legacy has value 0 and k[0] is
// "LEGACY". Changing one list means changing the other.
std::span<const std::string_view> enum_names(const RuntimeOwner*) {
  // The array must be static because the span only points at it and is used after the function
  // returns.
  static constexpr std::string_view k[] = {"LEGACY", "KESTRUM2"};
  return k;
}

std::span<const std::string_view> enum_names(const RuntimeAdmission*) {
  static constexpr std::string_view k[] = {"ACTIVE", "DRAINING", "CLOSED"};
  return k;
}

// Takes the path by value so it can be moved into the result, and copies the kept bytes, so the
// preview does not depend on the caller's buffer afterwards. Empty content gives an empty text and
// truncated false.
ArtifactPreview make_artifact_preview(std::string path, std::string_view content) {
  ArtifactPreview p;
  p.path = std::move(path);
  // Strictly greater: content of exactly 262144 bytes fits and is not marked truncated, while
  // 262145 bytes give a text of 262144 bytes and truncated true. The test uses the full size, so
  // it must look at content and not at the shortened text.
  p.truncated = content.size() > kArtifactPreviewLimit;
  // substr limits the count to what is left, so shorter content is taken whole without a separate
  // check. The limit counts bytes, not characters.
  p.text = std::string(content.substr(0, kArtifactPreviewLimit));
  return p;
}

// Only enabled and phase are required. A runtime that is not running can thus be reported without
// an owner, an epoch or process ids, and none of these need a made-up value.
const base::RecordMembers<PetStatus>& record_members(const PetStatus*) {
  static const auto members = base::RecordMembers<PetStatus>("PetStatus")
      .required("enabled", &PetStatus::enabled)
      .optional("owner", &PetStatus::owner)
      .optional("epoch", &PetStatus::epoch)
      .optional("admission", &PetStatus::admission)
      .required("phase", &PetStatus::phase)
      .optional("sidecarPid", &PetStatus::sidecar_pid)
      .optional("connectorPid", &PetStatus::connector_pid)
      .optional("driverVersion", &PetStatus::driver_version)
      .optional("kestrumDigest", &PetStatus::kestrum_digest)
      .optional("recoveryFailureCount", &PetStatus::recovery_failure_count)
      .optional("lastRecoveryError", &PetStatus::last_recovery_error)
      .optional("sidecarSource", &PetStatus::sidecar_source)
      .optional("sidecarExecutable", &PetStatus::sidecar_executable)
      .optional("sidecarWorkingDirectory", &PetStatus::sidecar_working_directory)
      .build();
  return members;
}

const base::RecordMembers<DraftMeta>& record_members(const DraftMeta*) {
  static const auto members = base::RecordMembers<DraftMeta>("DraftMeta")
      .required("draftId", &DraftMeta::draft_id)
      .required("conversationId", &DraftMeta::conversation_id)
      .required("kind", &DraftMeta::kind)
      .required("state", &DraftMeta::state)
      .required("currentRevision", &DraftMeta::current_revision)
      .build();
  return members;
}

// meta is nested and takes its shape from the DraftMeta table above. All four keys are required,
// so a draft without items or proposals still shows empty lists.
const base::RecordMembers<DraftView>& record_members(const DraftView*) {
  static const auto members = base::RecordMembers<DraftView>("DraftView")
      .required("meta", &DraftView::meta)
      .required("items", &DraftView::items)
      .required("assignments", &DraftView::assignments)
      .required("proposals", &DraftView::proposals)
      .build();
  return members;
}

// Of the four optional members only docCreatedAt is marked Emit::always; its key stays in the
// record as null when there is no time. Removing the mark would change what readers receive.
const base::RecordMembers<CommitConflict>& record_members(const CommitConflict*) {
  static const auto members = base::RecordMembers<CommitConflict>("CommitConflict")
      .required("kind", &CommitConflict::kind)
      .required("itemKey", &CommitConflict::item_key)
      .required("itemType", &CommitConflict::item_type)
      .required("targetLibraryId", &CommitConflict::target_library_id)
      .required("incoming", &CommitConflict::incoming)
      .required("existing", &CommitConflict::existing)
      .optional("existingNote", &CommitConflict::existing_note)
      .optional("sourceRole", &CommitConflict::source_role)
      .optional("docCreatedAt", &CommitConflict::doc_created_at, Emit::always)
      .optional("ruleScope", &CommitConflict::rule_scope)
      .build();
  return members;
}

// Its conflicts use the CommitConflict table above, so their rule for docCreatedAt holds inside
// this record too.
const base::RecordMembers<DraftCheckResult>& record_members(const DraftCheckResult*) {
  static const auto members = base::RecordMembers<DraftCheckResult>("DraftCheckResult")
      .required("draftId", &DraftCheckResult::draft_id)
      .required("checkedItems", &DraftCheckResult::checked_items)
      .required("unassignedItems", &DraftCheckResult::unassigned_items)
      .required("unavailableLibraries", &DraftCheckResult::unavailable_libraries)
      .required("conflicts", &DraftCheckResult::conflicts)
      .build();
  return members;
}

const base::RecordMembers<ArtifactPreview>& record_members(const ArtifactPreview*) {
  static const auto members = base::RecordMembers<ArtifactPreview>("ArtifactPreview")
      .required("path", &ArtifactPreview::path)
      .required("text", &ArtifactPreview::text)
      .required("truncated", &ArtifactPreview::truncated)
      .build();
  return members;
}

// All five counters are required, so a run that found nothing to do still reports each of them as
// 0.
const base::RecordMembers<ReconcileSummary>& record_members(const ReconcileSummary*) {
  static const auto members = base::RecordMembers<ReconcileSummary>("ReconcileSummary")
      .required("committed", &ReconcileSummary::committed)
      .required("aborted", &ReconcileSummary::aborted)
      .required("deferred", &ReconcileSummary::deferred)
      .required("escalated", &ReconcileSummary::escalated)
      .required("outboxCancelled", &ReconcileSummary::outbox_cancelled)
      .build();
  return members;
}

// The three optional members are all marked Emit::always, so a handle shows the same ten keys
// whatever its state, and a missing segment, hash or sealed view appears as a key without a value.
const base::RecordMembers<StagedFileHandle>& record_members(const StagedFileHandle*) {
  static const auto members = base::RecordMembers<StagedFileHandle>("StagedFileHandle")
      .required("handle", &StagedFileHandle::handle)
      .required("conversationId", &StagedFileHandle::conversation_id)
      .optional("segmentId", &StagedFileHandle::segment_id, Emit::always)
      .required("displayName", &StagedFileHandle::display_name)
      .required("stagingPath", &StagedFileHandle::staging_path)
      .required("size", &StagedFileHandle::size)
      .optional("contentHash", &StagedFileHandle::content_hash, Emit::always)
      .required("state", &StagedFileHandle::state)
      .required("refcount", &StagedFileHandle::refcount)
      .optional("sealedViewPath", &StagedFileHandle::sealed_view_path, Emit::always)
      .build();
  return members;
}

}  // namespace linvo::app::records
