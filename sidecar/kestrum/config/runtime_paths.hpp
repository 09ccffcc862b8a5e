#pragma once
// Where the harness's project root and runtime home are, and how relative paths resolve.
// KESTRUM_PROJECT_ROOT (else the working directory) is the project root; KESTRUM_HOME (else
// ".kestrum" under the project root) is the runtime home.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kestrum::config::runtime_paths {

linvo::base::Result<std::string> project_root();
// The path made absolute against the working directory, "." and ".." removed by text alone (links
// stay); the path as given when the working directory cannot be read.
std::filesystem::path absolute_of(const std::filesystem::path& p);
linvo::base::Result<std::string> runtime_home();
// An absolute path unchanged, a relative one joined to `base` (default: the project root); made
// absolute with links and ".." resolved (the path need not exist).
linvo::base::Result<std::string> resolve_path(const std::string& path, const std::optional<std::string>& base = {});
// The first name that is a regular file directly in the project root.
std::optional<std::string> existing_project_file(const std::vector<std::string>& names);
// The directory of the harness's backend in a source layout (legacy document locations); empty
// in an installed build.
std::string legacy_backend_dir();

}  // namespace kestrum::config::runtime_paths
