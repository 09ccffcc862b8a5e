/*
 * Ties the ledger's own ids to the driver's ids and looks them up again. Sessions are bound to
 * threads and run attempts to checkpoints, both through one write-once insert that runs in a
 * transaction after checking that the ledger row exists. The lookups find the row again by the
 * same kind names, and the driver context joins a session's thread with one of its attempts. A
 * session must therefore be bound to its thread before a context can be found for its attempts.
 */
#include "desktop/src/agent/ledger/mappings.hpp"

#include "desktop/src/agent/ledger/chain.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent {

// A mapping is written once and never updated. If a session is bound to thread T1, binding T1
// again with the same version and digest succeeds without a write, while T2, or T1 with another
// digest, is a conflict.
base::Result<void> ledger_driver_mapping_upsert(base::SqliteConnection& conn, const DriverMapping& m) {
  std::string id, version, digest;
  // The read and the insert below are separate statements, so the caller's transaction has to hold
  // them together; `bind_existing` provides one.
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn,
      "SELECT driver_id, driver_version, driver_digest FROM acl_driver_mapping "
      "WHERE acl_kind = ?1 AND acl_id = ?2 AND driver_kind = ?3",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(id, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(version, st.get_text(1));
        LINVO_ASSIGN_OR_RETURN(digest, st.get_text(2));
        return base::ok_result();
      }, m.acl_kind, m.acl_id, m.driver_kind));
  if (found) {
    if (id == m.driver_id && version == m.driver_version && digest == m.driver_digest) return base::ok_result();
    return base::Error{"DRIVER_MAPPING_CONFLICT"};
  }
  auto inserted = base::sql::exec(conn,
      "INSERT INTO acl_driver_mapping (acl_kind, acl_id, driver_kind, driver_id, driver_version, "
      "driver_digest, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      m.acl_kind, m.acl_id, m.driver_kind, m.driver_id, m.driver_version, m.driver_digest, agent_now_unix_ms());
  // The prefix tells a failed insert apart from a failed read above, whose error is passed on
  // unchanged.
  if (!inserted) return base::Error{"DRIVER_MAPPING_INSERT_FAILED:" + inserted.error()};
  return base::ok_result();
}

namespace {

// The existence check and the write share one transaction, so the mapping can't be added for a row
// that disappeared in between. `exists_sql` must return a count and take the ledger id as its
// single parameter.
base::Result<void> bind_existing(const RuntimeStore& store, std::string_view exists_sql,
                                 std::string_view missing_code, const DriverMapping& m) {
  return ledger_write(store, [&](base::SqliteConnection& conn) -> base::Result<void> {
    LINVO_ASSIGN_OR_RETURN(auto n, base::sql::integer(conn, exists_sql, m.acl_id));
    if (!n || *n == 0) return base::Error{std::string(missing_code)};
    return ledger_driver_mapping_upsert(conn, m);
  });
}

}  // namespace

base::Result<void> ledger_bind_session_thread(const RuntimeStore& store, std::string_view session_id,
                                              std::string_view thread_id, std::string_view driver_version,
                                              std::string_view driver_digest) {
  // The kind names "session" and "thread" are repeated as literals in `ledger_session_thread_id`
  // and in the join of `ledger_driver_context_find`. Changing them here alone would make both
  // lookups miss new bindings.
  return bind_existing(store, "SELECT COUNT(*) FROM acl_session WHERE session_id = ?1", "ACL_SESSION_NOT_FOUND",
                       {"session", session_id, "thread", thread_id, driver_version, driver_digest});
}

base::Result<void> ledger_bind_attempt_checkpoint(const RuntimeStore& store, std::string_view run_attempt_id,
                                                  std::string_view checkpoint_id,
                                                  std::string_view driver_version, std::string_view driver_digest) {
  // The key holds the attempt and not the checkpoint, so an attempt keeps its first bound
  // checkpoint and a different one later is a conflict.
  return bind_existing(store, "SELECT COUNT(*) FROM acl_run_attempt WHERE run_attempt_id = ?1",
                       "ACL_RUN_ATTEMPT_NOT_FOUND",
                       {"run_attempt", run_attempt_id, "checkpoint", checkpoint_id, driver_version, driver_digest});
}

base::Result<std::optional<std::string>> ledger_session_thread_id(const RuntimeStore& store,
                                                                  std::string_view session_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  // A session not bound yet gives an empty optional and not an error, so callers can tell "no
  // thread" from a failed read.
  return base::sql::text(conn.sql(),
                   "SELECT driver_id FROM acl_driver_mapping WHERE acl_kind = 'session' AND acl_id = ?1 "
                   "AND driver_kind = 'thread'", session_id);
}

