// The schema's guards: each refused change fails with its exact text, and the changes the schema
// allows pass. The cases run in order on one database, each seeing the rows the earlier ones
// left.
#include <gtest/gtest.h>

#include "desktop/src/agent/db/chain_state.hpp"
#include "desktop/src/agent/db/operation_state.hpp"
#include "desktop/tests/agent_db_test_util.hpp"

namespace linvo::app::testing {
namespace {

// One row of the guard table below: a label, a single SQL statement and the outcome it must have.
// The members are plain pointers to string literals, which live for the whole program, so the rows
// own nothing and copy cheaply.
struct GuardCase {
  const char* what;
  // Runs against whatever the seed and the earlier rows left behind, so a statement with no WHERE
  // clause reaches every row its table holds at that moment, including rows added by cases above
  // it.
  const char* sql;
  const char* error;  // "" when the statement must pass
};

// The starting rows, picked so that each guard has something to act on; an UPDATE or DELETE that
// matches no row changes nothing and succeeds, so a refusal cannot show on an empty table. Pairs
// of rows hold the two sides of a rule: b_pinned against b_free, o1 PREPARED against o2 COMMITTED,
// art1 with a mapping_revision against art2 without one, x1 UNKNOWN against x2 CANCELLED. Turn t3
// has no execution, so the two refused inserts of x3 fail on the queue order or the driver and not
// on a turn already taken.
constexpr const char* kSeed = R"SQL(
INSERT INTO sensitive_blob (blob_ref, content_hash, size, content, pinned, created_at)
  VALUES ('b_pinned', 'h', 1, x'61', 1, 1), ('b_free', 'h', 1, x'62', 0, 1), ('b_msg', 'h', 1, x'63', 0, 1);
INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, event_type) VALUES ('c1', 1, 1, 'system', 'created');
INSERT INTO conversation (id, title, created_at, updated_at) VALUES ('c1', 't', 1, 1);
INSERT INTO message (id, conversation_id, event_seq, role, created_at, body_ref, content_hash)
  VALUES ('m1', 'c1', 1, 'user', 1, 'b_msg', 'h');
INSERT INTO model_egress (id, conversation_id, provider, request_hash, request_chars, call_seq, state, created_at)
  VALUES ('e1', 'c1', 'p', 'h', 10, 1, 'PREPARED', 1), ('e2', 'c1', 'p', 'h', 10, 2, 'PREPARED', 1);
INSERT INTO provider_turn (id, chain_id, conversation_id, direction, provider, turn_index, size, content_hash, status, created_at)
  VALUES ('pt1', 'ch', 'c1', 'request', 'p', 0, 1, 'h', 'PENDING', 1);
INSERT INTO tool_call (id, conversation_id, tool_name, schema_version, args_hash, risk_level, origin, created_at, idempotency_key)
  VALUES ('tc1', 'c1', 'x', '1', 'h', 'R0', 'model', 1, 'k1');
INSERT INTO commit_plan (plan_id, plan_hash, hash_version, draft_id, draft_revision, body_hash, body_ref, state, created_at)
  VALUES ('p1', 'ph', 1, 'd1', 1, 'bh', 'b_pinned', 'ACTIVE', 1);
INSERT INTO operation (operation_id, plan_id, attempt_id, challenge_id, state, created_at, updated_at)
  VALUES ('o1', 'p1', 'a1', 'ch1', 'PREPARED', 1, 1), ('o2', 'p1', 'a2', 'ch2', 'COMMITTED', 1, 1);
INSERT INTO commit_intent (operation_id, plan_hash, created_at) VALUES ('o1', 'ph', 1);
INSERT INTO receipt (operation_id, kind, target_db_uuid, target_id, created_at) VALUES ('o1', 'target', 'db', 't1', 1);
INSERT INTO approval_attempt (id, plan_id, state, challenge_id, created_at, expires_at)
  VALUES ('a1', 'p1', 'GRANTED', 'ch1', 1, 2);
INSERT INTO artifact (id, conversation_id, kind, path, content_hash, size, complete, producer_version, params_hash, mapping_revision, created_at)
  VALUES ('art1', 'c1', 'k', '/p', 'h', 1, 1, '{}', 'ph', 'm1', 1), ('art2', 'c1', 'k', '/q', 'h', 1, 1, '{}', 'ph', NULL, 1),
         ('art3', 'c1', 'k', '/r', 'h', 1, 1, '{}', 'ph', NULL, 1);
INSERT INTO acl_session (session_id, conversation_id, state, created_at, updated_at) VALUES ('s1', 'c1', 'ACTIVE', 1, 1);
INSERT INTO acl_turn (turn_id, session_id, turn_ordinal, input_message_id, state, created_at, updated_at)
  VALUES ('t1', 's1', 1, 'm1', 'CREATED', 1, 1), ('t2', 's1', 2, 'm2', 'CREATED', 1, 1), ('t3', 's1', 3, 'm3', 'CREATED', 1, 1);
INSERT INTO acl_execution (execution_id, turn_id, driver_kind, driver_version, driver_digest, owner_epoch, state, queue_order, created_at, updated_at)
  VALUES ('x1', 't1', 'kestrum2', '1', 'd', 2, 'UNKNOWN', 1, 1, 1), ('x2', 't2', 'kestrum2', '1', 'd', 2, 'CANCELLED', NULL, 1, 1);
INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, state, started_at)
  VALUES ('r1', 'x1', 1, 'INITIAL', 'CREATED', 1);
