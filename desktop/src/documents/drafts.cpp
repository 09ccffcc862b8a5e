#include "desktop/src/documents/drafts.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include "base/hash.hpp"
#include "desktop/src/files/atomic_write.hpp"
#include "desktop/src/documents/documents.hpp"
#include "desktop/src/files/path_guard.hpp"

namespace linvo::app {

namespace fs = std::filesystem;

namespace {

struct RevisionTable {
  std::mutex mu;
  std::map<std::string, std::uint64_t> last;  // path text exactly as sent -> last accepted revision
};

RevisionTable& revisions() {
  static RevisionTable t;
  return t;
}

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> guarded_side_copy(const ProtectedRoots& roots, const std::string& path) {
  auto r = guard_side_file_path(roots, path + ".draft.json");
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

fs::path draft_store_path(const AppConfig& config, const std::string& path) {
  std::error_code ec;
  fs::path canon = fs::canonical(path, ec);
  std::string key = ec ? path : path_text_lossy(canon);
  char name[32];
  std::snprintf(name, sizeof name, "%08x.draft.json", static_cast<unsigned>(base::fnv1a_32(key)));
  return app_data_dir_of(config) / "drafts" / name;
}

std::optional<DraftFile> read_draft_or_quarantine(const fs::path& file) {
  auto text = read_utf8_file(file);
  if (!text) return std::nullopt;
  auto draft = draft_file_from_json(*text);
  if (draft) return std::move(draft.value());
  std::error_code ec;
  fs::rename(file, fs::path(file.native() + ".corrupt." + std::to_string(unix_nanos_now())), ec);
  return std::nullopt;
}

base::Result<void> save_draft(const AppConfig& config, const std::string& path, const DraftFile& file) {
  {
    auto& t = revisions();
    std::lock_guard lk(t.mu);
    auto it = t.last.find(path);
    if (it != t.last.end() && file.revision < it->second) return {};
    t.last[path] = file.revision;
  }
  std::string bytes = serialize_draft_file(file);
  if (bytes.size() > kDraftMaxBytes) return base::Error{draft_too_large_message(bytes.size())};
  LINVO_ASSIGN_OR_RETURN(auto roots, host_path_protected_roots(config));
  fs::path store = draft_store_path(config, path);
  LINVO_ASSIGN_OR_RETURN(auto side, guard_side_file_path(roots, path + ".draft.json"));
  if (write_draft_file(side, bytes)) return {};
  return write_draft_file(store, bytes);
}

std::optional<DraftFile> load_draft(const AppConfig& config, const std::string& path) {
  auto roots = host_path_protected_roots(config);
  ProtectedRoots list = roots ? *roots : ProtectedRoots{};
  fs::path store = draft_store_path(config, path);
  std::optional<DraftFile> side_copy, store_copy;
  if (auto side = guarded_side_copy(list, path); side && exists_following(*side))
    side_copy = read_draft_or_quarantine(*side);
  if (exists_following(store)) store_copy = read_draft_or_quarantine(store);
  if (side_copy && store_copy) return store_copy->revision > side_copy->revision ? store_copy : side_copy;
  return side_copy ? side_copy : store_copy;
}

void clear_draft(const AppConfig& config, const std::string& path) {
  auto roots = host_path_protected_roots(config);
  ProtectedRoots list = roots ? *roots : ProtectedRoots{};
  fs::path store = draft_store_path(config, path);
  std::error_code ec;
  if (auto side = guarded_side_copy(list, path)) fs::remove(*side, ec);
  fs::remove(store, ec);
}

}  // namespace linvo::app
