// Version 3: the model-call ledger is rebuilt in a stricter shape and its version-2 rows are
// converted (never dropped): every logical call gets its deterministic request id and a budget
// hold state, every attempt what was observed of its response, and each execution a cursor of
// call ordinals.
#include <optional>
#include <string>
#include <vector>

#include "base/random.hpp"
#include "desktop/src/agent/db/migrate.hpp"
#include "desktop/src/agent/db/request_id.hpp"

namespace linvo::app::agent {

// Rebuilds the two model-call tables beside the old ones, copies the old rows across with their
// states translated, then gives the new tables the old names. agent_schema_v3_steps drives it: new
// tables, then calls, then the attempts that reference them, then corrections that need both, then
// the swap, and the triggers last. V2Call and V2Attempt hold the old rows between read and insert.
// model_call_request_uuid builds a name-based UUID from the logical call id, so both converters
// reach the same request id for a call without passing it between them.
std::string model_call_request_uuid(std::string_view logical_call_id) {
  std::string name = "urn:linvo:model-call:";
  name.append(logical_call_id);
  return base::uuid_v5(base::kUuidNamespaceUrl, name);
}

namespace {

// The _v3 suffix lets these tables stand beside the old ones while those are still being read. The
// last CHECK of the call table ties hold_state to state, so an update that leaves one pair for
// another must set both in one statement: DISPATCHING with RESERVED may become RETRYABLE with
// RELEASED, but RETRYABLE with RESERVED is refused. request_id is unique among logical calls,
// while attempts repeat the id of their call and are told apart by attempt_no.
constexpr std::string_view kCreateTables = R"SQL(
CREATE TABLE execution_model_cursor (
  execution_id TEXT PRIMARY KEY REFERENCES acl_execution(execution_id),
  next_call_ordinal INTEGER NOT NULL CHECK (next_call_ordinal > 0)
);
CREATE TABLE logical_model_call_v3 (
  logical_call_id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES acl_execution(execution_id),
  call_ordinal INTEGER NOT NULL CHECK (call_ordinal >= 0),
  run_attempt_id TEXT REFERENCES acl_run_attempt(run_attempt_id),
  request_id TEXT NOT NULL UNIQUE,
  request_body_hash TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('NEW', 'DISPATCHING', 'RETRYABLE', 'SETTLED', 'USAGE_UNKNOWN')),
  hold_state TEXT NOT NULL CHECK (hold_state IN ('RESERVED', 'RELEASED', 'ACTIVE', 'SETTLED')),
  usage_json TEXT,
  created_at INTEGER NOT NULL,
  settled_at INTEGER,
  UNIQUE (execution_id, call_ordinal),
  CHECK ((state IN ('NEW', 'DISPATCHING') AND hold_state = 'RESERVED')
      OR (state = 'RETRYABLE' AND hold_state = 'RELEASED')
      OR (state = 'SETTLED' AND hold_state = 'SETTLED')
      OR (state = 'USAGE_UNKNOWN' AND hold_state = 'ACTIVE'))
);
CREATE TABLE model_call_attempt_v3 (
  attempt_id TEXT PRIMARY KEY,
  logical_call_id TEXT NOT NULL REFERENCES logical_model_call_v3(logical_call_id),
  attempt_no INTEGER NOT NULL CHECK (attempt_no >= 1),
  request_id TEXT NOT NULL,
  request_body_hash TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('DISPATCHING', 'FAILED_NOT_SENT', 'SETTLED', 'USAGE_UNKNOWN')),
  outcome TEXT,
  upstream_request_id TEXT,
  headers_received INTEGER NOT NULL DEFAULT 0 CHECK (headers_received IN (0, 1)),
  response_bytes INTEGER NOT NULL DEFAULT 0 CHECK (response_bytes >= 0),
  saw_done INTEGER NOT NULL DEFAULT 0 CHECK (saw_done IN (0, 1)),
  usage_json TEXT,
  error_code TEXT,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  UNIQUE (logical_call_id, attempt_no)
);
)SQL";

