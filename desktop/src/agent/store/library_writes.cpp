/*
 * Applies planned changes to rule library and termbase files and records each applied operation in
 * the file's own ledger. An apply locks the library, reads it, asks the ledger whether the
 * operation is already settled, compares the state token with the expected one, makes the one-time
 * backup, merges the items in memory and writes the file once. Fence and lookup are templates over
 * RuleKind and TermKind, which supply the reader, writer, token and lock of each family. The two
 * applies are separate functions: rules are only added, while a term's target may also be
 * replaced.
 */
#include "desktop/src/agent/store/library_writes.hpp"

#include <memory>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/canonical_json.hpp"
#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "desktop/src/agent/db/connection.hpp"
#include "desktop/src/files/file_lock.hpp"
#include "desktop/src/libraries/rule_libraries.hpp"

namespace linvo::app::agent {
namespace {

// Callers turn an empty result into a missing library before any lock is taken. The suffix is
// joined to the id as text, so id "abc" gives abc.json under dir.
std::optional<std::filesystem::path> library_path(const std::filesystem::path& dir, std::string_view id) {
  if (!libraries::validate_library_id(id)) return std::nullopt;
  return dir / (std::string(id) + ".json");
}

// The result points into the ledger vector, so it holds only while that vector is neither changed
// nor destroyed; adding an entry may move the storage. The first entry with the id wins.
const app::records::AssetOperation* find_entry(const std::vector<app::records::AssetOperation>& ledger, std::string_view operation_id) {
  for (const auto& e : ledger)
    if (e.operationId == operation_id) return &e;
  return nullptr;
}

// The ledger check shared by both library kinds; none when the operation is not in the ledger.
std::optional<AssetApplyOutcome> ledger_check(const std::vector<app::records::AssetOperation>& ledger,
                                              std::string_view operation_id, std::string_view request_hash) {
  const auto* e = find_entry(ledger, operation_id);
  if (!e) return std::nullopt;
  // The fence is tested before the hash because fenced_entry records no request hash; compared
  // first, a fenced operation would come out as a conflict.
  if (e->fenced) return AssetApplyOutcome{AssetApplyFenced{}};
  if (e->requestHash != request_hash) return AssetApplyOutcome{AssetApplyOperationConflict{}};
  // The stored result and digests are handed back with already_applied set, so a retry gets the
  // outcome of the first apply and the items are not merged again.
  return AssetApplyOutcome{AssetApplied{e->resultJson, e->beforeDigest, e->afterDigest, true}};
}

app::records::AssetOperation applied_entry(std::string_view operation_id, std::string_view request_hash, std::string_view plan_hash,
                             std::string result_json, std::string before, std::string after) {
  app::records::AssetOperation op;
  op.operationId = std::string(operation_id);
  op.requestHash = std::string(request_hash);
  op.commitPlanHash = std::string(plan_hash);
  op.resultJson = std::move(result_json);
  op.beforeDigest = std::move(before);
  op.afterDigest = std::move(after);
  op.committedAt = agent_now_unix_ms();
  return op;
}

// Before and after carry the same token, since a fence changes no items. The request hash, plan
// hash and result are left at their defaults.
app::records::AssetOperation fenced_entry(std::string_view operation_id, const std::string& token) {
  app::records::AssetOperation op;
  op.operationId = std::string(operation_id);
  op.beforeDigest = token;
  op.afterDigest = token;
  op.committedAt = agent_now_unix_ms();
  op.fenced = true;
  return op;
}

base::Result<void> rulelib_write(const files::AssetLockGuard& guard, const app::records::RuleLibrary& lib) {
  return files::asset_atomic_write(guard, base::to_pretty(lib));
}

base::Result<void> termbase_write(const files::AssetLockGuard& guard, const app::records::Asset& asset) {
  return files::asset_atomic_write(guard, app::records::serialize_asset_library_pretty(asset));
}

// A termbase that is missing or cannot be read is a missing library; only a parse error fails.
base::Result<std::optional<app::records::Asset>> termbase_read(const std::filesystem::path& path) {
  return libraries::load_asset_library_file(path);
}

// Locks a rule library's in-process mutex for the whole apply or fence. The table's mutexes are
// plain (not poisoned by an earlier failure), so a lock is always taken.
struct RuleLock {
  // Declaration order matters: m is initialised before hold locks *m, and members are destroyed in
  // reverse, so the mutex is unlocked before the shared pointer lets go of it.
  std::shared_ptr<std::mutex> m;
  std::unique_lock<std::mutex> hold;
  explicit RuleLock(std::string_view id) : m(files::rulelib_file_lock(id)), hold(*m) {}
};

}  // namespace

// Both keys are written even for empty lists. One forbidden pair (a, b) and no review rules give
// {"forbidden":[["a","b"]],"reviewOnly":[]}.
std::string rulelib_commit_items_to_json(const RuleCommitItems& items) {
  base::JsonWriter w;
  auto pairs = [&](const std::vector<std::pair<std::string, std::string>>& list) {
    w.begin_array();
    for (const auto& [a, b] : list) {
      w.begin_array();
      w.string(a);
      w.string(b);
      w.end_array();
    }
    w.end_array();
  };
  w.begin_object();
  w.key("forbidden");
  pairs(items.forbidden);
  w.key("reviewOnly");
  pairs(items.review_only);
  w.end_object();
  return w.take();
}

std::string term_commit_item_to_json(const TermCommitItem& item) {
  base::JsonWriter w;
  w.begin_object();
  w.key("source");
  w.string(item.source);
  w.key("target");
  w.string(item.target);
  w.key("note");
  w.string(item.note);
  w.end_object();
  return w.take();
}

base::Result<std::optional<app::records::RuleLibrary>> rulelib_read(const std::filesystem::path& path) {
  LINVO_ASSIGN_OR_RETURN(auto text, libraries::read_library_text(path));
  // A missing file is a success with no library, which an apply reports as AssetLibraryMissing; a
  // parse failure is an error and ends there as AssetFailed.
  if (!text) return std::optional<app::records::RuleLibrary>();
  auto lib = base::read_record_text<app::records::RuleLibrary>(*text);
  if (!lib) return base::Error{"规则库 JSON 解析失败: " + lib.error()};
  return std::optional<app::records::RuleLibrary>(std::move(lib.value()));
}

base::Result<void> library_backup_once(const std::filesystem::path& library_path) {
  auto backup = library_path;
  // Only the last extension is replaced, so X.json becomes X.json.pre-pet-backup beside the
  // library.
  backup.replace_extension(".json.pre-pet-backup");
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(backup, ec))) return base::ok_result();  // made once
  if (!std::filesystem::exists(library_path, ec)) return base::ok_result();
  // With copy_options::none an existing target is an error instead of being overwritten, so a
  // backup that appears after the check above keeps its content.
  if (!std::filesystem::copy_file(library_path, backup, std::filesystem::copy_options::none, ec) || ec)
    return base::Error{"BACKUP_COPY: " + ec.message()};
  return base::ok_result();
}

