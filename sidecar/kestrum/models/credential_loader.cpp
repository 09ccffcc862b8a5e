#include "sidecar/kestrum/models/credential_loader.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/unicode.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/config/config_log.hpp"

namespace kestrum::models {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Named, so that the helpers never meet same-named ones of a neighbour in a unity build.
namespace credential_files {
namespace {

constexpr std::size_t kMaxDescriptorBytes = 1048576;

void cred_log(int level, const std::string& m) { config::config_log(level, m); }

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string trimmed(std::string_view s) { return std::string(linvo::base::unicode_trim(s)); }

std::string user_home() {
  if (auto h = env("HOME"); h && !h->empty()) {
    if ((*h)[0] != '~') return *h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir + h->substr(1);
    return *h;
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  if (path.size() > 1 && path[1] != '/') return path;  // "~user" is not ours to expand
  return user_home() + path.substr(1);
}

// The file's JSON object, or nothing with the problem logged. The texts name the file, never
// what it holds.
std::optional<Json> read_json_file(const fs::path& path, const std::string& label) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    cred_log(10, label + " not found at " + path.string());
    return std::nullopt;
  }
  if (fs::is_directory(path, ec)) {
    cred_log(30, label + " path is a directory, expected a file: " + path.string());
    return std::nullopt;
  }
  auto text = linvo::base::read_file(path, linvo::base::ReadOptions{.max_bytes = 16u << 20});
  if (!text.ok()) {
    cred_log(30, "Failed to read " + label + ": " + text.error());
    return std::nullopt;
  }
  auto doc = linvo::base::parse_json(*text);
  if (!doc.ok()) {
    cred_log(30, "Failed to read " + label + ": " + doc.error());
    return std::nullopt;
  }
  if (!doc->is_object()) {
    cred_log(30, "Failed to read " + label + ": not a JSON object");
    return std::nullopt;
  }
  return std::move(*doc);
}

std::string text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t int_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<ClaudeCodeCredential> from_descriptor(const std::string& variable, const std::string& value) {
  int fd = -1;
  const std::string v = trimmed(value);
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), fd);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
    cred_log(30, variable + " must be an integer file descriptor, got: " + value);
    return std::nullopt;
  }
  std::string bytes;
  char buf[8192];
  while (bytes.size() < kMaxDescriptorBytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxDescriptorBytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      cred_log(30, "Failed to read " + variable + ": " + linvo::base::errno_text(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  if (!linvo::base::utf8_valid(bytes)) {
    cred_log(30, "Failed to read " + variable + ": the token is not UTF-8 text");
    return std::nullopt;
  }
  const std::string token = trimmed(bytes);
  if (token.empty()) return std::nullopt;
  cred_log(20, "Loaded Claude Code OAuth credential from file descriptor");
  return ClaudeCodeCredential{token, "", 0, "claude-cli-fd"};
}

std::optional<ClaudeCodeCredential> from_credentials_file(const fs::path& path, bool override_path) {
  auto doc = read_json_file(path, "Claude Code credentials");
  if (!doc) return std::nullopt;
  const Json oauth = doc->value("claudeAiOauth", Json());
  const std::string token = text_at(oauth, "accessToken");
  if (token.empty()) {
    cred_log(10, "Claude Code credentials file has no accessToken: " + path.string());
    return std::nullopt;
  }
  ClaudeCodeCredential c{token, text_at(oauth, "refreshToken"), int_at(oauth, "expiresAt"), "claude-cli-file"};
  if (c.is_expired(now_ms())) {
    cred_log(30, "Claude Code OAuth token is expired. Run 'claude' to refresh.");
    return std::nullopt;
  }
  cred_log(20, std::string("Loaded Claude Code OAuth credential from ") + (override_path ? "override path" : "plaintext file") +
                   " (expires_at=" + std::to_string(c.expires_at) + ")");
  return c;
}

}  // namespace
}  // namespace credential_files

std::optional<ClaudeCodeCredential> load_claude_code_credential() {
  using namespace credential_files;
  std::optional<std::string> token = env("CLAUDE_CODE_OAUTH_TOKEN");
  if (!token || token->empty()) token = env("ANTHROPIC_AUTH_TOKEN");
  if (token && !token->empty()) {
    const std::string t = trimmed(*token);
    if (t.empty()) return std::nullopt;
    cred_log(20, "Loaded Claude Code OAuth credential from environment");
    return ClaudeCodeCredential{t, "", 0, "claude-cli-env"};
  }
  const char* fd_var = "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR";
  if (auto fd = env(fd_var)) {
    if (auto c = from_descriptor(fd_var, *fd)) return c;
  }
  std::optional<std::string> override_path;
  if (auto p = env("CLAUDE_CODE_CREDENTIALS_PATH"); p && !p->empty()) {
    override_path = expand_home(*p);
    if (auto c = from_credentials_file(*override_path, true)) return c;
  }
  const std::string home = user_home();
  if (!home.empty()) {
    const std::string default_path = (fs::path(home) / ".claude" / ".credentials.json").string();
    if (!override_path || *override_path != default_path) {
      if (auto c = from_credentials_file(default_path, false)) return c;
    }
  }
  return std::nullopt;
}

std::optional<CodexCliCredential> load_codex_cli_credential() {
  using namespace credential_files;
  std::string path;
  if (auto p = env("CODEX_AUTH_PATH"); p && !p->empty()) path = expand_home(*p);
  else path = (fs::path(user_home()) / ".codex" / "auth.json").string();
  auto doc = read_json_file(path, "Codex CLI credentials");
  if (!doc) return std::nullopt;
  const Json tokens = doc->value("tokens", Json());
  const Json nested = tokens.is_object() ? tokens : Json::object();
  std::string token = text_at(*doc, "access_token");
  if (token.empty()) token = text_at(*doc, "token");
  if (token.empty()) token = text_at(nested, "access_token");
  std::string account = text_at(*doc, "account_id");
  if (account.empty()) account = text_at(nested, "account_id");
  if (token.empty()) {
    cred_log(10, "Codex CLI credentials file exists but no token found");
    return std::nullopt;
  }
  cred_log(20, "Loaded Codex CLI credential");
  return CodexCliCredential{token, account, "codex-cli"};
}

bool is_oauth_token(std::string_view token) { return token.find("sk-ant-oat") != std::string_view::npos; }

}  // namespace kestrum::models
