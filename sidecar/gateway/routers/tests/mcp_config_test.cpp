// The MCP configuration routes over an extensions document of their own: masking on the way out,
// masked values kept on the way in, and the checks of stdio commands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/fs.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/extensions_config.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;

// Each test gets its own document in a fresh directory, reached by the code under test through an
// environment variable. Requests go through app_.call as an administrator unless a test signs in
// otherwise, and the outcome is checked twice: in the reply, and on disk through stored().
class McpConfigRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() / "extensions_config.json";
    const Json doc = {{"mcpServers",
                       {{"github",
                         {{"type", "stdio"},
                          {"command", "npx"},
                          {"env", {{"GITHUB_TOKEN", "$GITHUB_TOKEN"}}},
                          {"oauth", {{"token_url", "http://127.0.0.1:9/t"}, {"client_secret", "s1"}, {"refresh_token", "r1"}}},
                          {"apiKey", {{"nested", 1}}},
                          {"options", {{"password", "pw"}, {"retries", 3}}}}},
                        {"docs", {{"type", "http"}, {"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"X-Api-Token", "h1"}}}}}}},
                      {"skills", {{"report", {{"enabled", false}}}}},
                      {"keep_me", 1}};
    // The directory is new for each test, so appending creates the file. It has to be there, with
    // the variable pointing at it, before the first request asks for the configuration.
    ASSERT_TRUE(linvo::base::append_file(path_, doc.dump()).ok());
    ::setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", path_.c_str(), 1);
    ::setenv("GITHUB_TOKEN", "gh-secret", 1);
    // The loaded configuration outlives a single test, so it is dropped here; otherwise a document
    // read for an earlier test could answer this one's requests.
    config::reset_extensions_config();
    mount_mcp_config(app_.app, services::RuntimeAccess{});
    app_.sign_in("root", "admin");
  }
  // Environment variables belong to the whole process. The allowlist is set by just one test, but
  // clearing it here also covers a test that stops early at a failed ASSERT.
  void TearDown() override {
    config::reset_extensions_config();
    for (const char* v : {"KESTRUM_EXTENSIONS_CONFIG_PATH", "GITHUB_TOKEN", "KESTRUM_MCP_STDIO_COMMAND_ALLOWLIST"})
      ::unsetenv(v);
  }
  // Parses the file anew on every call, so it shows what was really written and not what a route
  // holds in memory.
  Json stored() { return Json::parse(*linvo::base::read_file(path_)); }

  runtime::testing::TempDir dir_;
  std::filesystem::path path_;
  stock_testing::StockApp app_;
};

TEST_F(McpConfigRoutesTest, CredentialsAreMaskedOnTheWayOut) {
  auto a = app_.call("GET", "/api/mcp/config");
  ASSERT_EQ(a.status, 200) << a.body;
  Json gh = a.json()["mcp_servers"]["github"];
  // The key survives and only its value is masked, so a client can still see which variables are
  // set. Neither the stored reference nor its expansion gets out.
  EXPECT_EQ(gh["env"], (Json{{"GITHUB_TOKEN", "***"}}));
  // OAuth secrets become null, not "***". The distinction matters on the way back: null keeps the
  // stored secret, while an empty string clears it.
  EXPECT_TRUE(gh["oauth"]["client_secret"].is_null());
  EXPECT_TRUE(gh["oauth"]["refresh_token"].is_null());
  EXPECT_EQ(gh["oauth"]["token_url"], "http://127.0.0.1:9/t");
  EXPECT_EQ(gh["apiKey"], "***");  // a sensitive key's whole value
  // Masking reaches into nested objects key by key: password is replaced, while retries stays the
  // number 3.
  EXPECT_EQ(gh["options"], (Json{{"password", "***"}, {"retries", 3}}));
  // The stored server has no routing entry, so the reply fills in these defaults.
  EXPECT_EQ(gh["routing"], (Json{{"mode", "off"}, {"priority", 0}, {"keywords", Json::array()}}));
  EXPECT_EQ(a.json()["mcp_servers"]["docs"]["headers"], (Json{{"X-Api-Token", "***"}}));
  // Searches the raw body, so the expanded variable would be caught under whatever key it
  // appeared.
  EXPECT_THAT(a.body, ::testing::Not(::testing::HasSubstr("gh-secret")));
}

TEST_F(McpConfigRoutesTest, AMaskedServerSentBackKeepsItsStoredSecrets) {
  // Starts from the masked reply, as an editing client would, so the update carries "***" and null
  // where the secrets were.
  Json servers = app_.call("GET", "/api/mcp/config").json()["mcp_servers"];
  servers.erase("docs");
  servers["github"]["enabled"] = false;
  servers["github"]["oauth"]["refresh_token"] = "";  // cleared; the null client_secret is kept
  auto a = app_.call("PUT", "/api/mcp/config", Json{{"mcp_servers", servers}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json doc = stored();
  EXPECT_EQ(doc["mcpServers"]["github"]["env"]["GITHUB_TOKEN"], "$GITHUB_TOKEN");  // unexpanded, byte for byte
  EXPECT_EQ(doc["mcpServers"]["github"]["enabled"], false);
  EXPECT_EQ(doc["mcpServers"]["github"]["oauth"]["client_secret"], "s1");
  // The empty string sent above is stored as null, not as "".
  EXPECT_TRUE(doc["mcpServers"]["github"]["oauth"]["refresh_token"].is_null());
  // The whole object went out as the single string "***" and is restored as an object, so the
  // stored value is found by its key whatever its shape.
  EXPECT_EQ(doc["mcpServers"]["github"]["apiKey"], (Json{{"nested", 1}}));
  EXPECT_EQ(doc["mcpServers"]["github"]["options"]["password"], "pw");
  EXPECT_FALSE(doc["mcpServers"].contains("docs"));  // not named: dropped
  // Top-level keys outside the server list, even one the routes do not know, have to survive the
  // rewrite of the file.
  EXPECT_EQ(doc["keep_me"], 1);
  EXPECT_EQ(doc["skills"], (Json{{"report", {{"enabled", false}}}}));
  EXPECT_EQ(a.json()["mcp_servers"]["github"]["enabled"], false);
}

TEST_F(McpConfigRoutesTest, UpdatesAreRefusedBeforeAnythingIsWritten) {
  // Kept as raw text, so the comparison after each refusal would also catch a rewrite that only
  // changed the formatting.
  const std::string before = *linvo::base::read_file(path_);
  // Passing nullptr yields a JSON null command, which is how the "no command" case is made.
  auto stdio = [](Json command) { return Json{{"type", "stdio"}, {"command", command}}; };
  struct Case {
    const char* name;
    Json servers;
    int status;
    std::string detail;  // empty: a 422 list
  };
  // In the first case GITHUB_TOKEN has a stored value to fall back on and NEW_KEY has none, so
  // only NEW_KEY is named in the refusal. The command cases go from missing, through malformed, to
  // well formed but not allowed.
  const std::vector<Case> cases = {
      {"masked value for a new env key",
       Json{{"github", {{"command", "npx"}, {"env", {{"GITHUB_TOKEN", "***"}, {"NEW_KEY", "***"}}}}}}, 400,
       "Cannot set env key 'NEW_KEY' to masked value '***'; provide a real value."},
      {"masked header of a new server", Json{{"fresh", {{"type", "http"}, {"headers", {{"Authorization", "***"}}}}}}, 200,
       ""},
      {"masked extra key with nothing stored", Json{{"github", {{"command", "npx"}, {"client_token", "***"}}}}, 400,
       "Cannot set extra config key 'client_token' to masked value '***'; provide a real value."},
      {"no command", Json{{"local", stdio(nullptr)}}, 400, "MCP server 'local' with stdio transport requires a command."},
      {"command with a flag", Json{{"local", stdio("npx -y")}}, 400,
       "MCP server 'local' command must be a single executable name; put parameters in args instead."},
      {"command with a path", Json{{"local", stdio("/usr/bin/npx")}}, 400,
       "MCP server 'local' command must be a single executable name; put parameters in args instead."},
      {"command outside the allowlist", Json{{"local", stdio("python3")}}, 400,
       "MCP server 'local' uses disallowed stdio command 'python3'. Allowed commands: npx, uvx. Configure "
       "KESTRUM_MCP_STDIO_COMMAND_ALLOWLIST to extend this list."},
      {"unknown routing key", Json{{"docs", {{"type", "http"}, {"routing", {{"weight", 1}}}}}}, 422, ""},
      {"wrong type of args", Json{{"docs", {{"type", "http"}, {"args", "x"}}}}, 422, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = app_.call("PUT", "/api/mcp/config", Json{{"mcp_servers", c.servers}});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {  // a new server is taken as sent; put the document back for the next case
      // append_file adds to what is there, so the changed file must go first; otherwise it would
      // hold two documents one after the other.
      std::filesystem::remove(path_);
      ASSERT_TRUE(linvo::base::append_file(path_, before).ok());
      continue;
    }
    // Validation failures answer 422 with a list of errors, of which only the type is checked; the
    // other refusals carry one string, compared in full.
    if (c.detail.empty())
      EXPECT_TRUE(a.json()["detail"].is_array()) << a.body;
    else
      EXPECT_EQ(a.detail(), c.detail);
    EXPECT_EQ(*linvo::base::read_file(path_), before);
  }
  // The allowlist grows by the environment; an http server needs no command.
  ::setenv("KESTRUM_MCP_STDIO_COMMAND_ALLOWLIST", " python3 , ,node", 1);
  // python3 was refused in the table above and now passes, although its entry has blanks around it
  // and an empty entry follows. The web server is sent with nothing but its type.
  EXPECT_EQ(app_.call("PUT", "/api/mcp/config", Json{{"mcp_servers", {{"local", stdio("python3")}, {"web", {{"type", "http"}}}}}}).status,
            200);
}

TEST_F(McpConfigRoutesTest, OnlyAnAdministratorManagesTheConfiguration) {
  app_.sign_in("alice", "user");
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/mcp/config"}, {"PUT", "/api/mcp/config"}, {"POST", "/api/mcp/cache/reset"}}) {
    SCOPED_TRACE(method + target);
    // The body is a valid update, so a 403 on the PUT cannot be confused with a validation error.
    auto a = app_.call(method, target, Json{{"mcp_servers", Json::object()}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.detail(), "Admin privileges required to manage MCP configuration.");
  }
  app_.sign_out();
  // Without a session the answer is 401; 403 is kept for a known user who lacks the role.
  EXPECT_EQ(app_.call("GET", "/api/mcp/config").status, 401);
  app_.sign_in("root", "admin");
  EXPECT_EQ(app_.call("POST", "/api/mcp/cache/reset", std::string()).json(),
            (Json{{"success", true}, {"message", "MCP tools cache reset. Tools will reload on next use."}}));
}

}  // namespace
}  // namespace kestrum::gateway::routers
