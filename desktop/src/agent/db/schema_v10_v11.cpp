// Versions 10 and 11: the full-access switch of a conversation; then the split duplicate rule of
// artifact provenance, linear supersession, the correction origin map and verification evidence.
#include "desktop/src/agent/db/migrate.hpp"

namespace linvo::app::agent {

// SQLite adds a NOT NULL column only with a default that is not NULL. With 0, conversations
// already in the file start with the switch off, and the CHECK refuses any number but 0 and 1.
std::string_view agent_schema_v10_sql() {
  static constexpr std::string_view kSql = R"SQL(
ALTER TABLE conversation ADD COLUMN full_access INTEGER NOT NULL DEFAULT 0
  CHECK (full_access IN (0, 1));
)SQL";
  return kSql;
}

// The new column comes first because an index below uses it. One duplicate rule becomes two:
// outside correction_pairs, the same intake, kind and content hash collide as before; two
// correction_pairs rows with equal content but different input set hashes may both stay. Rows
// already present get NULL in the new column, so older correction_pairs rows fall under neither
// index. The successor index lets an artifact be superseded by at most one other, so a chain
// cannot fork; creating it fails if the file already holds two successors of one artifact.
std::string_view agent_schema_v11_sql() {
  static constexpr std::string_view kSql = R"SQL(
ALTER TABLE artifact_provenance ADD COLUMN ingest_input_set_hash TEXT;
DROP INDEX ux_artifact_provenance_idem;
CREATE UNIQUE INDEX ux_artifact_provenance_idem_generic
  ON artifact_provenance(intake_id, kind, normalized_content_hash)
  WHERE kind <> 'correction_pairs';
CREATE UNIQUE INDEX ux_artifact_provenance_idem_correction_pairs
  ON artifact_provenance(intake_id, kind, ingest_input_set_hash)
  WHERE kind = 'correction_pairs' AND ingest_input_set_hash IS NOT NULL;
CREATE UNIQUE INDEX ux_artifact_provenance_successor
  ON artifact_provenance(supersedes_artifact_id) WHERE supersedes_artifact_id IS NOT NULL;

CREATE TABLE correction_origin_map (
  artifact_id TEXT NOT NULL REFERENCES artifact(id),
  line INTEGER NOT NULL,
  source_file_handle TEXT NOT NULL,
  raw_byte_start INTEGER NOT NULL,
  raw_byte_end INTEGER NOT NULL,
  segment_hash TEXT NOT NULL,
  PRIMARY KEY (artifact_id, line)
);
CREATE TRIGGER correction_origin_map_no_update BEFORE UPDATE ON correction_origin_map
BEGIN SELECT RAISE(ABORT, 'correction_origin_map is append-only'); END;
CREATE TRIGGER correction_origin_map_no_delete BEFORE DELETE ON correction_origin_map
BEGIN SELECT RAISE(ABORT, 'correction_origin_map is append-only'); END;

CREATE TABLE draft_item_verification_evidence (
  verification_id INTEGER NOT NULL REFERENCES draft_item_verification(id),
  seq INTEGER NOT NULL,
  corpus_artifact_id TEXT NOT NULL,
  pos INTEGER NOT NULL,
  handle TEXT,
  raw_byte_offset INTEGER,
  segment_hash TEXT,
  PRIMARY KEY (verification_id, seq)
);
CREATE TRIGGER draft_item_verification_evidence_no_update BEFORE UPDATE ON draft_item_verification_evidence
BEGIN SELECT RAISE(ABORT, 'draft_item_verification_evidence is append-only'); END;
CREATE TRIGGER draft_item_verification_evidence_no_delete BEFORE DELETE ON draft_item_verification_evidence
BEGIN SELECT RAISE(ABORT, 'draft_item_verification_evidence is append-only'); END;
)SQL";
  return kSql;
}

}  // namespace linvo::app::agent
