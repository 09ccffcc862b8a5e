/*
 * Stores rule libraries as JSON files below the application data folder, and also offers the id
 * check, folder scan and text read as separate functions. Loading, writing and deleting check the
 * id before building a path from it. Writing and deleting then take the in-process lock and the
 * lock across processes, in that order, and hold both until they return. Listing takes no lock and
 * turns a broken file into an entry with an error, so one bad library does not hide the others.
 */
#include "desktop/src/libraries/rule_libraries.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/record.hpp"
#include "base/utf8.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/files/file_lock.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;

namespace {

bool id_char(char c) {
  // Plain ranges keep the locale out of it, and the bytes of non-ASCII characters all fail.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string conflict_text(std::uint64_t on_disk, std::uint64_t expected) {
  return std::string(kRevisionConflictWord) + ":盘上 revision=" + std::to_string(on_disk) + ",期望 " +
         std::to_string(expected) + ";未覆盖,请重新加载后再改";
}

base::Result<records::RuleLibrary> parse_rule_library(std::string_view text) {
  auto lib = base::read_record_text<records::RuleLibrary>(text);
  // The prefix reaches the user through load and write errors and through the error of a broken
  // entry in the list.
  if (!lib) return base::Error{"规则库 JSON 解析失败: " + lib.error()};
  return std::move(lib.value());
}

}  // namespace

base::Result<void> validate_library_id(std::string_view id) {
  // The length is in bytes: 64 pass, 65 do not. Dots and slashes are not allowed, so an id like
  // "../x" cannot lead out of the library folder.
  if (id.empty() || id.size() > 64 || !std::all_of(id.begin(), id.end(), id_char))
    return base::Error{std::string(kLibraryIdInvalid)};
  return {};
}

fs::path rulelibs_dir(const fs::path& app_data) { return app_data / "rulelibs"; }

fs::path rulelib_path(const fs::path& app_data, std::string_view id) {
  // The id is not checked here; callers that get it from outside run validate_library_id first.
  return rulelibs_dir(app_data) / (std::string(id) + ".json");
}

base::Result<std::vector<std::string>> json_file_stems(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return base::Error("LIBRARY_FOLDER_UNREADABLE", ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return base::Error("LIBRARY_FOLDER_UNREADABLE", ec.message());
    const fs::path name = it->path().filename();
    if (!base::utf8_valid(name.native())) continue;
    // The comparison is case-sensitive. A file named just ".json" has no extension in
    // std::filesystem terms and is skipped, while "a.b.json" yields "a.b".
    if (name.extension().native() != ".json") continue;
    out.push_back(name.stem().native());
  }
  return out;
}

base::Result<std::optional<std::string>> read_library_text(const fs::path& path) {
  // If the status cannot be read for a reason other than absence, the type is not not_found, and
  // the read below supplies the error.
  std::error_code ec;
  // Only a missing entry counts as "no library"; a dangling link or a folder is a read failure.
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return std::optional<std::string>{};
  auto text = documents::read_utf8_file(path);
  if (!text) return std::move(text).take_error();
  return std::optional<std::string>(std::move(text.value()));
}

base::Result<std::vector<std::string>> rulelib_ids(const fs::path& app_data) {
  return json_file_stems(rulelibs_dir(app_data));
}

base::Result<std::vector<records::LibrarySummary>> list_rulelibs(const fs::path& app_data) {
  std::vector<records::LibrarySummary> out;
  LINVO_ASSIGN_OR_RETURN(auto ids, rulelib_ids(app_data));
  for (const auto& id : ids) {
    auto text = documents::read_utf8_file(rulelib_path(app_data, id));
    // Read and parse failures are folded into one result, so both become a broken entry below. A
    // library deleted between the scan and this read shows up that way too.
    auto lib = text ? parse_rule_library(*text) : base::Result<records::RuleLibrary>(base::Error{text.error()});
    if (!lib) {
      records::LibrarySummary broken;
      broken.id = id;
      // There is no readable name, so the id stands in for it and also places the entry in the
      // sort.
      broken.name = id;
      broken.error = lib.error();
      out.push_back(std::move(broken));
      continue;
    }
    out.push_back(records::library_summary_of(id, *lib));
  }
  std::sort(out.begin(), out.end(), [](const records::LibrarySummary& a, const records::LibrarySummary& b) {
    return a.name != b.name ? a.name < b.name : a.id < b.id;
  });
  return out;
}

