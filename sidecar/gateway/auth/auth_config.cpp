/*
 * Supplies the process-wide signing settings, built on first demand and cached behind a mutex.
 * Building looks for the secret in the environment view, then in the persisted file, and as a last
 * resort generates one and stores it before anything can be signed with it. Setting and resetting
 * go through the same lock, so a reader gets either the old settings or the new ones, whole.
 */
#include "sidecar/gateway/auth/auth_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>

#include "base/random.hpp"
#include "sidecar/gateway/auth/access_token.hpp"
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/kestrum/config/dotenv.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/config/paths.hpp"

namespace kestrum::gateway::auth {

namespace {

using linvo::base::Error;
namespace fs = std::filesystem;

// A plain, non-recursive mutex: code reached from build_settings must not call get_auth_config,
// which already holds it.
std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}
// The cached settings, empty until built or set. Touch them with settings_mutex held.
std::optional<AuthConfig>& settings() {
  static std::optional<AuthConfig> s;
  return s;
}

// Text of white space alone gives an empty string. For two blanks, "ab" and a newline, the first
// kept position is 2 and the last 3, so two characters are taken from position 2.
std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// 32 random bytes in URL-safe Base64 without padding: 43 characters.
std::string new_secret() { return base64url_encode(linvo::base::random_bytes(32)); }

// The persisted secret: its trimmed text, empty when the file is absent or blank.
linvo::base::Result<std::string> read_secret(const fs::path& file) {
  std::error_code ec;
  // Absent means that the lookup succeeded and found nothing. A failed lookup leaves ec set and
  // becomes an error below, so an unreadable secret is not mistaken for a missing one and
  // replaced.
  if (!fs::exists(file, ec) && !ec) return std::string();
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // An empty file sets the fail state on text and not on in, so it counts as blank rather than as
  // a read failure.
  if (in) text << in.rdbuf();
  if (ec || !in || in.bad())
    return Error("RuntimeError", "Failed to read JWT secret from " + file.string() +
                                     ". Set AUTH_JWT_SECRET explicitly or fix KESTRUM_HOME/base directory permissions so "
                                     "Kestrum can read its persisted auth secret.");
  return trim(text.str());
}

// Creates missing parent directories and replaces the file's contents in place. A failure after
// opening can therefore leave an empty or partial file.
linvo::base::Result<void> write_secret(const fs::path& file, const std::string& secret) {
  const Error failed("RuntimeError", "Failed to persist JWT secret to " + file.string() +
                                         ". Set AUTH_JWT_SECRET explicitly or fix KESTRUM_HOME/base directory permissions "
                                         "so Kestrum can store a stable auth secret.");
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return failed;
  // The mode applies just when the file is created. O_NOFOLLOW makes the open fail when the last
  // path component is a symbolic link.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed;
  // A file that existed with wider rights is narrowed before the secret goes in.
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped: 43 bytes may
  // go as 20 and then 23.
  for (std::size_t at = 0; ok && at < secret.size();) {
    const ssize_t n = ::write(fd, secret.data() + at, secret.size() - at);
    if (n <= 0) ok = false;
    else at += static_cast<std::size_t>(n);
  }
  // close stands first so that the descriptor is released even when an earlier step failed; its
  // own failure counts too.
  ok = ::close(fd) == 0 && ok;
  if (!ok) return failed;
  return {};
}

linvo::base::Result<AuthConfig> build_settings() {
  config::Environment& env = config::current_environment();
  std::error_code ec;
  (void)config::load_dotenv(fs::current_path(ec) / ".env", env);
  // The .env file is loaded by now, so a secret named there is found here as well, and the secret
  // file is then neither read nor written.
  if (auto set = env.get_non_empty("AUTH_JWT_SECRET")) return make_auth_config(std::move(*set));
  const fs::path file = jwt_secret_file(config::Paths().base_dir());
  LINVO_ASSIGN_OR_RETURN(std::string secret, read_secret(file));
  // The new secret is used only once it is on disk. Otherwise the tokens signed with it would stop
  // verifying after a restart.
  if (secret.empty()) {
    secret = new_secret();
    LINVO_TRY(write_secret(file, secret));
  }
  // Into the environment view, not the process environment: no child process inherits it.
  env.set("AUTH_JWT_SECRET", secret);
  http::log_line("app.gateway.auth.config", http::LogLevel::warning,
                 "⚠ AUTH_JWT_SECRET is not set — using an auto-generated secret persisted to .jwt_secret. Sessions "
                 "will survive restarts. For production, add AUTH_JWT_SECRET to your .env file: "
                 "openssl rand -base64 32 | tr '+/' '-_' | tr -d '='");
  return make_auth_config(std::move(secret));
}

}  // namespace

linvo::base::Result<AuthConfig> make_auth_config(std::string jwt_secret, int token_expiry_days) {
  if (jwt_secret.empty()) return Error("ValueError", "jwt_secret is required");
  if (token_expiry_days < 1 || token_expiry_days > 30)
    return Error("ValueError", "token_expiry_days must be between 1 and 30");
  return AuthConfig{std::move(jwt_secret), token_expiry_days};
}

linvo::base::Result<AuthConfig> get_auth_config() {
  std::lock_guard lock(settings_mutex());
  if (!settings()) {
    // Building under the lock keeps two first callers from generating different secrets. An error
    // returns before the assignment, so the cache stays empty.
    LINVO_ASSIGN_OR_RETURN(AuthConfig built, build_settings());
    settings() = std::move(built);
  }
  // Hands out a copy made under the lock, so a later set_auth_config does not change what a caller
  // already holds.
  return *settings();
}

void set_auth_config(AuthConfig config) {
  std::lock_guard lock(settings_mutex());
  settings() = std::move(config);
}

void TEST_reset_auth_config() {
  std::lock_guard lock(settings_mutex());
  settings().reset();
}

fs::path jwt_secret_file(const fs::path& base_dir) { return base_dir / ".jwt_secret"; }

}  // namespace kestrum::gateway::auth