INSERT INTO permission_batch (batch_id, execution_id, run_attempt_id, interrupt_instance_id, checkpoint_id, action_count, state, created_at, expires_at)
  VALUES ('pb1', 'x1', 'r1', 'i1', 'cp', 1, 'PENDING', 1, 2);
INSERT INTO permission_item (batch_id, item_index, tool_call_id, tool_name, subject_hash, subject_json)
  VALUES ('pb1', 0, 'tc1', 'shell', 'h', '{}');
INSERT INTO execution_model_cursor (execution_id, next_call_ordinal) VALUES ('x1', 3);
INSERT INTO logical_model_call (logical_call_id, execution_id, call_ordinal, run_attempt_id, request_id, request_body_hash, state, hold_state, created_at)
  VALUES ('l1', 'x1', 0, 'r1', 'rq1', 'bh', 'NEW', 'RESERVED', 1);
INSERT INTO intake_grant (token, conversation_id, execution_id, owner_epoch, created_at, expires_at) VALUES ('g1', 'c1', 'x1', 2, 1, 2);
INSERT INTO draft (id, conversation_id, kind, state, created_at) VALUES ('d1', 'c1', 'terms', 'OPEN', 1);
INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash, content_ref)
  VALUES ('d1', 1, 0, 'k', 'h', 'b_free');
INSERT INTO artifact_staged_input (artifact_id, handle, raw_hash, created_at) VALUES ('art1', 'h1', 'rh', 1);
)SQL";

