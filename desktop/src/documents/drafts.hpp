#pragma once
// Document drafts: the unsaved translations the front end hands in, kept on disk so that they
// survive a restart.
//
// A draft has two homes: the side copy "<doc>.draft.json" beside the document, and the store copy
// "drafts/<fnv1a32 of the document key>.draft.json" under the application data directory (the
// system temporary directory when that cannot be resolved). A save writes the side copy, and the
// store copy only when the side copy cannot be written; a load reads both and takes the one with
// the higher revision (the side copy on a tie). Each store copy has a record of its document's key
// beside it ("<hash>.draft.key"); a document whose key hashes like another's gets the name
// "<hash>-<fnv1a64>.draft.json" instead, so it never reads or replaces the other one's draft. A save whose revision is lower than the last one
// accepted for the same path text in this process is ignored. A draft file that no longer parses
// is moved aside to "<file>.corrupt.<nanoseconds>".
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop/src/records/side_files.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::documents {

// The folder of the drafts kept in the application data directory `app_data`.
std::filesystem::path drafts_dir(const std::filesystem::path& app_data);
std::filesystem::path draft_store_path(const shell::AppConfig& config, const std::string& path);
std::optional<records::DraftFile> read_draft_or_quarantine(const std::filesystem::path& file);

base::Result<void> save_draft(const shell::AppConfig& config, const std::string& path, const records::DraftFile& file);
std::optional<records::DraftFile> load_draft(const shell::AppConfig& config, const std::string& path);
void clear_draft(const shell::AppConfig& config, const std::string& path);

}  // namespace linvo::app::documents