// Runs before the transition guard exists, which would refuse the step from NEW to USAGE_UNKNOWN.
// A PREPARED call with a SENT attempt arrives here as NEW with an unknown attempt, and becomes
// USAGE_UNKNOWN with an ACTIVE hold; a SETTLED call is left alone whatever its attempts say.
// Cursors start one past the highest ordinal: 0, 1, 2 give 3, and a lone 0 gives 1. An execution
// without calls gets no cursor row.
constexpr std::string_view kSettleUnknownAndSeedCursors = R"SQL(
UPDATE logical_model_call_v3
   SET state = 'USAGE_UNKNOWN', hold_state = 'ACTIVE', usage_json = NULL, settled_at = NULL
 WHERE state <> 'SETTLED'
   AND EXISTS (SELECT 1 FROM model_call_attempt_v3 a
                WHERE a.logical_call_id = logical_model_call_v3.logical_call_id
                  AND a.state = 'USAGE_UNKNOWN');
INSERT INTO execution_model_cursor (execution_id, next_call_ordinal)
SELECT execution_id, CASE WHEN MAX(call_ordinal) < 1 THEN 1 ELSE MAX(call_ordinal) + 1 END
  FROM logical_model_call_v3 GROUP BY execution_id;
)SQL";

// Must follow both conversions, since the old rows are gone afterwards. In its default mode
// SQLite's rename also rewrites the REFERENCES clause of the attempt table, so that it points at
// logical_model_call and not at the _v3 name.
constexpr std::string_view kSwapTables = R"SQL(
DROP TRIGGER model_call_attempt_identity_guard;
DROP TRIGGER model_call_attempt_no_delete;
DROP TRIGGER logical_model_call_identity_guard;
DROP TRIGGER logical_model_call_no_delete;
DROP TABLE model_call_attempt;
DROP TABLE logical_model_call;
ALTER TABLE logical_model_call_v3 RENAME TO logical_model_call;
ALTER TABLE model_call_attempt_v3 RENAME TO model_call_attempt;
)SQL";

// The guards compare with IS NOT because <> yields NULL when one side is NULL, and a NULL
// condition does not fire a trigger. A cursor at 3 can become 4, but not stay at 3 or jump to 5.
// The run binding guard also refuses a run attempt that does not exist, as its subquery then
// yields NULL. SETTLED is final for calls and attempts, FAILED_NOT_SENT is final for attempts, and
// USAGE_UNKNOWN can still become SETTLED.
constexpr std::string_view kCreateTriggers = R"SQL(
CREATE TRIGGER execution_model_cursor_monotonic BEFORE UPDATE ON execution_model_cursor
WHEN NEW.execution_id IS NOT OLD.execution_id OR NEW.next_call_ordinal IS NOT OLD.next_call_ordinal + 1
BEGIN SELECT RAISE(ABORT, 'execution model cursor must advance exactly once'); END;
CREATE TRIGGER execution_model_cursor_no_delete BEFORE DELETE ON execution_model_cursor
BEGIN SELECT RAISE(ABORT, 'execution_model_cursor rows are permanent'); END;
CREATE TRIGGER logical_model_call_identity_guard BEFORE UPDATE ON logical_model_call
WHEN NEW.logical_call_id IS NOT OLD.logical_call_id OR NEW.execution_id IS NOT OLD.execution_id
  OR NEW.call_ordinal IS NOT OLD.call_ordinal OR NEW.request_id IS NOT OLD.request_id
  OR NEW.request_body_hash IS NOT OLD.request_body_hash OR NEW.created_at IS NOT OLD.created_at
  OR NEW.run_attempt_id IS NOT OLD.run_attempt_id
BEGIN SELECT RAISE(ABORT, 'logical model call identity is immutable'); END;
CREATE TRIGGER logical_model_call_binding_guard BEFORE INSERT ON logical_model_call
WHEN NEW.run_attempt_id IS NOT NULL
  AND NEW.execution_id IS NOT (SELECT execution_id FROM acl_run_attempt
                                WHERE run_attempt_id = NEW.run_attempt_id)
