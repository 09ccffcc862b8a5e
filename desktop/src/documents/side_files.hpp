#pragma once
// Per-document side files: small JSON files beside a document holding what the translator decided
// for that document. Each is named by the document path as received plus a fixed suffix, and
// passes the side-file guard before any read or write.
//
//   ".termsettings.json"      TermSettingsFile (normalised on every load and write)
//   ".sectionoverride.json"   SectionOverrideFile (only overrides naming a section kept)
//   ".mechignore.json"        list of dismissed finding fingerprints
//   ".ruledrafts.json", ".queries.json", ".correctiongroups.json"   opaque JSON values
//
// Loading never fails: a refused path, a missing, unreadable or unparsable file gives the fixed
// default, and the file is left as it is. Saves write compact JSON through an exclusive temporary
// file and a rename; a present file that its load would not accept is first moved to a free name
// beside it ("<side file>.corrupt.<nanoseconds>", as a draft is), so that no save loses it. The
// settings file is updated field by field under a per-document lock, and a stored settings file
// that does not parse is never overwritten.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/records/side_files.hpp"
#include "desktop/src/records/term_settings.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::documents {

records::TermSettingsFile load_term_settings(const shell::AppConfig& config, const std::string& path);
records::SectionOverrideFile load_section_override(const shell::AppConfig& config, const std::string& path);
std::vector<std::string> load_mech_ignore(const shell::AppConfig& config, const std::string& path);
nlohmann::json load_rule_drafts(const shell::AppConfig& config, const std::string& path);
nlohmann::json load_queries(const shell::AppConfig& config, const std::string& path);
nlohmann::json load_correction_groups(const shell::AppConfig& config, const std::string& path);

// What a save did beyond writing: where the file it replaced went when its load would not accept
// it. A failure to move that file aside fails the save ("SIDE_FILE_KEEP_FAILED:"), nothing written.
struct SideFileSaved {
  std::filesystem::path side_file;  // the guarded path written
  std::optional<std::filesystem::path> kept_aside;
};

// The event that tells the page where a side file it could not read went before a save replaced
// it: {"path": document path, "sideFile": side file, "keptAs": the file now holding those bytes}.
inline constexpr const char* kEventSideFileKeptAside = "side-file-kept-aside";

base::Result<SideFileSaved> save_section_override(const shell::AppConfig& config, const std::string& path,
                                                  records::SectionOverrideFile file);
base::Result<SideFileSaved> save_mech_ignore(const shell::AppConfig& config, const std::string& path,
                                             const std::vector<std::string>& fingerprints);
base::Result<SideFileSaved> save_rule_drafts(const shell::AppConfig& config, const std::string& path, const nlohmann::json& data);
base::Result<SideFileSaved> save_queries(const shell::AppConfig& config, const std::string& path, const nlohmann::json& data);
base::Result<SideFileSaved> save_correction_groups(const shell::AppConfig& config, const std::string& path,
                                                   const nlohmann::json& data);

base::Result<records::TermSettingsFile> write_file_asset_settings(const files::ProtectedRoots& roots, const std::string& path,
                                                         const records::FasPatch& patch);
base::Result<void> save_term_settings(const shell::AppConfig& config, const std::string& path, const records::TermSettingsFile& file);
base::Result<records::TermSettingsFile> update_file_asset_settings(const shell::AppConfig& config, const std::string& path,
                                                          const records::FasPatch& patch);

}  // namespace linvo::app::documents
