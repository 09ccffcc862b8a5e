// Version 9: item verification, commit cohorts, domain receipt events, the input lineage of
// drafts, pins of staged source files, the lifecycle column of draft items, verification columns
// of artifact provenance, and the rewrite of every term-draft body into the current layout.
#include <string>
#include <utility>
#include <vector>

#include "base/diagnostic.hpp"
#include "desktop/src/agent/db/migrate.hpp"
#include "desktop/src/agent/db/term_body_rewrite.hpp"

namespace linvo::app::agent {

namespace {

// Adds the new tables and columns, rewrites the item bodies of term drafts revision by revision,
// and then locks draft items again. agent_db_migrate_v9 runs kBatch, which ends by dropping the
// two draft_item guards so that the rewrite may change rows; it then takes the list from
// term_revisions, hands each entry to draft_item_blob_rewrite_v9, and finishes with
// kRestoreGuards. Between the first and last step draft_item is unprotected. The
// artifact_provenance update guard stays in force throughout, so existing rows keep NULL in the
// new verification columns and new rows must supply them at insert.
constexpr std::string_view kBatch = R"SQL(
CREATE TABLE artifact_staged_input (
  artifact_id TEXT NOT NULL REFERENCES artifact(id),
  handle TEXT NOT NULL,
  raw_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (artifact_id, handle)
);
CREATE TRIGGER artifact_staged_input_no_update BEFORE UPDATE ON artifact_staged_input
BEGIN SELECT RAISE(ABORT, 'artifact_staged_input is bind-only (no update)'); END;

CREATE TABLE draft_artifact_input (
  draft_id TEXT NOT NULL REFERENCES draft(id),
  artifact_id TEXT NOT NULL REFERENCES artifact(id),
  added_at INTEGER NOT NULL,
  PRIMARY KEY (draft_id, artifact_id)
);
CREATE TRIGGER draft_artifact_input_no_update BEFORE UPDATE ON draft_artifact_input
BEGIN SELECT RAISE(ABORT, 'draft_artifact_input is append-only'); END;
CREATE TRIGGER draft_artifact_input_no_delete BEFORE DELETE ON draft_artifact_input
BEGIN SELECT RAISE(ABORT, 'draft_artifact_input is append-only'); END;

CREATE TABLE draft_item_verification (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  draft_id TEXT NOT NULL,
  item_key TEXT NOT NULL,
  item_content_hash TEXT NOT NULL,
  level TEXT NOT NULL,
  outcome TEXT NOT NULL,
  result_hash TEXT NOT NULL,
  authority TEXT NOT NULL,
  checked_at INTEGER NOT NULL
);
CREATE INDEX idx_div_lookup ON draft_item_verification(draft_id, item_key, item_content_hash);
CREATE TRIGGER draft_item_verification_no_update BEFORE UPDATE ON draft_item_verification
BEGIN SELECT RAISE(ABORT, 'draft_item_verification is append-only'); END;
CREATE TRIGGER draft_item_verification_no_delete BEFORE DELETE ON draft_item_verification
BEGIN SELECT RAISE(ABORT, 'draft_item_verification is append-only'); END;

CREATE TABLE commit_cohort (
  cohort_id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL REFERENCES draft(id),
  revision INTEGER NOT NULL,
  plan_ids TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TRIGGER commit_cohort_no_update BEFORE UPDATE ON commit_cohort
BEGIN SELECT RAISE(ABORT, 'commit_cohort is immutable'); END;
CREATE TRIGGER commit_cohort_no_delete BEFORE DELETE ON commit_cohort
BEGIN SELECT RAISE(ABORT, 'commit_cohort rows are permanent'); END;

CREATE TABLE commit_cohort_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  cohort_id TEXT NOT NULL REFERENCES commit_cohort(cohort_id),
  kind TEXT NOT NULL,
  detail TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TRIGGER commit_cohort_event_no_update BEFORE UPDATE ON commit_cohort_event
BEGIN SELECT RAISE(ABORT, 'commit_cohort_event is append-only'); END;
CREATE TRIGGER commit_cohort_event_no_delete BEFORE DELETE ON commit_cohort_event
BEGIN SELECT RAISE(ABORT, 'commit_cohort_event is append-only'); END;

CREATE TABLE receipt_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  ref_id TEXT NOT NULL,
  anchor_seq INTEGER NOT NULL,
  detail TEXT NOT NULL,
  occurred_at INTEGER NOT NULL
);
CREATE TRIGGER receipt_event_no_update BEFORE UPDATE ON receipt_event
BEGIN SELECT RAISE(ABORT, 'receipt_event is append-only'); END;
CREATE TRIGGER receipt_event_no_delete BEFORE DELETE ON receipt_event
BEGIN SELECT RAISE(ABORT, 'receipt_event is append-only'); END;

CREATE TABLE cohort_slot (
  cohort_id TEXT NOT NULL REFERENCES commit_cohort(cohort_id),
  slot_no INTEGER NOT NULL,
  target_library_id TEXT NOT NULL,
  initial_plan_id TEXT NOT NULL,
  PRIMARY KEY (cohort_id, slot_no)
);
CREATE TRIGGER cohort_slot_no_update BEFORE UPDATE ON cohort_slot
BEGIN SELECT RAISE(ABORT, 'cohort_slot is immutable'); END;
CREATE TRIGGER cohort_slot_no_delete BEFORE DELETE ON cohort_slot
BEGIN SELECT RAISE(ABORT, 'cohort_slot is immutable'); END;

ALTER TABLE draft_item ADD COLUMN lifecycle TEXT NOT NULL DEFAULT 'active';

ALTER TABLE artifact_provenance ADD COLUMN verification_status TEXT;
ALTER TABLE artifact_provenance ADD COLUMN verification_summary_hash TEXT;
ALTER TABLE artifact_provenance ADD COLUMN verification_method TEXT;
ALTER TABLE artifact_provenance ADD COLUMN candidate_origins TEXT;
ALTER TABLE artifact_provenance ADD COLUMN raw_source_hash TEXT;

DROP TRIGGER draft_item_no_update;
DROP TRIGGER draft_item_no_delete;
)SQL";

// Puts back the two triggers dropped at the end of kBatch and adds the key index only now, so that
// it is built over the keys as the rewrite leaves them. Only active rows are indexed: one revision
// can hold a key once as active and any number of times under another lifecycle. Since every older
// row was given 'active' by the column default, two rows with the same key in one revision make
// this step fail. With updates refused again, lifecycle is fixed at insert.
constexpr std::string_view kRestoreGuards = R"SQL(
CREATE TRIGGER draft_item_no_update BEFORE UPDATE ON draft_item
BEGIN SELECT RAISE(ABORT, 'draft_item is append-only'); END;
CREATE TRIGGER draft_item_no_delete BEFORE DELETE ON draft_item
BEGIN SELECT RAISE(ABORT, 'draft_item is append-only'); END;
CREATE UNIQUE INDEX ux_draft_item_active_key ON draft_item(draft_id, revision, item_key)
  WHERE lifecycle = 'active';
)SQL";

