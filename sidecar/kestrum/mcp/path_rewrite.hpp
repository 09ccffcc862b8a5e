#pragma once
// The local file paths a stdio server reports, as the sandbox's virtual paths: a reference to an
// existing regular file inside the thread's user-data tree becomes "/mnt/user-data/<relative>".
// Link URLs and path-like tokens of texts are translated; a bare file name is translated when the
// call produced exactly one file of that name. Files are never copied: the server already works
// inside the tree.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrum::mcp {

struct PathRewrite {
  std::string user_data_root;           // the thread's host directory shown as /mnt/user-data
  std::optional<std::string> base_dir;  // for relative references: the server's working directory
  std::vector<std::string> changed_files;
};

// (modification time in nanoseconds, size) of every regular file under `dir`, recursively.
using WorkspaceSnapshot = std::map<std::string, std::pair<std::int64_t, std::uintmax_t>>;
WorkspaceSnapshot take_workspace_snapshot(const std::string& dir);
// The files under `dir` that are new or whose (time, size) differ from the snapshot.
std::vector<std::string> changed_files_since(const std::string& dir, const WorkspaceSnapshot& before);

std::optional<std::string> local_reference_to_virtual(const std::string& reference, const PathRewrite& rewrite);
std::string rewrite_text_paths(const std::string& text, const PathRewrite& rewrite);
// Texts and link URLs of converted content blocks.
nlohmann::json rewrite_content_paths(nlohmann::json blocks, const PathRewrite& rewrite);

}  // namespace kestrum::mcp
