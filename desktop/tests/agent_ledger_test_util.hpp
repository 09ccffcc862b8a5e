/*
 * Gives each case a ledger file of its own and brings it to a wanted state mostly through the
 * ledger's own calls, with plain SQL for the conversation and message rows those calls build on. A
 * turn is opened first, then bound to a run and a thread, and an interrupt request can then be
 * built from its ids. Ledger calls reach the file through the store, plain queries through one
 * connection that is kept, so a query sees only what the ledger calls have committed. The helpers
 * that drive a turn record failures as non-fatal expectations and carry on.
 */
#pragma once
// Helpers of the run-ledger tests: a private migrated "agent.sqlite", conversations with input
// messages, turns opened and driven to the states a case needs, row-state reads, and the
// invariant checker that every scenario ends with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/src/agent/ledger/mappings.hpp"
#include "desktop/src/agent/ledger/permissions.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/ledger/turns.hpp"
#include "desktop/src/agent/ledger/permission_batches.hpp"
#include "desktop/tests/agent_db_test_util.hpp"

namespace linvo::app::testing {

// Has the shape of a SHA-256 digest, a prefix and 64 hex digits, but is not computed from any
// content.
inline const std::string kDigest = "sha256:" + std::string(64, 'a');

// running_turn spells out the same version and digest when it binds, so change them in both places
// to keep a turn bound under the driver it was opened with.
inline agent::DriverIdentity test_driver() { return {"kestrum2", "1.0.0", kDigest}; }

struct LedgerEnv {
  AgentDbDir db;
  agent::RuntimeStore store;
  // Counts over all conversations of this environment, so message ids stay distinct: the first two
  // turns get "m1" and "m2" even in different conversations.
  int messages = 0;

  LedgerEnv() {
    auto s = agent::runtime_store_open(db.path);
    EXPECT_TRUE(s.ok()) << err(s);
    // A constructor cannot use ASSERT, so a failed open is recorded above and the store still gets
    // the path.
    store = s.ok() ? *s : agent::RuntimeStore{db.path};
  }

  base::SqliteConnection& conn() {
    if (!conn_) conn_.emplace(db.open());
    return conn_->sql();
  }
  // Closes the test's own connection (the next query opens it again): a process forked meanwhile
  // must not inherit SQLite's state of an open file.
  void close_conn() { conn_.reset(); }

  void exec(std::string_view sql) { exec_ok(conn(), sql); }
  std::int64_t count(std::string_view sql) { return query_int(conn(), sql); }
  std::vector<std::string> rows(std::string_view sql) { return query_rows(conn(), sql); }
  std::string one(std::string_view sql) {
    auto r = rows(sql);
    return r.empty() ? std::string("<none>") : r.front();
  }

  // A conversation row (full access 0 or 1).
  void conversation(const std::string& id, int full_access = 0) {
    // OR IGNORE keeps the first row: a case that wants full access creates the conversation before
    // open_turn, whose own call then changes nothing. The id is pasted into the SQL and must not
    // contain a quote.
    exec("INSERT OR IGNORE INTO conversation (id, title, created_at, updated_at, full_access) VALUES ('" + id +
         "', 't', 0, 0, " + std::to_string(full_access) + ")");
  }

  // Stores an input message at the next seq and opens its turn, committed in one transaction.
  agent::OpenedTurn open_turn(const std::string& conversation_id = "c1") {
    conversation(conversation_id);
    const std::string msg = "m" + std::to_string(++messages);
    // Runs on conn(), a different connection from the transaction below, and so has to come first:
    // once that transaction has written, SQLite's single-writer lock would keep this insert out.
    // Seqs go up in tens (10, 20, ...), which leaves numbers free between two messages.
    exec("INSERT INTO message (id, conversation_id, event_seq, role, created_at, content_hash) VALUES ('" + msg +
         "', '" + conversation_id + "', " + std::to_string(10 * messages) + ", 'user', 0, 'h')");
    auto tx = agent::LedgerTx::begin(store);
    EXPECT_TRUE(tx.ok()) << err(tx);
    // The epoch is read afresh for each turn, so it follows a control row that the case has
    // changed.
    auto t = agent::ledger_open_turn(tx->sql(), conversation_id, msg, test_driver(), epoch());
    EXPECT_TRUE(t.ok()) << err(t);
    auto c = tx->commit();
    EXPECT_TRUE(c.ok()) << err(c);
    return t.ok() ? *t : agent::OpenedTurn{};
  }

  std::int64_t epoch() {
    auto rc = agent::ledger_read_runtime_control(store);
    // A failed read is not reported here; the caller just gets -1.
    return rc.ok() ? rc->epoch : -1;
  }