base::Result<std::optional<std::string>> ledger_session_of_conversation(const RuntimeStore& store,
                                                                        std::string_view conversation_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  return base::sql::text(conn.sql(), "SELECT session_id FROM acl_session WHERE conversation_id = ?1", conversation_id);
}

base::Result<std::pair<std::string, std::int64_t>> ledger_attempt_conversation(const RuntimeStore& store,
                                                                               std::string_view run_attempt_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  std::pair<std::string, std::int64_t> out;
  // The conversation is reached through execution, turn and session by inner joins, so a break in
  // that chain gives the missing-row error even if the attempt exists.
  LINVO_ASSIGN_OR_RETURN(bool found, base::sql::first(conn.sql(),
      "SELECT s.conversation_id, a.attempt_no FROM acl_run_attempt a "
      "JOIN acl_execution e ON e.execution_id = a.execution_id JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_session s ON s.session_id = t.session_id WHERE a.run_attempt_id = ?1",
      [&](base::SqliteStatement& st) -> base::Result<void> {
        LINVO_ASSIGN_OR_RETURN(out.first, st.get_text(0));
        LINVO_ASSIGN_OR_RETURN(out.second, st.get_int64(1));
        return base::ok_result();
      }, run_attempt_id));
  if (!found) return base::Error{std::string(base::sql::kMissingRowText)};
  return out;
}

base::Result<std::string> ledger_execution_conversation(const RuntimeStore& store, std::string_view execution_id) {
  LINVO_ASSIGN_OR_RETURN(auto conn, runtime_store_connect(store));
  LINVO_ASSIGN_OR_RETURN(auto chain, ledger_execution_chain(conn.sql(), execution_id));
  // A member of a local is not moved on return by itself, so the explicit move avoids copying the
  // string.
  return std::move(chain.conversation_id);
}

base::Result<DriverContext> ledger_driver_context_find(base::SqliteConnection& conn, DriverContextSelector selector,
                                                       std::string_view id) {
  // The text ends inside its WHERE clause with a trailing space, so that either condition below
  // can be appended with AND. The inner join on the mapping drops attempts whose session has no
  // thread.
  static constexpr std::string_view kSelect =
      "SELECT t.session_id, a.execution_id, a.run_attempt_id, a.attempt_no, m.driver_id, a.driver_run_id, "
      "a.checkpoint_id, a.resume_of, a.state FROM acl_run_attempt a "
      "JOIN acl_execution e ON e.execution_id = a.execution_id JOIN acl_turn t ON t.turn_id = e.turn_id "
      "JOIN acl_driver_mapping m ON m.acl_kind = 'session' AND m.acl_id = t.session_id "
      "AND m.driver_kind = 'thread' WHERE a.driver_run_id IS NOT NULL ";
  std::string q(kSelect);
  // By execution, the highest attempt number that has a driver run wins: if attempts 1 and 2 have
  // runs and 3 does not yet, attempt 2 is returned.
  q += selector == DriverContextSelector::ByRunAttempt
           ? "AND a.run_attempt_id = ?1"
           : "AND a.execution_id = ?1 ORDER BY a.attempt_no DESC LIMIT 1";
  DriverContext c;
  auto found = base::sql::first(conn, q, [&](base::SqliteStatement& st) -> base::Result<void> {
    // Columns are read by position, so this order must follow the SELECT list. The driver run can
    // be read as required text because the WHERE clause excludes null; checkpoint and resume
    // source may be null.
    LINVO_ASSIGN_OR_RETURN(c.session_id, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(c.execution_id, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(c.run_attempt_id, st.get_text(2));
    LINVO_ASSIGN_OR_RETURN(c.attempt_no, st.get_int64(3));
    LINVO_ASSIGN_OR_RETURN(c.thread_id, st.get_text(4));
    LINVO_ASSIGN_OR_RETURN(c.driver_run_id, st.get_text(5));
    LINVO_ASSIGN_OR_RETURN(c.checkpoint_id, st.get_optional_text(6));
    LINVO_ASSIGN_OR_RETURN(c.resume_of, st.get_optional_text(7));
    LINVO_ASSIGN_OR_RETURN(auto state, st.get_text(8));
    LINVO_ASSIGN_OR_RETURN(c.state, attempt_state_parse(state));
    return base::ok_result();
  }, id);
  // A failed read, including a state text that does not parse, gets the same code as a missing
  // row; only the text after the colon differs. That is why the result is checked by hand here and
  // not passed through the macro.
  if (!found) return base::Error{"DRIVER_CONTEXT_NOT_FOUND:" + found.error()};
  if (!*found) return base::Error{"DRIVER_CONTEXT_NOT_FOUND:" + std::string(base::sql::kMissingRowText)};
  return c;
}

}  // namespace linvo::app::agent
