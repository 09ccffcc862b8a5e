#pragma once
// Internal to the overlay's restoration code: the file system in use and the one lock that
// serialises restorations (skills, persona and the embedded documents share temporary names).
// Checks that write nothing hold it shared, so they run side by side but never beside a
// restoration.
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/linvo_kestrum/policy_surface.hpp"

namespace linvo_kestrum::detail {

SurfaceFs& surface_fs();
std::shared_mutex& restoration_mutex();
std::string error_text(int err);
// "cannot <verb> <path>: <reason>", coded kFileSystemError, with `path` under `path_field`.
linvo::base::Error file_call_failure(std::string_view verb, const std::string& path, std::string_view path_field,
                                     std::string reason);
// ".<name>.tmp-<pid>" beside `target`.
std::string temp_path_for(const std::string& target);
// Writes `bytes` to the temporary file (with `mode`) and renames it over `target`.
linvo::base::Result<void> replace_through_temp(SurfaceFs& fs, const std::string& target, const std::string& bytes,
                                               unsigned mode);

}  // namespace linvo_kestrum::detail

namespace linvo_kestrum::detail {
// reconcile_embedded_configs for a caller that already holds restoration_mutex().
linvo::base::Result<std::vector<std::string>> reconcile_embedded_configs_locked(const std::string& state_dir);
// Whether both documents hold their frozen text, owner-only, so that their restoration would
// write nothing; false when either has no frozen text yet. Writes nothing.
bool embedded_configs_in_place(const std::string& state_dir);
}  // namespace linvo_kestrum::detail
