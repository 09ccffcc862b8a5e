// Version 2: the run-ledger tables (sessions, turns, executions, run attempts, driver mappings
// and events), permission batches, the first shape of the model-call ledger and the singleton
// runtime-control row.
#include "desktop/src/agent/db/migrate.hpp"

namespace linvo::app::agent {

// Runs once, after version 1, whose task_segment and operation it alters; a second run fails at
// the first ALTER because the column already exists. Rows already present take the defaults:
// segments get owner_epoch 1, the same number as the epoch in the control row inserted at the end,
// and operations get authorized_until 0. The trigger on authorized_until then fixes that value, so
// a new operation must give it in its INSERT; if it is left out, the row keeps 0 and no later
// UPDATE can raise it.
std::string_view agent_schema_v2_sql() {
  // The ledger is a chain held together by unique keys. A conversation has at most one
  // acl_session, an input message gives at most one turn in its session, and a turn has at most
  // one acl_execution. Submitting the same message twice therefore fails at the second turn insert
  // instead of starting a second run. Repeated work goes one level lower, as acl_run_attempt rows
  // numbered from 1 within the execution, each with its reason. The REFERENCES clauses are
  // enforced only on a connection where foreign_keys is on, and then a parent must be inserted
  // before its child.
  static constexpr std::string_view kSql = R"SQL(
ALTER TABLE task_segment ADD COLUMN owner_epoch INTEGER NOT NULL DEFAULT 1;
ALTER TABLE task_segment ADD COLUMN claimed_by TEXT;
ALTER TABLE task_segment ADD COLUMN terminal_reason TEXT;

ALTER TABLE operation ADD COLUMN authorized_until INTEGER NOT NULL DEFAULT 0;
CREATE TRIGGER operation_authorized_until_immutable BEFORE UPDATE OF authorized_until ON operation
WHEN NEW.authorized_until IS NOT OLD.authorized_until
BEGIN SELECT RAISE(ABORT, 'operation authorized_until is immutable'); END;

CREATE TABLE acl_session (
  session_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL UNIQUE,
  state TEXT NOT NULL CHECK (state IN ('ACTIVE', 'ARCHIVED')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TRIGGER acl_session_identity_guard BEFORE UPDATE ON acl_session
WHEN NEW.session_id IS NOT OLD.session_id OR NEW.conversation_id IS NOT OLD.conversation_id
  OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'acl_session identity is immutable'); END;
CREATE TRIGGER acl_session_no_delete BEFORE DELETE ON acl_session
BEGIN SELECT RAISE(ABORT, 'acl_session rows are permanent'); END;

CREATE TABLE acl_turn (
  turn_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES acl_session(session_id),
  turn_ordinal INTEGER NOT NULL,
  input_message_id TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('CREATED', 'RUNNING', 'INTERRUPTED', 'COMPLETED', 'FAILED', 'CANCELLED')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (session_id, turn_ordinal),
  UNIQUE (session_id, input_message_id)
);
CREATE TRIGGER acl_turn_identity_guard BEFORE UPDATE ON acl_turn
WHEN NEW.turn_id IS NOT OLD.turn_id OR NEW.session_id IS NOT OLD.session_id
  OR NEW.turn_ordinal IS NOT OLD.turn_ordinal OR NEW.input_message_id IS NOT OLD.input_message_id
  OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'acl_turn identity is immutable'); END;
CREATE TRIGGER acl_turn_no_delete BEFORE DELETE ON acl_turn
BEGIN SELECT RAISE(ABORT, 'acl_turn rows are permanent'); END;

CREATE TABLE acl_execution (
  execution_id TEXT PRIMARY KEY,
  turn_id TEXT NOT NULL UNIQUE REFERENCES acl_turn(turn_id),
  driver_kind TEXT NOT NULL CHECK (driver_kind = 'kestrum2'),
  driver_version TEXT NOT NULL,
  driver_digest TEXT NOT NULL,
  owner_epoch INTEGER NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('QUEUED', 'RUNNING', 'INTERRUPTED', 'COMPLETED', 'FAILED', 'CANCELLED', 'UNKNOWN')),
  queue_order INTEGER,
  claimed_by TEXT,
  revision INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX ux_acl_execution_queue ON acl_execution(queue_order) WHERE queue_order IS NOT NULL;
CREATE TRIGGER acl_execution_identity_guard BEFORE UPDATE ON acl_execution
WHEN NEW.execution_id IS NOT OLD.execution_id OR NEW.turn_id IS NOT OLD.turn_id
  OR NEW.driver_kind IS NOT OLD.driver_kind OR NEW.driver_version IS NOT OLD.driver_version
  OR NEW.driver_digest IS NOT OLD.driver_digest OR NEW.owner_epoch IS NOT OLD.owner_epoch
  OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'acl_execution identity is immutable'); END;
CREATE TRIGGER acl_execution_terminal_guard BEFORE UPDATE OF state ON acl_execution
WHEN OLD.state IN ('COMPLETED', 'FAILED', 'CANCELLED') AND NEW.state IS NOT OLD.state
BEGIN SELECT RAISE(ABORT, 'acl_execution terminal states have no out-edges'); END;
CREATE TRIGGER acl_execution_no_delete BEFORE DELETE ON acl_execution
BEGIN SELECT RAISE(ABORT, 'acl_execution rows are permanent'); END;

CREATE TABLE acl_run_attempt (
  run_attempt_id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES acl_execution(execution_id),
  attempt_no INTEGER NOT NULL CHECK (attempt_no >= 1),
  reason TEXT NOT NULL CHECK (reason IN ('INITIAL', 'PERMISSION_RESUME', 'RECOVERY')),
  driver_run_id TEXT UNIQUE,
  checkpoint_id TEXT,
  state TEXT NOT NULL CHECK (state IN ('CREATED', 'RUNNING', 'INTERRUPTED', 'COMPLETED', 'FAILED', 'CANCELLED', 'UNKNOWN')),
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  UNIQUE (execution_id, attempt_no)
);
CREATE TRIGGER acl_run_attempt_identity_guard BEFORE UPDATE ON acl_run_attempt
WHEN NEW.run_attempt_id IS NOT OLD.run_attempt_id OR NEW.execution_id IS NOT OLD.execution_id
  OR NEW.attempt_no IS NOT OLD.attempt_no OR NEW.reason IS NOT OLD.reason
  OR NEW.started_at IS NOT OLD.started_at
  OR (OLD.driver_run_id IS NOT NULL AND NEW.driver_run_id IS NOT OLD.driver_run_id)
BEGIN SELECT RAISE(ABORT, 'acl_run_attempt identity is immutable'); END;
CREATE TRIGGER acl_run_attempt_terminal_guard BEFORE UPDATE OF state ON acl_run_attempt
WHEN OLD.state IN ('COMPLETED', 'FAILED', 'CANCELLED') AND NEW.state IS NOT OLD.state
BEGIN SELECT RAISE(ABORT, 'acl_run_attempt terminal states have no out-edges'); END;
CREATE TRIGGER acl_run_attempt_no_delete BEFORE DELETE ON acl_run_attempt
BEGIN SELECT RAISE(ABORT, 'acl_run_attempt rows are permanent'); END;

CREATE TABLE acl_driver_mapping (
  acl_kind TEXT NOT NULL CHECK (acl_kind IN ('session', 'execution', 'run_attempt')),
  acl_id TEXT NOT NULL,
  driver_kind TEXT NOT NULL CHECK (driver_kind IN ('thread', 'run', 'checkpoint')),
  driver_id TEXT NOT NULL,
  driver_version TEXT NOT NULL,
  driver_digest TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (acl_kind, acl_id, driver_kind),
  UNIQUE (driver_kind, driver_id)
);
CREATE TRIGGER acl_driver_mapping_no_update BEFORE UPDATE ON acl_driver_mapping
BEGIN SELECT RAISE(ABORT, 'acl_driver_mapping is append-only'); END;
CREATE TRIGGER acl_driver_mapping_no_delete BEFORE DELETE ON acl_driver_mapping
BEGIN SELECT RAISE(ABORT, 'acl_driver_mapping is append-only'); END;

CREATE TABLE acl_event (
  ingest_order INTEGER PRIMARY KEY AUTOINCREMENT,
  execution_id TEXT NOT NULL REFERENCES acl_execution(execution_id),
  run_attempt_id TEXT NOT NULL REFERENCES acl_run_attempt(run_attempt_id),
  driver_run_id TEXT NOT NULL,
  driver_event_id TEXT NOT NULL,
  subindex INTEGER NOT NULL CHECK (subindex >= 0),
  event_type TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('SSE', 'CHECKPOINT', 'RUN_STATUS')),
  occurred_at INTEGER NOT NULL,
  payload_hash TEXT NOT NULL,
  payload_ref TEXT REFERENCES sensitive_blob(blob_ref),
  UNIQUE (driver_run_id, driver_event_id, subindex)
);
CREATE INDEX idx_acl_event_execution ON acl_event(execution_id, ingest_order);
CREATE TRIGGER acl_event_no_update BEFORE UPDATE ON acl_event
BEGIN SELECT RAISE(ABORT, 'acl_event is append-only'); END;
CREATE TRIGGER acl_event_no_delete BEFORE DELETE ON acl_event
BEGIN SELECT RAISE(ABORT, 'acl_event is append-only'); END;