  // A turn whose first attempt runs as sidecar run `run` in a session with a thread.
  agent::OpenedTurn running_turn(const std::string& conversation_id = "c1", std::string run = "") {
    auto t = open_turn(conversation_id);
    // Derived from the attempt id, so turns opened without a run name do not share one.
    if (run.empty()) run = "run-" + t.run_attempt_id;
    auto b = agent::ledger_bind_driver_run(store, t.run_attempt_id, run, "1.0.0", kDigest);
    EXPECT_TRUE(b.ok()) << err(b);
    // The thread name comes from the session, so two turns of one session ask for the same thread.
    auto th = agent::ledger_bind_session_thread(store, t.session_id, "thread-" + t.session_id, "1.0.0", kDigest);
    EXPECT_TRUE(th.ok()) << err(th);
    // These are the ids from opening; use state() or chain() to see what the binds changed.
    return t;
  }

  // Records an interrupt of the running attempt with one action per tool name.
  agent::PermissionBatchRequest batch_request(const agent::OpenedTurn& t, const std::string& batch_id,
                                              const std::vector<std::string>& tools,
                                              const std::string& attempt = "") {
    // Only fills in the request; nothing is stored until the case passes it to the ledger.
    agent::PermissionBatchRequest r;
    r.batch_id = batch_id;
    r.execution_id = t.execution_id;
    // Pass `attempt` when a later attempt of the execution is the one interrupted.
    r.run_attempt_id = attempt.empty() ? t.run_attempt_id : attempt;
    r.interrupt_instance_id = "int-" + batch_id;
    r.checkpoint_id = "ckpt-" + batch_id;
    // 90 seconds ahead, in milliseconds; a case about expiry can overwrite it.
    r.expires_at = agent::agent_now_unix_ms() + 90000;
    // The index keeps call ids distinct even when a tool repeats: batch "b1" with tools "sh", "sh"
    // gives "b1-call0" with command "sh 0" and "b1-call1" with "sh 1". No tools means no actions.
    for (std::size_t i = 0; i < tools.size(); ++i)
      r.actions.push_back({i, batch_id + "-call" + std::to_string(i), tools[i],
                           nlohmann::json{{"command", tools[i] + " " + std::to_string(i)}}});
    return r;
  }

  std::string state(std::string_view table, std::string_view key, const std::string& id) {
    return one("SELECT state FROM " + std::string(table) + " WHERE " + std::string(key) + " = '" + id + "'");
  }
  // "attempt|execution|turn" states of the chain of `t` (the attempt given or the first one).
  std::string chain(const agent::OpenedTurn& t, const std::string& attempt = "") {
    return state("acl_run_attempt", "run_attempt_id", attempt.empty() ? t.run_attempt_id : attempt) + "|" +
           state("acl_execution", "execution_id", t.execution_id) + "|" + state("acl_turn", "turn_id", t.turn_id);
  }