// Moving or inserting a row can change the outcome of later ones. Plan p2 is refused while p1 is
// ACTIVE with hash 'ph' and version 1; once p1 is CONSUMED the same values pass as p4. The model
// cursor starts at 3, so 5 is refused and leaves it at 3, and then 4 passes. The UNIQUE and CHECK
// texts come from SQLite itself: UNIQUE names the columns, and CHECK repeats the constraint as the
// schema spells it, line breaks and indentation included, so reformatting that constraint in the
// schema changes the expected text here.
const GuardCase kCases[] = {
    // sensitive bodies
    {"blob delete", "DELETE FROM sensitive_blob WHERE blob_ref = 'b_free'",
     "sensitive_blob is purge-only (content->NULL), rows are permanent"},
    {"pinned purge", "UPDATE sensitive_blob SET content = NULL WHERE blob_ref = 'b_pinned'", "pinned blob cannot be purged"},
    {"unpinned purge", "UPDATE sensitive_blob SET content = NULL, purged_at = 5 WHERE blob_ref = 'b_free'", ""},
    {"purged body back", "UPDATE sensitive_blob SET content = x'62' WHERE blob_ref = 'b_free'",
     "sensitive_blob content may only be purged (set NULL)"},
    {"other content", "UPDATE sensitive_blob SET content = x'7a' WHERE blob_ref = 'b_pinned'",
     "sensitive_blob content may only be purged (set NULL)"},
    {"changed hash", "UPDATE sensitive_blob SET content_hash = 'x' WHERE blob_ref = 'b_pinned'",
     "sensitive_blob content may only be purged (set NULL)"},
    {"pin count and refcount", "UPDATE sensitive_blob SET pinned = 0, refcount = 3 WHERE blob_ref = 'b_pinned'", ""},
    // event log, messages, transcript, egress, tool calls
    {"event update", "UPDATE agent_event SET actor = 'model'", "agent_event is append-only"},
    {"event delete", "DELETE FROM agent_event", "agent_event is append-only"},
    {"event same seq",
     "INSERT INTO agent_event (conversation_id, seq, occurred_at, actor, event_type) VALUES ('c1', 1, 2, 'system', 'x')",
     "UNIQUE constraint failed: agent_event.conversation_id, agent_event.seq"},
    {"message delete", "DELETE FROM message", "message rows are permanent (purge body only)"},
    {"message role", "UPDATE message SET role = 'assistant'", "message is immutable except body_ref->NULL"},
    {"message body to NULL", "UPDATE message SET body_ref = NULL", ""},
    {"message body back", "UPDATE message SET body_ref = 'b_msg'", "message is immutable except body_ref->NULL"},
    {"turn status", "UPDATE provider_turn SET status = 'COMPLETE'", ""},
    {"turn size", "UPDATE provider_turn SET size = 9", "provider_turn metadata immutable (status + body_ref->NULL only)"},
    {"turn delete", "DELETE FROM provider_turn", "provider_turn rows are permanent"},
    {"egress acked", "UPDATE model_egress SET state = 'ACKED', acked_at = 3 WHERE id = 'e1'", ""},
    {"egress unknown", "UPDATE model_egress SET state = 'UNKNOWN' WHERE id = 'e2'", ""},
    {"egress chars", "UPDATE model_egress SET request_chars = 11 WHERE id = 'e1'",
     "model_egress accounting fields are immutable (state convergence only)"},
    {"egress delete", "DELETE FROM model_egress", "model_egress is append-only"},
    {"tool call update", "UPDATE tool_call SET tool_name = 'y'", "tool_call is append-only"},
    {"tool call delete", "DELETE FROM tool_call", "tool_call is append-only"},
    // plans, operations, intents, receipts, approvals, artifacts
    {"second active plan",
     "INSERT INTO commit_plan (plan_id, plan_hash, hash_version, draft_id, draft_revision, body_hash, body_ref, state, created_at)"
     " VALUES ('p2', 'ph', 1, 'd1', 1, 'bh', 'b_pinned', 'ACTIVE', 1)",
     "UNIQUE constraint failed: commit_plan.plan_hash, commit_plan.hash_version"},
    {"other hash version",
     "INSERT INTO commit_plan (plan_id, plan_hash, hash_version, draft_id, draft_revision, body_hash, body_ref, state, created_at)"
     " VALUES ('p3', 'ph', 2, 'd1', 1, 'bh', 'b_pinned', 'ACTIVE', 1)", ""},
    {"plan consumed", "UPDATE commit_plan SET state = 'CONSUMED', terminal_at = 4 WHERE plan_id = 'p1'", ""},
    {"active again after consumed",
     "INSERT INTO commit_plan (plan_id, plan_hash, hash_version, draft_id, draft_revision, body_hash, body_ref, state, created_at)"
     " VALUES ('p4', 'ph', 1, 'd1', 1, 'bh', 'b_pinned', 'ACTIVE', 1)", ""},
    {"plan revived", "UPDATE commit_plan SET state = 'ACTIVE' WHERE plan_id = 'p1'", "commit_plan terminal states never revive"},
    {"terminal_at alone", "UPDATE commit_plan SET terminal_at = 9 WHERE plan_id = 'p1'", ""},
    {"plan body", "UPDATE commit_plan SET body_hash = 'z' WHERE plan_id = 'p4'", "commit_plan body is immutable (lifecycle state only)"},
    {"plan delete", "DELETE FROM commit_plan WHERE plan_id = 'p4'", "commit_plan rows are permanent"},
    {"operation moves on", "UPDATE operation SET state = 'EXECUTING' WHERE operation_id = 'o1'", ""},
    {"operation back", "UPDATE operation SET state = 'PREPARED' WHERE operation_id = 'o1'", ""},
    {"terminal operation", "UPDATE operation SET state = 'FAILED' WHERE operation_id = 'o2'", "operation terminal states have no out-edges"},
    {"authorized_until", "UPDATE operation SET authorized_until = 5 WHERE operation_id = 'o1'", "operation authorized_until is immutable"},
    {"operation delete", "DELETE FROM operation", "operation rows are permanent"},
    {"intent resolved", "UPDATE commit_intent SET resolution = 'COMMITTED', resolved_at = 3", ""},
    {"intent resolved again", "UPDATE commit_intent SET resolution = 'ABORTED'", "commit_intent is append+resolve-once"},
    {"intent delete", "DELETE FROM commit_intent", "commit_intent is append-only"},
    {"receipt twice",
     "INSERT INTO receipt (operation_id, kind, target_db_uuid, target_id, created_at) VALUES ('o1', 'target', 'db', 't1', 2)",
     "UNIQUE constraint failed: receipt.operation_id, receipt.target_db_uuid, receipt.target_id"},
    {"attempt revived", "UPDATE approval_attempt SET state = 'AWAITING'", "approval_attempt terminal states never revive"},
    {"attempt identity", "UPDATE approval_attempt SET challenge_id = 'z'", "approval_attempt identity is immutable"},
    {"artifact purged", "UPDATE artifact SET purged_at = 3 WHERE id = 'art1'", ""},
    {"mapping set once", "UPDATE artifact SET mapping_revision = 'm' WHERE id = 'art2'", ""},
    {"mapping to NULL", "UPDATE artifact SET mapping_revision = NULL WHERE id = 'art1'", "artifact is immutable except purged_at"},
    {"artifact delete", "DELETE FROM artifact WHERE id = 'art1'", "artifact rows are permanent (purge file only)"},
    // run ledger
    {"queue order taken",
     "INSERT INTO acl_execution (execution_id, turn_id, driver_kind, driver_version, driver_digest, owner_epoch, state, queue_order, created_at, updated_at)"
     " VALUES ('x3', 't3', 'kestrum2', '1', 'd', 2, 'QUEUED', 1, 1, 1)",
     "UNIQUE constraint failed: acl_execution.queue_order"},
    {"other driver",
     "INSERT INTO acl_execution (execution_id, turn_id, driver_kind, driver_version, driver_digest, owner_epoch, state, created_at, updated_at)"
     " VALUES ('x3', 't3', 'other', '1', 'd', 2, 'QUEUED', 1, 1)",
     "CHECK constraint failed: driver_kind = 'kestrum2'"},
    {"unknown execution moves", "UPDATE acl_execution SET state = 'RUNNING' WHERE execution_id = 'x1'", ""},
    {"cancelled execution", "UPDATE acl_execution SET state = 'RUNNING' WHERE execution_id = 'x2'",
     "acl_execution terminal states have no out-edges"},
    {"bind run id", "UPDATE acl_run_attempt SET driver_run_id = 'run1'", ""},
    {"rebind run id", "UPDATE acl_run_attempt SET driver_run_id = 'run2'", "acl_run_attempt identity is immutable"},
    {"resume link on insert",
     "INSERT INTO acl_run_attempt (run_attempt_id, execution_id, attempt_no, reason, state, started_at, resume_of)"
     " VALUES ('r2', 'x1', 2, 'PERMISSION_RESUME', 'CREATED', 2, 'r1')", ""},
    {"resume link changed", "UPDATE acl_run_attempt SET resume_of = NULL WHERE run_attempt_id = 'r2'",
     "acl_run_attempt identity is immutable"},
    {"resume link added", "UPDATE acl_run_attempt SET resume_of = 'r2' WHERE run_attempt_id = 'r1'",
     "acl_run_attempt identity is immutable"},
    {"second control row",
     "INSERT INTO agent_runtime_control (singleton, owner, epoch, admission, updated_at) VALUES (2, 'KESTRUM2', 1, 'ACTIVE', 0)",
     "CHECK constraint failed: singleton = 1"},
    {"decision once", "UPDATE permission_item SET decision_json = '{\"allow\":true}', decided_at = 3", ""},
    {"decision changed", "UPDATE permission_item SET decision_json = '{}'", "permission item identity and decision are immutable"},
    {"cursor skips", "UPDATE execution_model_cursor SET next_call_ordinal = 5", "execution model cursor must advance exactly once"},
    {"cursor advances", "UPDATE execution_model_cursor SET next_call_ordinal = 4", ""},
    {"call bound to another execution",
     "INSERT INTO logical_model_call (logical_call_id, execution_id, call_ordinal, run_attempt_id, request_id, request_body_hash, state, hold_state, created_at)"
     " VALUES ('l2', 'x2', 0, 'r1', 'rq2', 'bh', 'NEW', 'RESERVED', 1)",
     "logical model call run binding mismatch"},
    {"call state and hold apart",
     "INSERT INTO logical_model_call (logical_call_id, execution_id, call_ordinal, request_id, request_body_hash, state, hold_state, created_at)"
     " VALUES ('l3', 'x1', 1, 'rq3', 'bh', 'NEW', 'ACTIVE', 1)",
     "CHECK constraint failed: (state IN ('NEW', 'DISPATCHING') AND hold_state = 'RESERVED')\n"
     "      OR (state = 'RETRYABLE' AND hold_state = 'RELEASED')\n"
     "      OR (state = 'SETTLED' AND hold_state = 'SETTLED')\n"
     "      OR (state = 'USAGE_UNKNOWN' AND hold_state = 'ACTIVE')"},
    {"call skips dispatch", "UPDATE logical_model_call SET state = 'SETTLED', hold_state = 'SETTLED'",
     "logical model call transition rejected"},
    {"call dispatched", "UPDATE logical_model_call SET state = 'DISPATCHING'", ""},
    {"call unbound", "UPDATE logical_model_call SET run_attempt_id = NULL", "logical model call identity is immutable"},
    {"attempt of another request",
     "INSERT INTO model_call_attempt (attempt_id, logical_call_id, attempt_no, request_id, request_body_hash, state, created_at)"
     " VALUES ('ma1', 'l1', 1, 'other', 'bh', 'DISPATCHING', 1)",
     "attempt identity differs from logical call"},
    {"attempt of the call",
     "INSERT INTO model_call_attempt (attempt_id, logical_call_id, attempt_no, request_id, request_body_hash, state, created_at)"
     " VALUES ('ma1', 'l1', 1, 'rq1', 'bh', 'DISPATCHING', 1)", ""},
    {"attempt usage unknown", "UPDATE model_call_attempt SET state = 'USAGE_UNKNOWN'", ""},
    {"attempt back to dispatching", "UPDATE model_call_attempt SET state = 'DISPATCHING'",
     "model call attempt terminal transition rejected"},
    // conversations, provenance, drafts
    {"title source", "UPDATE conversation SET title_source = 'USER'",
     "CHECK constraint failed: title_source IN ('DEFAULT', 'AUTO', 'FALLBACK', 'MANUAL')"},
    {"full access", "UPDATE conversation SET full_access = 2", "CHECK constraint failed: full_access IN (0, 1)"},
    {"full access on", "UPDATE conversation SET full_access = 1, title_source = 'MANUAL'", ""},
    {"provenance generic",
     "INSERT INTO artifact_provenance (artifact_id, origin, source_label, normalized_content_hash, kind, rows, intake_id, created_at)"
     " VALUES ('art1', 'o', 's', 'n1', 'terms', 1, 'g1', 1)", ""},
    {"provenance generic twice",
     "INSERT INTO artifact_provenance (artifact_id, origin, source_label, normalized_content_hash, kind, rows, intake_id, ingest_input_set_hash, created_at)"
     " VALUES ('art2', 'o', 's', 'n1', 'terms', 1, 'g1', 'i9', 1)",
     "UNIQUE constraint failed: artifact_provenance.intake_id, artifact_provenance.kind, artifact_provenance.normalized_content_hash"},
    {"correction pairs with input set",
     "INSERT INTO artifact_provenance (artifact_id, origin, source_label, normalized_content_hash, kind, rows, intake_id, ingest_input_set_hash, supersedes_artifact_id, created_at)"
     " VALUES ('art2', 'o', 's', 'n2', 'correction_pairs', 1, 'g1', 'i1', 'art1', 1)", ""},
    {"same content, other input set",
     "INSERT INTO artifact_provenance (artifact_id, origin, source_label, normalized_content_hash, kind, rows, intake_id, ingest_input_set_hash, created_at)"
     " VALUES ('art3', 'o', 's', 'n2', 'correction_pairs', 1, 'g1', 'i2', 1)", ""},
    {"provenance update", "UPDATE artifact_provenance SET rows = 2", "artifact_provenance is append-only"},
    {"draft item update", "UPDATE draft_item SET item_key = 'z'", "draft_item is append-only"},
    {"draft item delete", "DELETE FROM draft_item", "draft_item is append-only"},
    {"second active key",
     "INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash, content_ref) VALUES ('d1', 1, 1, 'k', 'h', 'b_free')",
     "UNIQUE constraint failed: draft_item.draft_id, draft_item.revision, draft_item.item_key"},
    {"same key superseded",
     "INSERT INTO draft_item (draft_id, revision, item_index, item_key, content_hash, content_ref, lifecycle)"
     " VALUES ('d1', 1, 1, 'k', 'h', 'b_free', 'superseded'), ('d1', 1, 2, 'k', 'h', 'b_free', 'superseded')", ""},
    {"staged input update", "UPDATE artifact_staged_input SET raw_hash = 'x'", "artifact_staged_input is bind-only (no update)"},
    {"staged input delete", "DELETE FROM artifact_staged_input", ""},
};

