/*
 * Declares the replies of the companion-agent commands: the status of the runtime, drafts and
 * their checks, file previews, reconcile counts and staged files. They are plain data with
 * defaults, and their rules rest with the code that fills them. An optional member marks something
 * that may not be known or may not apply, which keeps it apart from 0 or an empty text. The
 * overloads at the end link each struct to its key table.
 */
#pragma once
// Replies of the companion-agent commands.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_fwd.hpp"

namespace linvo::app::records {

// The name lists in enum_names follow the order of these enumerators, so both must change
// together.
enum class RuntimeOwner { Legacy, Kestrum2 };
enum class RuntimeAdmission { Active, Draining, Closed };

// Written by name: "LEGACY"/"KESTRUM2", "ACTIVE"/"DRAINING"/"CLOSED".
std::span<const std::string_view> enum_names(const RuntimeOwner*);
std::span<const std::string_view> enum_names(const RuntimeAdmission*);

// A default-built status describes an agent that is off: enabled is false, phase is "DORMANT" and
// no optional has a value.
struct PetStatus {
  bool enabled = false;
  std::optional<RuntimeOwner> owner;
  std::optional<std::int64_t> epoch;
  std::optional<RuntimeAdmission> admission;
  // Plain text with a default, unlike owner and admission, so the type does not limit the values
  // it can hold.
  std::string phase = "DORMANT";
  std::optional<std::uint32_t> sidecar_pid;
  std::optional<std::uint32_t> connector_pid;
  std::optional<std::string> driver_version;
  std::optional<std::string> kestrum_digest;
  // No value means that no count was reported, which differs from 0 failures; test for a value
  // before reading it.
  std::optional<std::uint64_t> recovery_failure_count;
  std::optional<std::string> last_recovery_error;
  std::optional<std::string> sidecar_source;
  std::optional<std::string> sidecar_executable;
  std::optional<std::string> sidecar_working_directory;
};

struct DraftMeta {
  std::string draft_id;
  std::string conversation_id;
  std::string kind;
  std::string state;
  std::int64_t current_revision = 0;
};

// Items and proposals are stored JSON documents, carried as parsed values.
struct DraftView {
  DraftMeta meta;
  // nlohmann::json keeps object keys sorted by default, so a document parsed and written again may
  // show its keys in another order than the stored text.
  std::vector<nlohmann::json> items;
  std::map<std::string, std::string> assignments;  // keys in ascending order
  std::vector<nlohmann::json> proposals;
};

// incoming and existing hold the two competing texts side by side, so a conflict can be shown
// without looking up the target library again.
struct CommitConflict {
  std::string kind;
  std::string item_key;
  std::string item_type;
  std::string target_library_id;
  std::string incoming;
  std::string existing;
  std::optional<std::string> existing_note;
  std::optional<std::string> source_role;
  std::optional<std::int64_t> doc_created_at;  // null when absent
  std::optional<std::string> rule_scope;
};

// unassigned_items and unavailable_libraries are kept apart from conflicts, so an empty conflict
// list alone does not mean that the check found nothing to report.
struct DraftCheckResult {
  std::string draft_id;
  std::uint64_t checked_items = 0;
  std::uint64_t unassigned_items = 0;
  std::vector<std::string> unavailable_libraries;
  std::vector<CommitConflict> conflicts;
};

// This equals 256 × 1024 bytes. It bounds only the text; the path is kept whole.
inline constexpr std::uint64_t kArtifactPreviewLimit = 262144;

// truncated is stored because the text alone cannot tell: a text of 262144 bytes may be the whole
// file or just its start.
struct ArtifactPreview {
  std::string path;
  std::string text;
  bool truncated = false;
};

// Builds the preview of a file's bytes: the first 256 KiB, and whether more follows.
ArtifactPreview make_artifact_preview(std::string path, std::string_view content);

struct ReconcileSummary {
  std::uint64_t committed = 0;
  std::uint64_t aborted = 0;
  std::uint64_t deferred = 0;
  std::uint64_t escalated = 0;
  std::uint64_t outbox_cancelled = 0;
};

// segment_id, content_hash and sealed_view_path may have no value, but their keys are written
// regardless. size and refcount are signed, so the type itself does not rule out negative numbers.
struct StagedFileHandle {
  std::string handle;
  std::string conversation_id;
  std::optional<std::string> segment_id;
  std::string display_name;
  std::string staging_path;
  std::int64_t size = 0;
  std::optional<std::string> content_hash;
  std::string state;
  std::int64_t refcount = 0;
  std::optional<std::string> sealed_view_path;
};

const base::RecordMembers<PetStatus>& record_members(const PetStatus*);
const base::RecordMembers<DraftMeta>& record_members(const DraftMeta*);
const base::RecordMembers<DraftView>& record_members(const DraftView*);
const base::RecordMembers<CommitConflict>& record_members(const CommitConflict*);
const base::RecordMembers<DraftCheckResult>& record_members(const DraftCheckResult*);
const base::RecordMembers<ArtifactPreview>& record_members(const ArtifactPreview*);
const base::RecordMembers<ReconcileSummary>& record_members(const ReconcileSummary*);
const base::RecordMembers<StagedFileHandle>& record_members(const StagedFileHandle*);

}  // namespace linvo::app::records
