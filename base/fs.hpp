#pragma once
// File helpers: the one whole-file reader and the one durable-write primitive. Every file the
// system replaces goes through durable_write; the callers' ways of naming the temporary file and
// of wording failures are its parameters (desktop/src/files/atomic_write.hpp holds them).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace linvo::base {

// The platform's words for an errno value ("No such file or directory").
std::string errno_text(int err);

struct ReadOptions {
  // Refuse a path whose final component is a symbolic link (the reason is "is a symbolic link").
  bool no_final_link = false;
  // Never hold more than this in memory: a longer file fails with the code FILE_TOO_LARGE
  // ("FILE_TOO_LARGE:<path>: more than <max_bytes> bytes") before or as soon as the excess is seen.
  std::size_t max_bytes = static_cast<std::size_t>(-1);
  // Read only the first max_bytes bytes (a file's head, to sample it): a longer file is not an
  // error then.
  bool head_only = false;
};

// Reads a whole file as bytes. Only a regular file is read: the open never blocks (a FIFO or a
// device is refused with the reason "not a regular file" instead of hanging the caller).
// Errors: "READ_FAILED:<path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path, ReadOptions options = {});
// The same into `out`, whose storage is reused (a caller that reads large files again and again
// keeps its buffer); `out` holds what was read so far when the read fails.
Result<void> read_file_into(const std::filesystem::path& path, std::string& out, ReadOptions options = {});
// The same from a file the caller opened: what is left of `fd` from its offset to its end, read
// with blocking reads (EINTR retried), under the size limit of `options` (no_final_link is the
// opener's). `path` names the file in the errors, which are those above; `expected` is the size
// the caller measured, for the buffer. A descriptor of a regular file only: one of a FIFO or a
// socket may block.
Result<void> read_fd_into(int fd, const std::filesystem::path& path, std::string& out, ReadOptions options = {},
                          std::size_t expected = 0);

// Giving a finished file its final name only while that name is free, on every file system.
// renameat2(RENAME_NOREPLACE) does it in one step, but several file systems refuse the flag (FUSE
// mounts such as bindfs, NFS, ntfs-3g drives: EINVAL, ENOSYS or EOPNOTSUPP). There a hard link and
// then unlinking the old name does the same, still atomically, since link() never replaces a name.
// Where hard links are refused as well, the content is copied into the target created exclusively
// (O_EXCL) and flushed; a crash during that copy can leave a short target behind, which callers
// that rely on the copy must be able to recognise.
enum class NoReplace { moved, target_exists };

