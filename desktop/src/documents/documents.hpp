#pragma once
// The commands over SDLXLIFF documents: opening and checking them, fingerprints, and writing
// translations back (the plain save, the tracked review fixes, the export).
//
// Every host path passes the host path guards first (files/path_guard.hpp). The document engine does the
// SDLXLIFF work; these bodies add the order of guards and reads, the neighbouring backup copies
// and the way files are replaced.
//
// Two copies beside a document hold its earlier states:
//   - "<doc>.orig.bak", the document before its first plain save; every plain save rebuilds the
//     document from it, and verification compares against it;
//   - "<doc>.firstpass.bak", the document when its first review started; every apply_fixes
//     rebuilds from it.
// Both are written once (atomically, so a crash never leaves a truncated base) and never replaced.
//
// The plain save never leaves a half-written document: the new text is built in memory, checked
// to be well-formed, written to a unique temporary file beside the document, flushed and renamed
// over it. On any failure the document stays as it was and the error says why.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/documents/records.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/sections.hpp"
#include "engine/src/verify.hpp"

namespace linvo::app {

struct AppConfig;

base::Result<std::vector<engine::ExtractedSegment>> open_sdlxliff(const AppConfig& config, const std::string& path);
base::Result<OpenedSdlxliff> open_sdlxliff_document(const AppConfig& config, const std::string& path);
base::Result<engine::PatchVerification> verify_file(const AppConfig& config, const std::string& path);
engine::SectionReport detect_sections(const std::vector<engine::SectionSeg>& segs,
                                      const std::optional<std::string>& claims_source_regex);
// "<size>:<mtime nanoseconds>".
base::Result<std::string> file_fingerprint(const AppConfig& config, const std::string& path);
// 16 hex digits of FNV-1a 64 over (len(a) LE64, a, len(b) LE64, b) for each pair.
std::string segments_fingerprint(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string draft_fingerprint(const std::vector<std::pair<std::string, std::string>>& pairs);
// The application data directory, or the system temporary directory when it cannot be resolved.
std::filesystem::path app_data_dir_of(const AppConfig& config);

// `trans` and `conf_map` are JSON objects from mid to value (the command layer checks the kind).
base::Result<void> save_plain(const AppConfig& config, const std::string& path, const nlohmann::json& trans,
                              const std::optional<nlohmann::json>& conf_map,
                              const std::optional<std::vector<std::string>>& unlocked_mids);
// Rebuilds the document from its first-pass baseline with the fixes (mid -> text, or an object
// with `target` and `baseTarget`) written as tracked changes; verifies the result in a temporary
// file and only then renames it over the document.
base::Result<ApplyFixesResult> apply_fixes(const AppConfig& config, const std::string& path, const nlohmann::json& fixes);
base::Result<void> export_target(const AppConfig& config, const std::string& path, const std::string& out_path);
// Takes the first-pass baseline once (the review job calls it before a review starts); returns the
// guarded document path.
base::Result<std::string> ensure_first_pass_baseline(const ProtectedRoots& roots, const std::string& path);

// Reads a whole file as UTF-8 text; errors are the system's text (or the UTF-8 complaint).
base::Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace linvo::app
