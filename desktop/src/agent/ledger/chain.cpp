/*
 * Resolves an attempt or execution id to the ids above it, and lists an execution's open
 * permission batches. Each walk is one query with inner joins, so a link missing anywhere along
 * the chain looks the same as an unknown starting id. The functions work on the connection they
 * are given and open no transaction, so they see the caller's own uncommitted writes.
 */
#include "desktop/src/agent/ledger/chain.hpp"

#include "base/sqlite.hpp"

namespace linvo::app::agent {

namespace {

// The two text columns of the query's row; the missing-row text without one.
base::Result<std::pair<std::string, std::string>> two_texts(base::SqliteConnection& conn, std::string_view q,
                                                             std::string_view id) {
  std::pair<std::string, std::string> out;
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn, q, [&](base::SqliteStatement& st) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(out.first, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(out.second, st.get_text(1));
    return base::ok_result();
  }, id));
  // Finding no row is not an SQL error, so it is turned into one here; otherwise callers would get
  // two empty ids.
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  return out;
}

}  // namespace

base::Result<AttemptChain> ledger_attempt_chain(base::SqliteConnection& conn, std::string_view run_attempt_id) {
  LINVO_ASSIGN_OR_RETURN(auto p, two_texts(conn,
      "SELECT a.execution_id, e.turn_id FROM acl_run_attempt a "
      "JOIN acl_execution e ON e.execution_id = a.execution_id WHERE a.run_attempt_id = ?1", run_attempt_id));
  // Both columns are plain strings, so the SELECT order must match the struct's field order; a
  // swap would still compile.
  return AttemptChain{std::move(p.first), std::move(p.second)};
}

base::Result<ExecutionChain> ledger_execution_chain(base::SqliteConnection& conn, std::string_view execution_id) {
  LINVO_ASSIGN_OR_RETURN(auto p, two_texts(conn,
      "SELECT e.turn_id, s.conversation_id FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id WHERE e.execution_id = ?1", execution_id));
  return ExecutionChain{std::move(p.first), std::move(p.second)};
}

base::Result<std::vector<std::pair<std::string, std::string>>> ledger_open_batches(base::SqliteConnection& conn,
                                                                                    std::string_view execution_id) {
  std::vector<std::pair<std::string, std::string>> open;
  // The batch id breaks ties between equal creation times, which keeps the order stable. An
  // execution without open batches, or an unknown one, gives an empty list.
  LINVO_TRY(base::sql::each(conn,
      "SELECT batch_id, state FROM permission_batch WHERE execution_id = ?1 AND state IN ('PENDING', 'READY') "
      "ORDER BY created_at, batch_id",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(auto id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(auto state, st.get_text(1));
        open.emplace_back(std::move(id), std::move(state));
        return base::ok_result();
      }, execution_id));
  return open;
}

}  // namespace linvo::app::agent