 private:
  // Declared last and so destroyed first: the connection closes before `db` goes away.
  std::optional<agent::AgentDbConnection> conn_;
};

// Plain-SQL invariants of the ledger; each query lists the rows that break one. Empty when sound.
inline std::vector<std::string> ledger_invariant_violations(base::SqliteConnection& c) {
  struct Check {
    const char* name;
    // Must select a row only where the rule is broken, since each row returned counts as a
    // violation.
    const char* sql;
  };
  // Mind NULL when adding a check, because a comparison that yields NULL drops the row and hides
  // the violation. That is why the outbox check wraps the joined state in COALESCE, and the
  // settled check uses IS NOT, which also lists a settled call with no attempt. The gap checks
  // compare the highest number with the count: ordinals 1, 2, 4 give 4 against 3. The cursor must
  // stand one past the calls, at 4 after three.
  static const Check kChecks[] = {
      {"execution without attempt",
       "SELECT execution_id FROM acl_execution e WHERE NOT EXISTS "
       "(SELECT 1 FROM acl_run_attempt a WHERE a.execution_id = e.execution_id)"},
      {"two running attempts",
       "SELECT execution_id FROM acl_run_attempt WHERE state = 'RUNNING' GROUP BY execution_id HAVING COUNT(*) > 1"},
      {"running execution without running attempt",
       "SELECT execution_id FROM acl_execution e WHERE state = 'RUNNING' AND NOT EXISTS "
       "(SELECT 1 FROM acl_run_attempt a WHERE a.execution_id = e.execution_id AND a.state = 'RUNNING')"},
      {"finished execution with live attempt",
       "SELECT e.execution_id FROM acl_execution e JOIN acl_run_attempt a ON a.execution_id = e.execution_id "
       "WHERE e.state IN ('COMPLETED', 'CANCELLED') AND a.state IN ('CREATED', 'RUNNING')"},
      {"turn out of step with its execution",
       "SELECT e.execution_id FROM acl_execution e JOIN acl_turn t ON t.turn_id = e.turn_id WHERE "
       "(e.state IN ('COMPLETED', 'RUNNING', 'INTERRUPTED') AND t.state <> e.state) "
       "OR (e.state = 'CANCELLED' AND t.state NOT IN ('CANCELLED', 'FAILED'))"},
      {"bound attempt without run mapping",
       "SELECT run_attempt_id FROM acl_run_attempt a WHERE driver_run_id IS NOT NULL AND NOT EXISTS "
       "(SELECT 1 FROM acl_driver_mapping m WHERE m.acl_kind = 'run_attempt' AND m.acl_id = a.run_attempt_id "
       "AND m.driver_kind = 'run' AND m.driver_id = a.driver_run_id)"},
      {"model call ordinals with gaps",
       "SELECT execution_id FROM logical_model_call GROUP BY execution_id "
       "HAVING MIN(call_ordinal) <> 1 OR MAX(call_ordinal) <> COUNT(*)"},
      {"model cursor behind its calls",
       "SELECT c.execution_id FROM execution_model_cursor c WHERE c.next_call_ordinal <> 1 + "
       "(SELECT COUNT(*) FROM logical_model_call l WHERE l.execution_id = c.execution_id)"},
      {"dispatching call without one dispatching attempt",
       "SELECT l.logical_call_id FROM logical_model_call l WHERE l.state = 'DISPATCHING' AND 1 <> "
       "(SELECT COUNT(*) FROM model_call_attempt a WHERE a.logical_call_id = l.logical_call_id "
       "AND a.state = 'DISPATCHING')"},
      {"settled call whose latest attempt is not settled",
       "SELECT l.logical_call_id FROM logical_model_call l WHERE l.state = 'SETTLED' AND 'SETTLED' IS NOT "
       "(SELECT a.state FROM model_call_attempt a WHERE a.logical_call_id = l.logical_call_id "
       "ORDER BY a.attempt_no DESC LIMIT 1)"},
      {"call with more than two attempts",
       "SELECT logical_call_id FROM model_call_attempt GROUP BY logical_call_id HAVING COUNT(*) > 2"},
      {"decided batch with an undecided item",
       "SELECT b.batch_id FROM permission_batch b JOIN permission_item i ON i.batch_id = b.batch_id "
       "WHERE b.state IN ('READY', 'CLAIMED', 'RESUMED') AND i.decision_json IS NULL"},
      {"batch and outbox out of step",
       "SELECT b.batch_id FROM permission_batch b LEFT JOIN permission_resume_outbox o ON o.batch_id = b.batch_id "
       "WHERE (b.state = 'CLAIMED') <> (COALESCE(o.state, '') = 'CLAIMED') "
       "OR (b.state = 'RESUMED') <> (COALESCE(o.state, '') = 'SENT') "
       "OR (b.state IN ('READY', 'CLAIMED', 'RESUMED') AND o.batch_id IS NULL)"},
      {"claimed batch without its resume attempt",
       "SELECT b.batch_id FROM permission_batch b WHERE b.state IN ('CLAIMED', 'RESUMED') AND NOT EXISTS "
       "(SELECT 1 FROM acl_run_attempt a WHERE a.resume_of = b.run_attempt_id AND a.reason = 'PERMISSION_RESUME')"},
      {"event payload without blob",
       "SELECT ingest_order FROM acl_event e WHERE NOT EXISTS "
       "(SELECT 1 FROM sensitive_blob s WHERE s.blob_ref = e.payload_ref)"},
      {"conversation event seq with gaps",
       "SELECT conversation_id FROM agent_event GROUP BY conversation_id HAVING MAX(seq) <> COUNT(*)"},
      {"foreign key", "SELECT 'fk' FROM pragma_foreign_key_check"},
      {"integrity", "SELECT integrity_check FROM pragma_integrity_check WHERE integrity_check <> 'ok'"},
  };
  std::vector<std::string> out;
  // All checks run even after one finds rows, so a failure shows every broken rule together. The
  // queries share no transaction of their own, so call this when writers have finished.
  for (const auto& check : kChecks)
    for (const auto& row : query_rows(c, check.sql)) out.push_back(std::string(check.name) + ": " + row);
  return out;
}

}  // namespace linvo::app::testing