BEGIN SELECT RAISE(ABORT, 'logical model call run binding mismatch'); END;
CREATE TRIGGER logical_model_call_transition_guard BEFORE UPDATE OF state ON logical_model_call
WHEN NOT (NEW.state IS OLD.state
  OR (OLD.state = 'NEW' AND NEW.state = 'DISPATCHING')
  OR (OLD.state = 'DISPATCHING' AND NEW.state IN ('RETRYABLE', 'SETTLED', 'USAGE_UNKNOWN'))
  OR (OLD.state = 'RETRYABLE' AND NEW.state = 'DISPATCHING')
  OR (OLD.state = 'USAGE_UNKNOWN' AND NEW.state = 'SETTLED'))
BEGIN SELECT RAISE(ABORT, 'logical model call transition rejected'); END;
CREATE TRIGGER logical_model_call_no_delete BEFORE DELETE ON logical_model_call
BEGIN SELECT RAISE(ABORT, 'logical_model_call rows are permanent'); END;
CREATE TRIGGER model_call_attempt_binding_guard BEFORE INSERT ON model_call_attempt
WHEN NOT EXISTS (SELECT 1 FROM logical_model_call l
                  WHERE l.logical_call_id = NEW.logical_call_id
                    AND l.request_id = NEW.request_id
                    AND l.request_body_hash = NEW.request_body_hash)
BEGIN SELECT RAISE(ABORT, 'attempt identity differs from logical call'); END;
CREATE TRIGGER model_call_attempt_identity_guard BEFORE UPDATE ON model_call_attempt
WHEN NEW.attempt_id IS NOT OLD.attempt_id OR NEW.logical_call_id IS NOT OLD.logical_call_id
  OR NEW.attempt_no IS NOT OLD.attempt_no OR NEW.request_id IS NOT OLD.request_id
  OR NEW.request_body_hash IS NOT OLD.request_body_hash OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'model call attempt identity is immutable'); END;
CREATE TRIGGER model_call_attempt_terminal_guard BEFORE UPDATE OF state ON model_call_attempt
WHEN (OLD.state IN ('FAILED_NOT_SENT', 'SETTLED') AND NEW.state IS NOT OLD.state)
  OR (OLD.state = 'USAGE_UNKNOWN' AND NEW.state NOT IN ('USAGE_UNKNOWN', 'SETTLED'))
BEGIN SELECT RAISE(ABORT, 'model call attempt terminal transition rejected'); END;
CREATE TRIGGER model_call_attempt_no_delete BEFORE DELETE ON model_call_attempt
BEGIN SELECT RAISE(ABORT, 'model_call_attempt rows are permanent'); END;
)SQL";

// A version-2 call with its state still in the old wording, which convert_calls translates. The
// optional members carry NULL through, so a missing usage or settling time does not turn into an
// empty text or 0.
struct V2Call {
  std::string id, execution_id, body_hash, state;
  std::int64_t ordinal = 0, created_at = 0;
  std::optional<std::string> usage;
  std::optional<std::int64_t> settled_at;
};

// call_id ties the attempt to its call and is also the input from which convert_attempts derives
// the request id.
struct V2Attempt {
  std::string id, call_id, body_hash, state;
  std::int64_t attempt_no = 0, created_at = 0;
  std::optional<std::string> usage, error_code;
  std::optional<std::int64_t> finished_at;
};

