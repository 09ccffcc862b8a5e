#pragma once
// What a run changed in its thread's working directories: a snapshot before the run, a second
// look after it, and one "workspace_changes" run event with per-file statuses, sizes, hashes and
// unified diffs under fixed limits. Sensitive-looking files are never read; binary and large
// files are listed without a diff. The "before" snapshot keeps its texts in a private cache
// directory that goes with the snapshot's last copy.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::runtime {

class RunEventStore;

inline constexpr const char* WORKSPACE_CHANGES_EVENT_TYPE = "workspace_changes";
inline constexpr const char* WORKSPACE_CHANGES_METADATA_KEY = "workspace_changes";

struct WorkspaceChangeLimits {
  std::size_t max_files = 200;
  std::size_t max_scanned_files = 2000;
  std::uint64_t max_file_bytes_for_diff = 262144;
  std::size_t max_total_diff_bytes = 1048576;
  nlohmann::json to_json() const;
};

struct WorkspaceRoot {
  std::string name;
  std::string host_path;
  std::string virtual_prefix;  // without a trailing "/"
};

struct FileSnapshot {
  std::string path;  // virtual
  std::string root;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::optional<std::string> sha256;
  bool binary = false;
  bool sensitive = false;
  std::optional<std::string> text;
  std::optional<std::string> text_path;
  std::optional<std::string> content_unavailable_reason;  // "binary", "large", "sensitive"
  // Where the file stood when it was looked at, to tell later whether it can have changed since
  // without reading it: in memory only.
  bool identity_known = false;
  std::uint64_t device = 0, inode = 0;
  std::int64_t ctime_ns = 0;
};

struct WorkspaceSnapshot {
  std::map<std::string, FileSnapshot> files;
  bool truncated = false;
  std::optional<std::string> text_cache_dir;
  // Per device of the roots (st_dev), the file system's own time (ns) just before the look read
  // its first file: the stamp of a file made there then. A file whose timestamps are not older
  // than its device's may have been written during the read. A device the look could not stamp (a
  // file system that cannot make an unnamed file, a folder it may not write in) has none.
  std::map<std::uint64_t, std::int64_t> read_started_on_device;
  // The cache folder is the snapshot's own: it goes with the last copy that holds it, so that a
  // run that never reaches its recording (cancelled, its frame dropped) leaves no copy of the
  // translator's texts in the temporary folder. The removal runs on the file pool, soon after.
  std::shared_ptr<const void> text_cache_owner;
};

struct WorkspaceFileChange {
  std::string path;
  std::string root;
  std::string status;  // "created", "modified", "deleted"
  bool binary = false;
  bool sensitive = false;
  std::optional<std::uint64_t> size_before, size_after;
  std::optional<std::string> sha256_before, sha256_after;
  std::string diff;
  bool diff_truncated = false;
  std::optional<std::string> diff_unavailable_reason;
  std::size_t additions = 0;
  std::size_t deletions = 0;
};

struct WorkspaceChangeSummary {
  std::size_t created = 0, modified = 0, deleted = 0, additions = 0, deletions = 0;
  bool truncated = false;
};

struct WorkspaceChangeResult {
  WorkspaceChangeSummary summary;
  std::vector<WorkspaceFileChange> files;
  WorkspaceChangeLimits limits;
  int version = 1;
  bool has_changes() const;
  // {"version", "summary", "files", "limits"} in this order.
  nlohmann::ordered_json to_payload() const;
};

// Shell-style patterns on the lower-cased last component, whole path and each component.
bool is_sensitive_workspace_path(const std::string& path);

// One scan of the roots (blocking), each file opened for its sample and again whole: the former
// road that the snapshots and looks below are compared with. `wanted`, when given, limits text
// capture to those virtual paths; with a cache directory the texts go to files there instead of
// memory. A failure while hashing ends the scan with an error.
linvo::base::Result<WorkspaceSnapshot> scan_workspace_roots(const std::vector<WorkspaceRoot>& roots,
                                                            const WorkspaceChangeLimits& limits = {},
                                                            bool capture_text = true,
                                                            const std::optional<std::set<std::string>>& wanted = {},
                                                            const std::optional<std::string>& cache_dir = {});

// Waits until the snapshots' text caches already dropped are removed; from then on a cache is
// removed where its last copy dies. The runtime's stop calls it, as the file pool's queue is not
// run at exit.
void wait_for_workspace_cache_removals();
// Tests only: caches are removed on the file pool again after a wait above.
void TEST_remove_workspace_caches_on_pool();

std::set<std::string> get_changed_paths(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after);
WorkspaceChangeResult compare_snapshots(const WorkspaceSnapshot& before, const WorkspaceSnapshot& after,
                                        const WorkspaceChangeLimits& limits = {});

// The unified diff of two texts as Python's difflib writes it (n = 3, no line terminators),
// lines joined by "\n" without a final one.
std::string unified_diff(const std::string& a, const std::string& b, const std::string& from_label,
                         const std::string& to_label);

// The pre-run snapshot, its texts cached in a fresh private "kestrum-workspace-changes-" folder.
linvo::base::Result<WorkspaceSnapshot> capture_workspace_snapshot(const std::vector<WorkspaceRoot>& roots,
                                                                  const WorkspaceChangeLimits& limits = {},
                                                                  bool capture_text = true);
// Compares after the run and stores one event when anything changed (nullopt otherwise). The
// roots are walked once: a file that cannot have changed since `before` looked at it (the same
// device, inode, size, modification and change times, both older than the file system's own time
// when that look began) is not read again; a text is decoded only for a file that differs from `before`. The "before"
// snapshot's cache folder goes with its last copy, not here.
linvo::base::Result<std::optional<nlohmann::json>> record_workspace_changes(
    RunEventStore& store, const std::string& thread_id, const std::string& run_id,
    const std::vector<WorkspaceRoot>& roots, const WorkspaceSnapshot& before,
    const std::optional<std::string>& user_id = std::nullopt, const WorkspaceChangeLimits& limits = {});

// Tests only: the same record by the former road, two whole scans of the roots (every file read
// and hashed, then again with texts for the paths that changed), which the one walk must match.
linvo::base::Result<std::optional<nlohmann::json>> TEST_record_workspace_changes_by_full_scans(
    RunEventStore& store, const std::string& thread_id, const std::string& run_id,
    const std::vector<WorkspaceRoot>& roots, const WorkspaceSnapshot& before,
    const std::optional<std::string>& user_id = std::nullopt, const WorkspaceChangeLimits& limits = {});

// The query answer over the run's last "workspace_changes" event.
linvo::base::Result<nlohmann::json> get_workspace_changes_response(RunEventStore& store, const std::string& thread_id,
                                                                   const std::string& run_id,
                                                                   bool include_files = true, bool include_diff = true);

}  // namespace kestrum::runtime
