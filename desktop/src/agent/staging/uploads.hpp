#pragma once
// The lifecycle of staged files after sealing: expiry, and the copies that a user message's
// "file_handle=<32 hex>" references put into the sidecar thread's upload folder for the agent.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::app::agent::staging {

// Unpinned files that are RELEASABLE, or SEALED past their expiry, lose both files and become
// DELETED. Returns the number released.
base::Result<std::uint64_t> staged_files_release_expired(const std::filesystem::path& db_path);

// The distinct handles written in a text as "file_handle=" and exactly 32 hex digits, in order of
// first appearance (case kept).
std::vector<std::string> file_handles_in_text(std::string_view text);

struct UploadCopyEntry {
  std::string handle;
  std::string display_name;
  std::string file_name;
  std::optional<std::string> content_hash;
  std::int64_t size = 0;
  bool operator==(const UploadCopyEntry&) const = default;
};
struct UploadCopyResult {
  std::vector<UploadCopyEntry> copied;
  std::vector<std::string> rejected;
  std::vector<std::filesystem::path> created_paths;
};

// Copies the staged files that `message_text` names into the "uploads" folder of a sidecar
// thread, whose user-data folder is `thread_user_data_dir`. The uploads folder is created and
// opened beneath user-data without following a link, and every copy is created exclusively
// inside that open folder, so a link the agent planted there cannot redirect a client's file.
// Never fails: a handle that cannot be copied is listed in `rejected`.
UploadCopyResult staged_files_copy_to_uploads(const std::filesystem::path& db_path, std::string_view conversation_id,
                                              const std::filesystem::path& thread_user_data_dir,
                                              std::string_view message_text);

// Deletes abandoned copies; returns the names of those that remain (or could not be inspected).
std::vector<std::string> paths_file_names(const std::vector<std::filesystem::path>& created_paths);

// The file name a copy of a staged file with this display name starts from.
std::string upload_base_name(std::string_view display_name);
// Candidate `n` (0 to 10000; 10000 uses a random tail) for a base name.
std::string upload_name_candidate(std::string_view base, int n);

}  // namespace linvo::app::agent::staging
