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
//     document from it (targets handed back with tracked changes keep their revision
//     definitions), and verification compares against it;
//   - "<doc>.firstpass.bak", the document when its first review started; apply_fixes needs it.
// Both are written once (atomically where the file system allows, so a crash never leaves a
// truncated base) and never replaced. A copy whose units or sources no longer match the document
// (the user replaced the document by another version) is never used: the saves refuse it and say
// how to start over.
//
// The review fixes are written as tracked changes into the document as it is now: plain saves
// made after the review began stay, and only the review's own earlier pending changes are taken
// back first, so each run carries the whole set of accepted fixes. Locks and stale fixes are
// judged against the current document.
//
// Both saves refuse a read-only document and keep the document's permission bits. The plain save
// never leaves a half-written document: the new text is built in memory, checked to be
// well-formed (XML's markup and character rules; a refusal names the segment), written to a
// unique temporary file beside the document, flushed and renamed over it. On any failure the
// document stays as it was and the error says why.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/documents/records.hpp"
#include "engine/src/extract.hpp"
#include "engine/src/sections.hpp"
#include "engine/src/verify.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::documents {

base::Result<std::vector<engine::ExtractedSegment>> open_sdlxliff(const shell::AppConfig& config, const std::string& path);
// The same segments as the compact JSON text of the reply, written straight from the document
// text without building the list or a value tree.
base::Result<std::string> open_sdlxliff_json(const shell::AppConfig& config, const std::string& path);
base::Result<OpenedSdlxliff> open_sdlxliff_document(const shell::AppConfig& config, const std::string& path);
// The same document as the compact JSON text of the reply (the text of opened_document_to_value),
// written straight from the segment views: the file is read once and checked to be UTF-8 once.
base::Result<std::string> open_sdlxliff_document_json(const shell::AppConfig& config, const std::string& path);
base::Result<engine::PatchVerification> verify_file(const shell::AppConfig& config, const std::string& path);
engine::SectionReport detect_sections(const std::vector<engine::SectionSeg>& segs,
                                      const std::optional<std::string>& claims_source_regex);
// "<size>:<mtime nanoseconds>".
base::Result<std::string> file_fingerprint(const shell::AppConfig& config, const std::string& path);
// 16 hex digits of FNV-1a 64 over (len(a) LE64, a, len(b) LE64, b) for each pair.
std::string segments_fingerprint(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string draft_fingerprint(const std::vector<std::pair<std::string, std::string>>& pairs);
// The application data directory, or the system temporary directory when it cannot be resolved.
std::filesystem::path app_data_dir_of(const shell::AppConfig& config);

// `trans` and `conf_map` are JSON objects from mid to value (the command layer checks the kind).
base::Result<void> save_plain(const shell::AppConfig& config, const std::string& path, const nlohmann::json& trans,
                              const std::optional<nlohmann::json>& conf_map,
                              const std::optional<std::vector<std::string>>& unlocked_mids);
// Test hook: the size of the windows (each a whole number of units) in which a save reads and
// rewrites a document, and in which the review fixes read their first-pass copy; 0 reads and
// rewrites every document (and reads the copy) whole in memory, the road the windows must agree
// with. Returns the size it replaces.
std::size_t TEST_set_save_window_bytes(std::size_t bytes);
// Test hook: called before a save reads each window of a file, in its first pass ("read", both
// files) and when it reads the text it rebuilds from again ("rewrite"), and before the review
// fixes (and the verification) read each window of their first-pass (pristine) copy ("review"),
// and before the verification reads each window of the document, and of its pristine copy once
// more for the targets of locked segments ("verify"), with the file and the number of its
// windows read before in that pass; once (window 0) before the verification reads the document
// whole ("verify whole"), with the document; and once (window 0) before the review fixes replace
// the document ("replace"), with the document. A test changes a file there as another program
// could. Returns the hook it replaces.
using SaveWindowHook =
    std::function<void(std::string_view pass, const std::filesystem::path& file, std::size_t window)>;
SaveWindowHook TEST_set_save_window_hook(SaveWindowHook hook);
// Test hook: with it off, a save in windows that rebuilds the document from its pristine copy
// reads the copy a second time to rewrite it, the road the rewrite made while the copy is first
// read must agree with. Returns the setting it replaces.
bool TEST_set_rewrite_as_read(bool on);
// Test hook: with it off, the verification reads the document whole (its pristine copy read in
// windows beside it), the road the verification in windows must agree with. Returns the setting
// it replaces.
bool TEST_set_verify_in_windows(bool on);
// Writes the fixes (mid -> text, or an object with `target` and `baseTarget`) into the document
// as tracked changes; verifies the result in a temporary file and only then renames it over the
// document. Needs the first-pass baseline, which must belong to the document. A document that
// another program changed after it was read is left as that program wrote it, and the command is
// refused as a save of a changed file is.
base::Result<ApplyFixesResult> apply_fixes(const shell::AppConfig& config, const std::string& path, const nlohmann::json& fixes);
base::Result<void> export_target(const shell::AppConfig& config, const std::string& path, const std::string& out_path);
// Takes the first-pass baseline once (the review job calls it before a review starts); returns the
// guarded document path. A kept baseline of another version of the document is refused.
base::Result<std::string> ensure_first_pass_baseline(const files::ProtectedRoots& roots, const std::string& path);

// Reads a whole regular file as UTF-8 text, never through a final link and never blocking on a
// FIFO; errors are the system's text (or the UTF-8 complaint).
base::Result<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace linvo::app::documents
