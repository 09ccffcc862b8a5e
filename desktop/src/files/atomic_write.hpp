#pragma once
// The workbench's ways of replacing a file: the new content goes into a temporary file in the
// target's own folder, which is then renamed over the target, so a reader (or a crash) sees the
// old file or the new one, never a half-written one.
//
//   - exclusive random-name write: "<prefix><uuid>.tmp", created exclusively (an existing file is
//     never opened); for user-chosen targets, side files and the saved document;
//   - sibling write: the target with its extension replaced by "json.tmp", plus a random part;
//     for documents of the application data directory;
//   - process-and-time write: ".draft-<pid>.<nanos>.tmp" for drafts, "<id>.<pid>.<nanos>.tmp" for
//     libraries.
//
// If the target is a symbolic link, the link itself is replaced; nothing is written through it.
// Error texts are the system's own wording unless a function says otherwise.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace linvo::app::files {

// Exclusive random-name write of `content`. The temporary file is flushed to disk before the
// rename and removed on any failure. Errors: "HOST_PATH_NO_PARENT: 写入目标没有父目录" for a
// target without parent; "failed to write whole buffer" for a stalled write; else the system's
// text. When `keep_mode_of_target` is set and the target exists, the new file takes its
// permission bits.
base::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view prefix,
                                     std::string_view content, bool keep_mode_of_target = false);
// The same, with the content written by `fill` into the temporary file (for a text too large to
// be built whole in memory): an error from `fill` is the write's error.
base::Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view prefix,
                                     const base::FillFile& fill, bool keep_mode_of_target = false);

// The same, copying the bytes of `source` (in chunks; only a regular file, opened without
// following a final link and without blocking); the new file takes the source's permission bits
// (a read-only source gives a read-only copy). With `no_replace`, an existing target is kept (the
// copy is dropped) and that counts as success: for copies made only once. That works on file
// systems without the no-replace rename too (base::rename_no_replace).
// With `keep_mode_of_target`, an existing target keeps its own permission bits instead.
base::Result<void> copy_file_atomic(const std::filesystem::path& target, std::string_view prefix,
                                    const std::filesystem::path& source, bool no_replace = false,
                                    bool keep_mode_of_target = false);

// The per-document side-file write: write_file_atomic with the prefix ".linvo-sidecar-".
base::Result<void> write_side_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// Sibling write for documents of the application data directory: creates the parent folders,
// writes `text` to "<sibling>.<uuid>.tmp" beside the path, where <sibling> is the name with its
// extension replaced by `sibling_ext` ("json.tmp": x.json -> x.json.tmp; no extension:
// ".json.tmp" appended), and renames it over the path. The random part keeps two writers of one
// target apart; the temporary file is removed on failure.
// `private_file`: the file is made 0600 (a document that may hold secrets, such as the settings).
base::Result<void> write_json_atomic(const std::filesystem::path& path, std::string_view text,
                                     std::string_view sibling_ext = "json.tmp", bool private_file = false);
std::filesystem::path fixed_sibling_path(const std::filesystem::path& path, std::string_view sibling_ext);

// The draft writer. Errors (each followed by the system's text where it has one):
// "拒绝写入 symlink 草稿路径", "草稿路径无父目录", "建草稿目录失败: ", "创建草稿 tmp 失败: ",
// "写草稿失败: ", "fsync 草稿失败: ", "rename 草稿失败: ".
base::Result<void> write_draft_file(const std::filesystem::path& path, std::string_view bytes);

// Library write: creates `dir`, writes `<id>.<pid>.<nanos>.tmp` and renames it onto "<id>.json";
// the temporary file is removed on failure.
base::Result<void> write_library_file(const std::filesystem::path& dir, std::string_view id, std::string_view text);

// Where a sweep of abandoned temporary files looks: a folder of the user's documents, where only
// the names of the exclusive random-name writes (".linvo-<kind>-<uuid>.tmp") and of the drafts
// (".draft-<pid>.<nanos>.tmp") are taken, or a folder of the application data, where the sibling
// writes ("<name>.<ext>.tmp.<uuid>.tmp") and the library writes ("<id>.<pid>.<nanos>.tmp") are
// taken as well.
enum class TempFolder { documents, app_data };
bool is_abandonable_temp_name(std::string_view name, TempFolder where);

// Removes from `dir` what the writes above left behind when the program was ended in the middle
// of one (see base::remove_abandoned_temp_files); answers the names removed.
std::vector<std::string> remove_abandoned_writes(const std::filesystem::path& dir, TempFolder where);

// Nanoseconds since the Unix epoch, 0 before it.
unsigned long long unix_nanos_now();

// Moves a file that its reader cannot use out of the way, to "<file>.corrupt.<nanoseconds>", so
// that what it holds survives whatever replaces it; a name another file holds is never taken (the
// next number is tried). Answers the new path. Errors: the system's text; the file then stays.
base::Result<std::filesystem::path> move_aside_corrupt(const std::filesystem::path& file);

}  // namespace linvo::app::files
