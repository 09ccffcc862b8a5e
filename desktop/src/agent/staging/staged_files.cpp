/*
 * Cleans up staged files and brings their rows in the staged_file table back in line with their
 * use. The discard of unfinished files supplies a query and an update to a shared deletion
 * routine, which removes the files from disk and marks their rows, while the recount works in SQL
 * alone.
 */
#include "desktop/src/agent/staging/staged_files.hpp"

#include <string>
#include <vector>

#include "desktop/src/agent/db/connection.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/staging/store.hpp"

namespace linvo::app::agent::staging {

base::Result<std::uint64_t> staged_files_discard_creating(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto holder, agent_db_connect(db_path));
  // Rows of a conversation with a queued, running or interrupted execution are left out. The
  // update repeats the state test, so a row that has left CREATING since the query keeps its new
  // state.
  return staged_files_delete_listed(
      holder.sql(),
      "SELECT f.handle, f.staging_path, f.display_name FROM staged_file f WHERE f.state = 'CREATING' AND NOT EXISTS ("
      "SELECT 1 FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id "
      "WHERE s.conversation_id = f.conversation_id AND e.state IN ('QUEUED', 'RUNNING', 'INTERRUPTED'))",
      std::nullopt, "UPDATE staged_file SET state = 'DELETED' WHERE handle = ?1 AND state = 'CREATING'");
}

// `select` must yield handle, path and display name in that order, and `mark_deleted` takes the
// handle as ?1.
base::Result<std::uint64_t> staged_files_delete_listed(base::SqliteConnection& conn, std::string_view select,
                                                       std::optional<std::int64_t> now_ms,
                                                       std::string_view mark_deleted) {
  struct Row {
    std::string handle, path, name;
  };
  // Collected in full first, so the query is finished before the updates change its table.
  std::vector<Row> rows;
  auto on_row = [&](base::SqliteStatement& st) -> base::Result<void> {
    Row r;
    LINVO_ASSIGN_OR_RETURN(r.handle, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(r.path, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(r.name, st.get_text(2));
    rows.push_back(std::move(r));
    return base::ok_result();
  };
  // The time is bound only for a query that has a parameter for it.
  if (now_ms)
    LINVO_TRY(base::sql::each(conn, select, on_row, *now_ms));
  else
    LINVO_TRY(base::sql::each(conn, select, on_row));
  std::uint64_t deleted = 0;
  for (const auto& r : rows) {
    std::error_code ec;
    // The error is ignored, so a file already gone does not block its row. Files go before the row
    // is marked: after an interruption in between, the row is still listed next time.
    std::filesystem::remove(r.path, ec);
    if (auto view = staged_file_sealed_view_path(r.path, r.name)) std::filesystem::remove(*view, ec);
    // A failing update ends the run; rows handled before it stay done.
    LINVO_TRY(base::sql::exec(conn, mark_deleted, r.handle));
    ++deleted;
  }
  return deleted;
}

base::Result<void> staged_file_refcounts_recompute(const std::filesystem::path& db_path) {
  LINVO_ASSIGN_OR_RETURN(auto holder, agent_db_connect(db_path));
  // Touches only rows with at least one artifact input: a SEALED row with two becomes PINNED with
  // refcount 2, while a DELETED one gets the count but keeps its state.
  LINVO_TRY(base::sql::exec(holder.sql(),
                      "UPDATE staged_file SET "
                      "refcount = (SELECT COUNT(*) FROM artifact_staged_input i WHERE i.handle = staged_file.handle), "
                      "state = CASE WHEN state IN ('DELETED', 'CREATING') THEN state ELSE 'PINNED' END "
                      "WHERE EXISTS (SELECT 1 FROM artifact_staged_input i WHERE i.handle = staged_file.handle)"));
  return base::ok_result();
}

}  // namespace linvo::app::agent::staging
