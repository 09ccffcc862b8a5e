#pragma once
// The skill package review's shared contracts (schema ids, severities, limits, the review finding,
// stable JSON, package-relative paths) and the package snapshot: a host-path-free, size-bounded
// picture of a package read from pasted SKILL.md text, a directory or a ".skill" archive.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace kestrum::skillreview {

using Json = nlohmann::ordered_json;

inline constexpr const char* PACKAGE_SNAPSHOT_SCHEMA_VERSION = "kestrum.skill-package-snapshot.v1";
inline constexpr const char* FACTS_SCHEMA_VERSION = "kestrum.skill-review.facts.v1";
inline constexpr const char* REPORT_SCHEMA_VERSION = "kestrum.skill-review.report.v1";

int severity_rank(std::string_view severity);
// CRITICAL -> blocker, HIGH -> error, MEDIUM -> warning, LOW -> info; anything else: warning.
std::string review_severity_of(std::string_view skillscan_severity);

struct PackageLimits {
  std::uint64_t max_files = 4096;
  std::uint64_t max_file_bytes = 67108864;
  std::uint64_t max_total_bytes = 536870912;
  Json to_json() const;
};
inline constexpr PackageLimits DEFAULT_PACKAGE_LIMITS{};

// Keys sorted, "," and ":" without spaces, non-ASCII written as it is.
std::string stable_json_dumps(const Json& value);

// Errors: "ValueError:<text>" with the texts "path must not be empty", "absolute paths are not
// allowed", "path must not resolve to package root", "path must not contain parent-directory
// traversal".
linvo::base::Result<std::string> normalize_relative_path(std::string_view path);
// The text of an error "<Kind>:<text>" without its kind.
std::string error_message(std::string_view error);

Json make_review_finding(std::string_view rule_id, std::string_view severity, std::optional<std::string> path,
                         std::optional<int> line, std::string_view message, std::string_view remediation,
                         Json evidence = nullptr, std::string_view source = "review-core",
                         std::string_view profile = "kestrum");
void sort_findings(Json& findings);
Json summarize_findings(const Json& findings);

struct Subject {
  std::string source;  // "inline", "local_directory", "archive", "installed"
  std::optional<std::string> category;
  std::optional<std::string> name_hint;
  std::string display_ref;
};

Json build_inline_snapshot(std::string_view skill_md, const std::optional<std::string>& name_hint,
                           const PackageLimits& limits = DEFAULT_PACKAGE_LIMITS);
Json read_directory_snapshot(const std::filesystem::path& root, const std::optional<Subject>& subject = std::nullopt,
                             const PackageLimits& limits = DEFAULT_PACKAGE_LIMITS);
Json read_archive_snapshot(const std::filesystem::path& archive, const PackageLimits& limits = DEFAULT_PACKAGE_LIMITS);

// "skill://<category>/<relative path>" -> (category, normalised relative path); value errors.
linvo::base::Result<std::pair<std::string, std::string>> parse_skill_uri(std::string_view identity);

// Text detection of the snapshot.
bool is_text_file(std::string_view path, std::string_view bytes);

}  // namespace kestrum::skillreview
