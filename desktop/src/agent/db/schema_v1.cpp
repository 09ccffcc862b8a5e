// Version 1: the base schema. Bodies that may hold the user's text live only in sensitive_blob;
// every other table keeps a reference and a hash. Rows are permanent and mostly immutable: the
// triggers refuse deletes and every change outside the named lifecycle columns.
#include "desktop/src/agent/db/migrate.hpp"

namespace linvo::app::agent {

// Returns one script of many statements that expects a file without these tables: no CREATE has IF
// NOT EXISTS, so a second run fails at the first table. Trigger bodies contain semicolons of their
// own, so the script cannot be cut at each semicolon and must go to something that parses SQL.
// Later scripts alter tables made here (version 2 alters task_segment and operation, version 10
// conversation), so a changed table or column name has to be followed through them, and a change
// here reaches only files that still have this script to run.
std::string_view agent_schema_v1_sql() {
  // The guards share one pattern. A BEFORE trigger compares OLD and NEW and calls RAISE(ABORT),
  // which undoes the whole current statement but leaves the transaction open with its earlier
  // statements in place, so the caller still has to roll back. An UPDATE over ten rows of which
  // one is refused therefore changes none. Columns are compared with IS NOT because <> yields NULL
  // when one side is NULL, and a WHEN that is NULL does not fire: a change from NULL to a value
  // would slip past a <> test.
  static constexpr std::string_view kSql = R"SQL(
CREATE TABLE sensitive_blob (
  blob_ref TEXT PRIMARY KEY,
  content_hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  content BLOB,
  pinned INTEGER NOT NULL DEFAULT 0,
  refcount INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  purged_at INTEGER
);
CREATE TRIGGER sensitive_blob_no_delete BEFORE DELETE ON sensitive_blob
BEGIN SELECT RAISE(ABORT, 'sensitive_blob is purge-only (content->NULL), rows are permanent'); END;
CREATE TRIGGER sensitive_blob_guard BEFORE UPDATE ON sensitive_blob
WHEN NEW.content_hash IS NOT OLD.content_hash OR NEW.blob_ref IS NOT OLD.blob_ref
  OR NEW.created_at IS NOT OLD.created_at OR NEW.size IS NOT OLD.size
  OR (OLD.content IS NULL AND NEW.content IS NOT NULL)
  OR (NEW.content IS NOT NULL AND NEW.content IS NOT OLD.content)
BEGIN SELECT RAISE(ABORT, 'sensitive_blob content may only be purged (set NULL)'); END;
CREATE TRIGGER sensitive_blob_pin_guard BEFORE UPDATE ON sensitive_blob
WHEN OLD.content IS NOT NULL AND NEW.content IS NULL AND OLD.pinned > 0
BEGIN SELECT RAISE(ABORT, 'pinned blob cannot be purged'); END;

CREATE TABLE agent_event (
  event_id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  occurred_at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  segment_id TEXT,
  aggregate_type TEXT,
  aggregate_id TEXT,
  event_type TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT,
  plan_id TEXT,
  approval_id TEXT,
  operation_id TEXT,
  revision INTEGER,
  event_version INTEGER NOT NULL DEFAULT 1,
  payload_hash TEXT,
  payload_blob_ref TEXT REFERENCES sensitive_blob(blob_ref),
  UNIQUE (conversation_id, seq)
);
CREATE INDEX idx_agent_event_conv ON agent_event(conversation_id, seq);
CREATE INDEX idx_agent_event_op ON agent_event(operation_id) WHERE operation_id IS NOT NULL;
CREATE TRIGGER agent_event_no_update BEFORE UPDATE ON agent_event
BEGIN SELECT RAISE(ABORT, 'agent_event is append-only'); END;
CREATE TRIGGER agent_event_no_delete BEFORE DELETE ON agent_event
BEGIN SELECT RAISE(ABORT, 'agent_event is append-only'); END;

CREATE TABLE conversation (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER,
  visible_from_seq INTEGER NOT NULL DEFAULT 0,
  current_segment_id TEXT,
  event_hwm INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE message (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  event_seq INTEGER NOT NULL,
  segment_id TEXT,
  role TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  body_ref TEXT REFERENCES sensitive_blob(blob_ref),
  content_hash TEXT NOT NULL,
  token_count INTEGER
);
CREATE INDEX idx_message_conv ON message(conversation_id, event_seq);
CREATE TRIGGER message_no_delete BEFORE DELETE ON message
BEGIN SELECT RAISE(ABORT, 'message rows are permanent (purge body only)'); END;
CREATE TRIGGER message_guard BEFORE UPDATE ON message
WHEN NEW.id IS NOT OLD.id OR NEW.conversation_id IS NOT OLD.conversation_id
  OR NEW.event_seq IS NOT OLD.event_seq OR NEW.role IS NOT OLD.role
  OR NEW.created_at IS NOT OLD.created_at OR NEW.content_hash IS NOT OLD.content_hash
  OR (NEW.body_ref IS NOT NULL AND (OLD.body_ref IS NULL OR NEW.body_ref IS NOT OLD.body_ref))
BEGIN SELECT RAISE(ABORT, 'message is immutable except body_ref->NULL'); END;

CREATE TABLE task_segment (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  queue_order INTEGER,
  current_checkpoint TEXT,
  last_event_seq INTEGER
);
CREATE INDEX idx_segment_queue ON task_segment(queue_order) WHERE queue_order IS NOT NULL;

CREATE TABLE draft (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  segment_id TEXT,
  kind TEXT NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  current_revision INTEGER NOT NULL DEFAULT 0,
  source_artifact_id TEXT
);

CREATE TABLE draft_revision (
  draft_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  actor TEXT NOT NULL,
  origin TEXT NOT NULL,
  PRIMARY KEY (draft_id, revision)
);
CREATE TRIGGER draft_revision_no_update BEFORE UPDATE ON draft_revision
BEGIN SELECT RAISE(ABORT, 'draft_revision is append-only'); END;
CREATE TRIGGER draft_revision_no_delete BEFORE DELETE ON draft_revision
BEGIN SELECT RAISE(ABORT, 'draft_revision is append-only'); END;

CREATE TABLE draft_item (
  draft_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  item_index INTEGER NOT NULL,
  item_key TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  content_ref TEXT REFERENCES sensitive_blob(blob_ref),
  PRIMARY KEY (draft_id, revision, item_index)
);
CREATE TRIGGER draft_item_no_update BEFORE UPDATE ON draft_item
BEGIN SELECT RAISE(ABORT, 'draft_item is append-only'); END;
CREATE TRIGGER draft_item_no_delete BEFORE DELETE ON draft_item
BEGIN SELECT RAISE(ABORT, 'draft_item is append-only'); END;

CREATE TABLE draft_patch_proposal (
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL,
  expected_revision INTEGER NOT NULL,
  patch_hash TEXT NOT NULL,
  patch_ref TEXT REFERENCES sensitive_blob(blob_ref),
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  decided_at INTEGER
);
CREATE TRIGGER draft_proposal_guard BEFORE UPDATE ON draft_patch_proposal
WHEN NEW.id IS NOT OLD.id OR NEW.draft_id IS NOT OLD.draft_id
  OR NEW.expected_revision IS NOT OLD.expected_revision OR NEW.patch_hash IS NOT OLD.patch_hash
  OR NEW.created_at IS NOT OLD.created_at
  OR (OLD.patch_ref IS NOT NULL AND NEW.patch_ref IS NOT NULL AND NEW.patch_ref IS NOT OLD.patch_ref)
BEGIN SELECT RAISE(ABORT, 'proposal body is immutable (state transition only)'); END;
CREATE TRIGGER draft_proposal_no_delete BEFORE DELETE ON draft_patch_proposal
BEGIN SELECT RAISE(ABORT, 'proposal rows are permanent'); END;

CREATE TABLE draft_target_assignment (
  draft_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  group_key TEXT NOT NULL,
  target_db_uuid TEXT NOT NULL,
  target_library_id TEXT NOT NULL,
  asset_kind TEXT NOT NULL,
  PRIMARY KEY (draft_id, revision, group_key)
);
CREATE TRIGGER draft_target_no_update BEFORE UPDATE ON draft_target_assignment
BEGIN SELECT RAISE(ABORT, 'draft_target_assignment is append-only'); END;
CREATE TRIGGER draft_target_no_delete BEFORE DELETE ON draft_target_assignment
BEGIN SELECT RAISE(ABORT, 'draft_target_assignment is append-only'); END;

CREATE TABLE draft_validation (
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  validated_at INTEGER NOT NULL,
  result_hash TEXT NOT NULL,
  result_ref TEXT REFERENCES sensitive_blob(blob_ref)
);
CREATE TRIGGER draft_validation_no_update BEFORE UPDATE ON draft_validation
BEGIN SELECT RAISE(ABORT, 'draft_validation is append-only'); END;
CREATE TRIGGER draft_validation_no_delete BEFORE DELETE ON draft_validation
BEGIN SELECT RAISE(ABORT, 'draft_validation is append-only'); END;

CREATE TABLE staged_file (
  handle TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  segment_id TEXT,
  display_name TEXT NOT NULL,
  staging_path TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  refcount INTEGER NOT NULL DEFAULT 0,
  last_access INTEGER
);

CREATE TABLE tool_call (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  segment_id TEXT,
  tool_name TEXT NOT NULL,
  schema_version TEXT NOT NULL,
  args_hash TEXT NOT NULL,
  args_ref TEXT REFERENCES sensitive_blob(blob_ref),
  risk_level TEXT NOT NULL,
  provider_turn_id TEXT,
  call_id TEXT,
  ordinal INTEGER,
  origin TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  idempotency_key TEXT NOT NULL UNIQUE
);
CREATE TRIGGER tool_call_no_update BEFORE UPDATE ON tool_call
BEGIN SELECT RAISE(ABORT, 'tool_call is append-only'); END;
CREATE TRIGGER tool_call_no_delete BEFORE DELETE ON tool_call
BEGIN SELECT RAISE(ABORT, 'tool_call is append-only'); END;

CREATE TABLE tool_call_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tool_call_id TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  state TEXT NOT NULL,
  error_code TEXT,
  result_ref TEXT REFERENCES sensitive_blob(blob_ref)
);
CREATE INDEX idx_tool_call_event ON tool_call_event(tool_call_id, id);
CREATE TRIGGER tool_call_event_no_update BEFORE UPDATE ON tool_call_event
BEGIN SELECT RAISE(ABORT, 'tool_call_event is append-only'); END;
CREATE TRIGGER tool_call_event_no_delete BEFORE DELETE ON tool_call_event
BEGIN SELECT RAISE(ABORT, 'tool_call_event is append-only'); END;

CREATE TABLE commit_plan (
  plan_id TEXT PRIMARY KEY,
  plan_hash TEXT NOT NULL,
  hash_version INTEGER NOT NULL,
  generation INTEGER NOT NULL DEFAULT 1,
  draft_id TEXT NOT NULL,
  draft_revision INTEGER NOT NULL,
  body_hash TEXT NOT NULL,
  body_ref TEXT NOT NULL REFERENCES sensitive_blob(blob_ref),
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  terminal_at INTEGER
);
CREATE UNIQUE INDEX ux_commit_plan_nonterminal ON commit_plan(plan_hash, hash_version)
  WHERE state = 'ACTIVE';
CREATE TRIGGER commit_plan_guard BEFORE UPDATE ON commit_plan
WHEN NEW.plan_id IS NOT OLD.plan_id OR NEW.plan_hash IS NOT OLD.plan_hash
  OR NEW.hash_version IS NOT OLD.hash_version OR NEW.generation IS NOT OLD.generation
  OR NEW.draft_id IS NOT OLD.draft_id OR NEW.draft_revision IS NOT OLD.draft_revision
  OR NEW.body_hash IS NOT OLD.body_hash OR NEW.body_ref IS NOT OLD.body_ref
  OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'commit_plan body is immutable (lifecycle state only)'); END;
CREATE TRIGGER commit_plan_terminal_guard BEFORE UPDATE OF state ON commit_plan
WHEN OLD.state IS NOT 'ACTIVE' AND NEW.state IS NOT OLD.state
BEGIN SELECT RAISE(ABORT, 'commit_plan terminal states never revive'); END;
CREATE TRIGGER commit_plan_no_delete BEFORE DELETE ON commit_plan
BEGIN SELECT RAISE(ABORT, 'commit_plan rows are permanent'); END;

CREATE TABLE approval_attempt (
  id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  state TEXT NOT NULL,
  challenge_id TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  decided_at INTEGER
);
CREATE INDEX idx_attempt_plan ON approval_attempt(plan_id);
CREATE TRIGGER approval_attempt_guard BEFORE UPDATE ON approval_attempt
WHEN NEW.id IS NOT OLD.id OR NEW.plan_id IS NOT OLD.plan_id
  OR NEW.challenge_id IS NOT OLD.challenge_id OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'approval_attempt identity is immutable'); END;