// Seeds a new database once and runs the whole table over it. A mismatch is recorded and the loop
// goes on, so one run reports all differing cases, though a wrongly refused or wrongly accepted
// statement can also upset the cases that build on it.
TEST(AgentDbGuards, RefusalsAndAllowedChanges) {
  // Declared before the connection and the transaction, so it is destroyed after them and the
  // directory object outlives what is open inside it.
  AgentDbDir dir;
  auto conn = dir.open();
  auto& c = conn.sql();
  // Runs before the transaction below begins, so the seed rows are not part of it and would stay
  // if that transaction were rolled back.
  exec_ok(c, kSeed);
  // One transaction for all cases (a refusal aborts only its statement): one sync, not one each.
  auto tx = base::SqliteTransaction::begin(c);
  // Fatal on purpose: without a transaction, the tx->commit() at the end would have no value to
  // work on.
  ASSERT_OK(tx);
  for (const auto& t : kCases) {
    // Adds the case's label to any failure reported in this pass, since the expectation below sits
    // on the same source line for all rows and could not tell them apart.
    SCOPED_TRACE(t.what);
    auto r = c.exec(t.sql);
    // Compares the whole message, not a part of it. An empty expected text is turned into "<ok>",
    // which is what err gives for a success, so a statement that passes when it should be refused
    // shows up as "<ok>" against the guard's text, and the reverse case shows the unexpected
    // error.
    EXPECT_EQ(err(r), std::string(t.error).empty() ? "<ok>" : t.error);
  }
  // Also a check on the refusals: a guard that rolled back the whole transaction, and not just its
  // own statement, would leave nothing open to commit here.
  EXPECT_OK(tx->commit());
}

