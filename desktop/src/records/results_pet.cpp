#include "desktop/src/records/results_pet.hpp"

namespace linvo::app {

const char* runtime_owner_name(RuntimeOwner o) {
  return o == RuntimeOwner::Legacy ? "LEGACY" : "KESTRUM2";
}

const char* runtime_admission_name(RuntimeAdmission a) {
  switch (a) {
    case RuntimeAdmission::Active: return "ACTIVE";
    case RuntimeAdmission::Draining: return "DRAINING";
    case RuntimeAdmission::Closed: return "CLOSED";
  }
  return "CLOSED";
}

ArtifactPreview make_artifact_preview(std::string path, std::string_view content) {
  ArtifactPreview p;
  p.path = std::move(path);
  p.truncated = content.size() > kArtifactPreviewLimit;
  p.text = std::string(content.substr(0, kArtifactPreviewLimit));
  return p;
}

OJson to_json_value(const PetStatus& r) {
  OJson o = OJson::object();
  o["enabled"] = r.enabled;
  if (r.owner) o["owner"] = runtime_owner_name(*r.owner);
  if (r.epoch) o["epoch"] = *r.epoch;
  if (r.admission) o["admission"] = runtime_admission_name(*r.admission);
  o["phase"] = r.phase;
  if (r.sidecar_pid) o["sidecarPid"] = *r.sidecar_pid;
  if (r.connector_pid) o["connectorPid"] = *r.connector_pid;
  if (r.driver_version) o["driverVersion"] = *r.driver_version;
  if (r.kestrum_digest) o["kestrumDigest"] = *r.kestrum_digest;
  if (r.recovery_failure_count) o["recoveryFailureCount"] = *r.recovery_failure_count;
  if (r.last_recovery_error) o["lastRecoveryError"] = *r.last_recovery_error;
  if (r.sidecar_source) o["sidecarSource"] = *r.sidecar_source;
  if (r.sidecar_executable) o["sidecarExecutable"] = *r.sidecar_executable;
  if (r.sidecar_working_directory) o["sidecarWorkingDirectory"] = *r.sidecar_working_directory;
  return o;
}

OJson to_json_value(const DraftMeta& r) {
  OJson o = OJson::object();
  o["draftId"] = r.draft_id;
  o["conversationId"] = r.conversation_id;
  o["kind"] = r.kind;
  o["state"] = r.state;
  o["currentRevision"] = r.current_revision;
  return o;
}

OJson to_json_value(const DraftView& r) {
  OJson o = OJson::object();
  o["meta"] = to_json_value(r.meta);
  o["items"] = array_of(r.items, [](const auto& x) { return to_ordered(x); });
  o["assignments"] = string_map(r.assignments);
  o["proposals"] = array_of(r.proposals, [](const auto& x) { return to_ordered(x); });
  return o;
}

OJson to_json_value(const CommitConflict& r) {
  OJson o = OJson::object();
  o["kind"] = r.kind;
  o["itemKey"] = r.item_key;
  o["itemType"] = r.item_type;
  o["targetLibraryId"] = r.target_library_id;
  o["incoming"] = r.incoming;
  o["existing"] = r.existing;
  if (r.existing_note) o["existingNote"] = *r.existing_note;
  if (r.source_role) o["sourceRole"] = *r.source_role;
  o["docCreatedAt"] = r.doc_created_at ? OJson(*r.doc_created_at) : OJson(nullptr);
  if (r.rule_scope) o["ruleScope"] = *r.rule_scope;
  return o;
}

OJson to_json_value(const DraftCheckResult& r) {
  OJson o = OJson::object();
  o["draftId"] = r.draft_id;
  o["checkedItems"] = r.checked_items;
  o["unassignedItems"] = r.unassigned_items;
  o["unavailableLibraries"] = string_list(r.unavailable_libraries);
  o["conflicts"] = array_of(r.conflicts, [](const auto& x) { return to_json_value(x); });
  return o;
}

OJson to_json_value(const ArtifactPreview& r) {
  OJson o = OJson::object();
  o["path"] = r.path;
  o["text"] = r.text;
  o["truncated"] = r.truncated;
  return o;
}

OJson to_json_value(const ReconcileSummary& r) {
  OJson o = OJson::object();
  o["committed"] = r.committed;
  o["aborted"] = r.aborted;
  o["deferred"] = r.deferred;
  o["escalated"] = r.escalated;
  o["outboxCancelled"] = r.outbox_cancelled;
  return o;
}

OJson to_json_value(const StagedFileHandle& r) {
  OJson o = OJson::object();
  o["handle"] = r.handle;
  o["conversationId"] = r.conversation_id;
  o["segmentId"] = text_or_null(r.segment_id);
  o["displayName"] = r.display_name;
  o["stagingPath"] = r.staging_path;
  o["size"] = r.size;
  o["contentHash"] = text_or_null(r.content_hash);
  o["state"] = r.state;
  o["refcount"] = r.refcount;
  o["sealedViewPath"] = text_or_null(r.sealed_view_path);
  return o;
}

}  // namespace linvo::app
