#include "sidecar/kestrum/models/credential_loader.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/config_log.hpp"

namespace kestrum::models {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string>& log_lines() {
  static std::vector<std::string> lines;
  return lines;
}
void keep_line(int, std::string_view m) { log_lines().emplace_back(m); }

const char* const kVariables[] = {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR",
                                  "CLAUDE_CODE_CREDENTIALS_PATH", "CODEX_AUTH_PATH"};

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class CredentialLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrum-creds-XXXXXX").string();
    home_ = ::mkdtemp(templ.data());
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : kVariables) ::unsetenv(v);
    log_lines().clear();
    previous_sink_ = config::set_config_log_sink(&keep_line);
  }
  void TearDown() override {
    config::set_config_log_sink(previous_sink_);
    for (const char* v : kVariables) ::unsetenv(v);
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::string write(const std::string& rel, const std::string& text) const {
    const fs::path p = fs::path(home_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    return p.string();
  }
  std::string claude_file(long long expires_at, const std::string& token = "file-secret") const {
    return R"({"claudeAiOauth": {"accessToken": ")" + token + R"(", "refreshToken": "refresh-secret", "expiresAt": )" +
           std::to_string(expires_at) + "}}";
  }
  void expect_no_secret_logged() const {
    for (const auto& l : log_lines())
      for (const char* secret : {"env-secret", "fd-secret", "file-secret", "refresh-secret", "codex-secret", "acct-secret"})
        EXPECT_THAT(l, ::testing::Not(HasSubstr(secret))) << l;
  }

  std::string home_;
  std::optional<std::string> saved_home_;
  config::ConfigLogSink previous_sink_ = nullptr;
};

TEST_F(CredentialLoaderTest, ClaudeSourcesApplyInOrder) {
  write(".claude/.credentials.json", claude_file(0));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::optional<std::string> token;  // none: no credential
    const char* source;
  };
  const std::vector<Case> cases = {
      {"the first variable, trimmed", {{"CLAUDE_CODE_OAUTH_TOKEN", "  env-secret \n"}}, "env-secret", "claude-cli-env"},
      {"the second variable", {{"ANTHROPIC_AUTH_TOKEN", "env-secret"}}, "env-secret", "claude-cli-env"},
      {"a blank variable ends the lookup", {{"CLAUDE_CODE_OAUTH_TOKEN", "   "}}, std::nullopt, ""},
      {"a descriptor that is no number falls to the files", {{"CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR", "abc"}},
       "file-secret", "claude-cli-file"},
      {"the default file without expiry", {}, "file-secret", "claude-cli-file"},
      {"an override path that is missing falls to the default file",
       {{"CLAUDE_CODE_CREDENTIALS_PATH", "~/nowhere.json"}}, "file-secret", "claude-cli-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : kVariables) ::unsetenv(v);
    for (const auto& [k, v] : c.env) ::setenv(k, v.c_str(), 1);
    auto cred = load_claude_code_credential();
    ASSERT_EQ(cred.has_value(), c.token.has_value());
    if (!cred) continue;
    EXPECT_EQ(cred->access_token, *c.token);
    EXPECT_EQ(cred->source, c.source);
  }
  EXPECT_TRUE(std::any_of(log_lines().begin(), log_lines().end(), [](const std::string& l) {
    return l == "CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR must be an integer file descriptor, got: abc";
  }));
  expect_no_secret_logged();
}

TEST_F(CredentialLoaderTest, ClaudeTokenFromAnInheritedDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "  fd-secret\n", 12), 12);
  ::close(fds[1]);
  ::setenv("CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR", std::to_string(fds[0]).c_str(), 1);
  auto cred = load_claude_code_credential();
  ::close(fds[0]);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->access_token, "fd-secret");
  EXPECT_EQ(cred->source, "claude-cli-fd");
  expect_no_secret_logged();
}

TEST_F(CredentialLoaderTest, ClaudeFilesThatExpireOrAreNoFilesAreSkipped) {
  const std::string dir = write("creds-dir/x", "");
  ::setenv("CLAUDE_CODE_CREDENTIALS_PATH", fs::path(dir).parent_path().c_str(), 1);
  write(".claude/.credentials.json", claude_file(now_ms() + 30000));
  EXPECT_FALSE(load_claude_code_credential());  // a directory, then a token that expires within the margin
  EXPECT_TRUE(std::any_of(log_lines().begin(), log_lines().end(), [](const std::string& l) {
    return l.find("Claude Code credentials path is a directory, expected a file: ") == 0;
  }));
  EXPECT_TRUE(std::any_of(log_lines().begin(), log_lines().end(),
                          [](const std::string& l) { return l == "Claude Code OAuth token is expired. Run 'claude' to refresh."; }));

  ::setenv("CLAUDE_CODE_CREDENTIALS_PATH", write("override.json", claude_file(now_ms() + 3600000)).c_str(), 1);
  auto cred = load_claude_code_credential();
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->refresh_token, "refresh-secret");
  EXPECT_FALSE(cred->is_expired(now_ms()));
  expect_no_secret_logged();

  const ClaudeCodeCredential at_100s{"t", "", 100000, "x"}, forever{"t", "", 0, "x"};
  EXPECT_TRUE(at_100s.is_expired(40001));
  EXPECT_FALSE(at_100s.is_expired(40000));
  EXPECT_FALSE(forever.is_expired(now_ms()));
}

TEST_F(CredentialLoaderTest, CodexAuthFileForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::pair<std::string, std::string>> expected;  // token, account
  };
  const std::vector<Case> cases = {
      {"only tokens", R"({"tokens": {"access_token": "codex-secret", "account_id": "acct-secret"}})",
       std::pair{std::string("codex-secret"), std::string("acct-secret")}},
      {"top level first", R"({"access_token": "codex-secret", "token": "t2", "tokens": {"access_token": "t3"}, "account_id": "a"})",
       std::pair{std::string("codex-secret"), std::string("a")}},
      {"the token key", R"({"token": "codex-secret", "tokens": "not an object"})", std::pair{std::string("codex-secret"), std::string("")}},
      {"no token", R"({"tokens": {"account_id": "acct-secret"}})", std::nullopt},
      {"not JSON", "{codex-secret", std::nullopt},
      {"not an object", "[1]", std::nullopt},
  };
  const std::string path = (fs::path(home_) / "auth.json").string();
  ::setenv("CODEX_AUTH_PATH", path.c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("auth.json", c.text);
    auto cred = load_codex_cli_credential();
    ASSERT_EQ(cred.has_value(), c.expected.has_value());
    if (!cred) continue;
    EXPECT_EQ(cred->access_token, c.expected->first);
    EXPECT_EQ(cred->account_id, c.expected->second);
    EXPECT_EQ(cred->source, "codex-cli");
  }
  ::unsetenv("CODEX_AUTH_PATH");
  write(".codex/auth.json", R"({"access_token": "codex-secret"})");
  EXPECT_TRUE(load_codex_cli_credential());
  expect_no_secret_logged();
}

TEST(OauthToken, TellsOauthTokensFromApiKeys) {
  EXPECT_TRUE(is_oauth_token("sk-ant-oat01-abc"));
  EXPECT_FALSE(is_oauth_token("sk-ant-api03-abc"));
  EXPECT_FALSE(is_oauth_token(""));
}

}  // namespace
}  // namespace kestrum::models
