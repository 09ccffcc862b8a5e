#pragma once
// Artifacts: the agent's output files in its sandbox (preview, save to the host under a one-time
// grant, the host path guards) and the content-addressed files of registered artifacts beside the
// database (registration, scoped loading, verified reads).
//
// A sandbox path names a file below "/mnt/user-data/outputs/" of the conversation's sidecar
// thread. Only a relative path of plain components maps (no "..", ".", empty or absolute
// component, no backslash or NUL), and the file is opened beneath the outputs folder without
// following any link, so an agent-given path never reaches a file outside it.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent::store {

inline constexpr std::string_view kSandboxOutputsPrefix = "/mnt/user-data/outputs/";
inline constexpr std::int64_t kArtifactPreviewLimit = 262'144;
inline constexpr std::int64_t kArtifactSaveLimit = 104'857'600;
inline constexpr std::int64_t kHostWriteGrantTtlMs = 300'000;

// An open file that closes itself.
class OpenedFile {
 public:
  OpenedFile() = default;
  OpenedFile(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  OpenedFile(OpenedFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  OpenedFile& operator=(OpenedFile&& o) noexcept;
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile();
  int fd() const { return fd_; }
  std::int64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
};

// The relative path after the prefix: "ARTIFACT_PATH_EMPTY" for the prefix alone,
// "ARTIFACT_PATH_OUT_OF_SCOPE" for anything outside it or not made of plain components.
base::Result<std::string> sandbox_output_path_map(std::string_view sandbox_path);
// The conversation's outputs folder below the runtime state directory ("ARTIFACT_NO_SESSION",
// "ARTIFACT_NO_THREAD", "ARTIFACT_THREAD_ID_INVALID:<id>" for a thread id that is no UUID).
base::Result<std::filesystem::path> artifact_thread_outputs_dir(const std::filesystem::path& db_path,
                                                                std::string_view conversation_id);
// Opens the mapped path for reading beneath `outputs_dir`, refusing links on the way and at the end.
base::Result<OpenedFile> artifact_output_open(const std::filesystem::path& outputs_dir, std::string_view sandbox_path);
// Test hook: act as a kernel without openat2, so the component-by-component walk is used.
void TEST_set_openat2_unavailable(bool unavailable);

struct ArtifactPreview {
  std::string path;  // the sandbox path as passed
  std::string text;
  bool truncated = false;
};
base::Result<ArtifactPreview> artifact_preview(const std::filesystem::path& db_path, std::string_view conversation_id,
                                               std::string_view sandbox_path);

struct HostWriteGrant {
  std::string token;
  std::string conversation_id;
  std::string sandbox_path;
  std::filesystem::path destination;
  std::int64_t expires_at = 0;
};
// The in-memory grant table of one process.
struct HostWriteGrants {
  std::mutex mu;
  bool poisoned = false;
  std::map<std::string, HostWriteGrant> grants;
};

base::Result<HostWriteGrant> artifact_save_grant_prepare(const std::filesystem::path& db_path, HostWriteGrants& table,
                                                         std::string_view conversation_id,
                                                         std::string_view sandbox_path,
                                                         const std::filesystem::path& destination, std::int64_t now_ms);
base::Result<std::filesystem::path> artifact_save_grant_check(HostWriteGrants& table, std::string_view token,
                                                              std::string_view conversation_id,
                                                              std::string_view sandbox_path, std::int64_t now_ms);
base::Result<std::filesystem::path> artifact_save_to_host(const std::filesystem::path& db_path, HostWriteGrants& table,
                                                          std::string_view conversation_id,
                                                          std::string_view sandbox_path,
                                                          const std::optional<std::string>& token, std::int64_t now_ms);

// Refuses ("HOST_PATH_IN_LINVO_TREE: ...") a path inside the folder of the database or the
// runtime state directory. The path is normalised lexically first, so "x/../<root>/f" is inside.
base::Result<void> host_path_outside_app_tree(const std::filesystem::path& db_path, const std::filesystem::path& path);
// Canonicalises as far as the path exists, appends the rest, and applies the guard above.
base::Result<void> host_source_path_resolve(const std::filesystem::path& db_path, const std::filesystem::path& path);
// Component-wise "begins with" after lexical normalisation; `fold_case` compares as the Windows
// build does (ASCII case-insensitively).
bool host_path_within(const std::filesystem::path& path, const std::filesystem::path& root, bool fold_case);

// "agent-artifacts" beside the database, created when missing ("no parent" without a folder).
base::Result<std::filesystem::path> artifact_dir(const std::filesystem::path& db_path);
// Opens `rel` (plain components joined by "/") for reading beneath the folder `dir`, following no
// link at any level: `dir` itself, every folder on the way and the file. Type and size come from
// the open descriptor, so a link or folder swapped in after any earlier look is still refused.
// "不是常规文件" for a link anywhere or anything but a regular file; the system's text otherwise.
base::Result<OpenedFile> open_beneath_no_links(const std::filesystem::path& dir, std::string_view rel);
// Opened for reading (links followed); "不是常规文件" for anything but a regular file.
base::Result<OpenedFile> open_regular_file(const std::filesystem::path& path);
// At most `limit` bytes from the current position; closes the file.
base::Result<std::string> read_capped(OpenedFile file, std::int64_t limit);

// ---- registration and loading ----

struct ArtifactRecord {
  std::string id;
  std::string conversation_id;
  std::optional<std::string> segment_id;
  std::string kind;
  std::string path;
  std::string content_hash;
  std::int64_t size = 0;
  bool complete = false;
  std::string producer_version;
  std::string params_hash;
  std::optional<std::string> mapping_revision;
};

struct ArtifactCoverage {
  std::optional<std::int64_t> expected_count;
  std::int64_t processed_count = 0;
  std::optional<std::string> coverage_hash, first_pos, last_pos;
  std::int64_t missing_count = 0, duplicate_count = 0, unknown_count = 0;
  std::optional<std::string> limit_reason, error_reason;
};

struct ArtifactProvenanceInput {
  std::string origin, source_label, kind, intake_id;
  std::optional<std::string> source_content_hash, supersedes_artifact_id, verification_status,
      verification_summary_hash, verification_method, candidate_origins, raw_source_hash, ingest_input_set_hash;
  std::int64_t rows = 0;
};

struct StagedInputPin {
  std::string handle, raw_hash;
};

struct CorrectionOriginRow {
  std::string source_file_handle, segment_hash;
  std::int64_t line = 0, raw_byte_start = 0, raw_byte_end = 0;
};

struct ReceiptEventInput {
  std::string conversation_id, kind, ref_id, detail;
  std::int64_t anchor_seq = 0;
};

struct ArtifactRegistration {
  std::string conversation_id;
  std::optional<std::string> segment_id;
  std::string kind;
  std::string content;
  std::string producer_version_json;  // stored as its canonical text (keys sorted, compact)
  std::string params_hash;
  std::optional<std::string> mapping_revision;
  std::vector<std::string> inputs;
  ArtifactCoverage coverage;
  std::optional<ArtifactProvenanceInput> provenance;
  std::vector<StagedInputPin> pins;
  std::vector<CorrectionOriginRow> origins;
  std::optional<ReceiptEventInput> receipt;
};

base::Result<ArtifactRecord> artifact_register(const std::filesystem::path& db_path, const ArtifactRegistration& reg);
// "CAPABILITY_DENIED: 未知 artifact_id" for a missing artifact and one of another conversation alike.
base::Result<ArtifactRecord> artifact_load(const std::filesystem::path& db_path, std::string_view conversation_id,
                                           std::string_view artifact_id);
// The content proven against the stored size and hash ("ARTIFACT_LOST: ...", "ARTIFACT_HASH_MISMATCH").
base::Result<std::string> artifact_read_verified(const ArtifactRecord& record);
base::Result<std::int64_t> artifact_successor_count(base::SqliteConnection& conn, std::string_view artifact_id);

}  // namespace linvo::app::agent::store
