// The client against a real peer: an MCP server on the official TypeScript SDK, run by Node, in
// both reply forms. Skipped when Node or the test's npm packages are not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/mcp/mcp_client.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"

namespace kestrum::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The Node server; its standard input is its lifeline.
class NodePeer {
 public:
  explicit NodePeer(const std::string& mode) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(KESTRUM_MCP_SDK_SERVER_DIR) != 0) _exit(127);
      execlp("node", "node", "server.mjs", mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    lifeline_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (!line.empty()) port_ = std::stoi(line);
  }
  ~NodePeer() {
    if (lifeline_ >= 0) close(lifeline_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;
  int port_ = 0;
};

bool peer_installed() {
  return fs::exists(fs::path(KESTRUM_MCP_SDK_SERVER_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk") &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

linvo::base::Result<graph::ToolOutput> call(graph::Tool& tool, Json args, const std::string& token) {
  std::optional<linvo::base::Result<graph::ToolOutput>> out;
  graph::RunScope scope;
  scope.context = {{CALLER_SCOPE_CONTEXT_KEY, token}};
  auto ran = net::run_to_end([&]() -> asio::awaitable<void> {
    graph::ToolCall tc{"call-1", tool.name(), std::move(args)};
      out.emplace(co_await tool.ainvoke(tc, scope));
  });
  EXPECT_TRUE(ran.ok());
  return std::move(*out);
}

TEST(McpSdkPeer, DiscoveryStructuredContentAndErrorsInBothReplyForms) {
  if (!peer_installed()) GTEST_SKIP() << "node or the SDK test packages are not installed";
  const fs::path dir = fs::temp_directory_path() / ("mcp-sdk-" + linvo::base::random_hex(8));
  fs::create_directories(dir);
  const std::string path = (dir / "extensions_config.json").string();
  setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", path.c_str(), 1);
  for (const std::string mode : {"json", "sse"}) {
    SCOPED_TRACE(mode);
    NodePeer peer(mode);
    ASSERT_GT(peer.port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/mcp";
    std::ofstream(path) << Json{{"mcpServers", {{"linvo-cat", {{"type", "http"}, {"url", url}}}}}}.dump();
    reset_mcp_tools_cache();
    auto tools = get_cached_mcp_tools();
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t->name());
    EXPECT_THAT(names, ElementsAre("linvo-cat_draft_create", "linvo-cat_fails", "linvo-cat_scope_seen"));
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]->args_schema()["properties"]["title"]["type"], "string");

    auto made = call(*tools[0], {{"title", "术语表"}}, "intake-7");
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made->message["artifact"], (Json{{"structured_content", {{"draft_id", "d-1"}, {"title", "术语表"}}}}));
    EXPECT_EQ(Json::parse(made->message["content"][0]["text"].get<std::string>())["draft_id"], "d-1");

    auto failed = call(*tools[1], Json::object(), "intake-7");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "DRAFT_NOT_FOUND: d-9");

    auto scope = call(*tools[2], Json::object(), "intake-8");
    ASSERT_TRUE(scope.ok()) << scope.error();
    // Presented at the handshake only.
    EXPECT_EQ(Json::parse(scope->message["content"][0]["text"].get<std::string>()),
              (Json{{"handshake", "intake-8"}, {"call", ""}}));
  }
  reset_mcp_tools_cache();
  unsetenv("KESTRUM_EXTENSIONS_CONFIG_PATH");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::mcp