CREATE TABLE acl_event_cursor (
  driver_run_id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES acl_execution(execution_id),
  run_attempt_id TEXT NOT NULL REFERENCES acl_run_attempt(run_attempt_id),
  last_event_id TEXT,
  last_seq INTEGER,
  gap_state TEXT NOT NULL CHECK (gap_state IN ('NONE', 'GAP_DETECTED', 'RECOVERY_REQUIRED', 'RECOVERED_CHECKPOINT')),
  run_status TEXT,
  updated_at INTEGER NOT NULL
);
CREATE TRIGGER acl_event_cursor_identity_guard BEFORE UPDATE ON acl_event_cursor
WHEN NEW.driver_run_id IS NOT OLD.driver_run_id OR NEW.execution_id IS NOT OLD.execution_id
  OR NEW.run_attempt_id IS NOT OLD.run_attempt_id
BEGIN SELECT RAISE(ABORT, 'acl_event_cursor identity is immutable'); END;
CREATE TRIGGER acl_event_cursor_no_delete BEFORE DELETE ON acl_event_cursor
BEGIN SELECT RAISE(ABORT, 'acl_event_cursor rows are permanent'); END;

CREATE TABLE permission_batch (
  batch_id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES acl_execution(execution_id),
  run_attempt_id TEXT NOT NULL REFERENCES acl_run_attempt(run_attempt_id),
  interrupt_instance_id TEXT NOT NULL,
  checkpoint_id TEXT NOT NULL,
  action_count INTEGER NOT NULL CHECK (action_count >= 1),
  state TEXT NOT NULL CHECK (state IN ('PENDING', 'READY', 'CLAIMED', 'RESUMED', 'CANCELLED')),
  revision INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  UNIQUE (run_attempt_id, interrupt_instance_id)
);
CREATE TRIGGER permission_batch_identity_guard BEFORE UPDATE ON permission_batch
WHEN NEW.batch_id IS NOT OLD.batch_id OR NEW.execution_id IS NOT OLD.execution_id
  OR NEW.run_attempt_id IS NOT OLD.run_attempt_id
  OR NEW.interrupt_instance_id IS NOT OLD.interrupt_instance_id
  OR NEW.checkpoint_id IS NOT OLD.checkpoint_id OR NEW.action_count IS NOT OLD.action_count
  OR NEW.created_at IS NOT OLD.created_at OR NEW.expires_at IS NOT OLD.expires_at
