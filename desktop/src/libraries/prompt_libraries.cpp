/*
 * Stores prompt libraries as JSON files and lets a change through only after looking at what is on
 * disk. Save, delete and migration get their text from lock_and_read, whose result also owns the
 * locks, so the comparison and the write or removal happen while that result is alive. Save and
 * delete compare revisions, whereas migration compares content and walks through numbered ids.
 * Listing skips files it cannot read, but loading one library reports the failure.
 */
#include "desktop/src/libraries/prompt_libraries.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/record.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/files/file_lock.hpp"
#include "desktop/src/records/rule_library.hpp"
#include "desktop/src/records/term_settings.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;

fs::path promptlibs_dir(const fs::path& app_data) { return app_data / "promptlibs"; }

namespace {

// Counts the base id itself as the first candidate, so the last suffix is "-99".
constexpr int kMigrationCandidates = 99;

base::Result<fs::path> promptlibs_dir(const shell::AppConfig& config) {
  auto dir = shell::app_data_dir(config);
  if (!dir) return std::move(dir).take_error();
  return libraries::promptlibs_dir(*dir);
}

base::Result<fs::path> library_path(const fs::path& dir, std::string_view id) {
  // The id becomes part of a file name, so it is checked before it is joined to the folder.
  if (!records::is_valid_library_id(id)) return base::Error{std::string(kBadLibraryId)};
  return dir / (std::string(id) + ".json");
}

// The file's text, or none when it does not exist; other failures in the system's words.
base::Result<std::optional<std::string>> read_prompt_library_text(const fs::path& path) {
  auto text = documents::read_utf8_file(path);
  if (text) return std::optional<std::string>(std::move(text.value()));
  // Existence is looked at only after the read failed, and only ENOENT means "no library"; a file
  // that is there but unreadable keeps the reader's error. access follows links, so a link to
  // nothing counts as no file.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return std::optional<std::string>();
  return std::move(text).take_error();
}

std::string parse_failure(const std::string& reader_error) { return "提示词库 JSON 解析失败: " + reader_error; }

std::string conflict(std::uint64_t on_disk, std::uint64_t expected, std::string_view tail) {
  return "修订冲突:盘上 revision=" + std::to_string(on_disk) + ",期望 " + std::to_string(expected) + ";" +
         std::string(tail);
}

base::Result<void> write_promptlib(const fs::path& dir, std::string_view id, const records::PromptTemplate& lib) {
  if (!records::is_valid_library_id(id)) return base::Error{std::string(kBadLibraryId)};
  return files::write_library_file(dir, id, base::to_pretty(lib));
}

// A library file read under the library's lock, which stays held while this lives: within this
// process the read of the revision and the write or removal that follows are one step.
struct LockedLibrary {
  fs::path path;
  // Shared ownership keeps the mutex alive for as long as hold may unlock it. Members are
  // destroyed in reverse order, so the lock across processes goes first, then hold unlocks, then
  // the mutex is let go; keep this order of declaration.
  std::shared_ptr<std::mutex> lock;
  std::unique_lock<std::mutex> hold;
  files::AssetLockGuard across;            // the same step across processes (a second instance)
  std::optional<std::string> text;  // none: no file
};

base::Result<LockedLibrary> lock_and_read(const fs::path& dir, std::string_view id) {
  auto path = library_path(dir, id);
  if (!path) return std::move(path).take_error();
  LockedLibrary held{std::move(path.value()), files::promptlib_file_lock(id), {}, {}, std::nullopt};
  // The order matters: first the threads of this process, then other processes, and the text last.
  // Text read before both locks were held could be out of date by the time its revision is
  // compared. An early return on failure releases whatever was already taken.
  held.hold = std::unique_lock(*held.lock);
  LINVO_ASSIGN_OR_RETURN(held.across, files::asset_lock_acquire(held.path));
  auto text = read_prompt_library_text(held.path);
  if (!text) return std::move(text).take_error();
  held.text = std::move(text.value());
  return held;
}

bool same_content(const records::PromptTemplate& a, const records::PromptTemplate& b) {
  // The revision is left out on purpose of the comparison: a migrated library saved again without
  // changes has revision 1, while the incoming copy has 0, and they still match.
  return a.name == b.name && a.translateInstructions == b.translateInstructions &&
         a.reviewInstructions == b.reviewInstructions && a.rules == b.rules;
}

}  // namespace

