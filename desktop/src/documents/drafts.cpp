/*
 * Writes, finds and removes draft files in their two places. A save drops an outdated revision,
 * checks the serialised size, and writes to the store only after the side write has failed. A load
 * weighs whichever copies still parse, and a clear removes both together with the key record. All
 * three take the store name from draft_store_path, which consults the key record on disk to settle
 * hash clashes. The table of accepted revisions is the state they keep in memory, under its own
 * mutex.
 */
#include "desktop/src/documents/drafts.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/hash.hpp"
#include "base/record.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/files/path_guard.hpp"

namespace linvo::app::documents {

namespace fs = std::filesystem;

namespace {

// Lost at a restart, so the first save for a path is then accepted whatever its revision.
struct RevisionTable {
  std::mutex mu;
  std::map<std::string, std::uint64_t> last;  // path text exactly as sent -> last accepted revision
};

RevisionTable& revisions() {
  static RevisionTable t;
  return t;
}

// stat follows links, so a link whose target is gone counts as absent.
bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> guarded_side_copy(const files::ProtectedRoots& roots, const std::string& path) {
  auto r = files::guard_side_file_path(roots, path + ".draft.json");
  if (!r) return std::nullopt;
  return *r;
}

// Resolving links lets two routes to one document share a store copy; a path that cannot be
// resolved, such as a deleted file's, is its own key.
std::string document_key(const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  return ec ? path : files::path_text_lossy(canon);
}

// The record of whose draft a store copy is: "<name>.key" beside "<name>.json".
fs::path key_record_of(const fs::path& store_copy) { return files::fixed_sibling_path(store_copy, "key"); }

// True when the store copy at `p` may be this document's: its key record names the document, or
// it has none (a copy written before records were kept).
bool slot_is_ours(const fs::path& p, const std::string& key) {
  auto recorded = base::read_file(key_record_of(p));
  return !recorded || *recorded == key;
}

}  // namespace

fs::path drafts_dir(const fs::path& app_data) { return app_data / "drafts"; }

fs::path draft_store_path(const shell::AppConfig& config, const std::string& path) {
  const std::string key = document_key(path);
  const fs::path drafts = drafts_dir(app_data_dir_of(config));
  const std::string hash = base::fnv1a_32_hex(key);
  fs::path primary = drafts / (hash + ".draft.json");
  if (slot_is_ours(primary, key)) return primary;
  // Another document whose key hashes alike holds the name: never read or replace its draft.
  char wide[24];
  // A dash, 16 hex digits and the terminator take 18 of the 24 bytes.
  std::snprintf(wide, sizeof wide, "-%016llx", static_cast<unsigned long long>(base::fnv1a_64(key)));
  return drafts / (hash + wide + ".draft.json");
}

// Only text that was read but does not parse is moved aside; a file that cannot be read stays in
// place.
std::optional<records::DraftFile> read_draft_or_quarantine(const fs::path& file) {
  auto text = read_utf8_file(file);
  if (!text) return std::nullopt;
  auto draft = base::read_record_text<records::DraftFile>(*text);
  if (draft) return std::move(draft.value());
  // A draft that cannot be moved aside stays where it is; it loads as no draft either way.
  (void)files::move_aside_corrupt(file);
  return std::nullopt;
}

base::Result<void> save_draft(const shell::AppConfig& config, const std::string& path, const records::DraftFile& file) {
  {
    auto& t = revisions();
    std::lock_guard lk(t.mu);
    auto it = t.last.find(path);
    // An equal revision passes, so a save that failed further down can be repeated with the same
    // number: after 5, another 5 is written and 4 is ignored.
    if (it != t.last.end() && file.revision < it->second) return {};
    t.last[path] = file.revision;
  }
  std::string bytes = records::serialize_draft_file(file);
  if (bytes.size() > records::kDraftMaxBytes) return base::Error{records::draft_too_large_message(bytes.size())};
  LINVO_ASSIGN_OR_RETURN(auto roots, files::host_path_protected_roots(config));
  fs::path store = draft_store_path(config, path);
  // A refusal by the guard ends the save; only a failed write leads on to the store.
  LINVO_ASSIGN_OR_RETURN(auto side, files::guard_side_file_path(roots, path + ".draft.json"));
  if (files::write_draft_file(side, bytes)) return {};
  // The record goes first: a draft left without one would pass slot_is_ours for any document with
  // the same short hash.
  LINVO_TRY(files::write_draft_file(key_record_of(store), document_key(path)));
  return files::write_draft_file(store, bytes);
}

std::optional<records::DraftFile> load_draft(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  files::ProtectedRoots list = roots ? *roots : files::ProtectedRoots{};
  fs::path store = draft_store_path(config, path);
  std::optional<records::DraftFile> side_copy, store_copy;
  if (auto side = guarded_side_copy(list, path); side && exists_following(*side))
    side_copy = read_draft_or_quarantine(*side);
  if (exists_following(store)) store_copy = read_draft_or_quarantine(store);
  // An older side copy can remain when a later save had to use the store: side 7 and store 9 give
  // the store copy.
  if (side_copy && store_copy) return store_copy->revision > side_copy->revision ? store_copy : side_copy;
  return side_copy ? side_copy : store_copy;
}

void clear_draft(const shell::AppConfig& config, const std::string& path) {
  auto roots = files::host_path_protected_roots(config);
  files::ProtectedRoots list = roots ? *roots : files::ProtectedRoots{};
  fs::path store = draft_store_path(config, path);
  std::error_code ec;
  if (auto side = guarded_side_copy(list, path)) fs::remove(*side, ec);
  fs::remove(store, ec);
  fs::remove(key_record_of(store), ec);
}

}  // namespace linvo::app::documents
