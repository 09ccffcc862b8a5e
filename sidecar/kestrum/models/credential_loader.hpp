#pragma once
// The stored logins of two outside command-line tools on this machine, read so that a model
// client can use them: Claude Code's OAuth token (from the environment, an inherited descriptor
// or its credentials file) and the Codex CLI's access token (from its auth file).
//
// Loading never fails: every problem is logged and gives nothing. No token, refresh token or
// account id ever reaches a log line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrum::models {

// The beta features that go with OAuth tokens on the Anthropic API.
inline constexpr const char* OAUTH_ANTHROPIC_BETAS = "oauth-2025-04-20,claude-code-20250219,interleaved-thinking-2025-05-14";

struct ClaudeCodeCredential {
  std::string access_token;
  std::string refresh_token;
  std::int64_t expires_at = 0;  // milliseconds since the epoch; 0: no expiry
  std::string source;           // "claude-cli-env", "claude-cli-fd" or "claude-cli-file"

  // Expired one minute before `expires_at` (when set).
  bool is_expired(std::int64_t now_ms) const { return expires_at > 0 && now_ms > expires_at - 60000; }
};

struct CodexCliCredential {
  std::string access_token;
  std::string account_id;
  std::string source = "codex-cli";
};

// First source that applies: CLAUDE_CODE_OAUTH_TOKEN (else ANTHROPIC_AUTH_TOKEN), the descriptor
// named by CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR, then CLAUDE_CODE_CREDENTIALS_PATH and
// "<home>/.claude/.credentials.json". A token variable that is set but blank ends the lookup.
std::optional<ClaudeCodeCredential> load_claude_code_credential();

// CODEX_AUTH_PATH, else "<home>/.codex/auth.json": "access_token" (or "token") and "account_id"
// at the top, or the same under "tokens".
std::optional<CodexCliCredential> load_codex_cli_credential();

// True for a token that carries the marker of Anthropic's OAuth access tokens (not an API key).
bool is_oauth_token(std::string_view token);

}  // namespace kestrum::models
