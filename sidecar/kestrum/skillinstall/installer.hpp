#pragma once
// Installing a skill from a ".skill" archive: preflight scan, bounded extraction into a temporary
// directory, validation, the scanner and the moderation model file by file, then the move into the
// custom tree through a hidden staging directory and an exclusively reserved target. Complete and
// callable; nothing in the sidecar starts an install.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/skillinstall/screening.hpp"
#include "sidecar/kestrum/skillscan/findings.hpp"

namespace kestrum::skillinstall {

inline constexpr std::uint64_t kMaxInstallBytes = 536870912;
inline constexpr std::uint64_t kMaxInstallEntries = 4096;

// The kinds of a refused install; a failed file operation is an OSError.
inline constexpr std::string_view kFileNotFoundError = "FileNotFoundError";
inline constexpr std::string_view kValueError = "ValueError";
inline constexpr std::string_view kSkillAlreadyExistsError = "SkillAlreadyExistsError";
inline constexpr std::string_view kSkillSecurityScanError = "SkillSecurityScanError";
inline constexpr std::string_view kOsError = "OSError";

// A refused install: its kind, one of the above (findings only for the scanner's refusals).
struct InstallError {
  std::string kind;
  std::string message;
  std::vector<skillscan::SecurityFinding> findings;
  std::optional<std::string> skill_name;
};

struct InstallRequest {
  std::filesystem::path archive;
  std::filesystem::path custom_dir;           // "<skills root>/custom" or the user's custom root
  std::optional<std::string> user_id;         // the per-user storage's wording
  std::shared_ptr<const config::AppConfig> config;  // none: the active configuration
  ModerationCall moderation;                  // none: the configured moderation model
};

struct InstallOutcome {
  std::optional<nlohmann::json> result;  // {"success", "skill_name", "message"}
  std::optional<InstallError> error;
};

boost::asio::awaitable<InstallOutcome> ainstall_skill_from_archive(InstallRequest request);

bool is_unsafe_zip_member(std::string_view name);
bool is_symlink_member(std::uint32_t external_attributes);
bool is_executable_binary_prefix(std::string_view prefix);
bool should_ignore_archive_entry(std::string_view name);
std::optional<std::filesystem::path> resolve_skill_dir_from_archive(const std::filesystem::path& temp_dir);
// Errors: "ValueError:<text>".
linvo::base::Result<void> safe_extract_skill_archive(const std::filesystem::path& archive,
                                                     const std::filesystem::path& destination,
                                                     std::uint64_t max_total_bytes = kMaxInstallBytes,
                                                     std::uint64_t max_entries = kMaxInstallEntries);
// "<rule_id> (<severity>) at <file or '<archive>'>: <message>", joined by "; ".
std::string format_static_archive_findings(const std::vector<skillscan::SecurityFinding>& findings);
// The entry name quoted as the refusal texts show it.
std::string quote_member_name(std::string_view name);

}  // namespace kestrum::skillinstall