AssetApplyOutcome rulelib_apply_commit(const std::filesystem::path& dir, std::string_view library_id,
                                       std::string_view operation_id, std::string_view request_hash,
                                       std::string_view plan_hash, std::string_view expected_token,
                                       const RuleCommitItems& items) {
  auto path = library_path(dir, library_id);
  if (!path) return AssetLibraryMissing{};
  RuleLock in_process(library_id);
  auto guard = files::asset_lock_acquire(*path);
  if (!guard) return AssetFailed{guard.error()};
  auto read = rulelib_read(*path);
  if (!read) return AssetFailed{read.error()};
  if (!*read) return AssetLibraryMissing{};
  app::records::RuleLibrary lib = std::move(**read);
  // The ledger comes before the token comparison. If an operation moved the revision from 7 to 8
  // and its answer was lost, the retry still expects "7"; the ledger recognises it as applied,
  // while the token check alone would report a state mismatch.
  if (auto seen = ledger_check(lib.assetOperations, operation_id, request_hash)) return *seen;
  const std::string before = std::to_string(lib.revision);
  if (before != expected_token) return AssetApplyStateMismatch{before};
  if (auto b = library_backup_once(*path); !b) return AssetFailed{b.error()};

  std::uint64_t forbidden_added = 0, forbidden_skipped = 0, review_added = 0, review_skipped = 0;
  for (const auto& [term, note] : items.forbidden) {
    // A listed term is recognised by its text alone, so its stored note stays even when the new
    // note differs. Terms added earlier in this loop are seen too: the same new term twice in one
    // commit counts as one added and one skipped.
    bool present = false;
    for (const auto& f : lib.forbidden) present = present || f.term == term;
    if (present) {
      ++forbidden_skipped;
      continue;
    }
    app::records::ForbiddenTerm f;
    f.term = term;
    f.note = note;
    lib.forbidden.push_back(std::move(f));
    ++forbidden_added;
  }
  for (const auto& [label, text] : items.review_only) {
    // Review rules are matched by text, not by label, so a known text under a new label is
    // skipped.
    bool present = false;
    for (const auto& r : lib.reviewOnlyRules) present = present || r.text == text;
    if (present) {
      ++review_skipped;
      continue;
    }
    app::records::ReviewOnlyRule r;
    r.label = label;
    r.text = text;
    r.id = base::random_hex_id();
    lib.reviewOnlyRules.push_back(std::move(r));
    ++review_added;
  }
  // The revision rises by one per commit, not per item, and does so even when all items were
  // skipped: "7" becomes "8" either way. Plans pinned to the old token then no longer match.
  lib.revision += 1;
  const nlohmann::json result = {{"added", forbidden_added + review_added},
                                 {"forbiddenAdded", forbidden_added},
                                 {"forbiddenSkipped", forbidden_skipped},
                                 {"reviewOnlyAdded", review_added},
                                 {"reviewOnlySkipped", review_skipped},
                                 {"skipped", forbidden_skipped + review_skipped},
                                 {"updated", 0}};
  std::string result_json = base::to_json_text(result);
  const std::string after = std::to_string(lib.revision);
  lib.assetOperations.push_back(applied_entry(operation_id, request_hash, plan_hash, result_json, before, after));
  // Items, new revision and ledger entry go out in this one write. lib is a local copy, so when
  // the write fails the merged state is dropped with it.
  if (auto w = rulelib_write(*guard, lib); !w) return AssetFailed{w.error()};
  return AssetApplied{std::move(result_json), before, after, false};
}

