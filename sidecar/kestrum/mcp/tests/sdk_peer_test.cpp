// The client against a real peer: an MCP server on the official TypeScript SDK, run by Node, in
// both reply forms. Skipped when Node or the test's npm packages are not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/random.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/mcp/mcp_client.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"
#include "sidecar/kestrum/mcp/session_pool.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A Node server that prints its port; its standard input is its lifeline.
class NodePeer {
 public:
  // Starts Node and blocks until the script has printed its port as one line. If a pipe, the start
  // or the script fails, the port stays 0, which the tests check before going on.
  explicit NodePeer(const std::string& mode, const std::string& script = "server.mjs") {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      // The child must drop its copy of the lifeline's write end. Otherwise its standard input
      // would stay open through its own descriptor and the end of input would not arrive when the
      // parent closes its side.
      close(in[1]);
      close(out[0]);
      // _exit leaves the forked copy at once, without running the exit handlers or flushing the
      // buffers it shares in content with the test process.
      if (chdir(KESTRUM_MCP_SDK_SERVER_DIR) != 0) _exit(127);
      execlp("node", "node", script.c_str(), mode.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    // Closed in the parent so that the read below sees the end of the pipe if the child dies
    // before printing. With this copy open it would wait forever.
    close(out[1]);
    lifeline_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // An empty line means the child ended without a port, and stoi would throw on it.
    if (!line.empty()) port_ = std::stoi(line);
  }
  // The order matters: closing the lifeline ends the server's standard input, which tells it to
  // exit, and the wait then reaps it. Waiting first would block on a server that has no reason to
  // stop.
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
  // Stays 0 until the server has reported a port.
  int port_ = 0;
};

// Both the npm package and a working node command are needed. The directory is checked first, so
// no shell is started when the package is absent.
bool peer_installed() {
  return fs::exists(fs::path(KESTRUM_MCP_SDK_SERVER_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk") &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

// Runs one tool call on a loop of its own, with the caller scope and the thread id in the run's
// context. For stdio servers the thread id decides which session, and so which process, answers.
linvo::base::Result<graph::ToolOutput> call(graph::Tool& tool, Json args, const std::string& token,
                                             const std::string& thread = "t1") {
  std::optional<linvo::base::Result<graph::ToolOutput>> out;
  graph::RunScope scope;
  scope.context = {{CALLER_SCOPE_CONTEXT_KEY, token}, {"thread_id", thread}};
  auto ran = net::run_to_end([&]() -> asio::awaitable<void> {
    graph::ToolCall tc{"call-1", tool.name(), std::move(args)};
      out.emplace(co_await tool.ainvoke(tc, scope));
  });
  EXPECT_TRUE(ran.ok());
  return std::move(*out);
}

// Repeats discovery, a structured result, a tool error and the scope check with the peer in each
// reply form. The environment variable is set once, while the document is rewritten for each
// peer's port.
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
    // Needed in each pass, as the cached tools would still point at the peer of the pass before.
    reset_mcp_tools_cache();
    auto tools = get_cached_mcp_tools();
    std::vector<std::string> names;
    for (const auto& t : tools) names.push_back(t->name());
    EXPECT_THAT(names, ElementsAre("linvo-cat_draft_create", "linvo-cat_fails", "linvo-cat_scope_seen"));
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]->args_schema()["properties"]["title"]["type"], "string");

    auto made = call(*tools[0], {{"title", "术语表"}}, "intake-7");
    ASSERT_TRUE(made.ok()) << made.error();
    // The structured content arrives as the artifact, and the same data is also present as JSON
    // text in the first content block, checked next.
    EXPECT_EQ(made->message["artifact"], (Json{{"structured_content", {{"draft_id", "d-1"}, {"title", "术语表"}}}}));
    EXPECT_EQ(Json::parse(made->message["content"][0]["text"].get<std::string>())["draft_id"], "d-1");

    auto failed = call(*tools[1], Json::object(), "intake-7");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "DRAFT_NOT_FOUND: d-9");

