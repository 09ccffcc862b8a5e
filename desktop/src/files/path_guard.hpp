#pragma once
// Host path guards: every path the front end hands to a generic file command passes one of these
// before the command touches it. They keep those commands out of the directories the workbench
// manages itself (the protected roots), away from sensitive places of the system and of developer
// tools (key folders, shell start-up files, autostart folders, version-control internals), and,
// for writes, off the per-document side files that only the workbench's own commands write.
//
// A guard returns the resolved path the command must then use, or an error text
// "<CODE>: <message>" that the command returns unchanged. Links are resolved before a guard
// decides: the read guard checks the canonical target, the write guards check the canonical parent
// joined with the final name (a link in the final name is not followed; `ensure_regular_file`
// refuses it where a command would write through it).
//
// On this platform the user's home is HOME (the Windows build reads USERPROFILE for the home root).
// The guards keep no state and take no locks; roots are computed anew on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace linvo::app::shell {
class App;
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::files {

// Application data directory, agent runtime state directory, development root, home root.
using ProtectedRoots = std::vector<std::filesystem::path>;

// The four protected roots, in order (see ProtectedRoots). All four are worked out before the
// first failure is reported (application data directory, then runtime state, then home root).
base::Result<ProtectedRoots> host_path_protected_roots(const shell::AppConfig& config);
base::Result<ProtectedRoots> host_path_protected_roots(shell::App& app);
// The same from already resolved inputs (the application data directory's resolution, the runtime
// state directory's resolution and the value of HOME, or null when unset).
base::Result<ProtectedRoots> protected_roots_from(const base::Result<std::filesystem::path>& app_data,
                                                  const base::Result<std::filesystem::path>& runtime_state,
                                                  const char* home);

base::Result<void> guard_outside_protected_roots(const ProtectedRoots& roots, const std::filesystem::path& path);
base::Result<void> guard_sensitive_surface(const std::filesystem::path& path);
// Refuses a canonical path inside /proc, /sys or /dev (HOST_PATH_SENSITIVE_SURFACE); every read
// and write guard applies it to the canonical forms.
base::Result<void> guard_outside_pseudo_file_systems(const std::filesystem::path& canonical);

struct ResolvedRead {
  std::filesystem::path by_parent;  // canonical parent joined with the final name as given
  std::filesystem::path canonical;
};
base::Result<ResolvedRead> resolve_read_path(const std::filesystem::path& path);
// The canonical parent joined with the final name; the file need not exist, its parent must.
base::Result<std::filesystem::path> resolve_write_path(const std::filesystem::path& path);

// For paths a command reads: returns the canonical form.
base::Result<std::filesystem::path> guard_read_path(const ProtectedRoots& roots, const std::filesystem::path& path);
// For the per-document side files (the caller appends the suffix first): the by-parent form.
base::Result<std::filesystem::path> guard_side_file_path(const ProtectedRoots& roots, const std::filesystem::path& path);
// For targets of generic writes: as guard_side_file_path, and refuses the side-file suffixes.
base::Result<std::filesystem::path> guard_write_target(const ProtectedRoots& roots, const std::filesystem::path& path);
// Refuses an existing destination that is a link or not a regular file (links not followed).
base::Result<void> ensure_regular_file(const std::filesystem::path& path);
// Refuses an existing destination that is read-only (no write bit, or not writable by this
// process) with the system's "Permission denied", as a document save does: replacing it by a
// rename would silently override the user's protection.
base::Result<void> refuse_read_only_target(const std::filesystem::path& path);
// The asset-layer commands: "file" layers pass the side-file guard, other layers pass unchanged.
base::Result<std::filesystem::path> guard_asset_layer_path(const shell::AppConfig& config, std::string_view layer,
                                                           const std::filesystem::path& path);

// The reserved side-file suffixes, in the order they are tested.
const std::vector<std::string_view>& reserved_side_file_suffixes();

// Path text as UTF-8, unconvertible bytes replaced by U+FFFD.
std::string path_text_lossy(const std::filesystem::path& path);
// True when the path's bytes are valid UTF-8.
bool path_is_utf8(const std::filesystem::path& path);

// The fixed refusal of a resolved path that is not UTF-8.
inline constexpr std::string_view kPathNotUtf8 = "HOST_PATH_IN_LINVO_TREE: 解析后的路径不是合法 UTF-8,拒绝继续";

}  // namespace linvo::app::files
