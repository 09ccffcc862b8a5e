#pragma once
// Ids of migrated libraries are a prefix and a 32-bit hash of their source (a category name, a
// document path). Two sources can hash alike, and then the second must not be handed the first
// one's library as its own. Each library written by a migration therefore gets a small record of
// its source beside it, "<id>.source" (not a ".json" file, so no listing sees it); a later run
// that finds the id taken by another source moves on to "<id>-2", "<id>-3", ... "<id>-99".
//
// A library without such a record (written before records were kept, or by the user) is taken as
// the source's own, which is what a migration without records would have done.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace linvo::app::libraries {

struct MigrationSlot {
  std::string id;
  bool exists = false;  // the library file is there and belongs to this source
};

// The first of base_id, base_id-2, ... base_id-99 in `dir` that is free or holds this source's
// library. An empty key stands for an id that is not hashed: base_id, existing or not. Error: "迁移 id 消歧超限:" + base_id + " 至 -99 均被其他来源占用".
base::Result<MigrationSlot> find_migration_slot(const std::filesystem::path& dir, std::string_view base_id,
                                                std::string_view source_key);

// Writes "<id>.source" holding the key. Best effort: without it the library is still taken as
// this source's own.
void record_migration_source(const std::filesystem::path& dir, std::string_view id, std::string_view source_key);

}  // namespace linvo::app::libraries
