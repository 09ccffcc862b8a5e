// Versions 4 to 8: the resume link of run attempts, admission releases, the retirement of the
// legacy runtime, intake grants with artifact provenance, and the source of conversation titles.
#include <string>

#include "desktop/src/agent/db/migrate.hpp"

namespace linvo::app::agent {

// Supplies the schema changes of five successive versions in two forms. Versions 4, 5, 7 and 8
// only return SQL text for the caller to execute, while version 6 works on the connection itself,
// because it must read the current owner and epoch before it decides whether to change anything.
// Much of the SQL consists of triggers that make rows permanent or freeze their identity, so
// values they cover must be right at insert.
std::string_view agent_schema_v4_sql() {
  // The guard is dropped and created again because SQLite cannot alter a trigger. Existing
  // attempts get a NULL resume_of, and as NULL to a value also counts as a change, the link can
  // only be set at insert. driver_run_id is looser: it may be filled in once while NULL and is
  // fixed from then on.
  static constexpr std::string_view kSql = R"SQL(
ALTER TABLE acl_run_attempt ADD COLUMN resume_of TEXT REFERENCES acl_run_attempt(run_attempt_id);
DROP TRIGGER acl_run_attempt_identity_guard;
CREATE TRIGGER acl_run_attempt_identity_guard BEFORE UPDATE ON acl_run_attempt
WHEN NEW.run_attempt_id IS NOT OLD.run_attempt_id OR NEW.execution_id IS NOT OLD.execution_id
  OR NEW.attempt_no IS NOT OLD.attempt_no OR NEW.reason IS NOT OLD.reason
  OR NEW.started_at IS NOT OLD.started_at
  OR (OLD.driver_run_id IS NOT NULL AND NEW.driver_run_id IS NOT OLD.driver_run_id)
  OR NEW.resume_of IS NOT OLD.resume_of
BEGIN SELECT RAISE(ABORT, 'acl_run_attempt identity is immutable'); END;
)SQL";
  return kSql;
}

std::string_view agent_schema_v5_sql() {
  // The primary key allows one release per execution, and the triggers keep its first reason and
  // time from being edited or removed.
  static constexpr std::string_view kSql = R"SQL(
CREATE TABLE acl_admission_release (
  execution_id TEXT PRIMARY KEY REFERENCES acl_execution(execution_id),
  reason TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TRIGGER acl_admission_release_no_update BEFORE UPDATE ON acl_admission_release
BEGIN SELECT RAISE(ABORT, 'acl_admission_release rows are immutable'); END;
CREATE TRIGGER acl_admission_release_no_delete BEFORE DELETE ON acl_admission_release
BEGIN SELECT RAISE(ABORT, 'acl_admission_release rows are permanent'); END;
)SQL";
  return kSql;
}

