#pragma once
// Process services the desktop shell needs: the running program's own path, and starting a
// program detached from this process (used to relaunch after a restart request).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace linvo::platform {

// Absolute path of the running program file. Errors: "CURRENT_EXE_UNRESOLVED:<reason>".
base::Result<std::filesystem::path> current_executable_path();

// Starts `program` with `args` (argv[1..]) in a new session and does not wait for it. The child
// inherits the environment and outlives this process. Errors: "SPAWN_FAILED:<program>: <reason>".
base::Result<void> spawn_detached(const std::filesystem::path& program,
                                  const std::vector<std::string>& args);

// The per-user data folder: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share
// (HOME from the environment, else the password database). Errors: "DATA_DIR_UNRESOLVED:<reason>".
base::Result<std::filesystem::path> user_data_dir();

// Moves the environment this process was started with out of the block the kernel placed at exec
// and zeroes that block. /proc/<pid>/environ shows the block, and any process of the same user
// (the commands this process runs, and their children) can read it: keys handed down in the
// environment would be there for the taking. getenv and the children's environments are
// unchanged. Call it first thing in main, before any thread starts and before anything keeps a
// pointer from getenv. Errors: "ENVIRONMENT_SCRUB_FAILED:<reason>" (nothing was changed).
base::Result<void> scrub_initial_environment();

// Raises this process's soft limit of open descriptors to its hard limit, so that a flood of
// connections to one of its loopback endpoints runs into that endpoint's own bound rather than
// leaving saves and opens without descriptors. Returns the soft limit now in force (0 when it
// cannot be read).
std::uint64_t raise_descriptor_limit();
// Hands the heap's free pages back to the system. The allocator keeps what a long-lived process
// freed for its next allocations, in every thread's arena; after a large transient structure is
// gone, the process would otherwise keep its peak for ever.
void return_free_heap();

}  // namespace linvo::platform
