#pragma once
// File helpers. Every file the system writes goes through write_file_atomic.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {

// Writes `data` to a uniquely named temporary file in the target's folder, flushes it to disk,
// then renames it over `path`. On failure the target is untouched and the temporary is removed.
// Errors: "WRITE_FAILED:<path>: <reason>".
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data);

struct ReadOptions {
  // Refuse a path whose final component is a symbolic link (the reason is "is a symbolic link").
  bool no_final_link = false;
};

// Reads a whole file as bytes. Only a regular file is read: the open never blocks (a FIFO or a
// device is refused with the reason "not a regular file" instead of hanging the caller).
// Errors: "READ_FAILED:<path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path, ReadOptions options = {});

// A unique temporary-file name beside `path` (same folder), for callers that stage writes.
std::filesystem::path unique_temp_path(const std::filesystem::path& path);

}  // namespace linvo::base
