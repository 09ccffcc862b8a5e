#pragma once
// The skill scanner over a package: the preflight of a ZIP archive (headers and member prefixes
// only, nothing extracted), the full scan of a skill directory, and the enforcement that blocks on
// a CRITICAL finding.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/skillscan/findings.hpp"

namespace kestrum::skillscan {

inline constexpr std::uint64_t MAX_TOTAL_ARCHIVE_BYTES = 536870912;
inline constexpr std::uint64_t MAX_FILE_BYTES = 67108864;
inline constexpr std::uint64_t kMaxArchiveMembers = 4096;
inline constexpr std::uint64_t kMaxNestedMembers = 256;
inline constexpr std::size_t kTextSniffBytes = 4096;

// Error codes: a scanner that cannot evaluate its input, and a scan whose findings block.
inline constexpr std::string_view kStaticScannerError = "STATIC_SCANNER_ERROR";
inline constexpr std::string_view kStaticScanBlocked = "STATIC_SCAN_BLOCKED";

// The `skill_scan.enabled` flag of the configuration (true without one).
bool skill_scan_enabled(const config::AppConfig* cfg);

// Errors: "STATIC_SCANNER_ERROR:failed to read skill archive: <error>".
linvo::base::Result<ScanResult> scan_archive_preflight(const std::filesystem::path& archive);
// Errors: "STATIC_SCANNER_ERROR:skill_dir is not a directory: <path>", and a value error
// "INVALID_ARGUMENT:..." for a file that resolves outside the directory.
linvo::base::Result<ScanResult> scan_skill_dir(const std::filesystem::path& dir);

struct StaticScanBlocked {
  std::vector<SecurityFinding> findings;  // the blocking ones
  std::optional<std::string> skill_name;
  std::string message;
};

struct EnforceOutcome {
  std::vector<SecurityFinding> findings;  // all findings when nothing blocks
  std::optional<StaticScanBlocked> blocked;
};

// Off by configuration: no findings, nothing read. Errors are the scanner's.
linvo::base::Result<EnforceOutcome> enforce_static_scan(const std::filesystem::path& dir,
                                                        const std::optional<std::string>& skill_name,
                                                        const config::AppConfig* cfg);

// Shared package tests.
bool is_hidden_sensitive_file(std::string_view rel_path);
bool is_archive_name(std::string_view rel_path);
bool has_archive_magic(std::string_view prefix);
// "ELF", "PE" or "Mach-O", or none.
std::optional<std::string> executable_magic(std::string_view prefix);

}  // namespace kestrum::skillscan
