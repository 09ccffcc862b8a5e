#pragma once
// Giving a finished file its final name only while that name is free, on every file system.
//
// renameat2(RENAME_NOREPLACE) does it in one step, but several file systems refuse the flag (FUSE
// mounts such as bindfs, NFS, ntfs-3g drives: EINVAL, ENOSYS or EOPNOTSUPP). There a hard link and
// then unlinking the old name does the same, still atomically, since link() never replaces a name.
// Where hard links are refused as well, the content is copied into the target created exclusively
// (O_EXCL) and flushed; a crash during that copy can leave a short target behind, which callers
// that rely on the copy must be able to recognise.
#include <filesystem>

#include "base/result.hpp"

namespace linvo::platform {

enum class NoReplace { moved, target_exists };

// Moves `from` to `to` unless `to` exists. On `moved`, `from` is gone; on `target_exists`, both are
// left as they were. Errors: the system's text; `from` then still exists and `to` is unchanged.
base::Result<NoReplace> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Test seams: stand-ins for the renameat2(RENAME_NOREPLACE) and link() calls (same contract as the
// system calls: 0, or -1 with errno set), to act out file systems that lack them. nullptr restores
// the system call.
using PathPairCall = int (*)(const char* from, const char* to);
void TEST_set_rename_noreplace_call(PathPairCall call);
void TEST_set_link_call(PathPairCall call);

}  // namespace linvo::platform
