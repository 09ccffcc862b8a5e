#pragma once
// Commit preparation: an OPEN draft becomes a cohort of commit plans, one per target library, and
// the draft becomes COMMITTING. Nothing is written here; the writes belong to the callees, each
// atomic on its own.
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/store/library_files.hpp"
#include "desktop/src/agent/store/plans.hpp"

namespace linvo::app::agent::approval {

// Loads the draft for the conversation, repairs a COMMITTING draft whose latest cohort has no
// ACTIVE or CONSUMED plan left, guards the state (only OPEN passes), builds one plan input per
// target library and opens the cohort. The result is the cohort's plan summaries in slot order
// (its record form is what the front end reads); every refusal of a callee is
// returned unchanged.
base::Result<std::vector<store::CommitPlanSummary>> commit_prepare_for_draft(const std::filesystem::path& db_path,
                                                                             std::string_view conversation_id,
                                                                             std::string_view draft_id,
                                                                             const AssetLibraryDirs& dirs);

}  // namespace linvo::app::agent::approval
