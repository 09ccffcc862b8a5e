// The rebuild of the model-call ledger: every version-2 call and attempt converted, the request
// ids, the cursors, and the refusal of states the conversion does not know.
#include <gtest/gtest.h>

#include "desktop/src/agent/db/request_id.hpp"
#include "desktop/tests/agent_db_test_util.hpp"

namespace linvo::app::testing {
namespace {

// Rows come in parent order: the session, its three turns, then one execution for each turn. The
// conversion test attaches calls to x1 and x2 only, so x3 stands for an execution that has no
// calls.
constexpr const char* kExecutions = R"SQL(
INSERT INTO acl_session (session_id, conversation_id, state, created_at, updated_at) VALUES ('s1', 'c1', 'ACTIVE', 1, 1);
INSERT INTO acl_turn (turn_id, session_id, turn_ordinal, input_message_id, state, created_at, updated_at)
  VALUES ('t1', 's1', 1, 'm1', 'CREATED', 1, 1), ('t2', 's1', 2, 'm2', 'CREATED', 1, 1), ('t3', 's1', 3, 'm3', 'CREATED', 1, 1);
INSERT INTO acl_execution (execution_id, turn_id, driver_kind, driver_version, driver_digest, owner_epoch, state, created_at, updated_at)
  VALUES ('x1', 't1', 'kestrum2', '1', 'd', 1, 'RUNNING', 1, 1), ('x2', 't2', 'kestrum2', '1', 'd', 1, 'RUNNING', 1, 1),
         ('x3', 't3', 'kestrum2', '1', 'd', 1, 'RUNNING', 1, 1);
)SQL";

// The expected ids are literals, not computed, so a changed derivation fails here even where the
// other tests would follow it by calling the same function. The inputs cover an empty id, a short
// one, 32 hex digits and non-ASCII bytes. The third group of each result starts with 5, the
// version digit of a name-based SHA-1 UUID.
TEST(AgentDbModelCallRequestId, FixedVectors) {
  const struct {
    const char* id;
    const char* uuid;
  } cases[] = {
      {"", "03840419-f4a8-57a0-84bc-3849fa91293e"},
      {"abc", "be1b6a7f-56ad-517e-8cb5-d5db26f69cc3"},
      {"0123456789abcdef0123456789abcdef", "99bb621a-66c5-5e3e-aef8-ac59e2b7ed00"},
      {"调用", "b69c165a-d94e-5efb-8d7f-53265833c0f8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(agent::model_call_request_uuid(c.id), c.uuid);
  }
}

// Rows are written with the version-2 columns, the same connection is then migrated, and the
// converted tables are read back whole. The seeding must therefore happen between the two
// migration steps.
TEST(AgentDbV3, ConvertsCallsAndAttemptsInEveryState) {
  AgentDbDir dir;
  auto conn = dir.at_version(2);
  auto& c = conn.sql();
  exec_ok(c, kExecutions);
  // PREPARED appears twice, once without an attempt and once with a SENT one, because the attempt
  // decides the converted state. The settled call has both an ACKED and an UNKNOWN attempt, which
  // shows that attempts are converted one by one. The timestamps from 10 to 26 are all different,
  // so a value copied into the wrong column shows up.
  exec_ok(c, R"SQL(
INSERT INTO logical_model_call (logical_call_id, execution_id, call_ordinal, request_body_hash, state, usage_json, created_at, settled_at) VALUES
  ('prep', 'x1', 0, 'h0', 'PREPARED', NULL, 10, NULL),
  ('prep_sent', 'x1', 1, 'h1', 'PREPARED', NULL, 11, NULL),
  ('settled', 'x1', 2, 'h2', 'SETTLED', '{"t":1}', 12, 13),
  ('disp', 'x1', 3, 'h3', 'DISPATCHING', NULL, 14, NULL),
  ('unk', 'x1', 4, 'h4', 'USAGE_UNKNOWN', '{"u":2}', 15, 16),
  ('failed', 'x2', 0, 'h5', 'FAILED', NULL, 17, NULL);
INSERT INTO model_call_attempt (attempt_id, logical_call_id, attempt_no, request_id, request_body_hash, state, usage_json, error_code, created_at, finished_at) VALUES
  ('a_sent', 'prep_sent', 1, 'old1', 'h1', 'SENT', NULL, NULL, 20, NULL),
  ('a_acked', 'settled', 1, 'old2', 'h2', 'ACKED', '{"t":1}', NULL, 21, 22),
  ('a_unknown', 'settled', 2, 'old3', 'h2', 'UNKNOWN', NULL, NULL, 23, NULL),
  ('a_prep', 'disp', 1, 'old4', 'h3', 'PREPARED', NULL, NULL, 24, NULL),
  ('a_failed', 'failed', 1, 'old5', 'h5', 'FAILED', NULL, 'E', 25, 26);
)SQL");
  ASSERT_OK(agent::agent_db_migrate_to(conn, 3));

  // Three pairs of state and hold come out: NEW with RESERVED for the call never attempted,
  // SETTLED with SETTLED, and USAGE_UNKNOWN with ACTIVE for the others, including the FAILED and
  // DISPATCHING calls. Usage and timestamps are carried over as they were, so "unk" keeps its
  // usage and its settled_at of 16 although its hold is active.
  const std::vector<std::string> calls = {
      "prep|x1|0|NULL|h0|NEW|RESERVED|NULL|10|NULL",
      // Its attempt was sent and never settled: the usage is unknown.
      "prep_sent|x1|1|NULL|h1|USAGE_UNKNOWN|ACTIVE|NULL|11|NULL",
      "settled|x1|2|NULL|h2|SETTLED|SETTLED|{\"t\":1}|12|13",
      "disp|x1|3|NULL|h3|USAGE_UNKNOWN|ACTIVE|NULL|14|NULL",
      "unk|x1|4|NULL|h4|USAGE_UNKNOWN|ACTIVE|{\"u\":2}|15|16",
      "failed|x2|0|NULL|h5|USAGE_UNKNOWN|ACTIVE|NULL|17|NULL",
  };
  EXPECT_EQ(query_rows(c, "SELECT logical_call_id, execution_id, call_ordinal, run_attempt_id,"
                          " request_body_hash, state, hold_state, usage_json, created_at, settled_at"
                          " FROM logical_model_call ORDER BY execution_id, call_ordinal"),
            calls);
  // Only the ACKED attempt counts as a complete response, with its three observation columns set
  // to 1. The other four become USAGE_UNKNOWN with zeros, yet keep what was recorded, such as
  // error code E and finish time 26. The expected vector is in parentheses because the commas
  // inside its braces would otherwise split the macro's arguments.
  EXPECT_EQ(query_rows(c, "SELECT attempt_id, state, outcome, upstream_request_id, headers_received,"
                          " response_bytes, saw_done, usage_json, error_code, created_at, finished_at"
                          " FROM model_call_attempt ORDER BY attempt_id"),
            (std::vector<std::string>{
                "a_acked|SETTLED|RESPONSE_COMPLETE|NULL|1|1|1|{\"t\":1}|NULL|21|22",
                "a_failed|USAGE_UNKNOWN|LEGACY_OBSERVATION_INCOMPLETE|NULL|0|0|0|NULL|E|25|26",
                "a_prep|USAGE_UNKNOWN|LEGACY_OBSERVATION_INCOMPLETE|NULL|0|0|0|NULL|NULL|24|NULL",
                "a_sent|USAGE_UNKNOWN|LEGACY_OBSERVATION_INCOMPLETE|NULL|0|0|0|NULL|NULL|20|NULL",
                "a_unknown|USAGE_UNKNOWN|LEGACY_OBSERVATION_INCOMPLETE|NULL|0|0|0|NULL|NULL|23|NULL",
            }));
  // Request ids are derived from the call, on the call and on each of its attempts.
  for (const auto& row : query_rows(c, "SELECT l.logical_call_id, l.request_id, count(a.attempt_id),"
                                       " count(a.attempt_id) FILTER (WHERE a.request_id = l.request_id)"
                                       " FROM logical_model_call l LEFT JOIN model_call_attempt a"
                                       " USING (logical_call_id) GROUP BY l.logical_call_id")) {
    SCOPED_TRACE(row);
    // A row reads id, request id, number of attempts, number of attempts with the same request id.
    // The left join keeps "prep", whose counts are 0|0, and "settled" gives 2|2.
    const auto id = row.substr(0, row.find('|'));
    const auto rest = row.substr(id.size() + 1);
    // A UUID's text is 36 characters long, so the bar after it is at 36 and the counts begin at
    // 37.
    EXPECT_EQ(rest.substr(0, 36), agent::model_call_request_uuid(id));
    const auto counts = rest.substr(37);
    // Equal counts mean that no attempt kept an id such as old1 or differs from its call.
    EXPECT_EQ(counts.substr(0, counts.find('|')), counts.substr(counts.find('|') + 1));
  }
  // The cursor holds the next free ordinal: x1 used 0 to 4 and stands at 5, x2 used only 0 and
  // stands at 1. x3 has no calls and gets no row.
  EXPECT_EQ(query_rows(c, "SELECT execution_id, next_call_ordinal FROM execution_model_cursor ORDER BY 1"),
            (std::vector<std::string>{"x1|5", "x2|1"}));
  // A later attempt of a converted call with the same request id passes the binding guard.
  EXPECT_OK(c.exec("INSERT INTO model_call_attempt (attempt_id, logical_call_id, attempt_no, request_id,"
                   " request_body_hash, state, created_at) VALUES ('a_next', 'prep', 1, '" +
                   agent::model_call_request_uuid("prep") + "', 'h0', 'DISPATCHING', 30)"));
  EXPECT_EQ(query_int(c, "SELECT MAX(version) FROM schema_migration"), 3);
}

// The file starts empty, so the conversion runs over tables without rows.
TEST(AgentDbV3, EmptyLedgerCreatesTablesWithoutCursors) {
  AgentDbDir dir;
  auto conn = dir.at_version(3);
  auto& c = conn.sql();
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM execution_model_cursor"), 0);
  // No table with a rebuild name such as logical_model_call_v3 may remain. In LIKE the underscore
  // matches any one character, so this catches a little more than the literal suffix.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_master WHERE name LIKE '%_v3'"), 0);
  EXPECT_EQ(query_int(c, "SELECT MAX(version) FROM schema_migration"), 3);
}

// An unknown state must stop the migration with nothing half done: the version, the tables and the
// stored call are all checked after the failure.
TEST(AgentDbV3, UnknownStateKeepsTheDatabaseAtVersion2) {
  // Each error ends with the offending state text. In the second case the call itself is a valid
  // SETTLED one, so the refusal has to come from the attempt, and its lower-case "acked" shows
  // that states are matched by exact case.
  const struct {
    const char* insert;
    const char* error;
  } cases[] = {
      {"INSERT INTO logical_model_call (logical_call_id, execution_id, call_ordinal, request_body_hash, state, created_at)"
       " VALUES ('l1', 'x1', 0, 'h', 'LOST', 1)",
       "V2_LOGICAL_CALL_STATE_INVALID:LOST"},
      {"INSERT INTO logical_model_call (logical_call_id, execution_id, call_ordinal, request_body_hash, state, created_at)"
       " VALUES ('l1', 'x1', 0, 'h', 'SETTLED', 1);"
       "INSERT INTO model_call_attempt (attempt_id, logical_call_id, attempt_no, request_id, request_body_hash, state, created_at)"
       " VALUES ('a1', 'l1', 1, 'r', 'h', 'acked', 1)",
       "V2_MODEL_ATTEMPT_STATE_INVALID:acked"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.error);
    AgentDbDir dir;
    {
      auto conn = dir.at_version(2);
      exec_ok(conn.sql(), kExecutions);
      // States outside the version-2 lists can only come from a damaged or foreign file.
      exec_ok(conn.sql(), "PRAGMA ignore_check_constraints = ON");
      exec_ok(conn.sql(), t.insert);
    }
    // The second round opens a file on which the migration has already failed once. It must give
    // the same error; anything left behind by the first round could change the answer.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto opened = agent::agent_db_open(dir.path);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), t.error);
    }
    // Connecting does not migrate, which is what allows the file to be inspected at version 2
    // after agent_db_open has refused it.
    auto c = agent::agent_db_connect(dir.path);
    EXPECT_EQ(query_int(c->sql(), "SELECT MAX(version) FROM schema_migration"), 2);
    // Neither the new cursor table nor the rebuilt copies of the two ledger tables may survive the
    // failure.
    EXPECT_EQ(query_int(c->sql(), "SELECT count(*) FROM sqlite_master WHERE name IN"
                                  " ('execution_model_cursor', 'logical_model_call_v3', 'model_call_attempt_v3')"),
              0);
    EXPECT_EQ(query_int(c->sql(), "SELECT count(*) FROM logical_model_call"), 1);
  }
}

// Two databases go from version 5 to 6. In the first the legacy runtime still has work, which is
// cancelled and audited; in the second the control row already names KESTRUM2, and the migration
// must leave the control row and the queue alone.
TEST(AgentDbV6, RetiresTheLegacyRuntimeOnce) {
  {
    AgentDbDir dir;
    auto conn = dir.at_version(5);
    auto& c = conn.sql();
    // The segments cover both sides of the rule: three queued and one running that are to be
    // cancelled, and a DONE and a FAILED one that are to stay.
    exec_ok(c, R"SQL(
INSERT INTO task_segment (id, conversation_id, kind, state, created_at, queue_order, claimed_by) VALUES
  ('q1', 'c', 'chat', 'QUEUED', 1, 1, NULL), ('q2', 'c', 'chat', 'QUEUED', 1, 2, NULL),
  ('q3', 'c', 'chat', 'QUEUED', 1, 3, NULL), ('r1', 'c', 'chat', 'RUNNING', 1, 4, 'w'),
  ('d1', 'c', 'chat', 'DONE', 1, NULL, NULL), ('f1', 'c', 'chat', 'FAILED', 1, 5, NULL);
)SQL");
    ASSERT_OK(agent::agent_db_migrate_to(conn, 6));
    // Cancelled rows lose their queue order and claim and gain a reason. The finished rows are
    // untouched, even the queue order 5 of f1.
    EXPECT_EQ(query_rows(c, "SELECT id, state, queue_order, claimed_by, terminal_reason FROM task_segment ORDER BY id"),
              (std::vector<std::string>{"d1|DONE|NULL|NULL|NULL", "f1|FAILED|5|NULL|NULL",
                                        "q1|CANCELLED|NULL|NULL|LEGACY_RUNTIME_RETIRED",
                                        "q2|CANCELLED|NULL|NULL|LEGACY_RUNTIME_RETIRED",
                                        "q3|CANCELLED|NULL|NULL|LEGACY_RUNTIME_RETIRED",
                                        "r1|CANCELLED|NULL|NULL|LEGACY_RUNTIME_RETIRED"}));
    // Four is the three queued segments plus the running one.
    EXPECT_EQ(query_rows(c, "SELECT detail FROM runtime_cutover_audit"),
              std::vector<std::string>{"v6 migration cancelled 4 segments"});
    // The switch and its audit row must carry the same time. Comparing the two columns avoids
    // having to know the clock value.
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM agent_runtime_control WHERE owner = 'KESTRUM2'"
                           " AND epoch = 2 AND admission = 'ACTIVE' AND updated_at ="
                           " (SELECT occurred_at FROM runtime_cutover_audit)"),
              1);
  }
  {
    AgentDbDir dir;
    auto conn = dir.at_version(5);
    auto& c = conn.sql();
    // Epoch 7, CLOSED and time 3 differ from what the switch writes, so any rewrite of the row
    // would be visible.
    exec_ok(c, "UPDATE agent_runtime_control SET owner = 'KESTRUM2', epoch = 7, admission = 'CLOSED', updated_at = 3;"
               "INSERT INTO task_segment (id, conversation_id, kind, state, created_at) VALUES ('q', 'c', 'chat', 'QUEUED', 1)");
    ASSERT_OK(agent::agent_db_migrate_to(conn, 6));
    EXPECT_EQ(query_rows(c, "SELECT owner, epoch, admission, updated_at FROM agent_runtime_control"),
              std::vector<std::string>{"KESTRUM2|7|CLOSED|3"});
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM runtime_cutover_audit"), 0);
    // The segment stays QUEUED: retirement belongs to the switch of owner, not to reaching version
    // 6.
    EXPECT_EQ(query_rows(c, "SELECT state FROM task_segment"), std::vector<std::string>{"QUEUED"});
    EXPECT_EQ(query_int(c, "SELECT MAX(version) FROM schema_migration"), 6);
  }
}

}  // namespace
}  // namespace linvo::app::testing
