#pragma once
// Termbases ("assets/termbases/<id>.json") and industry categories
// ("assets/categories/<name>.json"), both Asset documents. Reading and writing one of them is
// the asset layers' business (asset_layers.hpp); here are the listings, the termbase delete and
// the one-time copy of every category's terms into a termbase of its own.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/results_files.hpp"

namespace linvo::app::libraries {

inline constexpr std::string_view kUnnamedTermbase = "(未命名)";

std::filesystem::path termbases_dir(const std::filesystem::path& app_data);
std::filesystem::path categories_dir(const std::filesystem::path& app_data);

// A category's name trimmed and lower-cased: names equal in this form share one termbase.
std::string category_source_key(std::string_view category_name);
// "cat_" + FNV-1a 32 (eight hex digits) of the name trimmed and lower-cased.
std::string category_termbase_id(std::string_view category_name);

// Readable Asset files only, sorted stably by name (bytes); an unlistable folder is an error.
base::Result<std::vector<records::TermbaseListItem>> list_termbases(const std::filesystem::path& app_data);
// Under the library's lock (the agent's termbase commits take the same one); a missing file is
// success. Errors: the "lib" layer's id refusals, the system's text.
base::Result<void> delete_termbase(const std::filesystem::path& app_data, const std::string& id);
// Category names (file names without ".json"), sorted by bytes; no file is opened. An
// unlistable folder is an error.
base::Result<std::vector<std::string>> list_category_files(const std::filesystem::path& app_data);
// One entry per category that holds terms, in category order, whether its termbase was written
// now, existed already or could not be written. A termbase id already taken by a category of
// another key (a hash collision) is not reused: the category gets the next free slot
// (migration_slots.hpp).
std::vector<records::MigratedCategory> migrate_category_termbases(const std::filesystem::path& app_data);

}  // namespace linvo::app::libraries
