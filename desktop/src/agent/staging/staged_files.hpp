#pragma once
// The staged host files of a conversation as start-up recovery and artifact registration need
// them: discarding copies that never finished and recounting the artifact pins.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace linvo::base {
class SqliteConnection;
}

namespace linvo::app::agent::staging {

// Every "CREATING" row loses its file (a failed removal is ignored) and becomes "DELETED" —
// except the rows of a conversation with a live execution ("QUEUED", "RUNNING",
// "INTERRUPTED"), whose copy may still be under way. Returns the number discarded.
base::Result<std::uint64_t> staged_files_discard_creating(const std::filesystem::path& db_path);

// One statement: every staged file with artifact pins gets refcount = their number and state
// "PINNED", except that "DELETED" and "CREATING" rows keep their state.
base::Result<void> staged_file_refcounts_recompute(const std::filesystem::path& db_path);

// Deletes the staged files that `select` lists (columns: handle, staging path, display name;
// ?1 is `now_ms` when given): first their bytes and sealed views (a failed removal is ignored),
// then each row through `mark_deleted` (?1 is the handle). Returns the number of rows.
base::Result<std::uint64_t> staged_files_delete_listed(base::SqliteConnection& conn, std::string_view select,
                                                       std::optional<std::int64_t> now_ms,
                                                       std::string_view mark_deleted);

}  // namespace linvo::app::agent::staging
