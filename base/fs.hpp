#pragma once
// File helpers. Every file the system writes goes through write_file_atomic.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {

// Writes `data` to a uniquely named temporary file in the target's folder, flushes it to disk,
// then renames it over `path`. On failure the target is untouched and the temporary is removed.
// Errors: "WRITE_FAILED:<path>: <reason>". The new file is created with `mode` (less the umask)
// from the start, so a secret written with 0600 is never readable by others, not even briefly.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644);

// Reads a whole file as bytes. Errors: "READ_FAILED:<path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path);
// The same, except that a file that does not exist gives none instead of an error.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// A unique temporary-file name beside `path` (same folder), for callers that stage writes.
std::filesystem::path unique_temp_path(const std::filesystem::path& path);

}  // namespace linvo::base