namespace {

// What the ledger's lookup and fence need of each library kind: its reader and writer, the state
// token written into a fence, and the in-process lock taken before the cross-process one.
struct RuleKind {
  using Library = app::records::RuleLibrary;
  static auto read(const std::filesystem::path& p) { return rulelib_read(p); }
  static auto write(const files::AssetLockGuard& g, const Library& l) { return rulelib_write(g, l); }
  static std::string token(const Library& l) { return std::to_string(l.revision); }
  static std::unique_ptr<RuleLock> lock(std::string_view id) { return std::make_unique<RuleLock>(id); }
};

struct TermKind {
  using Library = app::records::Asset;
  static auto read(const std::filesystem::path& p) { return termbase_read(p); }
  static auto write(const files::AssetLockGuard& g, const Library& l) { return termbase_write(g, l); }
  static std::string token(const Library& l) { return termbase_content_digest(l); }
  // Termbases have no in-process lock; the null placeholder lets fence_operation keep one shape
  // for both kinds.
  static std::nullptr_t lock(std::string_view) { return nullptr; }
};

template <class Kind>
base::Result<std::optional<app::records::AssetOperation>> find_asset_operation(const std::filesystem::path& dir,
                                                                 std::string_view library_id,
                                                                 std::string_view operation_id) {
  auto path = library_path(dir, library_id);
  if (!path) return std::optional<app::records::AssetOperation>();
  LINVO_ASSIGN_OR_RETURN(auto lib, Kind::read(*path));
  if (!lib) return std::optional<app::records::AssetOperation>();
  const auto* e = find_entry(lib->assetOperations, operation_id);
  // The entry is copied out because e points into lib, which ends with this call.
  return e ? std::optional<app::records::AssetOperation>(*e) : std::nullopt;
}

template <class Kind>
AssetFenceOutcome fence_operation(const std::filesystem::path& dir, std::string_view library_id,
                                  std::string_view operation_id) {
  auto path = library_path(dir, library_id);
  if (!path) return AssetLibraryMissing{};
  // Held in a named local so that the lock lasts until the function returns; a discarded result
  // would be released at once.
  [[maybe_unused]] auto in_process = Kind::lock(library_id);
  auto guard = files::asset_lock_acquire(*path);
  if (!guard) return AssetFailed{guard.error()};
  auto read = Kind::read(*path);
  if (!read) return AssetFailed{read.error()};
  if (!*read) return AssetLibraryMissing{};
  typename Kind::Library lib = std::move(**read);
  // An operation that has an entry is left alone: a second fence gives the same answer without a
  // write, and a committed operation returns its entry so that the caller can settle from it.
  if (const auto* e = find_entry(lib.assetOperations, operation_id)) {
    if (e->fenced) return AssetApplyFenced{};
    return AssetFenceCommitted{*e};
  }
  // Only the ledger grows here. Neither the revision nor the termbase digest changes by it, so
  // plans pinned to the current token still match.
  lib.assetOperations.push_back(fenced_entry(operation_id, Kind::token(lib)));
  if (auto w = Kind::write(*guard, lib); !w) return AssetFailed{w.error()};
  return AssetApplyFenced{};
}

}  // namespace