BEGIN SELECT RAISE(ABORT, 'permission_batch identity is immutable'); END;
CREATE TRIGGER permission_batch_no_delete BEFORE DELETE ON permission_batch
BEGIN SELECT RAISE(ABORT, 'permission_batch rows are permanent'); END;

CREATE TABLE permission_item (
  batch_id TEXT NOT NULL REFERENCES permission_batch(batch_id),
  item_index INTEGER NOT NULL CHECK (item_index >= 0),
  tool_call_id TEXT NOT NULL,
  tool_name TEXT NOT NULL,
  subject_hash TEXT NOT NULL,
  subject_json TEXT NOT NULL,
  decision_json TEXT,
  decided_at INTEGER,
  PRIMARY KEY (batch_id, item_index),
  UNIQUE (batch_id, tool_call_id)
);
CREATE TRIGGER permission_item_identity_guard BEFORE UPDATE ON permission_item
WHEN NEW.batch_id IS NOT OLD.batch_id OR NEW.item_index IS NOT OLD.item_index
  OR NEW.tool_call_id IS NOT OLD.tool_call_id OR NEW.tool_name IS NOT OLD.tool_name
  OR NEW.subject_hash IS NOT OLD.subject_hash OR NEW.subject_json IS NOT OLD.subject_json
  OR (OLD.decision_json IS NOT NULL AND NEW.decision_json IS NOT OLD.decision_json)
BEGIN SELECT RAISE(ABORT, 'permission item identity and decision are immutable'); END;
CREATE TRIGGER permission_item_no_delete BEFORE DELETE ON permission_item
BEGIN SELECT RAISE(ABORT, 'permission_item rows are permanent'); END;

