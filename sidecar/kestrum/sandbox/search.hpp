#pragma once
// The walkers behind ls, glob and grep, over host directories: the names every walk skips, glob
// matching of relative paths, the binary sniff, line shortening, a sorted listing to a depth, and
// glob and text search with a result limit. All paths here are host paths.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace kestrum::sandbox {

struct GrepMatch {
  std::string path;  // host path of the file (the sandbox turns it into a virtual one)
  std::int64_t line_number = 0;
  std::string line;  // without its line end, shortened by truncate_line
  bool operator==(const GrepMatch&) const = default;
};

inline constexpr std::size_t DEFAULT_MAX_FILE_SIZE_BYTES = 1'000'000;
inline constexpr std::size_t DEFAULT_LINE_SUMMARY_LENGTH = 200;
inline constexpr std::size_t BINARY_SNIFF_BYTES = 8192;

// The 50 names and name globs that every walk skips.
const std::vector<std::string>& ignore_patterns();

bool should_ignore_name(std::string_view name);
// True when some non-empty segment ("/" or "\" separated) is ignored.
bool should_ignore_path(std::string_view path);

// One name against a glob: "*" any run (a leading "." too), "?" one character, "[...]" a set
// ("[!...]" negated). Case-sensitive; works on characters, not bytes.
bool glob_name_match(std::string_view pattern, std::string_view name);
// Segment-wise from the right; "**/" prefixes also try the rest. Error for an empty pattern.
linvo::base::Result<bool> path_matches(std::string_view pattern, std::string_view relative_path);

std::string truncate_line(std::string_view line, std::size_t max_chars = DEFAULT_LINE_SUMMARY_LENGTH);
bool is_binary_file(const std::string& path, std::size_t sample_size = BINARY_SNIFF_BYTES);

// Sorted host paths below `dir` to `max_depth`, directories ending in "/"; empty when `dir` is not
// a directory.
std::vector<std::string> list_dir(const std::string& dir, int max_depth = 2);

struct GlobResult {
  std::vector<std::string> paths;
  bool truncated = false;
};
struct GrepResult {
  std::vector<GrepMatch> matches;
  bool truncated = false;
};

// Errors: "[Errno 2] No such file or directory: '<root>'", "[Errno 20] Not a directory: '<root>'"
// (the resolved root), an invalid-value text for an empty pattern.
linvo::base::Result<GlobResult> find_glob_matches(const std::string& root, std::string_view pattern,
                                                  bool include_dirs = false, std::size_t max_results = 200);

struct GrepOptions {
  std::optional<std::string> glob_pattern;
  bool literal = false;
  bool case_sensitive = false;
  std::size_t max_results = 100;
  std::size_t max_file_size = DEFAULT_MAX_FILE_SIZE_BYTES;
  std::size_t line_summary_length = DEFAULT_LINE_SUMMARY_LENGTH;
};
// As glob for the root; an invalid expression is the regex layer's error.
linvo::base::Result<GrepResult> find_grep_matches(const std::string& root, std::string_view pattern,
                                                  const GrepOptions& options = {});

}  // namespace kestrum::sandbox
