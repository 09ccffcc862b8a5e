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

// Reads a whole file as bytes. Errors: "READ_FAILED:<path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path);

// The same, but never holds more than `max_bytes` in memory: a longer file fails with
// "FILE_TOO_LARGE:<path>: more than <max_bytes> bytes" as soon as the excess is seen.
Result<std::string> read_file_at_most(const std::filesystem::path& path, std::size_t max_bytes);

// A unique temporary-file name beside `path` (same folder), for callers that stage writes.
std::filesystem::path unique_temp_path(const std::filesystem::path& path);

}  // namespace linvo::base