CREATE TABLE permission_resume_outbox (
  batch_id TEXT PRIMARY KEY REFERENCES permission_batch(batch_id),
  decisions_json TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('PENDING', 'CLAIMED', 'SENT', 'CANCELLED')),
  created_at INTEGER NOT NULL,
  claimed_at INTEGER,
  sent_at INTEGER
);
CREATE TRIGGER permission_resume_outbox_identity_guard BEFORE UPDATE ON permission_resume_outbox
WHEN NEW.batch_id IS NOT OLD.batch_id OR NEW.decisions_json IS NOT OLD.decisions_json
  OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'permission resume payload is immutable'); END;
CREATE TRIGGER permission_resume_outbox_no_delete BEFORE DELETE ON permission_resume_outbox
BEGIN SELECT RAISE(ABORT, 'permission_resume_outbox rows are permanent'); END;

CREATE TABLE logical_model_call (
  logical_call_id TEXT PRIMARY KEY,
  execution_id TEXT NOT NULL REFERENCES acl_execution(execution_id),
  call_ordinal INTEGER NOT NULL CHECK (call_ordinal >= 0),
  request_body_hash TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('PREPARED', 'DISPATCHING', 'SETTLED', 'USAGE_UNKNOWN', 'FAILED')),
  usage_json TEXT,
  created_at INTEGER NOT NULL,
  settled_at INTEGER,
  UNIQUE (execution_id, call_ordinal)
);
CREATE TRIGGER logical_model_call_identity_guard BEFORE UPDATE ON logical_model_call
WHEN NEW.logical_call_id IS NOT OLD.logical_call_id OR NEW.execution_id IS NOT OLD.execution_id
  OR NEW.call_ordinal IS NOT OLD.call_ordinal OR NEW.request_body_hash IS NOT OLD.request_body_hash
  OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'logical model call identity is immutable'); END;
CREATE TRIGGER logical_model_call_no_delete BEFORE DELETE ON logical_model_call
BEGIN SELECT RAISE(ABORT, 'logical_model_call rows are permanent'); END;

CREATE TABLE model_call_attempt (
  attempt_id TEXT PRIMARY KEY,
  logical_call_id TEXT NOT NULL REFERENCES logical_model_call(logical_call_id),
  attempt_no INTEGER NOT NULL CHECK (attempt_no >= 1),
  request_id TEXT NOT NULL UNIQUE,
  request_body_hash TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('PREPARED', 'SENT', 'ACKED', 'UNKNOWN', 'FAILED')),
  usage_json TEXT,
  error_code TEXT,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  UNIQUE (logical_call_id, attempt_no)
);
CREATE TRIGGER model_call_attempt_identity_guard BEFORE UPDATE ON model_call_attempt
WHEN NEW.attempt_id IS NOT OLD.attempt_id OR NEW.logical_call_id IS NOT OLD.logical_call_id
  OR NEW.attempt_no IS NOT OLD.attempt_no OR NEW.request_id IS NOT OLD.request_id
  OR NEW.request_body_hash IS NOT OLD.request_body_hash OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'model call attempt identity is immutable'); END;
CREATE TRIGGER model_call_attempt_no_delete BEFORE DELETE ON model_call_attempt
BEGIN SELECT RAISE(ABORT, 'model_call_attempt rows are permanent'); END;

CREATE TABLE agent_runtime_control (
  singleton INTEGER PRIMARY KEY CHECK (singleton = 1),
  owner TEXT NOT NULL CHECK (owner IN ('LEGACY', 'KESTRUM2')),
  epoch INTEGER NOT NULL CHECK (epoch >= 1),
  admission TEXT NOT NULL CHECK (admission IN ('ACTIVE', 'DRAINING', 'CLOSED')),
  updated_at INTEGER NOT NULL
);

CREATE TABLE runtime_cutover_audit (
  audit_order INTEGER PRIMARY KEY AUTOINCREMENT,
  event TEXT NOT NULL,
  owner TEXT NOT NULL,
  epoch INTEGER NOT NULL,
  detail TEXT,
  occurred_at INTEGER NOT NULL
);
CREATE TRIGGER runtime_cutover_audit_no_update BEFORE UPDATE ON runtime_cutover_audit
BEGIN SELECT RAISE(ABORT, 'runtime_cutover_audit is append-only'); END;
CREATE TRIGGER runtime_cutover_audit_no_delete BEFORE DELETE ON runtime_cutover_audit
BEGIN SELECT RAISE(ABORT, 'runtime_cutover_audit is append-only'); END;

INSERT INTO agent_runtime_control (singleton, owner, epoch, admission, updated_at)
VALUES (1, 'LEGACY', 1, 'ACTIVE', 0);
)SQL";
  return kSql;
}

}  // namespace linvo::app::agent
