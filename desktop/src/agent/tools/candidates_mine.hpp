#pragma once
// candidates.mine: runs the document engine's term miner over the bilingual pairs of a units or
// correction_pairs artifact of the caller's conversation and keeps the mined term candidates
// (origins ["agent_mined"]) as a "candidates" artifact whose one input is the mined artifact.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/records/candidates.hpp"
#include "desktop/src/agent/tools/context.hpp"

namespace linvo::app::agent::tools {

inline constexpr std::string_view kMineNote = "已产出候选;下一步可用 draft.create 建草稿进审核视图";

// The answer, or {"ok": false, "error": "WRONG_ARTIFACT_KIND", ...} for another kind, or a failure text.
base::Result<nlohmann::json> tool_candidates_mine(const ToolContext& ctx, std::string_view artifact_id);

// One engine candidate (its JSON object form) as a candidate row.
base::Result<records::PetCandidate> engine_candidates_to_rows(const nlohmann::json& candidate);
nlohmann::json candidates_preview(const std::vector<records::PetCandidate>& rows, std::size_t limit);
// The text elements, in order; others skipped.
std::vector<std::string> json_array_texts(const std::vector<nlohmann::json>& values);

}  // namespace linvo::app::agent::tools
