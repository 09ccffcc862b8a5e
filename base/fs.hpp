#pragma once
// File helpers: the one whole-file reader and the one durable-write primitive. Every file the
// system replaces goes through durable_write; the callers' ways of naming the temporary file and
// of wording failures are its parameters (desktop/src/files/atomic_write.hpp holds them).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {

// Reads a whole file as bytes. Errors: "READ_FAILED:<path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path);

// The same, but never holds more than `max_bytes` in memory: a longer file fails with
// "FILE_TOO_LARGE:<path>: more than <max_bytes> bytes" as soon as the excess is seen.
Result<std::string> read_file_at_most(const std::filesystem::path& path, std::size_t max_bytes);

// Writes all of `data` to `fd`; EINTR is retried. Errors: the system's text, or
// "failed to write whole buffer" for a write that makes no progress.
Result<void> write_all(int fd, std::string_view data);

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
    keep_existing,  // rename only when no target exists; an existing one is kept (success)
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
// On any failure the temporary file is removed and the target is untouched.
Result<void> durable_write(const std::filesystem::path& target, const FillFile& fill, const DurableWrite& how);
Result<void> durable_write(const std::filesystem::path& target, std::string_view data, const DurableWrite& how);

}  // namespace linvo::base
