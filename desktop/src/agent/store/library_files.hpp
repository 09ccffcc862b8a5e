#pragma once
// The asset library files as the commit code sees them: a library with id X is the file X.json in
// its family's folder. Its state token is what a plan pins and a commit compares: a termbase's
// content digest (its ledger left out), a rule library's revision in decimal.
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

// None when there is no file X.json (or the id fails the library id rule; an unreadable termbase
// too); else the state token. A file that does not parse is an error text.
base::Result<std::optional<std::string>> termbase_file_load(const std::filesystem::path& dir, std::string_view id);
base::Result<std::optional<std::string>> rulelib_file_load(const std::filesystem::path& dir, std::string_view id);

}  // namespace linvo::app::agent