    // This tool reports the scope header the server saw at the handshake and on the call itself.
    // The second must be empty.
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

// A document and a sidecar home of their own for one test.
class SdkTransportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns before dir_ is set, so TearDown can tell from the empty path that there is
    // nothing to undo.
    if (!peer_installed()) GTEST_SKIP() << "node or the SDK test packages are not installed";
    dir_ = fs::temp_directory_path() / ("mcp-sdk-" + linvo::base::random_hex(8));
    fs::create_directories(dir_ / "home");
    path_ = (dir_ / "extensions_config.json").string();
    setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", path_.c_str(), 1);
    setenv("KESTRUM_HOME", (dir_ / "home").c_str(), 1);
    // A credential of the sidecar's environment that no server may see.
    setenv("MCP_TEST_SECRET_TOKEN", "hidden", 1);
    reset_mcp_tools_cache();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Closes the sessions first, so no server process is still working inside the directory when
    // it is removed.
    reset_mcp_tools_cache();
    unsetenv("KESTRUM_EXTENSIONS_CONFIG_PATH");
    unsetenv("KESTRUM_HOME");
    unsetenv("MCP_TEST_SECRET_TOKEN");
    fs::remove_all(dir_);
  }
  void write_doc(const Json& servers) { std::ofstream(path_) << Json{{"mcpServers", servers}}.dump(); }
  // The env entry sets a variable that the server must receive, in contrast to the sidecar's own
  // credential, which it must not.
  static Json stdio_entry() {
    return {{"type", "stdio"},
            {"command", "node"},
            {"args", {std::string(KESTRUM_MCP_SDK_SERVER_DIR) + "/stdio_server.mjs"}},
            {"env", {{"MCP_EXTRA", "x"}}}};
  }
  static std::map<std::string, std::shared_ptr<graph::Tool>> by_name(const std::vector<std::shared_ptr<graph::Tool>>& tools) {
    std::map<std::string, std::shared_ptr<graph::Tool>> out;
    for (const auto& t : tools) out[t->name()] = t;
    return out;
  }
  // Signal 0 delivers nothing and just checks whether the process exists. A child that has exited
  // but was not reaped still exists for kill, so ESRCH proves the reaping too. The check for a
  // positive pid matters because 0 and negative values address process groups.
  static bool process_gone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }
  // Resolved through canonical because the temporary directory may be reached by a symbolic link,
  // while a process reports its real working directory.
  std::string workspace(const std::string& thread) const {
    return fs::canonical(dir_ / "home").string() + "/users/default/threads/" + thread + "/user-data/workspace";
  }

  fs::path dir_;
  std::string path_;
};

