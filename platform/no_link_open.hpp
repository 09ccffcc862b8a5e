#pragma once
// Opening a host path that has already been resolved and checked against a confining folder,
// without letting a link planted since the check carry the open elsewhere.
//
// Every component of `absolute_path` must be a real directory (or, last, the file itself): a
// symbolic link anywhere fails the open with ELOOP. Where the kernel has openat2 the walk is
// the kernel's (RESOLVE_NO_SYMLINKS); elsewhere it is a walk of O_NOFOLLOW opens, one component
// at a time. Callers pass paths with their links already resolved, so a link met here was put
// there after the check.
#include <sys/types.h>

#include <string>

namespace linvo::platform {

// The descriptor, or -errno. `flags` as for open(2); O_CLOEXEC and O_NOFOLLOW are added.
int open_without_links(const std::string& absolute_path, int flags, mode_t mode = 0);

// Creates the missing directories of `absolute_path` (itself included) the same way: an
// existing component that is a link fails with ELOOP. 0, or the errno.
int make_directories_without_links(const std::string& absolute_path, mode_t mode = 0777);

// Reads the whole file opened as above into `out`. 0, or the errno.
int read_file_without_links(const std::string& absolute_path, std::string& out);

// Test hook: forces the O_NOFOLLOW walk, as on a kernel without openat2.
void TEST_force_component_walk(bool on);

}  // namespace linvo::platform
