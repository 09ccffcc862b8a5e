#pragma once
// The layout under the state directory: memory files, agents, per-user trees and per-thread
// directories, the id rules that keep ids from becoming anything but one path component, and the
// translation of the sandbox's virtual paths into host paths.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kestrum::config {

inline constexpr const char* VIRTUAL_PATH_PREFIX = "/mnt/user-data";

// Non-empty, every character an ASCII letter, digit, "_" or "-".
bool is_valid_path_id(std::string_view id);
// The identity when valid; else every other character replaced by "-", then "-" and the first 16
// hex digits of the identity's SHA-256. Error: "user_id must be a non-empty string.".
linvo::base::Result<std::string> make_safe_user_id(std::string_view identity);
// The bucket name of the older digest form (SHA-1), for migration.
std::string legacy_safe_user_id(std::string_view identity);
// Joins in the base's own style: a base with a drive letter, a leading "\\\\" or any backslash
// is joined with backslashes, others with "/".
std::string join_host_path(const std::string& base, const std::vector<std::string>& parts);

class Paths {
 public:
  // Without a base, every call asks KESTRUM_HOME, else the runtime home.
  explicit Paths(std::optional<std::string> base_dir = {});

  std::string base_dir() const;
  std::string host_base_dir() const;  // KESTRUM_HOST_BASE_DIR (not resolved), else base_dir
  std::string memory_file() const;
  std::string user_md_file() const;
  std::string agents_dir() const;
  std::string agent_dir(const std::string& agent) const;  // name in lower case
  std::string agent_memory_file(const std::string& agent) const;

  // The methods below validate every id they put into a path. Errors:
  // "Invalid user_id '<id>': only alphanumeric characters, hyphens, and underscores are allowed."
  // "Invalid thread_id '<id>': only alphanumeric characters, hyphens, and underscores are allowed."
  linvo::base::Result<std::string> user_dir(const std::string& user_id) const;
  linvo::base::Result<std::string> prepare_user_dir_for_raw_id(const std::string& raw_identity) const;
  linvo::base::Result<std::string> user_memory_file(const std::string& user_id) const;
  linvo::base::Result<std::string> user_agents_dir(const std::string& user_id) const;
  linvo::base::Result<std::string> user_agent_dir(const std::string& user_id, const std::string& agent) const;
  linvo::base::Result<std::string> user_agent_memory_file(const std::string& user_id, const std::string& agent) const;
  linvo::base::Result<std::string> user_skills_dir(const std::string& user_id) const;
  linvo::base::Result<std::string> user_custom_skills_dir(const std::string& user_id) const;

  using UserId = std::optional<std::string>;
  linvo::base::Result<std::string> thread_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> sandbox_user_data_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> sandbox_work_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> sandbox_uploads_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> sandbox_outputs_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> acp_workspace_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> host_thread_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> host_sandbox_user_data_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> host_sandbox_work_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> host_sandbox_uploads_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> host_sandbox_outputs_dir(const std::string& thread_id, const UserId& user = {}) const;
  linvo::base::Result<std::string> host_acp_workspace_dir(const std::string& thread_id, const UserId& user = {}) const;

  // Creates the workspace, uploads, outputs and ACP workspace directories (with parents) and sets
  // each of the four to 0700: the sandbox runs as this user, and nothing else may read a
  // thread's files.
  linvo::base::Result<void> ensure_thread_dirs(const std::string& thread_id, const UserId& user = {}) const;
  // Removes the thread directory and everything below; a missing one is no failure.
  linvo::base::Result<void> delete_thread_dir(const std::string& thread_id, const UserId& user = {}) const;
  // The host path of a virtual "/mnt/user-data/..." path, inside the thread's user-data
  // directory with links resolved. Errors: "Path must start with /mnt/user-data", and
  // "Access denied: path traversal detected" with the code PATH_TRAVERSAL_ERROR (not written in
  // the text, which replies show as it is).
  linvo::base::Result<std::string> resolve_virtual_path(const std::string& thread_id, const std::string& virtual_path,
                                                         const UserId& user = {}) const;
  // A relative path joined to base_dir, made absolute with links and ".." resolved.
  std::string resolve_path(const std::string& path) const;

 private:
  std::optional<std::string> base_;
};

// The process-wide instance without a fixed base.
std::shared_ptr<const Paths> get_paths();

}  // namespace kestrum::config
