#pragma once
// The static review report: readiness decided from deterministic facts only, and its Markdown
// rendering in English or Chinese.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/kestrum/skillreview/snapshot.hpp"

namespace kestrum::skillreview {

// "blocked", "revise" or "publish_candidate".
std::string readiness_from_facts(const Json& facts, const std::optional<std::vector<std::string>>& scope = std::nullopt);
Json build_static_report(const Json& facts, const std::optional<std::vector<std::string>>& scope = std::nullopt,
                         std::string_view reviewer_model = "deterministic-review-core",
                         const std::optional<std::string>& completed_at = std::nullopt);
// Locale "en" or "zh".
std::string render_report_markdown(const Json& report, const Json* facts = nullptr, std::string_view locale = "en");

}  // namespace kestrum::skillreview
