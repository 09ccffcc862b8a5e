#include "desktop/src/agent/store/library_files.hpp"

#include "desktop/src/agent/store/library_writes.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"

namespace linvo::app::agent {

// An id that fails the library id rule names no file: it reads as a missing library, so an id
// taken from a stored draft can never reach a path outside the folder.

base::Result<std::optional<std::string>> termbase_file_load(const std::filesystem::path& dir, std::string_view id) {
  if (!libraries::validate_library_id(id)) return std::optional<std::string>();
  LINVO_ASSIGN_OR_RETURN(auto tb, libraries::load_asset_library_file(dir / (std::string(id) + ".json")));
  if (!tb) return std::optional<std::string>();
  return std::optional<std::string>(termbase_content_digest(*tb));
}

base::Result<std::optional<std::string>> rulelib_file_load(const std::filesystem::path& dir, std::string_view id) {
  if (!libraries::validate_library_id(id)) return std::optional<std::string>();
  LINVO_ASSIGN_OR_RETURN(auto lib, rulelib_read(dir / (std::string(id) + ".json")));
  if (!lib) return std::optional<std::string>();
  return std::optional<std::string>(std::to_string(lib->revision));
}

}  // namespace linvo::app::agent
