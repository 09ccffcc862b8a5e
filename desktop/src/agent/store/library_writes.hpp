#pragma once
// The companion agent's writes into rule libraries and termbases. Every library file keeps its
// own ledger of the operations applied to it (`assetOperations`); an apply consults that ledger
// first and writes its entry in the same atomic replacement as its items, so an operation whose
// outcome was lost can be retried or settled from the file without applying it twice. A fence
// writes a fenced entry for an operation that is absent, so no later apply of it can succeed.
//
// Only an id that passes the library id rule names a file: any other id is a missing library,
// and nothing is read or written for it.
//
// Lock order: a rule library takes its in-process lock (rulelib_file_lock) and then the asset
// lock; a termbase only the asset lock. Apply and fence of one library take the same locks in the
// same order, so they never interleave. Lookups take no lock: files are replaced atomically.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/records/asset.hpp"
#include "desktop/src/records/asset_operation.hpp"
#include "desktop/src/records/rule_library.hpp"

namespace linvo::app::agent {

struct AssetApplied {
  std::string result_json, before_digest, after_digest;
  bool already_applied = false;
};
struct AssetApplyFenced {};
struct AssetApplyOperationConflict {};
struct AssetApplyStateMismatch {
  std::string current_token;
};
struct AssetLibraryMissing {};
struct AssetFailed {
  std::string text;
};
using AssetApplyOutcome = std::variant<AssetApplied, AssetApplyFenced, AssetApplyOperationConflict,
                                       AssetApplyStateMismatch, AssetLibraryMissing, AssetFailed>;

struct AssetFenceCommitted {
  app::records::AssetOperation entry;
};
using AssetFenceOutcome = std::variant<AssetApplyFenced, AssetFenceCommitted, AssetLibraryMissing, AssetFailed>;

struct RuleCommitItems {
  std::vector<std::pair<std::string, std::string>> forbidden;    // (term, note)
  std::vector<std::pair<std::string, std::string>> review_only;  // (label, text)
};
// {"forbidden":[[term,note],...],"reviewOnly":[[label,text],...]}, compact.
std::string rulelib_commit_items_to_json(const RuleCommitItems& items);

struct TermCommitItem {
  std::string source, target, note;
};
// {"source":..,"target":..,"note":..}, compact, in that order.
std::string term_commit_item_to_json(const TermCommitItem& item);

// ---- rule libraries (state token: `revision` in decimal) ----
// None for a missing file; the system's text, or "规则库 JSON 解析失败: " + the reader's message.
base::Result<std::optional<app::records::RuleLibrary>> rulelib_read(const std::filesystem::path& path);
AssetApplyOutcome rulelib_apply_commit(const std::filesystem::path& dir, std::string_view library_id,
                                       std::string_view operation_id, std::string_view request_hash,
                                       std::string_view plan_hash, std::string_view expected_token,
                                       const RuleCommitItems& items);
base::Result<std::optional<app::records::AssetOperation>> rulelib_find_asset_operation(const std::filesystem::path& dir,
                                                                         std::string_view library_id,
                                                                         std::string_view operation_id);
AssetFenceOutcome rulelib_fence_operation(const std::filesystem::path& dir, std::string_view library_id,
                                          std::string_view operation_id);

// ---- termbases (state token: SHA-256 of the compact document with an empty ledger) ----
std::string termbase_content_digest(const app::records::Asset& asset);
AssetApplyOutcome termbase_apply_commit(const std::filesystem::path& dir, std::string_view library_id,
                                        std::string_view operation_id, std::string_view request_hash,
                                        std::string_view plan_hash, std::string_view expected_token,
                                        const std::vector<TermCommitItem>& items);
base::Result<std::optional<app::records::AssetOperation>> termbase_find_asset_operation(const std::filesystem::path& dir,
                                                                          std::string_view library_id,
                                                                          std::string_view operation_id);
AssetFenceOutcome termbase_fence_operation(const std::filesystem::path& dir, std::string_view library_id,
                                           std::string_view operation_id);

// Copies the library file to "<name>.json.pre-pet-backup" once: nothing when the backup exists or
// the library does not; "BACKUP_COPY: " + the system's text when the copy fails.
base::Result<void> library_backup_once(const std::filesystem::path& library_path);

}  // namespace linvo::app::agent