base::Result<std::optional<LoadedRule>> load_rulelib(const fs::path& app_data, std::string_view id) {
  LINVO_TRY(validate_library_id(id));
  LINVO_ASSIGN_OR_RETURN(auto text, read_library_text(rulelib_path(app_data, id)));
  if (!text) return std::optional<LoadedRule>{};
  LINVO_ASSIGN_OR_RETURN(records::RuleLibrary lib, parse_rule_library(*text));
  // Computed before lib is moved into the result; afterwards there would be nothing left to
  // digest.
  std::string digest = records::library_digest(base::to_value(lib));
  return std::optional<LoadedRule>(LoadedRule{std::move(lib), std::move(digest)});
}

base::Result<std::uint64_t> write_rulelib(const fs::path& app_data, std::string_view id, records::RuleLibrary lib,
                                          std::uint64_t expected_revision) {
  LINVO_TRY(validate_library_id(id));
  // Declared before the guard so that the mutex outlives it: locals are destroyed in reverse
  // order.
  auto lock = files::rulelib_file_lock(id);
  std::lock_guard hold(*lock);
  // Another instance of the program (or the agent's commit) may save the same library: its
  // read-check-write must not interleave with this one, or one save is lost unreported.
  LINVO_ASSIGN_OR_RETURN(files::AssetLockGuard across, files::asset_lock_acquire(rulelib_path(app_data, id)));

  // No file counts as revision 0, so a new library must be written with expected revision 0.
  std::uint64_t on_disk = 0;
  std::vector<records::AssetOperation> stored_receipts;
  LINVO_ASSIGN_OR_RETURN(auto text, read_library_text(rulelib_path(app_data, id)));
  if (text) {
    // A stored file that does not parse ends the write here and is not replaced.
    LINVO_ASSIGN_OR_RETURN(records::RuleLibrary stored, parse_rule_library(*text));
    on_disk = stored.revision;
    stored_receipts = std::move(stored.assetOperations);
  }
  // The revision on disk travels in a field as well, so a caller need not pick it out of the
  // message.
  if (expected_revision != on_disk)
    return base::Error{conflict_text(on_disk, expected_revision)}.with_field(kRevisionConflictField,
                                                                              std::to_string(on_disk));

  // An empty list means that the caller did not bring the receipts, not that they should be
  // erased, so the stored ones are carried over. A list with entries replaces the stored one
  // whole.
  if (lib.assetOperations.empty()) lib.assetOperations = std::move(stored_receipts);
  // With 4 on disk and 4 expected, the file gets 5, whatever lib.revision held before.
  lib.revision = on_disk + 1;
  LINVO_TRY(files::write_library_file(rulelibs_dir(app_data), id, base::to_pretty(lib)));
  return lib.revision;
}

base::Result<void> delete_rulelib(const fs::path& app_data, std::string_view id) {
  LINVO_TRY(validate_library_id(id));
  // No revision is asked for, but the locks are still needed: a removal between a writer's read
  // and its write would be undone by that write.
  auto lock = files::rulelib_file_lock(id);
  std::lock_guard hold(*lock);
  LINVO_ASSIGN_OR_RETURN(files::AssetLockGuard across, files::asset_lock_acquire(rulelib_path(app_data, id)));
  std::error_code ec;
  fs::remove(rulelib_path(app_data, id), ec);
  // A library that is already gone counts as deleted.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Error{ec.message()};
  return {};
}

base::Result<std::optional<records::Asset>> load_asset_library_file(const fs::path& path) {
  auto text = documents::read_utf8_file(path);
  // A failed read of whatever cause gives none, whereas text that does not parse is an error.
  if (!text) return std::optional<records::Asset>{};
  auto asset = base::read_record_text<records::Asset>(*text);
  if (!asset) return base::Error{"资产 JSON 解析失败: " + asset.error()};
  return std::optional<records::Asset>(std::move(asset.value()));
}

}  // namespace linvo::app::libraries
