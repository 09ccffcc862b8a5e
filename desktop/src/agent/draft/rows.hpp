#pragma once
// The single-value and short-list reads that the commit cohorts and the draft operations make on
// the caller's connection (inside its transaction when it has one). Each read is one of a fixed
// set of statements, named by `DraftRowRead`: callers in other modules choose a statement, they
// never hand one in, so no text built from outside input can reach the database this way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"

namespace linvo::app::agent::draft {

enum class DraftRowRead {
  latest_cohort_of_draft,        // (draft id) -> cohort_id, revision
  plan_state,                    // (plan id) -> state
  busy_operations_of_plan,       // (plan id) -> count
  creation_anchor_of_draft,      // (draft id) -> anchor_seq
  cohort_draft_and_revision,     // (cohort id) -> draft_id, revision
  draft_state,                   // (draft id) -> state
  draft_state_and_revision,      // (draft id) -> state, current_revision
  draft_current_revision,        // (draft id) -> current_revision
  draft_revision_in_conversation,  // (draft id, conversation id) -> current_revision
  draft_artifact_input_exists,   // (draft id, artifact id) -> 1
  slots_of_cohort,               // (cohort id) -> slot_no, target_library_id, initial_plan_id
  retry_events_of_cohort,        // (cohort id) -> detail
  all_cohorts,                   // () -> cohort_id, plan_ids
  all_retry_events,              // () -> cohort_id, detail
  awaiting_attempts_of_plan,     // (plan id) -> id
};

// The fixed statement of a read.
std::string_view draft_row_read_sql(DraftRowRead read);

// The first row's first columns, or none without a row.
base::Result<std::optional<std::pair<std::string, std::int64_t>>> cohort_latest_for_draft(
    base::SqliteConnection& conn, std::string_view draft_id);
base::Result<std::optional<std::string>> plan_state_read(base::SqliteConnection& conn, std::string_view plan_id);
base::Result<std::int64_t> busy_operation_count(base::SqliteConnection& conn, std::string_view plan_id);
base::Result<std::optional<std::int64_t>> draft_creation_anchor(base::SqliteConnection& conn,
                                                                std::string_view draft_id);
// "Query returned no rows" when the cohort is missing.
base::Result<std::pair<std::string, std::int64_t>> cohort_draft_and_revision(base::SqliteConnection& conn,
                                                                             std::string_view cohort_id);
// "Query returned no rows" when the draft is missing.
base::Result<std::string> draft_state_read(base::SqliteConnection& conn, std::string_view draft_id);
base::Result<std::optional<std::pair<std::string, std::int64_t>>> draft_state_and_revision(
    base::SqliteConnection& conn, std::string_view draft_id);
// "Query returned no rows" when the draft is missing (or of another conversation).
base::Result<std::int64_t> draft_current_revision(base::SqliteConnection& conn, std::string_view draft_id);
base::Result<std::int64_t> draft_current_revision_in_conversation(base::SqliteConnection& conn,
                                                                  std::string_view draft_id,
                                                                  std::string_view conversation_id);
base::Result<bool> draft_artifact_input_exists(base::SqliteConnection& conn, std::string_view draft_id,
                                               std::string_view artifact_id);

struct CohortSlotRow {
  std::int64_t slot_no = 0;
  std::string target_library_id;
  std::string initial_plan_id;
};
base::Result<std::vector<CohortSlotRow>> cohort_slot_rows(base::SqliteConnection& conn, std::string_view cohort_id);
base::Result<std::vector<std::string>> cohort_retry_details(base::SqliteConnection& conn, std::string_view cohort_id);
base::Result<std::vector<std::pair<std::string, std::string>>> all_cohort_plan_ids(base::SqliteConnection& conn);
base::Result<std::vector<std::pair<std::string, std::string>>> all_retry_details(base::SqliteConnection& conn);
// One slot with its current plan: the initial plan, moved along the slot's RETRY events (each
// event whose old plan is the current one). `plan_state` is none without a commit_plan row.
struct CohortSlotPlan {
  std::int64_t slot_no = 0;
  std::string target_library_id;
  std::string plan_id;
  std::optional<std::string> plan_state;
};
base::Result<std::vector<CohortSlotPlan>> cohort_slot_plans(base::SqliteConnection& conn, std::string_view cohort_id);

base::Result<std::vector<std::string>> awaiting_attempts_of_plan(base::SqliteConnection& conn,
                                                                 std::string_view plan_id);

}  // namespace linvo::app::agent::draft
