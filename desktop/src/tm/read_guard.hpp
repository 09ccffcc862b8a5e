#pragma once
// The host-path read guard as the translation-memory commands need it (TMX reading, the rebuild
// sources): a user-chosen path is resolved to its canonical form and refused when it lies in a
// directory the workbench manages itself or on a sensitive surface (keys, credentials, start-up
// scripts, repository internals). This is the read half of the workbench's host-path guards; the
// file commands' module is expected to take it over with its write guards.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/tm/operations.hpp"

namespace linvo::app {

class App;

// The protected roots: the application data directory, the agent runtime state directory,
// $HOME/.linvo-dev and the home root's ".linvo" (USERPROFILE, else HOME on this platform).
base::Result<std::vector<std::filesystem::path>> tm_protected_roots(
    const base::Result<std::filesystem::path>& app_data_dir);

// The canonical form of `path`, or the guard's refusal text.
base::Result<std::string> tm_guard_read_path(const std::vector<std::filesystem::path>& roots,
                                             const std::string& path);

// The guards over the application's protected roots, gathered anew at each call.
TmHostGuards tm_host_guards(App& app);

}  // namespace linvo::app