// Lists each draft revision once, however many items it has: three items in revision 1 and two in
// revision 2 give two entries. Drafts of other kinds are left out, and so is a revision without
// items, as the list is drawn from draft_item.
base::Result<std::vector<std::pair<std::string, std::int64_t>>> term_revisions(
    base::SqliteConnection& c) {
  LINVO_ASSIGN_OR_RETURN(auto st, c.prepare(
      "SELECT DISTINCT i.draft_id, i.revision FROM draft_item i JOIN draft d ON d.id = i.draft_id"
      " WHERE d.kind = 'terms' ORDER BY i.draft_id, i.revision"));
  // Collected in full first, so that no read of draft_item is still open while the caller rewrites
  // its rows.
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (;;) {
    LINVO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    LINVO_ASSIGN_OR_RETURN(auto id, st.get_text(0));
    LINVO_ASSIGN_OR_RETURN(auto rev, st.get_int64(1));
    out.emplace_back(std::move(id), rev);
  }
  return out;
}

}  // namespace

// Opens no transaction. An error return skips kRestoreGuards and leaves the draft_item triggers
// dropped, so the caller has to undo the whole step on failure.
base::Result<void> agent_db_migrate_v9(base::SqliteConnection& c) {
  LINVO_TRY(c.exec(kBatch));
  // Comes after kBatch but before any rewrite, so the loop works from a fixed list that its own
  // changes cannot alter.
  LINVO_ASSIGN_OR_RETURN(auto revisions, term_revisions(c));
  for (const auto& [draft_id, revision] : revisions) {
    // The rewrite is given a whole revision, not a single item. An error ends the migration,
    // whereas a revision that had to be kept is reported through the outcome and the loop goes on.
    LINVO_ASSIGN_OR_RETURN(auto done, draft_item_blob_rewrite_v9(c, draft_id, revision));
    // A revision kept as it was stays readable under its old keys; say so where the program's
    // diagnostics go, since nothing else records it.
    if (done.outcome == TermBodyRewrite::kept_purged ||
        done.outcome == TermBodyRewrite::kept_body_missing) {
      // Reached only for the two kept outcomes; others pass silently. item_index tells which item
      // stood in the way, so a line may end "draft=d1 rev=2 unchanged: item idx=0 has a purged
      // body".
      base::diagnostic_line("app_lib::agent::schema: v9 kept draft=" + draft_id +
                            " rev=" + std::to_string(static_cast<long long>(revision)) +
                            " unchanged: item idx=" + std::to_string(static_cast<long long>(done.item_index)) +
                            (done.outcome == TermBodyRewrite::kept_purged ? " has a purged body"
                                                                          : " has no body row"));
    }
  }
  // Must be the last step: with the update guard back, any further rewrite of draft_item rows
  // would abort. Its result is the result of the migration, so a duplicate active key surfaces
  // here.
  return c.exec(kRestoreGuards);
}

}  // namespace linvo::app::agent
