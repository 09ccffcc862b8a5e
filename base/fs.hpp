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

// Appends `data` to the end of a file, creating it when missing, with one open, write and close
// (no flush to disk). `written` receives the bytes that reached the file, also on failure, so a
// caller can tell a torn write from one that wrote nothing.
// Errors: "APPEND_FAILED:<path>: <reason>".
Result<void> append_file(const std::filesystem::path& path, std::string_view data,
                         std::size_t* written = nullptr);
// Reads a whole file as bytes. Errors: "READ_FAILED:<path>: <reason>".
Result<std::string> read_file(const std::filesystem::path& path);

// A unique temporary-file name beside `path` (same folder), for callers that stage writes.
std::filesystem::path unique_temp_path(const std::filesystem::path& path);

}  // namespace linvo::base
