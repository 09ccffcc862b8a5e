#pragma once
// `review_skill_package`: inspects a skill package (pasted SKILL.md, an installed skill, a local
// ".skill" archive or directory) without activating, installing, running or editing it, and
// answers the review facts, bounded excerpts, the static report and its two renderings.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::tools {

inline constexpr std::size_t kReviewExcerptBudget = 80000;

struct ReviewRequest {
  std::string target;
  std::string profile = "kestrum";
  std::string include_content = "semantic-review";
  std::optional<std::vector<std::string>> scope{};
  std::optional<std::string> inline_content{};
  std::string user_id = "default";
};

// The tool-result message (status "error" with "Error: failed to review skill package: ..." on
// any failure); never throws.
graph::Json review_skill_package_message(const ReviewRequest& request, const std::string& tool_call_id);

std::shared_ptr<graph::Tool> make_review_skill_package_tool();

}  // namespace kestrum::tools
