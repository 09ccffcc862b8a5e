#include "desktop/src/agent/db/purge_count.hpp"

namespace linvo::app::agent {

namespace {

// The objects the count is made of, as sqlite_master names them.
constexpr std::string_view kObjects =
    "('sensitive_blob_purge_count', 'sensitive_blob_purge_count_no_delete', "
    "'sensitive_blob_purge_count_only_up', 'sensitive_blob_purge_counted')";
constexpr std::int64_t kObjectCount = 4;

base::Result<bool> complete(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto objects, base::sql::integer(conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN " + std::string(kObjects)));
  if (objects.value_or(0) != kObjectCount) return false;
  LINVO_ASSIGN_OR_RETURN(auto rows, base::sql::integer(conn, "SELECT COUNT(*) FROM sensitive_blob_purge_count"));
  return rows.value_or(0) == 1;
}

}  // namespace

std::string_view agent_purge_count_sql() {
  // The row can neither go nor go down: a count that stopped or went back could repeat a value a
  // reader remembers while bodies it read were purged.
  static constexpr std::string_view kSql = R"SQL(
CREATE TABLE IF NOT EXISTS sensitive_blob_purge_count (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  purges INTEGER NOT NULL CHECK (purges >= 0)
);
INSERT OR IGNORE INTO sensitive_blob_purge_count (id, purges) VALUES (1, 0);
CREATE TRIGGER IF NOT EXISTS sensitive_blob_purge_count_no_delete BEFORE DELETE ON sensitive_blob_purge_count
BEGIN SELECT RAISE(ABORT, 'sensitive_blob_purge_count is permanent'); END;
CREATE TRIGGER IF NOT EXISTS sensitive_blob_purge_count_only_up BEFORE UPDATE ON sensitive_blob_purge_count
WHEN NEW.id IS NOT OLD.id OR NEW.purges <= OLD.purges
BEGIN SELECT RAISE(ABORT, 'sensitive_blob_purge_count only goes up'); END;
CREATE TRIGGER IF NOT EXISTS sensitive_blob_purge_counted AFTER UPDATE OF content ON sensitive_blob
WHEN OLD.content IS NOT NULL AND NEW.content IS NULL
BEGIN UPDATE sensitive_blob_purge_count SET purges = purges + 1 WHERE id = 1; END;
)SQL";
  return kSql;
}

base::Result<void> agent_db_ensure_purge_count(base::SqliteConnection& conn) {
  // Read first without the write lock: on a file that has the count, as every file has after its
  // first open, an open writes nothing.
  LINVO_ASSIGN_OR_RETURN(bool done, complete(conn));
  if (done) return base::ok_result();
  LINVO_ASSIGN_OR_RETURN(auto tx, base::SqliteTransaction::begin(conn, base::SqliteTxMode::immediate));
  // Another opener may have added it since the read above.
  LINVO_ASSIGN_OR_RETURN(done, complete(conn));
  if (done) return tx.rollback();
  LINVO_TRY(conn.exec(agent_purge_count_sql()));
  return tx.commit();
}

base::Result<std::optional<std::int64_t>> agent_purge_count(base::SqliteConnection& conn) {
  LINVO_ASSIGN_OR_RETURN(auto table, base::sql::integer(conn,
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'sensitive_blob_purge_count'"));
  if (table.value_or(0) == 0) return std::optional<std::int64_t>();
  return base::sql::integer(conn, "SELECT purges FROM sensitive_blob_purge_count WHERE id = 1");
}

}  // namespace linvo::app::agent