CREATE TRIGGER approval_attempt_terminal_guard BEFORE UPDATE OF state ON approval_attempt
WHEN OLD.state IS NOT 'AWAITING' AND NEW.state IS NOT OLD.state
BEGIN SELECT RAISE(ABORT, 'approval_attempt terminal states never revive'); END;
CREATE TRIGGER approval_attempt_no_delete BEFORE DELETE ON approval_attempt
BEGIN SELECT RAISE(ABORT, 'approval_attempt rows are permanent'); END;

CREATE TABLE approval_target (
  attempt_id TEXT NOT NULL,
  target_db_uuid TEXT NOT NULL,
  target_id TEXT NOT NULL,
  expected_revision TEXT NOT NULL,
  PRIMARY KEY (attempt_id, target_db_uuid, target_id)
);
CREATE TRIGGER approval_target_no_update BEFORE UPDATE ON approval_target
BEGIN SELECT RAISE(ABORT, 'approval_target is append-only'); END;
CREATE TRIGGER approval_target_no_delete BEFORE DELETE ON approval_target
BEGIN SELECT RAISE(ABORT, 'approval_target is append-only'); END;

CREATE TABLE approval_decision (
  id TEXT PRIMARY KEY,
  attempt_id TEXT NOT NULL,
  challenge_id TEXT NOT NULL,
  decision TEXT NOT NULL,
  actor TEXT NOT NULL,
  decided_at INTEGER NOT NULL
);
CREATE TRIGGER approval_decision_no_update BEFORE UPDATE ON approval_decision
BEGIN SELECT RAISE(ABORT, 'approval_decision is append-only'); END;
CREATE TRIGGER approval_decision_no_delete BEFORE DELETE ON approval_decision
BEGIN SELECT RAISE(ABORT, 'approval_decision is append-only'); END;

