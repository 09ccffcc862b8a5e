#include "desktop/src/agent/approval/prepare.hpp"

#include <utility>

#include "desktop/src/agent/cohort/cohort.hpp"
#include "desktop/src/agent/draft/store.hpp"

namespace linvo::app::agent::approval {

base::Result<std::vector<store::CommitPlanSummary>> commit_prepare_for_draft(const std::filesystem::path& db_path,
                                                                             std::string_view conversation_id,
                                                                             std::string_view draft_id,
                                                                             const AssetLibraryDirs& dirs) {
  LINVO_ASSIGN_OR_RETURN(const auto draft, draft::draft_load_for_conversation(db_path, conversation_id, draft_id));
  // A COMMITTING draft whose cohort has nothing left to do (every plan withdrawn or superseded)
  // would otherwise stay frozen for good; reopened, it is prepared again in this same call.
  bool reopened = false;
  if (draft.state == "COMMITTING") {
    LINVO_ASSIGN_OR_RETURN(reopened, cohort::draft_reopen_stale_committing(db_path, draft.id));
  }
  if (!reopened) LINVO_TRY(draft::draft_state_guard(draft.state));

  LINVO_ASSIGN_OR_RETURN(auto plans, store::commit_plan_build(db_path, conversation_id, draft.id, dirs));
  // The plan bodies carry the revision they were built from: a revision made since the header
  // was read fails the cohort's compare-and-set instead of being committed unseen.
  const std::int64_t frozen = plans.empty() ? draft.current_revision : plans.front().body.draft_revision;
  std::vector<cohort::LibraryPlanInput> inputs;
  inputs.reserve(plans.size());
  for (auto& p : plans)
    inputs.push_back({std::move(p.library_id), std::move(p.expected_digest), std::move(p.body)});
  return cohort::open(db_path, conversation_id, draft.id, frozen, std::move(inputs));
}

}  // namespace linvo::app::agent::approval
