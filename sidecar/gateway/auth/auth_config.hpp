#pragma once
// The process-wide settings of the stock gateway's browser sign-in: the signing secret of access
// tokens and state cookies, and how long a token lives. The embedded sidecar never builds them:
// its requests carry the internal token.
#include <filesystem>
#include <string>

#include "base/result.hpp"

namespace kestrum::gateway::auth {

struct AuthConfig {
  std::string jwt_secret;      // the HS256 key; never logged
  int token_expiry_days = 7;   // 1 to 30
};

// Checks the ranges: "ValueError:..." for an empty secret or a lifetime outside 1..30 days.
linvo::base::Result<AuthConfig> make_auth_config(std::string jwt_secret, int token_expiry_days = 7);

// The settings, built on the first call and kept for the life of the process: ".env" of the
// working directory loaded into the environment view (set variables keep their values), then
// AUTH_JWT_SECRET when not empty, else the trimmed text of ".jwt_secret" in the base directory,
// else a new random secret written there (mode 0600); either of the last two is put into the
// view's AUTH_JWT_SECRET (never the process environment) and announced by a warning that names
// no secret. Errors ("RuntimeError:...") when the file can be neither read nor written; nothing is
// kept then, so a later call tries again.
linvo::base::Result<AuthConfig> get_auth_config();
// Replaces the settings (a test, or a host that read them itself).
void set_auth_config(AuthConfig config);
// Forgets them, so that the next get_auth_config builds them again (tests only).
void TEST_reset_auth_config();

// The secret file's path in a base directory.
std::filesystem::path jwt_secret_file(const std::filesystem::path& base_dir);

}  // namespace kestrum::gateway::auth
