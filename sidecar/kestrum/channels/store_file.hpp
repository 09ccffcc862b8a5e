#pragma once
// The one way the channel layer's JSON stores read and replace their files: a missing file is an
// empty object; a file that does not hold a JSON object is refused with a clear error (and left
// as it is) rather than replaced by an empty store at the next save; a save writes the whole
// document to a fresh temporary file in the same folder, flushes it and renames it over the
// file, so a crash at any point leaves the old document or the new one.
#include <filesystem>
#include <functional>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::channels {

// Errors: "CHANNEL_STORE_CORRUPT:<what> at <path> is not a JSON object: <reason>",
// "CHANNEL_STORE_UNREADABLE:<what> at <path>: <reason>".
linvo::base::Result<nlohmann::json> load_store_file(const std::filesystem::path& path, const char* what);

// `private_file`: the temporary file is created 0600 and the installed file is 0600.
// Errors: "CHANNEL_STORE_WRITE_FAILED:<path>: <reason>".
linvo::base::Result<void> save_store_file(const std::filesystem::path& path, const nlohmann::json& document,
                                          bool private_file);

// Test seam: called at each step of a save (0: temporary file half written, 1: temporary file
// wholly written, not yet installed, 2: installed), so that a test child can stop there.
void TEST_set_store_save_hook(std::function<void(int step)> hook);

}  // namespace kestrum::channels