base::Result<std::vector<records::PromptLibrarySummary>> list_promptlibs(const shell::AppConfig& config) {
  auto dir = promptlibs_dir(config);
  if (!dir) return std::move(dir).take_error();
  std::vector<records::PromptLibrarySummary> out;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  // A missing folder means that no library was saved yet; other failures are reported, so that
  // they are not mistaken for an empty list.
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return base::Error("LIBRARY_FOLDER_UNREADABLE", ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Error("LIBRARY_FOLDER_UNREADABLE", ec.message());
    const fs::path& p = it->path();
    if (p.extension().native() != ".json") continue;
    std::string id = p.stem().native();
    // The stem becomes the id in the summary, which is text, so names that are not UTF-8 are left
    // out.
    if (!base::utf8_valid(id)) continue;
    auto text = documents::read_utf8_file(p);
    if (!text) continue;
    auto lib = base::read_record_text<records::PromptTemplate>(*text);
    if (!lib) continue;
    out.push_back(records::prompt_library_summary_of(std::move(id), *lib));
  }
  std::sort(out.begin(), out.end(), [](const records::PromptLibrarySummary& a, const records::PromptLibrarySummary& b) {
    // Names may repeat, but ids come from file names in one folder and cannot, so the order is the
    // same on every run.
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

base::Result<std::optional<records::LoadedPromptLibrary>> load_promptlib(const shell::AppConfig& config, std::string_view id) {
  auto dir = promptlibs_dir(config);
  if (!dir) return std::move(dir).take_error();
  auto path = library_path(*dir, id);
  if (!path) return std::move(path).take_error();
  auto text = read_prompt_library_text(*path);
  if (!text) return std::move(text).take_error();
  if (!*text) return std::optional<records::LoadedPromptLibrary>();
  auto lib = base::read_record_text<records::PromptTemplate>(**text);
  if (!lib) return base::Error{parse_failure(lib.error())};
  // Text and digest both come from the parsed record, not from the file's bytes, so white space in
  // the file changes neither.
  records::LoadedPromptLibrary loaded{records::RawJson{base::to_compact(*lib)}, records::library_digest(base::to_value(*lib))};
  return std::optional<records::LoadedPromptLibrary>(std::move(loaded));
}

base::Result<std::uint64_t> save_promptlib(const shell::AppConfig& config, std::string_view id, records::PromptTemplate lib,
                                           std::uint64_t expected_revision) {
  auto dir = promptlibs_dir(config);
  if (!dir) return std::move(dir).take_error();
  auto held = lock_and_read(*dir, id);
  if (!held) return std::move(held).take_error();
  // Stays 0 when there is no file, so a new library is saved with expected revision 0 and gets
  // revision 1.
  std::uint64_t on_disk = 0;
  if (held->text) {
    // A corrupt library is not saved over: the user would lose whatever is in it. It can be deleted.
    auto current = base::read_record_text<records::PromptTemplate>(*held->text);
    if (!current) return base::Error{parse_failure(current.error())};
    on_disk = current->revision;
  }
  // With 4 on disk and 3 expected, someone else saved in between, and writing would discard that
  // save.
  if (on_disk != expected_revision) return base::Error{conflict(on_disk, expected_revision, "未覆盖,请重新加载后再改")};
  // Whatever revision the caller left in lib is replaced.
  lib.revision = expected_revision + 1;
  if (auto w = write_promptlib(*dir, id, lib); !w) return std::move(w).take_error();
  return lib.revision;
}

base::Result<void> delete_promptlib(const shell::AppConfig& config, std::string_view id, std::uint64_t expected_revision) {
  auto dir = promptlibs_dir(config);
  if (!dir) return std::move(dir).take_error();
  auto held = lock_and_read(*dir, id);
  if (!held) return std::move(held).take_error();
  // Already gone is success, whatever revision was expected.
  if (!held->text) return {};
  // A file that does not parse has no revision to compare, so it goes straight to removal; this is
  // how a corrupt library, which save refuses to replace, can be cleared away.
  if (auto current = base::read_record_text<records::PromptTemplate>(*held->text); current && current->revision != expected_revision)
    return base::Error{conflict(current->revision, expected_revision, "未删除,请重新加载后再操作")};
  if (::unlink(held->path.c_str()) != 0 && errno != ENOENT) return base::Error{std::strerror(errno)};
  return {};
}

std::string promptlib_migration_base_id(std::string_view source_key) {
  std::string prefix = source_key.starts_with("preset:") ? "promptlib-p-" : "promptlib-m-";
  // Hashing the trimmed key gives "preset:A" and "preset:A " the same id.
  return prefix + base::fnv1a_32_hex(base::unicode_trim(source_key));
}

base::Result<records::PromptLibMigrationResult> migrate_promptlib_save(const shell::AppConfig& config, std::string_view source_key,
                                                              records::PromptTemplate lib) {
  auto dir = promptlibs_dir(config);
  if (!dir) return std::move(dir).take_error();
  const std::string base_id = promptlib_migration_base_id(source_key);
  // Set to 0 so that the first save after the migration expects 0 and stores 1.
  lib.revision = 0;
  for (int n = 1; n <= kMigrationCandidates; ++n) {
    // The first candidate has no suffix, the second ends in "-2". The longest id is 12 characters
    // of prefix, 8 of hash and 3 of suffix, 23 in all, well within the limit of 64.
    std::string id = n == 1 ? base_id : base_id + "-" + std::to_string(n);
    // Each candidate is locked for its own round only, and the check for a free id and the write
    // happen under that lock, so two migrations cannot both claim it.
    auto held = lock_and_read(*dir, id);
    if (!held) return std::move(held).take_error();
    if (!held->text) {
      if (auto w = write_promptlib(*dir, id, lib); !w) return std::move(w).take_error();
      return records::PromptLibMigrationResult{id, true};
    }
    auto existing = base::read_record_text<records::PromptTemplate>(*held->text);
    // A file that does not parse counts as taken and is left alone. So does a library edited since
    // an earlier migration: its content no longer matches, and the incoming one goes to the next
    // id. The false tells the caller that nothing was written.
    if (existing && same_content(*existing, lib)) return records::PromptLibMigrationResult{id, false};
  }
  return base::Error{"迁移 id 消歧超限:" + base_id + " 至 -" + std::to_string(kMigrationCandidates) + " 均被不同内容占用"};
}

}  // namespace linvo::app::libraries