// Correction-pair rows without an input-set hash take no part in uniqueness.
TEST(AgentDbGuards, CorrectionPairsWithoutInputSetAreNeverDuplicates) {
  // A second database with the same seed, so nothing inserted or changed by the table of cases is
  // present and the test can run alone or in any order.
  AgentDbDir dir;
  auto conn = dir.open();
  auto& c = conn.sql();
  exec_ok(c, kSeed);
  // Two artifacts that have no provenance row in the seed. The inserted rows differ in artifact_id
  // only, while intake 'g1', the kind and the content hash 'n' are the same, so a uniqueness rule
  // over those three columns would refuse the second pass.
  for (const char* id : {"art2", "art3"}) {
    SCOPED_TRACE(id);
    // The column ingest_input_set_hash is left out of the list, which is the point of the case.
    // For the kind 'terms' the table above expects a repeat of intake, kind and content hash to be
    // refused even when the second row carries an input-set hash; for 'correction_pairs' it
    // expects equal content to pass under the different input sets 'i1' and 'i2'.
    EXPECT_OK(c.exec(std::string("INSERT INTO artifact_provenance (artifact_id, origin, source_label,"
                                 " normalized_content_hash, kind, rows, intake_id, created_at) VALUES ('") +
                     id + "', 'o', 's', 'n', 'correction_pairs', 1, 'g1', 1)"));
  }
}

