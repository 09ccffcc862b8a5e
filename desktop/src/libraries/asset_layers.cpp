/*
 * Turns a layer selector into a file path and loads or saves the Asset document there. Both
 * directions start in guarded_layer_path, so a refused selector ends the call before any lock or
 * file is touched. A save then locks, reads the stored document, compares its receipts and content
 * digest with the given one, and writes last. That order matters, because the comparison only
 * holds while no other writer can replace the file.
 */
#include "desktop/src/libraries/asset_layers.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/hash.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/files/file_lock.hpp"
#include "desktop/src/files/path_guard.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"
#include "desktop/src/shell/process_facts.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;

namespace {

bool blank_or_unset(const std::optional<std::string>& s) { return !s || base::unicode_trim(*s).empty(); }

std::string stale_save_text(std::string_view why, std::string_view operation_id) {
  return std::string(kRevisionConflictWord) + ":" + std::string(why) + " operationId=" + std::string(operation_id) +
         ";未覆盖,请重新加载后再改";
}

// Refuses a save prepared from a state older than the stored document (see the header).
base::Result<void> check_not_stale(const records::Asset& stored, const records::Asset& given) {
  if (stored.assetOperations.empty()) return {};
  // Receipts are matched by operationId alone, so their order and any extra ones in the given
  // document do not matter.
  if (!given.assetOperations.empty()) {
    for (const auto& op : stored.assetOperations) {
      bool seen = std::any_of(given.assetOperations.begin(), given.assetOperations.end(),
                              [&](const records::AssetOperation& g) { return g.operationId == op.operationId; });
      if (!seen) return base::Error{stale_save_text("盘上资产含本次保存未见的变更", op.operationId)};
    }
    return {};
  }
  const records::AssetOperation& last = stored.assetOperations.back();
  // A receipt with equal digests changed no content, so matching its old state proves nothing
  // about staleness.
  if (last.beforeDigest == last.afterDigest) return {};
  // The content has moved on since the last receipt, so that receipt no longer describes what this
  // save would undo.
  if (asset_content_digest(stored) != last.afterDigest) return {};
  // Example: the last receipt went from digest A to B and the file still has B. A given document
  // with digest A is refused, while one with digest C is accepted as a new edit.
  if (asset_content_digest(given) == last.beforeDigest)
    return base::Error{stale_save_text("本次保存会撤销盘上资产的最新变更", last.operationId)};
  return {};
}

base::Result<fs::path> guarded_layer_path(const shell::AppConfig& config, const AssetLayer& sel) {
  LINVO_ASSIGN_OR_RETURN(fs::path app_data, shell::app_data_dir(config));
  LINVO_ASSIGN_OR_RETURN(fs::path path, asset_layer_path(app_data, sel));
  return files::guard_asset_layer_path(config, sel.layer, path);
}

}  // namespace

std::string clean_category_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    // utf8_decode moves i past the character, so start to i is its original byte range and is
    // copied without re-encoding.
    std::size_t start = i;
    char32_t c = base::utf8_decode(name, i);
    if (c == U' ' || c == U'-' || c == U'_' || base::unicode_is_alnum(c)) out.append(name.substr(start, i - start));
  }
  return out;
}

base::Result<fs::path> asset_layer_path(const fs::path& app_data, const AssetLayer& sel) {
  if (sel.layer == "lib") {
    if (blank_or_unset(sel.name)) return base::Error{"lib 层需要库 id"};
    // The id becomes a file name on the next line, so it has to be validated first.
    LINVO_TRY(validate_library_id(*sel.name));
    return app_data / "assets" / "termbases" / (*sel.name + ".json");
  }
  if (sel.layer == "file") {
    if (blank_or_unset(sel.file_path)) return base::Error{"file 层需要 file_path"};
    return fs::path(*sel.file_path + ".assets.json");
  }
  if (sel.layer == "global") return app_data / "assets" / "global.json";
  if (sel.layer == "category") {
    if (blank_or_unset(sel.name)) return base::Error{"category 需要 name"};
    std::string cleaned = clean_category_name(*sel.name);
    // A name such as "../" loses every character and would leave only ".json" as the file name.
    if (cleaned.find_first_not_of(' ') == std::string::npos) return base::Error{"category name 非法"};
    return app_data / "assets" / "categories" / (cleaned + ".json");
  }
  return base::Error{"未知 layer: " + sel.layer};
}

std::string asset_content_digest(const records::Asset& asset) {
  records::Asset copy = asset;
  copy.assetOperations.clear();
  return base::sha256_hex(records::serialize_asset_library(copy));
}

base::Result<std::optional<records::Asset>> load_asset(const shell::AppConfig& config, const AssetLayer& sel) {
  LINVO_ASSIGN_OR_RETURN(fs::path path, guarded_layer_path(config, sel));
  return load_asset_library_file(path);
}

base::Result<void> save_asset(const shell::AppConfig& config, const AssetLayer& sel, records::Asset asset) {
  LINVO_ASSIGN_OR_RETURN(fs::path path, guarded_layer_path(config, sel));
  // A termbase is also written by the agent's commits, which hold this lock for the library id.
  std::shared_ptr<std::mutex> lock;
  // Declared after the shared pointer, so it is destroyed first and unlocks the mutex while that
  // pointer still keeps it alive.
  std::unique_lock<std::mutex> hold;
  if (sel.layer == "lib") {
    lock = files::rulelib_file_lock(*sel.name);
    hold = std::unique_lock(*lock);
  }
  // Across processes too: a second instance saving the same library from the same revision gets
  // the stale-revision refusal instead of overwriting this save.
  LINVO_ASSIGN_OR_RETURN(files::AssetLockGuard across, files::asset_lock_acquire(path));
  // Read only once the locks are held. If nothing could be loaded, the check is skipped and the
  // given document is written as it is.
  auto stored = load_asset_library_file(path);
  if (stored && *stored) {
    LINVO_TRY(check_not_stale(**stored, asset));
    if (asset.assetOperations.empty()) asset.assetOperations = (*stored)->assetOperations;
  }
  return files::write_json_atomic(path, records::serialize_asset_library_pretty(asset));
}

}  // namespace linvo::app::libraries
