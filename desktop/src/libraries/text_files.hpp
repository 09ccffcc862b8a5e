#pragma once
// The generic text-file access of the front end: reading a file the translator picked (terms,
// corrections, rules to import) and writing text it produced to a place of the user's choice.
// Paths pass the host path guards; the text is neither converted nor given a byte-order mark.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace linvo::app::shell {
struct AppConfig;
}  // namespace linvo::app::shell

namespace linvo::app::libraries {

// Larger files are refused before they are held in memory whole: an import of this size is not a
// term list but a mistake, and the whole text would also travel to the front end in one reply.
inline constexpr std::size_t kTextFileMaxBytes = 64u << 20;

// The file's text unchanged. Errors: the guard's texts, "读取失败: " + the system's text (also for
// content that is not UTF-8, and for a file above kTextFileMaxBytes).
base::Result<std::string> read_text_file(const shell::AppConfig& config, const std::string& path,
                                         std::size_t max_bytes = kTextFileMaxBytes);
// Replaces the target as a whole through an exclusive temporary file ".linvo-text-<uuid>.tmp".
base::Result<void> write_text_file(const shell::AppConfig& config, const std::string& path, const std::string& content);

}  // namespace linvo::app::libraries
