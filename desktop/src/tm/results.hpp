#pragma once
// Results of the translation-memory command bodies that carry more than one value.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace linvo::app {

struct TmOverview {
  std::uint64_t pair_count = 0;
  std::uint64_t registered_sources = 0;
  std::uint64_t linked_sources = 0;
  std::uint64_t missing_sources = 0;
  std::int64_t generation = 0;
  std::optional<std::int64_t> last_rebuilt_at;
  std::optional<std::string> migration_error;
};

struct TmStats {
  std::uint64_t count = 0;
};

struct TmClearPreview {
  std::string token;
  std::uint64_t count = 0;
  std::string source_lang;
  std::string target_lang;
};

struct TmSourceIssue {
  std::string path;
  std::string reason;
  bool operator==(const TmSourceIssue&) const = default;
};

struct TmRebuildPreview {
  std::string token;
  std::uint64_t readable_files = 0;
  std::vector<TmSourceIssue> missing;
  std::uint64_t candidate_pairs = 0;
  std::uint64_t filtered_segs = 0;
  std::uint64_t estimated_after_dedup = 0;
};

struct TmRebuildResult {
  std::uint64_t written = 0;
  std::vector<TmSourceIssue> skipped_files;
  std::uint64_t filtered_segs = 0;
};

}  // namespace linvo::app
