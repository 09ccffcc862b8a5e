#pragma once
// Patch proposals: the agent's only way to change a draft. A proposal binds a canonical patch to
// the revision it was written against; the user applies it (a new revision through
// draft_apply_patch) or rejects it.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/draft_ops/patch.hpp"

namespace linvo::app::agent::draft {

base::Result<nlohmann::json> draft_propose_patch(const std::filesystem::path& db_path,
                                                 std::string_view conversation_id, std::string_view draft_id,
                                                 std::int64_t expected_revision, std::string_view patch_json);
base::Result<PatchOutcome> draft_apply_proposal(const std::filesystem::path& db_path, std::string_view conversation_id,
                                                std::string_view proposal_id);
// Rejects only while the proposal is "PROPOSED": a concurrent apply is never overwritten.
base::Result<void> draft_reject_proposal(const std::filesystem::path& db_path, std::string_view conversation_id,
                                         std::string_view proposal_id);
base::Result<std::vector<nlohmann::json>> draft_pending_proposals(const std::filesystem::path& db_path,
                                                                  std::string_view conversation_id,
                                                                  std::string_view draft_id);

}  // namespace linvo::app::agent::draft
