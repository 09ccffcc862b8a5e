#pragma once
// Rule libraries: one JSON file per library in "rulelibs" under the application data directory,
// named by the library id. Saves follow an optimistic revision protocol: the caller names the
// revision it read (0 for a library that does not exist yet); a save against any other revision
// on disk is refused with a conflict and writes nothing. The check and the rename run under the
// library's in-process lock (rulelib_file_lock, shared with the companion agent's commits), so two
// saves that expect the same revision cannot both succeed.
//
// Also here: the library id rule that every library kind and the "lib" asset layer share, and the
// reader of asset library files (termbases, categories, the global layer).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/asset.hpp"
#include "desktop/src/records/rule_library.hpp"

namespace linvo::app::libraries {

inline constexpr std::string_view kLibraryIdInvalid = "库 id 非法(仅 [A-Za-z0-9_-]{1,64})";
// Every revision conflict of a library save starts with this word, the text the user reads.
inline constexpr std::string_view kRevisionConflictWord = "修订冲突";
// The field a revision conflict of write_rulelib carries (the revision on disk): callers that
// must tell a lost race from other failures ask for it.
inline constexpr std::string_view kRevisionConflictField = "revision_on_disk";

// 1 to 64 bytes, each an ASCII letter, digit, "_" or "-"; else kLibraryIdInvalid.
base::Result<void> validate_library_id(std::string_view id);

// app data / "rulelibs", and the file of one library in it.
std::filesystem::path rulelibs_dir(const std::filesystem::path& app_data);
std::filesystem::path rulelib_path(const std::filesystem::path& app_data, std::string_view id);

struct LoadedRule {
  records::RuleLibrary lib;
  std::string digest;
};

// Unreadable or unparsable files are left out; sorted by name, then id (bytes).
base::Result<std::vector<records::LibrarySummary>> list_rulelibs(const std::filesystem::path& app_data);
// Nothing when no file has this id. Errors: the id rule, the system's text for an unreadable
// file, "规则库 JSON 解析失败: " + the reader's message.
base::Result<std::optional<LoadedRule>> load_rulelib(const std::filesystem::path& app_data, std::string_view id);
// The new revision (the one on disk + 1). A library without receipts keeps those on disk.
base::Result<std::uint64_t> write_rulelib(const std::filesystem::path& app_data, std::string_view id,
                                          records::RuleLibrary lib, std::uint64_t expected_revision);
// Removes the library file under its lock; a missing file is success.
base::Result<void> delete_rulelib(const std::filesystem::path& app_data, std::string_view id);

// The library ids present in "rulelibs": names of "*.json" entries (UTF-8 names only); a
// missing folder gives none, one that cannot be listed an error (json_file_stems).
base::Result<std::vector<std::string>> rulelib_ids(const std::filesystem::path& app_data);

// An asset library file: the Asset, nothing when the file is missing, unreadable or not UTF-8,
// or "资产 JSON 解析失败: " + the reader's message.
base::Result<std::optional<records::Asset>> load_asset_library_file(const std::filesystem::path& path);

// The "*.json" entries of a folder (UTF-8 names only, extension compared exactly) as names
// without the extension, in the order the platform lists them. A missing folder gives none; one
// that cannot be opened or read to its end gives "LIBRARY_FOLDER_UNREADABLE:" and the system's
// text: an empty answer would tell the page that the user's libraries are gone.
base::Result<std::vector<std::string>> json_file_stems(const std::filesystem::path& dir);

// Reads a library's text: nothing when the file does not exist; the system's text when it cannot
// be read or is not UTF-8.
base::Result<std::optional<std::string>> read_library_text(const std::filesystem::path& path);

}  // namespace linvo::app::libraries
