#pragma once
// Copies of staged files in the sidecar threads' "uploads" folders must not outlive the staged
// file or the conversation: the reconcile loop's sweep removes those no live staged file of the
// thread's conversation still holds, and clearing or archiving a conversation purges all of its.
// Only a file whose SHA-256 equals the content hash of some staged file is ever removed.
//
// Each uploads folder is opened without following a link (neither the folder nor any folder on
// the way below the runtime state directory), and each file is opened and removed relative to that
// open folder, so a link planted by the agent cannot make a cleaner delete files elsewhere.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent::commands {

struct AgentStore;

inline constexpr std::uint64_t kUploadHashCap = 134217728;  // larger files are never read

// Removes the regular files directly inside `root`/`rel` whose hash is in `staged` and not in
// `keep`; returns how many went. Never fails. `root` (the runtime state directory, the program's
// own) is opened as it is; no component of `rel` may be a link.
std::uint64_t uploads_dir_remove_unreferenced(const std::filesystem::path& root, const std::filesystem::path& rel,
                                              const std::set<std::string>& staged, const std::set<std::string>& keep);
// The uploads folder of a thread below the runtime state directory.
std::filesystem::path thread_uploads_rel(std::string_view thread_id);

// The reconcile loop's sweep over every thread mapping; the first database failure ends it.
base::Result<std::uint64_t> sidecar_uploads_sweep(const AgentStore& store, const std::filesystem::path& state_dir);

// After a clear or archive: every staged-file copy in the conversation's threads goes. Failures
// are one "[kestrum]" line on standard error; `label` names the operation there.
void conversation_uploads_purge(const std::filesystem::path& db_path, std::string_view conversation_id,
                                std::string_view label);
// The same with a given state directory result (the purge above resolves it itself).
void conversation_uploads_purge_in(const std::filesystem::path& db_path, std::string_view conversation_id,
                                   std::string_view label, const base::Result<std::filesystem::path>& state_dir);

}  // namespace linvo::app::agent::commands