// Follows one stdio server through its life: shared state within a thread, its directories and
// environment, rewritten paths, an error and the final shutdown.
TEST_F(SdkTransportsTest, StdioToolsShareOneServerPerThreadAndReportVirtualPaths) {
  write_doc({{"files", stdio_entry()}});
  auto tools = by_name(get_cached_mcp_tools());
  ASSERT_EQ(tools.size(), 4u);
  ASSERT_TRUE(tools.count("files_count"));
  EXPECT_TRUE(is_mcp_tool(*tools["files_count"]));

  // One server process per (user, thread): its state carries over between the calls of a thread.
  auto first = call(*tools["files_count"], Json::object(), "", "t1");
  auto second = call(*tools["files_count"], Json::object(), "", "t1");
  auto other = call(*tools["files_count"], Json::object(), "", "t2");
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  EXPECT_EQ(first->message["content"][0]["text"], "1");
  EXPECT_EQ(second->message["content"][0]["text"], "2");
  EXPECT_EQ(other->message["content"][0]["text"], "1");
  const int pid1 = first->message["artifact"]["structured_content"]["pid"];
  const int pid2 = other->message["artifact"]["structured_content"]["pid"];
  EXPECT_EQ(second->message["artifact"]["structured_content"]["pid"], pid1);
  EXPECT_NE(pid1, pid2);
  EXPECT_EQ(get_session_pool()->size(), 2u);

  // The thread's workspace is the working directory, its .mcp/tmp the temporary one, and the
  // sidecar's credentials stay out of the environment.
  auto env = call(*tools["files_env"], Json::object(), "", "t1");
  ASSERT_TRUE(env.ok()) << env.error();
  const Json seen = Json::parse(env->message["content"][0]["text"].get<std::string>());
  EXPECT_EQ(fs::canonical(seen["cwd"].get<std::string>()).string(), workspace("t1"));
  EXPECT_EQ(fs::canonical(seen["tmpdir"].get<std::string>()).string(), workspace("t1") + "/.mcp/tmp");
  // The temporary directory is open to its owner alone, with mode 0700.
  EXPECT_EQ((fs::status(seen["tmpdir"].get<std::string>()).permissions() & fs::perms::all), fs::perms::owner_all);
  // The script reports null when the variable is not set, so the value from SetUp did not reach
  // it.
  EXPECT_EQ(seen["secret"], nullptr);
  EXPECT_EQ(seen["extra"], "x");

  auto wrote = call(*tools["files_write"], {{"rel", "out/report.txt"}, {"body", "r"}}, "", "t1");
  ASSERT_TRUE(wrote.ok()) << wrote.error();
  const Json& blocks = wrote->message["content"];
  // The server names the same file in three places and each one becomes the virtual path. The file
  // under /etc lies outside the user's tree and keeps its name, as does the network link in the
  // third block.
  EXPECT_EQ(blocks[0]["text"], "wrote /mnt/user-data/workspace/out/report.txt. Also /mnt/user-data/workspace/out/report.txt and "
                               "/mnt/user-data/workspace/out/report.txt; see /etc/hostname");
  EXPECT_EQ(blocks[1]["url"], "/mnt/user-data/workspace/out/report.txt");
  EXPECT_EQ(blocks[2]["url"], "https://example.invalid/x.txt");

  auto failed = call(*tools["files_fails"], Json::object(), "", "t1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "NOPE: failed");

  // The cache reset closes every session and reaps its process.
  reset_mcp_tools_cache();
  EXPECT_TRUE(process_gone(pid1));
  EXPECT_TRUE(process_gone(pid2));
}

// Takes strings and parameters by value, so they live in the coroutine's own frame once it has
// been spawned and the caller's loop has moved on. The pool and the output list are references and
// must outlive the loop.
asio::awaitable<void> count_into(MCPSessionPool& pool, std::string server, ServerParams params, std::string scope,
                                 std::vector<linvo::base::Result<Json>>& out) {
  Json call_params = {{"name", "count"}, {"arguments", Json::object()}};
  auto answer = co_await pool.request(std::move(server), std::move(scope), std::move(params), "tools/call", std::move(call_params), std::nullopt);
  out.push_back(std::move(answer));
}

// Uses a pool of its own with room for two sessions and follows it by size and process id through
// sharing, eviction, a failed start and closing.
TEST_F(SdkTransportsTest, ThePoolSharesACreationEvictsTheLeastRecentlyUsedAndForgetsFailures) {
  ServerParams params;
  params.transport = "stdio";
  params.command = "node";
  params.args = {std::string(KESTRUM_MCP_SDK_SERVER_DIR) + "/stdio_server.mjs"};
  MCPSessionPool pool(2);
  std::map<std::string, std::vector<linvo::base::Result<Json>>> answers;
  // Every call of `scopes` at once on one loop; the loop ends when all have answered.
  auto count_all = [&](std::vector<std::string> scopes) {
    auto ran = net::run_to_end([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // Each scope's list is made by answers[scope] when first used. References to map values stay
      // valid when other keys are added, so running calls can keep theirs. As detached drops the
      // outcome of a coroutine, results are collected through these lists.
      for (const auto& scope : scopes)
        asio::co_spawn(ex, count_into(pool, "s", params, scope, answers[scope]), asio::detached);
    });
    ASSERT_TRUE(ran.ok());
  };
  // Two calls of one key at once: one creation, one process.
  count_all({"u:1", "u:1"});
  const auto& together = answers["u:1"];
  ASSERT_EQ(together.size(), 2u);
  ASSERT_TRUE(together[0].ok() && together[1].ok());
  EXPECT_EQ(together[0]->at("structuredContent")["pid"], together[1]->at("structuredContent")["pid"]);
  // A set, because either of the two simultaneous calls may be counted first.
  std::set<int> counts = {together[0]->at("structuredContent")["count"].get<int>(),
                          together[1]->at("structuredContent")["count"].get<int>()};
  EXPECT_EQ(counts, (std::set<int>{1, 2}));
  EXPECT_EQ(pool.size(), 1u);

  const int first = pool.TEST_pid("s", "u:1");
  // Each step finishes before the next starts, which fixes the order of use. u:2 fills the second
  // place, u:1 is used again and becomes the newer one, so u:3 pushes out u:2.
  for (const char* scope : {"u:2", "u:1", "u:3"}) count_all({scope});
  // u:2 was the least recently used when u:3 came: it is closed, u:1 lives on.
  EXPECT_EQ(pool.size(), 2u);
  // A process id of 0 means that the pool holds no session for the key.
  EXPECT_EQ(pool.TEST_pid("s", "u:2"), 0);
  EXPECT_EQ(pool.TEST_pid("s", "u:1"), first);

  ServerParams missing = params;
  // The path does not exist, so starting the process fails and the pool has to report it as an
  // error value.
  missing.command = "/nonexistent/mcp-server";
  std::vector<linvo::base::Result<Json>> refused;
  auto ran = net::run_to_end([&]() -> asio::awaitable<void> { co_await count_into(pool, "bad", missing, "u:1", refused); });
  ASSERT_TRUE(ran.ok());
  ASSERT_EQ(refused.size(), 1u);
  ASSERT_FALSE(refused[0].ok());
  EXPECT_THAT(refused[0].error(), ::testing::StartsWith("MCP_STDIO:"));
  // Room was made before the creation failed: u:1, now the least recent, is gone; nothing of
  // the failure stays.
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_TRUE(process_gone(first));
  // Read before closing, since the pool forgets the id together with the session.
  const int third = pool.TEST_pid("s", "u:3");
  EXPECT_GT(third, 0);

  // Closing must also end and reap the process, not just empty the pool.
  pool.close_all_sync();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_TRUE(process_gone(third));
}

// Tells the token used for discovery from the one used for calls by having the endpoint number its
// tokens. The peer reports which header it saw.
TEST_F(SdkTransportsTest, SseDiscoveryAndCallsWithOAuthHeaders) {
  NodePeer peer("", "sse_server.mjs");
  ASSERT_GT(peer.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  // Atomic because the token handler and the test body may run on different threads.
  std::atomic<int> issued{0};
  net::testing::FakeHttpServer tokens([&](const net::testing::CapturedRequest&) {
    const std::string token = "tok-" + std::to_string(++issued);
    return net::testing::http_reply(200, "application/json", Json{{"access_token", token}, {"expires_in", 3600}}.dump());
  });
  // A fixed Authorization header is configured beside the OAuth block, so the test can show that
  // the fetched token replaces it.
  write_doc({{"remote", {{"type", "sse"},
                         {"url", base + "/sse"},
                         {"headers", {{"Authorization", "Bearer configured"}}},
                         {"oauth", {{"token_url", tokens.url("/token")}, {"client_id", "id"}, {"client_secret", "sec"}}}}}});
  auto tools = by_name(get_cached_mcp_tools());
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools["remote_echo"]->args_schema()["properties"]["text"]["type"], "string");

  auto echoed = call(*tools["remote_echo"], {{"text", "你好"}}, "");
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed->message["content"][0]["text"], "你好");
  EXPECT_EQ(echoed->message["artifact"], (Json{{"structured_content", {{"echoed", "你好"}}}}));

  // Discovery carries the initial header in place of the configured one; the calls get the
  // interceptor's own token.
  auto auth = call(*tools["remote_auth_seen"], Json::object(), "");
  ASSERT_TRUE(auth.ok()) << auth.error();
  EXPECT_EQ(auth->message["content"][0]["text"], "Bearer tok-2");
  // Two tokens for three streams: one for discovery and one that both calls share, since its
  // lifetime of 3600 seconds keeps it cached.
  EXPECT_EQ(issued.load(), 2);
  std::optional<linvo::base::Result<net::HttpResponse>> streams;
  auto ran = net::run_to_end([&]() -> asio::awaitable<void> {
    // Asks the peer for the Authorization values with which its event streams were opened.
    net::HttpRequest req{"GET", base + "/stream-auth", {}, ""};
    auto got = co_await net::exchange_whole(std::move(req), net::HttpLimits{});
    streams.emplace(std::move(got));
  });
  ASSERT_TRUE(ran.ok() && streams->ok());
  // Discovery opened the first stream with tok-1. The echo call and the auth_seen call opened one
  // each with tok-2, and the configured header does not appear.
  EXPECT_EQ(Json::parse((*streams)->body), (Json{"Bearer tok-1", "Bearer tok-2", "Bearer tok-2"}));
}

}  // namespace
}  // namespace kestrum::mcp
