#pragma once
// dataset.sample: a small, reproducible slice of an artifact of the caller's conversation. A grid
// artifact gives its first 20 rows; any other is read as units and gives either the units of the
// named source ids (at most 200) or five strata of at most 40 units ("random" seeded from the
// content hash, "frequent", "rare", "overlong", "ambiguous"). Only reads; the same artifact and
// selector always give the same answer.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "desktop/src/agent/records/dataset_records.hpp"
#include "desktop/src/agent/tools/context.hpp"

namespace linvo::app::agent::tools {

// `selector`: an object with the optional keys "page" (from 1) and "sourceIds" (an array selects
// the samples path).
base::Result<nlohmann::json> tool_dataset_sample(const ToolContext& ctx, std::string_view artifact_id,
                                                 const std::optional<nlohmann::json>& selector);

// A text of at most 4000 characters as a string, a longer one as {"chars", "hash", "head",
// "truncated": true}.
nlohmann::json sample_text_value(std::string_view text);
nlohmann::json unit_sample_json(const records::UnitRecord& unit);
// The "random" stratum of n units: a xorshift shuffle seeded from the first 16 hex digits of
// the content hash (lowest bit set), at most 40 indices.
std::vector<std::size_t> sample_random_stratum(std::size_t n, std::string_view content_hash);
// CJK ideographs (U+4E00-U+9FFF) among the characters that are not White_Space; 0.0 for none.
double cjk_char_ratio(std::string_view text);

}  // namespace linvo::app::agent::tools