// Loads the whole table into memory, so the read is over before convert_calls begins to insert.
// The getters go by position and must stay in step with the SELECT list.
base::Result<std::vector<V2Call>> read_v2_calls(base::SqliteConnection& c) {
  LINVO_ASSIGN_OR_RETURN(auto st, c.prepare(
      "SELECT logical_call_id, execution_id, call_ordinal, request_body_hash, state, usage_json,"
      " created_at, settled_at FROM logical_model_call ORDER BY execution_id, call_ordinal"));
  std::vector<V2Call> out;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    V2Call v;
    LINVO_ASSIGN_OR_RETURN(v.id, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(v.execution_id, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(v.ordinal, st.get_int64(2));
    LINVO_ASSIGN_OR_RETURN(v.body_hash, st.get_text(3));
    LINVO_ASSIGN_OR_RETURN(v.state, st.get_text(4));
    LINVO_ASSIGN_OR_RETURN(v.usage, st.get_optional_text(5));
    LINVO_ASSIGN_OR_RETURN(v.created_at, st.get_int64(6));
    LINVO_ASSIGN_OR_RETURN(v.settled_at, st.get_optional_int64(7));
    out.push_back(std::move(v));
  }
  return out;
}

// Positions differ from read_v2_calls: error_code sits at 6, which puts created_at at 7 and
// finished_at at 8.
base::Result<std::vector<V2Attempt>> read_v2_attempts(base::SqliteConnection& c) {
  LINVO_ASSIGN_OR_RETURN(auto st, c.prepare(
      "SELECT attempt_id, logical_call_id, attempt_no, request_body_hash, state, usage_json,"
      " error_code, created_at, finished_at FROM model_call_attempt"
      " ORDER BY logical_call_id, attempt_no"));
  std::vector<V2Attempt> out;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    V2Attempt v;
    LINVO_ASSIGN_OR_RETURN(v.id, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(v.call_id, st.get_text(1));
    LINVO_ASSIGN_OR_RETURN(v.attempt_no, st.get_int64(2));
    LINVO_ASSIGN_OR_RETURN(v.body_hash, st.get_text(3));
    LINVO_ASSIGN_OR_RETURN(v.state, st.get_text(4));
    LINVO_ASSIGN_OR_RETURN(v.usage, st.get_optional_text(5));
    LINVO_ASSIGN_OR_RETURN(v.error_code, st.get_optional_text(6));
    LINVO_ASSIGN_OR_RETURN(v.created_at, st.get_int64(7));
    LINVO_ASSIGN_OR_RETURN(v.finished_at, st.get_optional_int64(8));
    out.push_back(std::move(v));
  }
  return out;
}

base::Result<void> convert_calls(base::SqliteConnection& c) {
  LINVO_ASSIGN_OR_RETURN(auto calls, read_v2_calls(c));
  // run_attempt_id is NULL for every converted call, and the identity guard created later freezes
  // it, so these calls stay without a run attempt.
  LINVO_ASSIGN_OR_RETURN(auto ins, c.prepare(
      "INSERT INTO logical_model_call_v3 (logical_call_id, execution_id, call_ordinal,"
      " run_attempt_id, request_id, request_body_hash, state, hold_state, usage_json, created_at,"
      " settled_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"));
  for (const auto& v : calls) {
    std::string_view state, hold;
    // NEW is provisional here: kSettleUnknownAndSeedCursors moves the call on if one of its
    // attempts turns out unknown.
    if (v.state == "PREPARED") {
      state = "NEW";
      hold = "RESERVED";
    } else if (v.state == "SETTLED") {
      state = "SETTLED";
      hold = "SETTLED";
    } else if (v.state == "DISPATCHING" || v.state == "USAGE_UNKNOWN" || v.state == "FAILED") {
      // A FAILED call lands here too and so keeps an ACTIVE hold, not a released one. The
      // transition guard later lets it move only to SETTLED.
      state = "USAGE_UNKNOWN";
      hold = "ACTIVE";
    } else {
      // An unlisted state stops the migration and is quoted in the error, so no row is skipped or
      // given a guessed state.
      return base::Error{"V2_LOGICAL_CALL_STATE_INVALID:" + v.state};
    }
    // The statement is reused, so all ten parameters are bound on each pass, absent optionals
    // included; otherwise a value of the previous row could carry over.
    ins.reset();
    LINVO_TRY(ins.bind(1, v.id));
    LINVO_TRY(ins.bind(2, v.execution_id));
    LINVO_TRY(ins.bind(3, v.ordinal));
    LINVO_TRY(ins.bind(4, model_call_request_uuid(v.id)));
    LINVO_TRY(ins.bind(5, v.body_hash));
    LINVO_TRY(ins.bind(6, state));
    LINVO_TRY(ins.bind(7, hold));
    LINVO_TRY(ins.bind(8, v.usage));
    LINVO_TRY(ins.bind(9, v.created_at));
    LINVO_TRY(base::sql::bind_one(ins, 10, v.settled_at));
    LINVO_TRY(ins.run());
  }
  return {};
}

base::Result<void> convert_attempts(base::SqliteConnection& c) {
  LINVO_ASSIGN_OR_RETURN(auto attempts, read_v2_attempts(c));
  // ?8 fills headers_received, response_bytes and saw_done alike, so a row gets either 1, 1, 1 or
  // 0, 0, 0.
  LINVO_ASSIGN_OR_RETURN(auto ins, c.prepare(
      "INSERT INTO model_call_attempt_v3 (attempt_id, logical_call_id, attempt_no, request_id,"
      " request_body_hash, state, outcome, upstream_request_id, headers_received, response_bytes,"
      " saw_done, usage_json, error_code, created_at, finished_at)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, NULL, ?8, ?8, ?8, ?9, ?10, ?11, ?12)"));
  for (const auto& v : attempts) {
    std::string_view state, outcome;
    int observed = 0;
    if (v.state == "ACKED") {
      // The old ledger kept no byte count; 1 only says that a response was seen.
      state = "SETTLED";
      outcome = "RESPONSE_COMPLETE";
      observed = 1;
    } else if (v.state == "PREPARED" || v.state == "SENT" || v.state == "UNKNOWN" ||
               v.state == "FAILED") {
      // Even an attempt that was only PREPARED becomes unknown and not FAILED_NOT_SENT. This state
      // is also what later pulls an unsettled parent call to USAGE_UNKNOWN.
      state = "USAGE_UNKNOWN";
      outcome = "LEGACY_OBSERVATION_INCOMPLETE";
    } else {
      return base::Error{"V2_MODEL_ATTEMPT_STATE_INVALID:" + v.state};
    }
    ins.reset();
    LINVO_TRY(ins.bind(1, v.id));
    LINVO_TRY(ins.bind(2, v.call_id));
    LINVO_TRY(ins.bind(3, v.attempt_no));
    // Derived from call_id and not from the attempt's own id, since it has to equal the request_id
    // stored with the call.
    LINVO_TRY(ins.bind(4, model_call_request_uuid(v.call_id)));
    LINVO_TRY(ins.bind(5, v.body_hash));
    LINVO_TRY(ins.bind(6, state));
    LINVO_TRY(ins.bind(7, outcome));
    LINVO_TRY(ins.bind(8, observed));
    // The attempt keeps its usage even when its state is unknown, while the unsettled call above
    // it has its own usage cleared afterwards.
    LINVO_TRY(ins.bind(9, v.usage));
    LINVO_TRY(ins.bind(10, v.error_code));
    LINVO_TRY(ins.bind(11, v.created_at));
    LINVO_TRY(base::sql::bind_one(ins, 12, v.finished_at));
    LINVO_TRY(ins.run());
  }
  return {};
}

}  // namespace

// Opens no transaction itself, so undoing the earlier steps after a failure is up to the caller.
// It cannot be repeated on a finished database, where creating execution_model_cursor fails.
base::Result<void> agent_schema_v3_steps(base::SqliteConnection& c) {
  LINVO_TRY(c.exec(kCreateTables));
  LINVO_TRY(convert_calls(c));
  LINVO_TRY(convert_attempts(c));
  LINVO_TRY(c.exec(kSettleUnknownAndSeedCursors));
  LINVO_TRY(c.exec(kSwapTables));
  // Cannot move up: four of these trigger names are free only after kSwapTables, and only then do
  // the table names mean the new tables.
  return c.exec(kCreateTriggers);
}

}  // namespace linvo::app::agent
