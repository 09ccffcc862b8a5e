#include <cstdio>

#include "sidecar/kestrum/sandbox/sandbox.hpp"

namespace kestrum::sandbox {

namespace {

struct LockTable {
  std::mutex guard;
  std::map<std::pair<std::string, std::string>, std::weak_ptr<std::mutex>> entries;
};

LockTable& table() {
  static LockTable* t = new LockTable();  // used by worker threads up to exit
  return *t;
}

void sweep(LockTable& t) {
  for (auto it = t.entries.begin(); it != t.entries.end();)
    it = it->second.expired() ? t.entries.erase(it) : std::next(it);
}

}  // namespace

std::size_t PathMappingHash::operator()(const PathMapping& m) const {
  std::size_t h = std::hash<std::string>()(m.container_path);
  h ^= std::hash<std::string>()(m.local_path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h ^ static_cast<std::size_t>(m.read_only);
}

std::pair<std::string, std::string> get_file_operation_lock_key(const Sandbox& sandbox, const std::string& path) {
  if (!sandbox.id().empty()) return {sandbox.id(), path};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(&sandbox));
  return {std::string("instance:") + buf, path};
}

std::shared_ptr<std::mutex> get_file_operation_lock(const Sandbox& sandbox, const std::string& path) {
  auto key = get_file_operation_lock_key(sandbox, path);
  auto& t = table();
  std::lock_guard lock(t.guard);
  auto& slot = t.entries[key];
  if (auto existing = slot.lock()) return existing;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  // Dead entries go as new ones come, so the table holds no more than the live ones plus those
  // that died since the last request.
  if (t.entries.size() > 64) sweep(t);
  return fresh;
}

std::size_t TEST_file_operation_lock_count() {
  auto& t = table();
  std::lock_guard lock(t.guard);
  sweep(t);
  return t.entries.size();
}

}  // namespace kestrum::sandbox