CREATE TABLE operation (
  operation_id TEXT PRIMARY KEY,
  plan_id TEXT NOT NULL,
  attempt_id TEXT NOT NULL UNIQUE,
  challenge_id TEXT NOT NULL,
  state TEXT NOT NULL,
  revision INTEGER NOT NULL DEFAULT 0,
  result_ref TEXT REFERENCES sensitive_blob(blob_ref),
  error_code TEXT,
  proof_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TRIGGER operation_terminal_guard BEFORE UPDATE OF state ON operation
WHEN OLD.state IN ('COMMITTED', 'FAILED', 'ABORTED') AND NEW.state IS NOT OLD.state
BEGIN SELECT RAISE(ABORT, 'operation terminal states have no out-edges'); END;
CREATE TRIGGER operation_no_delete BEFORE DELETE ON operation
BEGIN SELECT RAISE(ABORT, 'operation rows are permanent'); END;

CREATE TABLE commit_intent (
  operation_id TEXT PRIMARY KEY,
  plan_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  resolved_at INTEGER,
  resolution TEXT
);
CREATE TRIGGER commit_intent_guard BEFORE UPDATE ON commit_intent
WHEN NEW.operation_id IS NOT OLD.operation_id OR NEW.plan_hash IS NOT OLD.plan_hash
  OR NEW.created_at IS NOT OLD.created_at
  OR (OLD.resolution IS NOT NULL AND NEW.resolution IS NOT OLD.resolution)
BEGIN SELECT RAISE(ABORT, 'commit_intent is append+resolve-once'); END;
CREATE TRIGGER commit_intent_no_delete BEFORE DELETE ON commit_intent
BEGIN SELECT RAISE(ABORT, 'commit_intent is append-only'); END;

CREATE TABLE receipt (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  target_db_uuid TEXT NOT NULL DEFAULT '',
  target_id TEXT NOT NULL DEFAULT '',
  before_revision TEXT,
  after_revision TEXT,
  detail_json TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (operation_id, target_db_uuid, target_id)
);
CREATE TRIGGER receipt_no_update BEFORE UPDATE ON receipt
BEGIN SELECT RAISE(ABORT, 'receipt is append-only'); END;
CREATE TRIGGER receipt_no_delete BEFORE DELETE ON receipt
BEGIN SELECT RAISE(ABORT, 'receipt is append-only'); END;

CREATE TABLE reconcile_work (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL UNIQUE,
  due_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'PENDING',
  completed_at INTEGER
);
CREATE INDEX idx_reconcile_due ON reconcile_work(due_at) WHERE state = 'PENDING';

CREATE TABLE artifact (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  segment_id TEXT,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  content_hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  complete INTEGER NOT NULL,
  producer_version TEXT NOT NULL,
  params_hash TEXT NOT NULL,
  mapping_revision TEXT,
  created_at INTEGER NOT NULL,
  purged_at INTEGER
);
CREATE TRIGGER artifact_guard BEFORE UPDATE ON artifact
WHEN NEW.id IS NOT OLD.id OR NEW.conversation_id IS NOT OLD.conversation_id
  OR NEW.kind IS NOT OLD.kind OR NEW.path IS NOT OLD.path
  OR NEW.content_hash IS NOT OLD.content_hash OR NEW.size IS NOT OLD.size
  OR NEW.complete IS NOT OLD.complete OR NEW.producer_version IS NOT OLD.producer_version
  OR NEW.params_hash IS NOT OLD.params_hash
  OR (OLD.mapping_revision IS NOT NULL AND NEW.mapping_revision IS NOT OLD.mapping_revision)
BEGIN SELECT RAISE(ABORT, 'artifact is immutable except purged_at'); END;
CREATE TRIGGER artifact_no_delete BEFORE DELETE ON artifact
BEGIN SELECT RAISE(ABORT, 'artifact rows are permanent (purge file only)'); END;

CREATE TABLE artifact_input (
  artifact_id TEXT NOT NULL,
  input_artifact_id TEXT NOT NULL,
  PRIMARY KEY (artifact_id, input_artifact_id)
);
CREATE TRIGGER artifact_input_no_update BEFORE UPDATE ON artifact_input
BEGIN SELECT RAISE(ABORT, 'artifact_input is append-only'); END;
CREATE TRIGGER artifact_input_no_delete BEFORE DELETE ON artifact_input
BEGIN SELECT RAISE(ABORT, 'artifact_input is append-only'); END;

CREATE TABLE artifact_coverage (
  artifact_id TEXT PRIMARY KEY,
  expected_count INTEGER,
  processed_count INTEGER NOT NULL,
  coverage_hash TEXT,
  first_pos TEXT,
  last_pos TEXT,
  missing_count INTEGER NOT NULL DEFAULT 0,
  duplicate_count INTEGER NOT NULL DEFAULT 0,
  unknown_count INTEGER NOT NULL DEFAULT 0,
  limit_reason TEXT,
  error_reason TEXT
);

CREATE TABLE provider_turn (
  id TEXT PRIMARY KEY,
  chain_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  segment_id TEXT,
  direction TEXT NOT NULL,
  provider TEXT NOT NULL,
  turn_index INTEGER NOT NULL,
  size INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  status TEXT NOT NULL,
  body_ref TEXT REFERENCES sensitive_blob(blob_ref),
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_provider_turn_chain ON provider_turn(chain_id, turn_index);
CREATE TRIGGER provider_turn_guard BEFORE UPDATE ON provider_turn
WHEN NEW.id IS NOT OLD.id OR NEW.chain_id IS NOT OLD.chain_id
  OR NEW.conversation_id IS NOT OLD.conversation_id OR NEW.direction IS NOT OLD.direction
  OR NEW.provider IS NOT OLD.provider OR NEW.turn_index IS NOT OLD.turn_index
  OR NEW.size IS NOT OLD.size OR NEW.content_hash IS NOT OLD.content_hash
  OR NEW.created_at IS NOT OLD.created_at
  OR (NEW.body_ref IS NOT NULL AND (OLD.body_ref IS NULL OR NEW.body_ref IS NOT OLD.body_ref))
BEGIN SELECT RAISE(ABORT, 'provider_turn metadata immutable (status + body_ref->NULL only)'); END;
CREATE TRIGGER provider_turn_no_delete BEFORE DELETE ON provider_turn
BEGIN SELECT RAISE(ABORT, 'provider_turn rows are permanent'); END;

CREATE TABLE provider_chain_state (
  chain_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  segment_id TEXT,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  state TEXT NOT NULL,
  last_turn_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE model_egress (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  segment_id TEXT,
  provider TEXT NOT NULL,
  turn_id TEXT,
  request_hash TEXT NOT NULL,
  request_chars INTEGER NOT NULL,
  request_tokens INTEGER,
  source_count INTEGER NOT NULL DEFAULT 0,
  artifact_ids TEXT NOT NULL DEFAULT '[]',
  source_ids_hash TEXT,
  call_seq INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  acked_at INTEGER
);
CREATE INDEX idx_egress_conv ON model_egress(conversation_id, call_seq);
CREATE TRIGGER model_egress_guard BEFORE UPDATE ON model_egress
WHEN NEW.id IS NOT OLD.id OR NEW.conversation_id IS NOT OLD.conversation_id
  OR NEW.provider IS NOT OLD.provider OR NEW.request_hash IS NOT OLD.request_hash
  OR NEW.request_chars IS NOT OLD.request_chars OR NEW.call_seq IS NOT OLD.call_seq
  OR NEW.created_at IS NOT OLD.created_at
BEGIN SELECT RAISE(ABORT, 'model_egress accounting fields are immutable (state convergence only)'); END;
CREATE TRIGGER model_egress_no_delete BEFORE DELETE ON model_egress
BEGIN SELECT RAISE(ABORT, 'model_egress is append-only'); END;

CREATE TABLE segment_summary (
  id TEXT PRIMARY KEY,
  segment_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  seq_from INTEGER NOT NULL,
  seq_to INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  content_ref TEXT REFERENCES sensitive_blob(blob_ref),
  created_at INTEGER NOT NULL
);

CREATE TABLE egress_quota_ext (
  conversation_id TEXT PRIMARY KEY,
  extra_calls INTEGER NOT NULL DEFAULT 0,
  extra_chars INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE mapping_template (
  id TEXT PRIMARY KEY,
  format TEXT NOT NULL,
  header_sig TEXT NOT NULL,
  col_count INTEGER NOT NULL,
  kind TEXT NOT NULL,
  columns_json TEXT NOT NULL,
  src_lang TEXT NOT NULL,
  tgt_lang TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  use_count INTEGER NOT NULL DEFAULT 0,
  UNIQUE (format, header_sig, col_count, src_lang, tgt_lang)
);

CREATE TABLE checkpoint (
  id TEXT PRIMARY KEY,
  segment_id TEXT NOT NULL,
  stage TEXT NOT NULL,
  checkpoint_key TEXT NOT NULL UNIQUE,
  input_hash TEXT NOT NULL,
  params_hash TEXT NOT NULL,
  artifact_id TEXT,
  complete INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX idx_checkpoint_segment ON checkpoint(segment_id, created_at);
)SQL";
  // The view points into a string literal with static storage, so it stays valid for the life of
  // the program and the caller has nothing to free. It covers the whole literal, whose terminating
  // zero follows the last byte.
  return kSql;
}

}  // namespace linvo::app::agent