// Moves `from` to `to` unless `to` exists. On `moved`, `from` is gone; on `target_exists`, both are
// left as they were. Errors: the system's text; `from` then still exists and `to` is unchanged.
Result<NoReplace> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Test seams: stand-ins for the renameat2(RENAME_NOREPLACE) and link() calls (same contract as the
// system calls: 0, or -1 with errno set), to act out file systems that lack them. nullptr restores
// the system call.
using PathPairCall = int (*)(const char* from, const char* to);
void TEST_set_rename_noreplace_call(PathPairCall call);
void TEST_set_link_call(PathPairCall call);

// Writes all of `data` to `fd`; EINTR is retried. Errors: the system's text, or
// "failed to write whole buffer" for a write that makes no progress. `written` (when given)
// counts the bytes that reached the file, also on failure.
Result<void> write_all(int fd, std::string_view data, std::size_t* written = nullptr);

// Appends `data` to the end of a file, creating it when missing, with one open, write and close
// (no flush to disk). `written` receives the bytes that reached the file, also on failure, so a
// caller can tell a torn write from one that wrote nothing.
// A file it creates gets `create_mode` (before the umask). Errors: "APPEND_FAILED:<path>: <reason>".
Result<void> append_file(const std::filesystem::path& path, std::string_view data,
                         std::size_t* written = nullptr, unsigned create_mode = 0644);

// Creates `dir` and its missing parents, each new folder with mode 0700 (before the umask), for
// folders that hold what is the user's alone. Existing folders are left as they are.
std::error_code create_private_directories(const std::filesystem::path& dir);
// As create_private_directories, and `dir` itself is made 0700 also when it was there already (a
// folder an earlier build created with the umask's mode is tightened). A link in its place fails.
std::error_code create_owner_only_directory(const std::filesystem::path& dir);
// Takes every permission of the group and of others off `path` (a folder or a regular file, not
// followed when it is a link), keeping the owner's as they are: a file or folder the owner made
// read-only stays read-only. Anything else, or a path that is already private, is left alone.
void restrict_to_owner(const std::filesystem::path& path);
// Creates `path` empty when missing and makes it 0600 either way, so that whatever opens it next
// (SQLite, a log) writes into a file only its owner can read. A final link fails.
// Errors: "CREATE_FAILED:<path>: <reason>".
Result<void> make_owner_only_file(const std::filesystem::path& path);

// Asks the system to begin writing the bytes [offset, offset + length) of `fd` to its disk now,
// without waiting for them: a long write that hands its parts over as it goes leaves its closing
// flush less to wait for, and the disk works while the writer makes the next part. Promises
// nothing: only a flush makes bytes durable. Does nothing where the system cannot.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Flushes a directory's entries to disk (after a rename in it). Errors: the system's text.
Result<void> sync_directory(const std::filesystem::path& dir);

// The steps of durable_write, named to the caller's `describe`.
enum class WriteStep { create, write, flush, install, target_open, target_flush, parent_flush };

struct DurableWrite {
  // The temporary file for attempt n (0-based). It must lie in the target's folder, so that the
  // install is a rename within one file system.
  std::function<std::filesystem::path(int attempt)> temp_path;
  // With `exclusive`, an existing file of that name is never opened: the next attempt draws
  // another name, up to `attempts`; after the last one the create step fails with
  // "unique temp name exhausted". Without it a leftover of the same name is truncated.
  bool exclusive = true;
  int attempts = 1;
  unsigned create_mode = 0666;         // before the umask
  std::optional<unsigned> final_mode;  // set on the flushed file before the install (no umask)

  enum class Install {
    replace,        // rename over the target
    keep_existing,  // rename only when no target exists (rename_no_replace); an existing one is kept (success)
    none,           // the temporary path is the file itself: created, written, flushed, left
  };
  Install install = Install::replace;
  bool flush_target = false;  // opens the installed target and flushes it again
  bool flush_parent = true;   // flushes the folder after the install
  bool parent_flush_required = false;  // a failed folder flush fails the write

  // The error text of a failed step from the system's text; the system's text by default.
  std::function<std::string(WriteStep, const std::string& reason)> describe;
};

// Fills the temporary file through its descriptor; an error fails the write step.
using FillFile = std::function<Result<void>(int fd)>;

// Creates the temporary file, fills it, flushes it to disk, then installs it as the target, so
// that a reader (or a crash) sees the old file or the whole new one, never a half-written one.
// On any failure the temporary file is removed and the target is untouched, also when `fill`
// throws (the exception then goes on to the caller).
// The temporary file is locked (flock) from its creation until it is closed, so that a sweep of
// abandoned temporary files (below) can tell it from one whose writer is gone.
Result<void> durable_write(const std::filesystem::path& target, const FillFile& fill, const DurableWrite& how);
Result<void> durable_write(const std::filesystem::path& target, std::string_view data, const DurableWrite& how);

// Removes from `dir` the temporary files that writers ended by a crash left behind: each regular
// file (never a link) whose name `ours` takes, that nothing has written for `quiet_for` (a writer
// of an older build takes no lock) and that no writer holds locked. Answers the names removed; a
// file that cannot be checked, locked or removed stays.
std::vector<std::string> remove_abandoned_temp_files(const std::filesystem::path& dir,
                                                     const std::function<bool(std::string_view name)>& ours,
                                                     std::chrono::seconds quiet_for = std::chrono::seconds(60));

}  // namespace linvo::base