// Checks the mapping from stored text to OperationState without a database. Unlike the chain state
// parsers tested further down, which return an error, this one answers an unknown text with an
// empty optional, so callers have to test for a value before using it.
TEST(AgentDbOperationState, ParsesExactTextsOnly) {
  using agent::OperationState;
  EXPECT_EQ(agent::operation_state_parse("EXECUTING"), OperationState::Executing);
  EXPECT_EQ(agent::operation_state_parse("ABORTED"), OperationState::Aborted);
  // One text for each way to miss: wrong letter case, a trailing space after a valid name, nothing
  // at all, and a word that is no state. Parsing that trimmed or folded case would fail here.
  for (const char* text : {"executing", "PREPARED ", "", "DONE"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(agent::operation_state_parse(text), std::nullopt);
  }
  // Agrees with the guard case on operation o2, which is seeded COMMITTED and must refuse the move
  // to FAILED.
  EXPECT_TRUE(agent::operation_state_is_terminal(OperationState::Committed));
  // Unknown does not count as an end state, so code that asks this function must still expect such
  // an operation to change.
  EXPECT_FALSE(agent::operation_state_is_terminal(OperationState::Unknown));
}

// The texts the table's check admits for its `state` column, in the order the check lists them.
std::vector<std::string> admitted_states(base::SqliteConnection& c, std::string_view table) {
  // SQLite keeps the CREATE TABLE statement as text in sqlite_master, so the check can be read
  // from the live database without a second copy of the list in the test. The result has two
  // layers: the query may fail, and it may find no such table, which leaves the inner optional
  // empty.
  auto sql = base::sql::text(c, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1", table);
  EXPECT_TRUE(sql.ok() && *sql) << table;
  // The expectation above only records a failure, and GoogleTest's fatal assertions cannot be used
  // in a function that returns a value, so the early return is what keeps the double dereference
  // below from running on nothing. The caller then compares against an empty list and fails too.
  if (!sql.ok() || !*sql) return {};
  const std::string& text = **sql;
  // Matched letter for letter, spacing included, and the first match wins. A schema that writes
  // the check with other spacing or puts another condition first is reported as not found, with
  // the table's SQL in the message.
  const std::string head = "CHECK (state IN (";
  const auto from = text.find(head);
  EXPECT_NE(from, std::string::npos) << text;
  if (from == std::string::npos) return {};
  // The first closing parenthesis after the opening text ends the list. This holds as long as no
  // state name contains a parenthesis itself; quotes found beyond this point belong to other
  // columns or checks and must not be collected.
  const auto to = text.find(')', from + head.size());
  std::vector<std::string> out;
  // Each pass starts on an opening quote. In 'A', 'B') with offsets from 0, q is 0 and close is 2,
  // which yields A; the next search starts at 3 and finds 5, close is 7, which yields B; the
  // search from 8 then lands past the parenthesis or returns npos, and either one ends the loop
  // because npos is the largest value.
  for (auto q = text.find('\'', from); q < to; q = text.find('\'', q + 1)) {
    const auto close = text.find('\'', q + 1);
    out.push_back(text.substr(q + 1, close - q - 1));
    // Moves past the closing quote before the loop searches again. Without it the closing quote
    // would be taken for an opening one, and the separator between two names would be collected as
    // a state.
    q = close;
  }
  return out;
}

// Ties three things together for executions and for run attempts: the enum values, the texts they
// are written as, and the list in the schema's check. A state added to just one of them makes the
// test fail, except for an enum value placed after Unknown, which the loops do not reach.
TEST(AgentDbChainState, TheTextsAreExactlyTheOnesTheSchemaAdmits) {
  AgentDbDir dir;
  auto conn = dir.open();
  std::vector<std::string> executions, attempts;
  // Walks the enum by number, which needs values that run from 0 without gaps and Unknown as the
  // last one. A new state therefore belongs before Unknown.
  for (int i = 0; i <= static_cast<int>(agent::ExecutionState::Unknown); ++i) {
    const auto s = static_cast<agent::ExecutionState>(i);
    executions.emplace_back(agent::execution_state_text(s));
    // The round trip shows that text and parser agree for each value, so a state written to the
    // database is read back as the same state.
    auto back = agent::execution_state_parse(agent::execution_state_text(s));
    // Stops the test on a parse error, because the next line reads the value out of the result.
    ASSERT_OK(back);
    EXPECT_EQ(*back, s);
  }
  // The same walk for run attempts, which have an enum, a pair of functions and a check of their
  // own; it rests on the same numbering with Unknown last.
  for (int i = 0; i <= static_cast<int>(agent::AttemptState::Unknown); ++i) {
    const auto s = static_cast<agent::AttemptState>(i);
    attempts.emplace_back(agent::attempt_state_text(s));
    auto back = agent::attempt_state_parse(agent::attempt_state_text(s));
    ASSERT_OK(back);
    EXPECT_EQ(*back, s);
  }
  // Comparing the vectors checks order as well as content, so the enum has to declare its states
  // in the order in which the schema lists them. An empty list from a failed lookup cannot pass,
  // as the loop has put at least one text into executions.
  EXPECT_EQ(executions, admitted_states(conn.sql(), "acl_execution"));
  EXPECT_EQ(attempts, admitted_states(conn.sql(), "acl_run_attempt"));
}

// Covers the failing side of both parsers: a text outside the list gives an error and is not
// mapped to the Unknown state, which is a real state with a stored text of its own.
TEST(AgentDbChainState, AnyOtherStoredTextIsAnError) {
  // CREATED is the telling entry: it is a valid state for a run attempt, as in the seed's r1, but
  // not for an execution, so the two parsers must not share one list.
  for (const char* text : {"running", "RUNNING ", "", "DONE", "CREATED"}) {
    SCOPED_TRACE(text);
    auto e = agent::execution_state_parse(text);
    // Has to hold before the error is read below, since a successful result carries none.
    ASSERT_FALSE(e.ok());
    // The rejected text follows the code after a colon, unchanged, so a stray space stays visible:
    // "RUNNING " gives EXECUTION_STATE_UNKNOWN:RUNNING with the space at the end, and the empty
    // text gives the code and a bare colon.
    EXPECT_EQ(e.error(), std::string("EXECUTION_STATE_UNKNOWN:") + text);
  }
  // The mirror image of the list above: QUEUED is a state of executions and no state of attempts,
  // and here the stray space stands in front of the name.
  for (const char* text : {"running", " RUNNING", "", "QUEUED"}) {
    SCOPED_TRACE(text);
    auto a = agent::attempt_state_parse(text);
    ASSERT_FALSE(a.ok());
    // Asks for the error code alone, so unlike the execution case this does not pin down what
    // follows the code in the message.
    EXPECT_TRUE(a.is("RUN_ATTEMPT_STATE_UNKNOWN"));
  }
  EXPECT_TRUE(agent::attempt_state_is_terminal(agent::AttemptState::Cancelled));
  // Of the three attempt states checked here only Cancelled is final. Unknown and Interrupted
  // leave the attempt open to a further change, so code that waits for an end state must not stop
  // at either of them.
  EXPECT_FALSE(agent::attempt_state_is_terminal(agent::AttemptState::Unknown));
  EXPECT_FALSE(agent::attempt_state_is_terminal(agent::AttemptState::Interrupted));
}

}  // namespace
}  // namespace linvo::app::testing
