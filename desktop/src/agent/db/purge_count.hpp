#pragma once
// The count of sensitive bodies purged: one row that a trigger on `sensitive_blob` raises by one,
// in the purging statement's own transaction, for every body whose content goes to NULL, by
// whichever road (the age purge, clearing a conversation, a statement of anyone's own). A reader
// that keeps what it read of bodies between reads (the conversation timeline) remembers the count
// and, while it is unchanged, knows without looking at its bodies that none of them was purged.
//
// The count stands beside the numbered schema versions and is not one of them: it is added to a
// file that is at the current version and lacks it, in one write transaction, whenever the file
// is opened with `agent_db_open` (after the versions), so that a file written by a build without
// it, or whose count someone dropped, gets it back at its next open. It starts at 0: only changes
// of it tell anything.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

// The table, its single row, its guards and the counting trigger, each created only when missing.
std::string_view agent_purge_count_sql();

// Adds whatever of the count is missing, in a write transaction of its own (nothing is written
// when nothing is missing); it must not be called inside a transaction.
base::Result<void> agent_db_ensure_purge_count(base::SqliteConnection& conn);

// The count as the connection sees it now (inside the caller's transaction, if any); none when
// the file has no count (a file not opened by this build since it was written).
base::Result<std::optional<std::int64_t>> agent_purge_count(base::SqliteConnection& conn);

}  // namespace linvo::app::agent
