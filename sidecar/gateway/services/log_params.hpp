#pragma once
// Identifiers from requests pass through here before they reach a log line, so that a crafted
// id cannot start a forged line of its own.
#include <string>
#include <string_view>

namespace kestrum::gateway::services {

// The text without its LF, CR and NUL characters (tabs and other controls stay).
std::string sanitize_log_param(std::string_view text);

}  // namespace kestrum::gateway::services