base::Result<std::optional<app::records::AssetOperation>> rulelib_find_asset_operation(const std::filesystem::path& dir,
                                                                         std::string_view library_id,
                                                                         std::string_view operation_id) {
  return find_asset_operation<RuleKind>(dir, library_id, operation_id);
}

AssetFenceOutcome rulelib_fence_operation(const std::filesystem::path& dir, std::string_view library_id,
                                          std::string_view operation_id) {
  return fence_operation<RuleKind>(dir, library_id, operation_id);
}

base::Result<std::optional<app::records::AssetOperation>> termbase_find_asset_operation(const std::filesystem::path& dir,
                                                                          std::string_view library_id,
                                                                          std::string_view operation_id) {
  return find_asset_operation<TermKind>(dir, library_id, operation_id);
}

AssetFenceOutcome termbase_fence_operation(const std::filesystem::path& dir, std::string_view library_id,
                                           std::string_view operation_id) {
  return fence_operation<TermKind>(dir, library_id, operation_id);
}

std::string termbase_content_digest(const app::records::Asset& asset) {
  app::records::Asset copy = asset;
  // A commit's entry stores the digest after that commit, so a digest that covered the ledger
  // would have to cover itself. Fences would also move the token if their entries counted.
  copy.assetOperations.clear();
  return base::sha256_hex(app::records::serialize_asset_library(copy));
}

AssetApplyOutcome termbase_apply_commit(const std::filesystem::path& dir, std::string_view library_id,
                                        std::string_view operation_id, std::string_view request_hash,
                                        std::string_view plan_hash, std::string_view expected_token,
                                        const std::vector<TermCommitItem>& items) {
  auto path = library_path(dir, library_id);
  if (!path) return AssetLibraryMissing{};
  auto guard = files::asset_lock_acquire(*path);
  if (!guard) return AssetFailed{guard.error()};
  auto read = termbase_read(*path);
  if (!read) return AssetFailed{read.error()};
  if (!*read) return AssetLibraryMissing{};
  app::records::Asset tb = std::move(**read);
  if (auto seen = ledger_check(tb.assetOperations, operation_id, request_hash)) return *seen;
  const std::string before = termbase_content_digest(tb);
  if (before != expected_token) return AssetApplyStateMismatch{before};
  if (auto b = library_backup_once(*path); !b) return AssetFailed{b.error()};

  std::uint64_t added = 0, updated = 0, skipped = 0;
  for (const auto& item : items) {
    // The search starts anew for each item, since push_back may move the terms. If the file
    // repeats a source, its first term is used. Terms added by earlier items are found too, so new
    // items (a, x) and then (a, y) in one commit count as one added and one updated.
    app::records::Term* found = nullptr;
    for (auto& t : tb.terms)
      if (t.source == item.source) {
        found = &t;
        break;
      }
    if (!found) {
      app::records::Term t;
      t.source = item.source;
      t.target = item.target;
      t.note = item.note;
      tb.terms.push_back(std::move(t));
      ++added;
    } else if (found->target == item.target) {
      // An equal target counts as skipped even if the item's note differs; the stored note is
      // kept.
      ++skipped;
    } else {
      found->target = item.target;
      // An empty note leaves the old one in place when the target changes.
      if (!item.note.empty()) found->note = item.note;
      ++updated;
    }
  }
  // If all items were skipped, after equals before; the file is still written with the new entry,
  // so a retry finds the operation.
  const std::string after = termbase_content_digest(tb);
  const nlohmann::json result = {
      {"added", added}, {"items", static_cast<std::uint64_t>(items.size())}, {"skipped", skipped}, {"updated", updated}};
  std::string result_json = base::to_json_text(result);
  tb.assetOperations.push_back(applied_entry(operation_id, request_hash, plan_hash, result_json, before, after));
  if (auto w = termbase_write(*guard, tb); !w) return AssetFailed{w.error()};
  return AssetApplied{std::move(result_json), before, after, false};
}

}  // namespace linvo::app::agent
