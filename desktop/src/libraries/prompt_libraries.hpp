#pragma once
// Prompt libraries: one JSON file per library in "promptlibs" of the application data directory,
// named "<id>.json", holding a PromptTemplate (pretty, members in their declared order).
//
// Writers check the library's revision against the caller's `expectedRevision` under the
// library's in-process lock (promptlib_file_lock): a save or delete made from an out-of-date copy
// fails with a conflict text and changes nothing. Readers take no lock; every write replaces the
// file by a rename, so they see the old or the new file, never a partial one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/prompt_library.hpp"
#include "desktop/src/records/results_files.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::libraries {

inline constexpr std::string_view kBadLibraryId = "库 id 非法(仅 [A-Za-z0-9_-]{1,64})";

// The folder of the libraries in the application data directory `app_data`.
std::filesystem::path promptlibs_dir(const std::filesystem::path& app_data);
// Every library whose file reads, sorted by name, then id (bytes). A missing folder lists nothing.
base::Result<std::vector<records::PromptLibrarySummary>> list_promptlibs(const shell::AppConfig& config);
// The library and its digest, or none when the file does not exist.
base::Result<std::optional<records::LoadedPromptLibrary>> load_promptlib(const shell::AppConfig& config, std::string_view id);
// Writes `lib` with revision expectedRevision + 1 when the stored revision (0 for no file) is
// `expected_revision`; returns the new revision.
base::Result<std::uint64_t> save_promptlib(const shell::AppConfig& config, std::string_view id, records::PromptTemplate lib,
                                           std::uint64_t expected_revision);
// Removes the library under the same check; a missing file is success, and a file that does not
// read as a library is removed without the check.
base::Result<void> delete_promptlib(const shell::AppConfig& config, std::string_view id, std::uint64_t expected_revision);
// Stores `lib` (revision 0) under an id made from `source_key`: "promptlib-p-" for keys beginning
// with "preset:", else "promptlib-m-", then the FNV-1a 32 of the trimmed key as eight hex digits;
// when that id holds a library of other content, "-2" ... "-99" are tried. A library of the same
// name, instructions and rules is recognised and not written again.
base::Result<records::PromptLibMigrationResult> migrate_promptlib_save(const shell::AppConfig& config, std::string_view source_key,
                                                              records::PromptTemplate lib);

// The base id of a source key (without any "-N" suffix).
std::string promptlib_migration_base_id(std::string_view source_key);

}  // namespace linvo::app::libraries
