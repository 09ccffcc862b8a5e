/*
 * Picks the id under which a migrated library is stored, and remembers which source it came from
 * in a small file beside it.
 */
#include "desktop/src/libraries/migration_slots.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "desktop/src/files/atomic_write.hpp"

namespace linvo::app::libraries {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSlot = 99;

// Links are not followed, so a link whose target is gone still counts as taken.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::symlink_status(p, ec);
  return !ec;
}

fs::path source_record(const fs::path& dir, std::string_view id) { return dir / (std::string(id) + ".source"); }

}  // namespace

// For base "law" and key "B", if law.json is recorded for "A" and law-2.json does not exist, the
// result is "law-2" with false. The flag tells whether the file already exists.
base::Result<MigrationSlot> find_migration_slot(const fs::path& dir, std::string_view base_id,
                                                std::string_view source_key) {
  if (source_key.empty()) return MigrationSlot{std::string(base_id), entry_exists(dir / (std::string(base_id) + ".json"))};
  for (int n = 1; n <= kMaxSlot; ++n) {
    std::string id(base_id);
    if (n > 1) id += "-" + std::to_string(n);
    if (!entry_exists(dir / (id + ".json"))) return MigrationSlot{std::move(id), false};
    auto recorded = base::read_file(source_record(dir, id));
    // A slot without a readable record is accepted for any key.
    if (!recorded || *recorded == source_key) return MigrationSlot{std::move(id), true};
  }
  return base::Error{"迁移 id 消歧超限:" + std::string(base_id) + " 至 -" + std::to_string(kMaxSlot) +
                     " 均被其他来源占用"};
}

void record_migration_source(const fs::path& dir, std::string_view id, std::string_view source_key) {
  (void)files::write_file_atomic(source_record(dir, id), ".linvo-source-", source_key);
}

}  // namespace linvo::app::libraries
