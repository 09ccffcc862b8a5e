/*
 * Frees old content while leaving the rows in place: blobs get a null `content`, artifacts lose
 * their file, and both are stamped in `purged_at`. Content already purged is filtered out by each
 * query, so a repeated run does not stamp it again. The blob age purge is one statement in its own
 * transaction, whereas the artifact purge works row by row and keeps what it has finished if a
 * later row fails. The conversation helpers run on the caller's connection and leave committing to
 * the caller.
 */
#include "desktop/src/agent/store/purges.hpp"

#include <set>

#include "desktop/src/agent/db/connection.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/store/messages.hpp"

namespace linvo::app::agent::store {

base::Result<std::vector<std::string>> agent_sql_query_refs(base::SqliteConnection& conn, std::string_view query,
                                                            std::string_view value) {
  return base::sql::texts(conn, query, value);
}

base::Result<void> sensitive_blob_purge_refs(base::SqliteConnection& conn, std::string_view blob_ref) {
  // The `content IS NOT NULL` test keeps the first `purged_at` when the same blob is purged twice.
  // Matching no row is not an error.
  LINVO_TRY(base::sql::exec(conn,
                      "UPDATE sensitive_blob SET content = NULL, purged_at = ?1 "
                      "WHERE blob_ref = ?2 AND content IS NOT NULL AND pinned = 0",
                      agent_now_unix_ms(), blob_ref));
  return base::ok_result();
}

base::Result<std::uint64_t> sensitive_blob_purge_expired(const std::filesystem::path& db_path,
                                                         std::int64_t retention_ms) {
  std::uint64_t purged = 0;
  {
    LINVO_ASSIGN_OR_RETURN(auto tx, LedgerTx::begin(RuntimeStore{db_path}));
    // The comparison below is strict: with now 5000 and retention 1000 the cutoff is 4000, so a
    // body created at 3999 goes and one created at 4000 stays.
    const std::int64_t cutoff = agent_now_unix_ms() - retention_ms;
    const std::int64_t now = agent_now_unix_ms();
    // In SQL a NULL inside a NOT IN list keeps the test from ever being true, so one message
    // without a body would stop the whole purge; hence the IS NOT NULL filters in the subqueries.
    LINVO_ASSIGN_OR_RETURN(
        purged,
        base::sql::exec(tx.sql(),
                  "UPDATE sensitive_blob SET content = NULL, purged_at = ?1 "
                  "WHERE pinned = 0 AND content IS NOT NULL AND created_at < ?2 "
                  "AND blob_ref NOT IN (SELECT body_ref FROM message WHERE body_ref IS NOT NULL) "
                  "AND blob_ref NOT IN (SELECT body_ref FROM provider_turn WHERE body_ref IS NOT NULL) "
                  "AND blob_ref NOT IN (SELECT body_ref FROM commit_plan) "
                  "AND blob_ref NOT IN (SELECT i.content_ref FROM draft_item i JOIN draft d ON d.id = i.draft_id "
                  "  WHERE d.state = 'OPEN' AND i.content_ref IS NOT NULL)",
                  now, cutoff));
    LINVO_TRY(tx.commit());
  }
  // The purge is already committed here, so a failed connect returns an error without undoing it.
  // The checkpoint has to come after the commit to cover the purge's own pages.
  auto conn = agent_db_connect(db_path);
  if (!conn) return std::move(conn).take_error();
  (void)conn->sql().exec("PRAGMA wal_checkpoint(TRUNCATE);");
  return purged;
}

base::Result<std::uint64_t> artifact_purge_expired(const std::filesystem::path& db_path, std::int64_t retention_ms) {
  LINVO_ASSIGN_OR_RETURN(auto holder, agent_db_connect(db_path));
  auto& conn = holder.sql();
  const std::int64_t cutoff = agent_now_unix_ms() - retention_ms;
  // Holds the ids that drafts and checkpoints name plus, after the walk below, all their direct
  // and indirect inputs. An id enters `work` only on its first insertion, so shared inputs are
  // expanded once and the loop ends even on a cycle.
  std::set<std::string> keep;
  std::vector<std::string> work;
  for (const char* q : {"SELECT source_artifact_id FROM draft WHERE source_artifact_id IS NOT NULL",
                        "SELECT artifact_id FROM checkpoint WHERE artifact_id IS NOT NULL"}) {
    LINVO_ASSIGN_OR_RETURN(auto ids, base::sql::texts(conn, q));
    for (auto& id : ids)
      if (keep.insert(id).second) work.push_back(id);
  }
  while (!work.empty()) {
    const std::string id = std::move(work.back());
    work.pop_back();
    LINVO_ASSIGN_OR_RETURN(auto inputs,
                           base::sql::texts(conn, "SELECT input_artifact_id FROM artifact_input WHERE artifact_id = ?1", id));
    for (auto& in : inputs)
      if (keep.insert(in).second) work.push_back(in);
  }
  struct Candidate {
    std::string id, path;
  };
  // Gathered completely before any row is stamped, so the updates do not change the table under a
  // running SELECT.
  std::vector<Candidate> candidates;
  LINVO_TRY(base::sql::each(
      conn, "SELECT id, path FROM artifact WHERE purged_at IS NULL AND created_at < ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        Candidate c;
        LINVO_ASSIGN_OR_RETURN(c.id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(c.path, st.get_text(1));
        candidates.push_back(std::move(c));
        return base::ok_result();
      },
      cutoff));
  std::uint64_t purged = 0;
  for (const auto& c : candidates) {
    if (keep.count(c.id)) continue;
    // An expired input stays while an unpurged artifact consumes it. If that consumer is stamped
    // later in this pass, the input waits for the next call.
    LINVO_ASSIGN_OR_RETURN(auto consumers,
                           base::sql::integer(conn,
                                        "SELECT COUNT(*) FROM artifact_input i JOIN artifact a ON a.id = i.artifact_id "
                                        "WHERE i.input_artifact_id = ?1 AND a.purged_at IS NULL",
                                        c.id));
    if (consumers.value_or(0) > 0) continue;
    // When two expired rows share a path, the first sees a count of 1 and is only stamped; the
    // second then sees 0 and removes the file.
    LINVO_ASSIGN_OR_RETURN(auto sharing, base::sql::integer(conn,
                                                      "SELECT COUNT(*) FROM artifact WHERE path = ?1 AND id <> ?2 "
                                                      "AND purged_at IS NULL",
                                                      c.path, c.id));
    if (sharing.value_or(0) == 0) {
      std::error_code ec;
      std::filesystem::remove(c.path, ec);  // already gone or not removable: the row is stamped anyway
    }
    // Stamped after the removal: if this update fails, the row is still a candidate next time, and
    // removing a file that is already gone does no harm.
    LINVO_TRY(base::sql::exec(conn, "UPDATE artifact SET purged_at = ?1 WHERE id = ?2", agent_now_unix_ms(), c.id));
    ++purged;
  }
  return purged;
}

}  // namespace linvo::app::agent::store
