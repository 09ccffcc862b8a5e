#pragma once
// dataset.profile: a deterministic statistical profile of an artifact of the caller's
// conversation (column by column for a grid, source and target texts for units), kept as an
// artifact of kind "profile" whose one input is the profiled artifact.
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/tools/context.hpp"

namespace linvo::app::agent::tools {

base::Result<nlohmann::json> tool_dataset_profile(const ToolContext& ctx, std::string_view artifact_id);

// {"max", "p50", "p90"} of character counts (p50 at index floor(0.5(n-1)) of the sorted list,
// p90 at floor(0.9(n-1))); null for no counts.
nlohmann::json length_summary(std::vector<std::uint64_t> counts);

}  // namespace linvo::app::agent::tools
