#pragma once
// Review facts of a package snapshot: structural findings about SKILL.md and the package, the
// resource graph, evaluation-manifest statistics, the scanner's findings mapped to review
// severities, completeness flags and a host-independent package digest. Deterministic.
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "sidecar/kestrum/skillreview/snapshot.hpp"

namespace kestrum::skillreview {

// Errors: a snapshot path that cannot be normalised ("ValueError:...").
linvo::base::Result<Json> analyze_skill_package(const Json& snapshot, std::string_view profile = "kestrum");
linvo::base::Result<std::string> compute_package_digest(const Json& snapshot);
std::pair<Json, Json> analyze_eval_manifests(const Json& snapshot);  // (aggregate, findings)
std::pair<Json, Json> build_resource_graph(const Json& snapshot);    // (graph, findings)

}  // namespace kestrum::skillreview
