#pragma once
// Commit cohorts: one commit attempt of one draft revision, with one slot (and plan) per target
// library. Opening moves the draft OPEN -> COMMITTING; receipts settle it to COMMITTED or
// PARTIAL; the user may retry or abandon a PARTIAL draft and cancel a COMMITTING one. Every
// draft move is a compare-and-set inside a BEGIN IMMEDIATE transaction.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "desktop/src/agent/draft/rows.hpp"
#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace linvo::app::agent::cohort {

using draft::CohortSlotPlan;
using draft::cohort_latest_for_draft;
using draft::cohort_slot_plans;

struct LibraryPlanInput {
  std::string target_library_id;
  std::string expected_digest;
  store::CommitPlanBody body;
};

base::Result<std::vector<store::CommitPlanSummary>> open(const std::filesystem::path& db_path,
                                                                std::string_view conversation_id,
                                                                std::string_view draft_id,
                                                                std::int64_t frozen_revision,
                                                                std::vector<LibraryPlanInput> inputs);
// The plan id of each record, in order.
std::vector<std::string> plan_ids(const std::vector<store::CommitPlanSummary>& plans);
base::Result<std::optional<std::string>> find_by_plan(base::SqliteConnection& conn, std::string_view plan_id);
base::Result<void> event_insert(base::SqliteConnection& conn, std::string_view cohort_id, std::string_view kind,
                                       std::string_view detail);
base::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> progress_for_draft(
    base::SqliteConnection& conn, std::string_view draft_id);

// Settlement; true when the draft is committed.
base::Result<bool> settle(base::SqliteConnection& conn, std::string_view conversation_id,
                                 std::string_view cohort_id);
base::Result<bool> settle_tx(const std::filesystem::path& db_path, std::string_view conversation_id,
                                    std::string_view cohort_id);
base::Result<std::optional<bool>> settle_for_plan(base::SqliteConnection& conn,
                                                         std::string_view conversation_id, std::string_view plan_id);
// A plan of a cohort was retired without a receipt (superseded by a changed library or draft).
// Once a library of the cohort is written the draft can be neither withdrawn nor prepared again,
// and no receipt will come for the retired plan: the draft is settled here, to PARTIAL, where
// the rest is retried or abandoned. Without a written library nothing changes (the next
// preparation reopens the draft). Runs inside the caller's transaction.
base::Result<void> settle_after_retired_plan(base::SqliteConnection& conn, std::string_view conversation_id,
                                             std::string_view plan_id);
// Supersedes a commit plan and settles its cohort after it (settle_after_retired_plan), the one
// way a plan is superseded: a path that superseded it alone could leave its draft COMMITTING with
// no receipt to come. Runs inside the caller's transaction.
base::Result<void> supersede_plan(base::SqliteConnection& conn, std::string_view conversation_id,
                                  std::string_view plan_id, TransitionOrigin origin);
base::Result<bool> draft_reopen_stale_committing(const std::filesystem::path& db_path, std::string_view draft_id);
base::Result<void> busy_check(base::SqliteConnection& conn, const std::vector<CohortSlotPlan>& slots);
base::Result<void> approval_attempts_expire_for_plan(base::SqliteConnection& conn, std::string_view conversation_id,
                                                     const std::vector<CohortSlotPlan>& slots);

base::Result<std::vector<store::CommitPlanSummary>> retry(const std::filesystem::path& db_path,
                                                                 std::string_view conversation_id,
                                                                 std::string_view draft_id,
                                                                 const AssetLibraryDirs& dirs);
base::Result<std::pair<std::uint64_t, std::uint64_t>> cancel(const std::filesystem::path& db_path,
                                                                    std::string_view conversation_id,
                                                                    std::string_view draft_id);
base::Result<std::pair<std::uint64_t, std::uint64_t>> abandon(const std::filesystem::path& db_path,
                                                                     std::string_view conversation_id,
                                                                     std::string_view draft_id);

}  // namespace linvo::app::agent::cohort
