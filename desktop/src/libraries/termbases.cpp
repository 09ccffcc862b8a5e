/*
 * Lists the termbase and category folders, deletes single termbases under lock, and gives
 * categories with terms a termbase of their own. In that copy a category's file name becomes a
 * source key, the key a hashed id, and the id a slot in the termbase folder. A slot that already
 * exists is left alone, so later changes to a category's terms do not reach its termbase.
 */
#include "desktop/src/libraries/termbases.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/files/file_lock.hpp"
#include "desktop/src/libraries/asset_layers.hpp"
#include "desktop/src/libraries/migration_slots.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;

fs::path termbases_dir(const fs::path& app_data) { return app_data / "assets" / "termbases"; }
fs::path categories_dir(const fs::path& app_data) { return app_data / "assets" / "categories"; }

// Serves both as the hash input and as the key recorded for a slot, so the two must be derived in
// the same way.
std::string category_source_key(std::string_view category_name) {
  return base::unicode_to_lower(base::unicode_trim(category_name));
}

std::string category_termbase_id(std::string_view category_name) {
  return "cat_" + base::fnv1a_32_hex(category_source_key(category_name));
}

base::Result<std::vector<records::TermbaseListItem>> list_termbases(const fs::path& app_data) {
  std::vector<records::TermbaseListItem> out;
  const fs::path dir = termbases_dir(app_data);
  LINVO_ASSIGN_OR_RETURN(auto ids, json_file_stems(dir));
  for (auto& id : ids) {
    auto asset = load_asset_library_file(dir / (id + ".json"));
    // A file that does not parse stays in the list under its id, with 0 terms and the reader's
    // message. A missing or unreadable one yields no asset and is left out below.
    if (!asset) {
      out.push_back(records::TermbaseListItem{id, id, 0, asset.error()});
      continue;
    }
    if (!*asset) continue;  // gone since the folder was listed
    const records::Asset& a = **asset;
    std::string name = base::unicode_trim(a.name).empty() ? std::string(kUnnamedTermbase) : a.name;
    out.push_back(records::TermbaseListItem{std::move(id), std::move(name), a.terms.size(), std::nullopt});
  }
  // Stable, so termbases with equal names, such as several unnamed ones, keep the order in which
  // the folder was listed.
  std::stable_sort(out.begin(), out.end(),
                   [](const records::TermbaseListItem& a, const records::TermbaseListItem& b) { return a.name < b.name; });
  return out;
}

base::Result<void> delete_termbase(const fs::path& app_data, const std::string& id) {
  // Resolved first, so a refused id returns before any lock is taken.
  LINVO_ASSIGN_OR_RETURN(fs::path path, asset_layer_path(app_data, AssetLayer{"lib", id, std::nullopt}));
  // The agent's commits into this termbase hold the same lock; a delete must not land between
  // their read and their write.
  auto lock = files::rulelib_file_lock(id);
  std::lock_guard hold(*lock);
  // Taken after the mutex for the id; both are held until the function returns, which covers the
  // removal.
  LINVO_ASSIGN_OR_RETURN(files::AssetLockGuard across, files::asset_lock_acquire(path));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Error{ec.message()};
  return {};
}

base::Result<std::vector<std::string>> list_category_files(const fs::path& app_data) {
  LINVO_ASSIGN_OR_RETURN(std::vector<std::string> names, json_file_stems(categories_dir(app_data)));
  // The platform's listing order is arbitrary. Sorting also fixes which category is migrated first
  // when two of them hash to one id.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<records::MigratedCategory> migrate_category_termbases(const fs::path& app_data) {
  std::vector<records::MigratedCategory> out;
  // A folder that cannot be listed migrates nothing now; the next start tries again.
  auto names = list_category_files(app_data);
  if (!names) return out;
  for (const auto& name : *names) {
    auto category = load_asset_library_file(categories_dir(app_data) / (name + ".json"));
    if (!category || !*category || (*category)->terms.empty()) continue;
    const fs::path dir = termbases_dir(app_data);
    auto slot = find_migration_slot(dir, category_termbase_id(name), category_source_key(name));
    if (!slot) continue;
    // With categories "Auto" and "auto", the first writes the termbase and the second finds it, so
    // both entries carry the same id and the terms are those of "Auto".
    if (!slot->exists) {
      records::Asset termbase;
      termbase.name = name;
      termbase.terms = (*category)->terms;
      // The source is recorded only after a successful write, so no record is made for a termbase
      // that was never stored.
      if (files::write_json_atomic(dir / (slot->id + ".json"), records::serialize_asset_library_pretty(termbase)))
        record_migration_source(dir, slot->id, category_source_key(name));
    }
    out.push_back(records::MigratedCategory{name, std::move(slot->id)});
  }
  return out;
}

}  // namespace linvo::app::libraries
