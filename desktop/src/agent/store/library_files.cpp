#include "desktop/src/agent/store/library_files.hpp"

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"

namespace linvo::app::agent {
namespace {

base::Result<std::optional<std::string>> library_digest(const std::filesystem::path& dir, std::string_view id) {
  // The id comes from a stored draft: it names one file of the folder, never a path.
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return base::Error{"LIBRARY_ID_INVALID:" + std::string(id)};
  const auto path = dir / (std::string(id) + ".json");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>();
  LINVO_ASSIGN_OR_RETURN(auto text, base::read_file(path));
  LINVO_ASSIGN_OR_RETURN(auto value, base::parse_json(text));
  return std::optional<std::string>(base::sha256_hex(base::to_json_text(value)));
}

}  // namespace

base::Result<std::optional<std::string>> termbase_file_load(const std::filesystem::path& dir, std::string_view id) {
  return library_digest(dir, id);
}

base::Result<std::optional<std::string>> rulelib_file_load(const std::filesystem::path& dir, std::string_view id) {
  return library_digest(dir, id);
}

}  // namespace linvo::app::agent