// Hands the runtime from the legacy owner to the current one: work the legacy runtime had queued
// or running can never finish, so it ends cancelled, and the epoch moves on so that nothing
// stamped with the old one is taken for current.
base::Result<void> agent_schema_v6_steps(base::SqliteConnection& c) {
  LINVO_ASSIGN_OR_RETURN(auto read, c.prepare(
      "SELECT epoch FROM agent_runtime_control WHERE singleton = 1 AND owner = 'LEGACY'"));
  LINVO_ASSIGN_OR_RETURN(bool legacy, read.step());
  // With any other owner, or no control row, nothing is touched. This also makes a second run
  // harmless, since the first one changes the owner.
  if (!legacy) return {};
  LINVO_ASSIGN_OR_RETURN(const std::int64_t epoch, read.get_int64(0));
  // Lets go of the statement, still standing on its row, before the same table is updated below;
  // epoch has been copied out by then.
  read = base::SqliteStatement();
  const std::int64_t t = agent_now_unix_ms();

  // Clearing queue_order and claimed_by leaves a cancelled segment with no queue place and no
  // claim. Segments in other states keep what they have.
  LINVO_TRY(c.exec(
      "UPDATE task_segment SET state = 'CANCELLED', queue_order = NULL, claimed_by = NULL,"
      " terminal_reason = 'LEGACY_RUNTIME_RETIRED' WHERE state IN ('QUEUED', 'RUNNING')"));
  // Has to be read before the audit insert, which would replace the count with its own.
  const std::int64_t cancelled = c.changes();

  LINVO_ASSIGN_OR_RETURN(auto audit, c.prepare(
      "INSERT INTO runtime_cutover_audit (event, owner, epoch, detail, occurred_at)"
      " VALUES ('LEGACY_RUNTIME_RETIRED', 'LEGACY', ?1, ?2, ?3)"));
  // The audit row carries the epoch that ended: with epoch 4 it records 4, and the control row
  // then moves to 5.
  LINVO_TRY(audit.bind(1, epoch));
  LINVO_TRY(audit.bind(2, "v6 migration cancelled " + std::to_string(cancelled) + " segments"));
  LINVO_TRY(audit.bind(3, t));
  LINVO_TRY(audit.run());

  LINVO_ASSIGN_OR_RETURN(auto hand_over, c.prepare(
      "UPDATE agent_runtime_control SET owner = 'KESTRUM2', epoch = epoch + 1,"
      " admission = 'ACTIVE', updated_at = ?1 WHERE singleton = 1 AND owner = 'LEGACY'"));
  LINVO_TRY(hand_over.bind(1, t));
  return hand_over.run();
}

std::string_view agent_schema_v7_sql() {
  // Each execution can have one grant. The unique index lets a grant record the same kind and
  // normalized hash only once, while another grant may record the same content again. expires_at
  // is only stored: the triggers keep a grant in place after that time, so readers have to compare
  // it themselves.
  static constexpr std::string_view kSql = R"SQL(
CREATE TABLE intake_grant (
  token TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  execution_id TEXT NOT NULL UNIQUE REFERENCES acl_execution(execution_id),
  owner_epoch INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE TRIGGER intake_grant_no_update BEFORE UPDATE ON intake_grant
BEGIN SELECT RAISE(ABORT, 'intake_grant rows are immutable'); END;
CREATE TRIGGER intake_grant_no_delete BEFORE DELETE ON intake_grant
BEGIN SELECT RAISE(ABORT, 'intake_grant rows are permanent'); END;

CREATE TABLE artifact_provenance (
  artifact_id TEXT PRIMARY KEY REFERENCES artifact(id),
  origin TEXT NOT NULL,
  source_label TEXT NOT NULL,
  source_content_hash TEXT,
  normalized_content_hash TEXT NOT NULL,
  kind TEXT NOT NULL,
  rows INTEGER NOT NULL,
  intake_id TEXT NOT NULL REFERENCES intake_grant(token),
  supersedes_artifact_id TEXT,
  created_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX ux_artifact_provenance_idem
  ON artifact_provenance(intake_id, kind, normalized_content_hash);
CREATE TRIGGER artifact_provenance_no_update BEFORE UPDATE ON artifact_provenance
BEGIN SELECT RAISE(ABORT, 'artifact_provenance is append-only'); END;
CREATE TRIGGER artifact_provenance_no_delete BEFORE DELETE ON artifact_provenance
BEGIN SELECT RAISE(ABORT, 'artifact_provenance rows are permanent'); END;
)SQL";
  return kSql;
}

std::string_view agent_schema_v8_sql() {
  // SQLite accepts a new NOT NULL column only with a non-NULL default, and that default marks
  // every existing conversation as DEFAULT.
  static constexpr std::string_view kSql = R"SQL(
ALTER TABLE conversation ADD COLUMN title_source TEXT NOT NULL DEFAULT 'DEFAULT'
  CHECK (title_source IN ('DEFAULT', 'AUTO', 'FALLBACK', 'MANUAL'));
)SQL";
  return kSql;
}

}  // namespace linvo::app::agent
