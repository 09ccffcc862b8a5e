#pragma once
// Retention: rows of the agent database are permanent, their content is not. The age purges
// remove blob bodies and artifact files older than the retention that nothing protects; the two
// small operations let clearing a conversation purge one conversation's bodies at once.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent::store {

// One statement: every unpinned body older than now - retention that no message, transcript
// turn, commit plan or item of an open draft refers to. Then the write-ahead log is truncated
// (its own failure ignored). Returns the number purged.
base::Result<std::uint64_t> sensitive_blob_purge_expired(const std::filesystem::path& db_path,
                                                         std::int64_t retention_ms);
// Removes the files of artifacts older than now - retention that no draft, checkpoint or live
// artifact reaches, and stamps their `purged_at`; a file still named by another unpurged
// artifact stays. Returns the number stamped.
base::Result<std::uint64_t> artifact_purge_expired(const std::filesystem::path& db_path, std::int64_t retention_ms);

// Column 0 of every row of a one-parameter query, as texts.
base::Result<std::vector<std::string>> agent_sql_query_refs(base::SqliteConnection& conn, std::string_view query,
                                                            std::string_view value);
// Purges one body in the caller's transaction; pinned, purged or missing blobs stay as they are.
base::Result<void> sensitive_blob_purge_refs(base::SqliteConnection& conn, std::string_view blob_ref);

}  // namespace linvo::app::agent::store
