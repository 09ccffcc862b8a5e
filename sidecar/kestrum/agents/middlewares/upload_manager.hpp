#pragma once
// The rules for files a user attaches to a thread: where a thread's uploads live, which names are
// accepted, unique names within one batch, writes that never follow a link left at the
// destination (the folder is shared with the agent's sandbox), listings, deletion with the
// Markdown twin, and the removal of staging files a crash left behind. File-system logic only.
// Refusals are value errors ("ValueError:<text>"); the two kinds of unsafe path carry their own
// codes so callers can tell them apart: "PathTraversalError:" and "UnsafeUploadPathError:".
#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace kestrum::agents::middlewares {

linvo::base::Result<void> validate_thread_id(const std::string& thread_id);
// The thread's uploads folder for the user (the effective user when none), not created.
linvo::base::Result<std::string> get_uploads_dir(const std::string& thread_id,
                                                 const std::optional<std::string>& user_id = std::nullopt);
linvo::base::Result<std::string> ensure_uploads_dir(const std::string& thread_id,
                                                    const std::optional<std::string>& user_id = std::nullopt);

// The safe base name of an uploaded file.
linvo::base::Result<std::string> normalize_filename(const std::string& filename);
// `name`, or "<stem>_<n><suffix>" with the first free n; recorded in `seen`.
std::string claim_unique_filename(const std::string& name, std::set<std::string>& seen);

linvo::base::Result<std::string> validate_path_traversal(const std::string& path, const std::string& base);
linvo::base::Result<std::string> validate_upload_destination(const std::string& base_dir, const std::string& filename);

struct OpenedUpload {
  std::string path;
  std::shared_ptr<linvo::base::UniqueFd> fd;  // write-only, truncated
};
linvo::base::Result<OpenedUpload> open_upload_file_no_symlink(const std::string& base_dir, const std::string& filename);
linvo::base::Result<std::string> write_upload_file_no_symlink(const std::string& base_dir, const std::string& filename,
                                                              std::string_view bytes);

// Removes staging files in every uploads folder under `base_dir` (the data folder by default).
std::size_t cleanup_stale_upload_staging_files(const std::optional<std::string>& base_dir = std::nullopt);

// {"files": [{filename, size, path, extension, modified}], "count"}; staging files, folders and
// links left out, names in ascending order.
nlohmann::json list_files_in_dir(const std::string& dir);
linvo::base::Result<nlohmann::json> delete_file_safe(const std::string& base_dir, const std::string& filename,
                                                     const std::optional<std::set<std::string>>& convertible = std::nullopt);

std::string upload_virtual_path(const std::string& filename);
std::string upload_artifact_url(const std::string& thread_id, const std::string& filename);
nlohmann::json& enrich_file_listing(nlohmann::json& listing, const std::string& thread_id);

}  // namespace kestrum::agents::middlewares
