#pragma once
// The GitHub App credentials that agents bound to repositories run with: the App's signed JWT
// and the installation tokens minted with it, kept in memory until five minutes before their
// hour ends. Failures carry the code "GitHubAppAuthError". Settings are read at every use.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace linvo::platform {
class HttpClient;
}

namespace kestrum::gateway::routers {

// GITHUB_APP_ID, trimmed, as a decimal integer.
linvo::base::Result<std::int64_t> app_id();
// GITHUB_APP_PRIVATE_KEY when not blank (unchanged), else the file GITHUB_APP_PRIVATE_KEY_PATH names.
linvo::base::Result<std::string> load_app_private_key();
// The App's RS256 JWT, issued a minute back and valid nine minutes on; `now` overrides the clock.
linvo::base::Result<std::string> mint_app_jwt(std::optional<double> now = std::nullopt);
// The access token of an installation, from the cache or minted at the REST API (GITHUB_API_URL,
// default the public one). No client: a fresh one for the one request.
linvo::base::Result<std::string> mint_installation_token(std::int64_t installation_id,
                                                         std::shared_ptr<const linvo::platform::HttpClient> client = nullptr,
                                                         bool force_refresh = false);

}  // namespace kestrum::gateway::routers
