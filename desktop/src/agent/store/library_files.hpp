#pragma once
// The asset library files as the commit code sees them: a library with id X is the file X.json in
// its family's folder, named by the content digest of its compact JSON form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::agent {

struct AssetLibraryDirs {
  std::filesystem::path termbases;
  std::filesystem::path rulelibs;
};

// None when there is no file X.json; else the lowercase SHA-256 of the library's compact JSON
// text. A file that cannot be read or parsed is an error text.
base::Result<std::optional<std::string>> termbase_file_load(const std::filesystem::path& dir, std::string_view id);
base::Result<std::optional<std::string>> rulelib_file_load(const std::filesystem::path& dir, std::string_view id);

}  // namespace linvo::app::agent
