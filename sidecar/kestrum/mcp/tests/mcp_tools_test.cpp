/*
 * Drives tool discovery, tool calls, result conversion, server parameter building and routing
 * hints, with a fake MCP server in the same process. The fixture writes a configuration document
 * to a temporary directory, points an environment variable at it and empties the tool cache.
 * Loading the tools then walks the whole path from document to HTTP requests. Tests judge the
 * outcome from the tools returned, from the requests the fake server recorded and from captured
 * log lines. The cache, the log sink and the environment variable are process-wide, so setup and
 * teardown must reset them around every fixture test. The table tests further down need no server.
 */
#include "sidecar/kestrum/mcp/mcp_tools.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/mcp/mcp_client.hpp"
#include "sidecar/kestrum/mcp/oauth.hpp"
#include "sidecar/kestrum/mcp/session_pool.hpp"
#include "sidecar/kestrum/mcp/routing_hints.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"

namespace kestrum::mcp {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;
using net::testing::ScriptedReply;

// The list is a function-local static, so the free function used as log sink and the fixture reach
// the same lines. SetUp clears it, which keeps one test from matching a line logged by another.
std::vector<std::string>& logged() {
  static std::vector<std::string> lines;
  return lines;
}
// The integer argument is dropped, so tests match on the message text alone. The view is copied
// into a string because the line must outlive the log call.
void capture(int, std::string_view message) { logged().emplace_back(message); }

// A streamable-HTTP MCP server: JSON or event-stream replies, a session id, and a few tools.
struct FakeMcp {
  // Read at each reply, so a test can switch the form after construction and before the first
  // load.
  bool sse = false;
  // The default list holds one name with a space, which discovery is expected to drop while
  // keeping its neighbours. Tests may replace the list before loading.
  std::vector<std::string> tool_names = {"draft_create", "bad name", "dataset_profile"};
  // Result returned for any tool call except "slow". Tests replace it between calls to script the
  // next answer.
  Json call_result = {{"content", Json::array({{{"type", "text"}, {"text", "ok"}}})}};
  // Declared last, so it is destroyed first, before the fields its handler reads.
  std::unique_ptr<FakeHttpServer> server;

  // The handler captures this, so a peer has to stay at the address where it was built. The tests
  // build it in place, as a local or through optional::emplace.
  FakeMcp() {
    server = std::make_unique<FakeHttpServer>([this](const CapturedRequest& r) { return answer(r); });
  }
  std::string url() const { return server->url("/mcp"); }

  // Wraps one JSON-RPC message in the form chosen by sse. The extra headers reach the client in
  // both forms, which is how the session id travels with the initialize answer.
  ScriptedReply reply(const Json& message, std::vector<std::pair<std::string, std::string>> extra = {}) {
    if (!sse) return net::testing::http_reply(200, "application/json", message.dump(), extra);
    // A notification without an id comes ahead of the answer, so a client that took the first
    // event as its reply would fail. It has to read on to the second event.
    ScriptedReply r = net::testing::streamed_reply(
        200, "text/event-stream",
        {"event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\",\"params\":{}}\n\n",
         "event: message\ndata: " + message.dump() + "\n\n"});
    // The first piece is the response head. Stepping back two characters puts the header before
    // the final CRLF, so the blank line that ends the head stays last.
    for (const auto& [k, v] : extra) r.pieces[0].insert(r.pieces[0].size() - 2, k + ": " + v + "\r\n");
    return r;
  }

  // Plays the server side of one session: initialize, the initialized notification, then a tool
  // listing or a tool call, then DELETE. Requests are told apart by HTTP method first and by the
  // JSON-RPC method after that.
  ScriptedReply answer(const CapturedRequest& r) {
    // Must come before the parse: a DELETE that closes the session carries no JSON body, and
    // Json::parse would throw on empty text.
    if (r.method == "DELETE") return net::testing::http_reply(200, "text/plain", "");
    const Json msg = Json::parse(r.body);
    const std::string method = msg.value("method", "");
    // The protocol version is echoed from the request, so the handshake agrees on whatever the
    // client offers. The request's id is sent back too, since JSON-RPC pairs answers with requests
    // by id.
    if (method == "initialize")
      return reply({{"jsonrpc", "2.0"}, {"id", msg["id"]},
                    {"result", {{"protocolVersion", msg["params"]["protocolVersion"]}, {"capabilities", Json::object()},
                                {"serverInfo", {{"name", "fake"}, {"version", "1"}}}}}},
                   {{"mcp-session-id", "sess-1"}});
    // A notification has no id and gets no JSON-RPC answer, so a bare 202 completes it.
    if (method == "notifications/initialized") return net::testing::http_reply(202, "text/plain", "");
    if (method == "tools/list") {
      Json tools = Json::array();
      for (const auto& n : tool_names)
        tools.push_back({{"name", n}, {"description", "d " + n}, {"inputSchema", {{"type", "object"}}}});
      return reply({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"tools", tools}}}});
    }
    if (method == "tools/call") {
      // Starts an event stream without any event and holds it open, so the call can end only by
      // the client's own timeout. The test calls release() on the server afterwards to let the
      // held reply go.
      if (msg["params"]["name"] == "slow") return net::testing::streamed_reply(200, "text/event-stream", {}, true);
      return reply({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", call_result}});
    }
    return net::testing::http_reply(400, "application/json", "{}");
  }
};

// Gives every test its own document, an empty tool cache and an empty log. Tests write the
// document first and load the tools afterwards.
class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("mcp-tools-" + linvo::base::random_hex(8));
    fs::create_directories(dir_);
    path_ = (dir_ / "extensions_config.json").string();
    setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", path_.c_str(), 1);
    // The cache outlives a single test, so tools loaded by an earlier one would otherwise be
    // served here without any request.
    reset_mcp_tools_cache();
    logged().clear();
    // The former sink is kept so that TearDown can put it back.
    previous_ = config::set_config_log_sink(capture);
  }
  void TearDown() override {
    config::set_config_log_sink(previous_);
    // Drops the tools built from this test's document before the variable and the directory behind
    // them go away.
    reset_mcp_tools_cache();
    unsetenv("KESTRUM_EXTENSIONS_CONFIG_PATH");
    fs::remove_all(dir_);
  }
  // The stream is a temporary, so the file is flushed and closed at the end of the statement and
  // the next load sees the whole document.
  void write_doc(const Json& servers) {
    std::ofstream(path_) << Json{{"mcpServers", servers}}.dump(2);
  }
  // Builds an HTTP server entry with a fixed bearer header and a routing block. Keys in extra
  // replace or add whole top-level keys: passing {"tool_call_timeout", 0.3} adds a timeout, while
  // passing "headers" would replace the whole header object, not merge into it.
  static Json server_entry(const std::string& url, Json extra = Json::object()) {
    Json s = {{"type", "http"},
              {"url", url},
              {"headers", {{"Authorization", "Bearer mcp-token"}}},
              {"routing", {{"mode", "prefer"}, {"priority", 100}, {"keywords", {"术语", "CAT"}}}}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    return s;
  }
  // Matches a part of a line, so expectations can leave out variable text such as the reason a
  // connection failed.
  bool logged_line(const std::string& part) const {
    return std::any_of(logged().begin(), logged().end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  static std::vector<std::string> names(const std::vector<std::shared_ptr<graph::Tool>>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
  }
  // Runs one tool call to its end on a loop of its own and hands back its result. The token goes
  // into the run's context under the caller scope key, from where the call takes the value it
  // presents to the server.
  static linvo::base::Result<graph::ToolOutput> call(graph::Tool& tool, Json args, const std::string& token) {
    // The optional gives the coroutine a place to put a result that does not exist before the call
    // has finished.
    std::optional<linvo::base::Result<graph::ToolOutput>> out;
    graph::RunScope scope;
    scope.context = {{CALLER_SCOPE_CONTEXT_KEY, token}};
    auto ran = net::run_to_end([&]() -> asio::awaitable<void> {
      graph::ToolCall tc{"c1", tool.name(), std::move(args)};
      out.emplace(co_await tool.ainvoke(tc, scope));
    });
    EXPECT_TRUE(ran.ok());
    return std::move(*out);
  }

  fs::path dir_;
  std::string path_;
  config::ConfigLogSink previous_ = nullptr;
};

// Runs the same discovery against JSON replies and event streams and expects equal tools, tags and
// requests from both. Everything stands inside the loop so that each pass has a fresh server and
// starts from an empty cache.
TEST_F(McpToolsTest, DiscoveryInBothReplyFormsNamesAndTagsTheToolsWithoutARunScope) {
  for (bool sse : {false, true}) {
    SCOPED_TRACE(sse);
    reset_mcp_tools_cache();
    FakeMcp peer;
    peer.sse = sse;
    write_doc({{"linvo-cat", server_entry(peer.url())}});
    auto tools = get_cached_mcp_tools();
    // Names carry the server name and an underscore as prefix and keep the order of the server's
    // list. "bad name" is gone, leaving two of three.
    EXPECT_THAT(names(tools), ElementsAre("linvo-cat_draft_create", "linvo-cat_dataset_profile"));
    EXPECT_TRUE(logged_line("Dropping MCP tool from server 'linvo-cat' with invalid name 'linvo-cat_bad name'"));
    ASSERT_FALSE(tools.empty());
    EXPECT_TRUE(is_mcp_tool(*tools[0]));
    EXPECT_EQ(get_mcp_routing(*tools[0]).value(), (Json{{"mode", "prefer"}, {"priority", 100}, {"keywords", {"术语", "CAT"}}}));
    const auto requests = peer.server->requests();
    ASSERT_EQ(requests.size(), 4u);  // initialize, initialized, tools/list, DELETE
    EXPECT_EQ(requests.back().method, "DELETE");
    // No run's scope on the discovery: it serves every run and comes before the run is bound.
    for (const auto& r : requests) {
      EXPECT_EQ(r.headers.count(CALLER_SCOPE_HEADER), 0u);
      EXPECT_EQ(r.header("authorization"), "Bearer mcp-token");
    }
    // The id handed out in the initialize answer has to come back on the next request, together
    // with the agreed protocol version.
    EXPECT_EQ(requests[1].header("mcp-session-id"), "sess-1");
    EXPECT_EQ(requests[1].header("mcp-protocol-version"), MCP_PROTOCOL_VERSION);
    // Cached: a second build asks nobody.
    EXPECT_EQ(get_cached_mcp_tools().size(), 2u);
    // Still the four requests of the first load, so the second call was answered from the cache.
    EXPECT_EQ(peer.server->requests().size(), 4u);
  }
}

// Covers the two ways a load is repeated: an earlier load that failed, and a document whose
// modification time has moved.
TEST_F(McpToolsTest, AFailedDiscoveryIsNotCachedAndADocumentChangeReloads) {
  std::optional<FakeMcp> peer;
  peer.emplace();
  // The peer is started just to obtain a URL with a real port. Once it is destroyed, nobody
  // listens there any more.
  const std::string url = peer->url();
  peer.reset();  // the server is down at the first load
  write_doc({{"linvo-cat", server_entry(url)}});
  EXPECT_TRUE(get_cached_mcp_tools().empty());
  EXPECT_TRUE(logged_line("Skipping MCP server 'linvo-cat' after tool discovery failed: "));

  FakeMcp up;
  // The second entry points at a port that refuses connections. Its failure must not cost the
  // working server its two tools.
  write_doc({{"linvo-cat", server_entry(up.url())}, {"other", server_entry("http://127.0.0.1:1/mcp")}});
  EXPECT_EQ(get_cached_mcp_tools().size(), 2u);  // tried again; the refused server adds nothing
  const auto before = up.server->requests().size();
  // The same bytes with a new modification time make the cache stale.
  const std::string text = [&] { std::ifstream in(path_); return std::string(std::istreambuf_iterator<char>(in), {}); }();
  fs::last_write_time(path_, fs::last_write_time(path_) + std::chrono::seconds(5));
  std::ofstream(path_) << text;
  // Writing the file sets its time back to the present, so the time is pushed five seconds ahead
  // once more. The load then sees a clear difference even where file times are coarse.
  fs::last_write_time(path_, fs::last_write_time(path_) + std::chrono::seconds(5));
  EXPECT_EQ(get_cached_mcp_tools().size(), 2u);
  EXPECT_GT(up.server->requests().size(), before);
  EXPECT_TRUE(logged_line("cache is stale"));
}

// Follows three calls through the fake server: a success, an error reported by the tool and a
// timeout. Each call opens a session of its own and closes it again.
TEST_F(McpToolsTest, CallsPresentTheRunScopeAtTheHandshakeAndConvertResults) {
  FakeMcp peer;
  peer.sse = true;
  peer.tool_names = {"draft_create", "slow"};
  // The timeout of 0.3 seconds is short enough to let the "slow" tool run into it without holding
  // up the test.
  write_doc({{"linvo-cat", server_entry(peer.url(), {{"tool_call_timeout", 0.3}})}});
  auto tools = get_cached_mcp_tools();
  ASSERT_EQ(tools.size(), 2u);

  peer.call_result = {{"content", Json::array({{{"type", "text"}, {"text", "{\"draft_id\":\"d1\"}"}}})},
                      {"structuredContent", {{"draft_id", "d1"}}}};
  auto ok = call(*tools[0], {{"title", "t"}}, "intake-2");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->message["content"][0]["text"], "{\"draft_id\":\"d1\"}");
  EXPECT_EQ(ok->message["artifact"], (Json{{"structured_content", {{"draft_id", "d1"}}}}));
  EXPECT_EQ(ok->message["tool_call_id"], "c1");
  const auto reqs = peer.server->requests();
  // The last request is the DELETE that closes the session, so the tool call is the one before it.
  const Json sent = Json::parse(reqs[reqs.size() - 2].body);
  // The server receives its own name for the tool, without the "linvo-cat_" prefix that callers
  // see.
  EXPECT_EQ(sent["params"], (Json{{"name", "draft_create"}, {"arguments", {{"title", "t"}}}}));
  EXPECT_EQ(reqs.back().method, "DELETE");
  // The scope is presented once, at the handshake, and the server binds the session to it.
  ASSERT_EQ(reqs.size(), 8u);  // discovery (4), then initialize, initialized, the call, DELETE
  EXPECT_EQ(Json::parse(reqs[4].body)["method"], "initialize");
  EXPECT_EQ(reqs[4].header(CALLER_SCOPE_HEADER), "intake-2");
  // Requests 5, 6 and 7 are initialized, the call and DELETE. None of them repeats the scope
  // header.
  for (std::size_t i = 5; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].headers.count(CALLER_SCOPE_HEADER), 0u);

  // A result marked isError becomes a failed result whose error is the tool's own text, unchanged.
  peer.call_result = {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", "CALLER_SCOPE_DENIED: no"}}})}};
  auto denied = call(*tools[0], Json::object(), "intake-2");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error(), "CALLER_SCOPE_DENIED: no");

  // Counted before the slow call, so that the requests it adds can be told from the earlier ones.
  const auto count = peer.server->requests().size();
  auto slow = call(*tools[1], Json::object(), "intake-2");
  // Released ahead of the assertions, because a failing ASSERT would return from the test and
  // leave the held stream waiting.
  peer.server->release();
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error(), "MCP tool call 'linvo-cat_slow' timed out after 0.3 s; its MCP session was closed");
  EXPECT_EQ(peer.server->requests().back().method, "DELETE");
  // The timed-out call also makes four requests: initialize, initialized, the call and the DELETE
  // that closes its session.
  EXPECT_EQ(peer.server->requests().size(), count + 4);
  // An HTTP server without an OAuth block leaves the session pool and the token manager idle.
  EXPECT_EQ(get_session_pool()->size(), 0u);
  auto ext = config::ExtensionsConfig::from_file();
  ASSERT_TRUE(ext.ok());
  EXPECT_FALSE(build_oauth_tool_interceptor(*ext).has_value());
}

// Feeds raw call results to the converter and compares content blocks or error text. Field names
// change on the way: an image's "data" becomes "base64" and "mimeType" becomes "mime_type". A link
// becomes an image block when its type is image/jpeg and a file block with a null type when it has
// none. An error without text falls back to the content itself, here "[]".
TEST(McpResults, ConversionTable) {
  struct Case {
    const char* name;
    Json result;
    Json content;       // expected blocks (when it succeeds)
    std::string error;  // expected failure text ("" none)
  };
  const std::vector<Case> cases = {
      {"text and image", {{"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"data", "QQ=="}, {"mimeType", "image/png"}}}}},
       Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}, {"base64", "QQ=="}, {"mime_type", "image/png"}}}), ""},
      {"links", {{"content", {{{"type", "resource_link"}, {"uri", "u1"}, {"mimeType", "image/jpeg"}}, {{"type", "resource_link"}, {"uri", "u2"}}}}},
       Json::array({{{"type", "image"}, {"url", "u1"}, {"mime_type", "image/jpeg"}}, {{"type", "file"}, {"url", "u2"}, {"mime_type", nullptr}}}), ""},
      {"embedded", {{"content", {{{"type", "resource"}, {"resource", {{"uri", "x"}, {"text", "t"}}}},
                                 {{"type", "resource"}, {"resource", {{"uri", "y"}, {"blob", "Qg=="}, {"mimeType", "application/pdf"}}}}}}},
       Json::array({{{"type", "text"}, {"text", "t"}}, {{"type", "file"}, {"base64", "Qg=="}, {"mime_type", "application/pdf"}}}), ""},
      {"error joins texts", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "a"}}, {{"type", "text"}, {"text", "b"}}}}}, Json(), "a\nb"},
      {"error without text", {{"isError", true}, {"content", Json::array()}}, Json(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = convert_call_result(c.result);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->content, c.content);
      // None of the succeeding rows has structuredContent, so there is no artifact to carry.
      EXPECT_TRUE(r->artifact.is_null());
    }
  }
}

// Shows which field each transport demands and the exact message when it is missing. The row with
// an empty type gets the stdio message, so an empty type is treated as stdio.
TEST(McpServerParams, TransportsAndTheirRequiredFields) {
  struct Case {
    const char* name;
    std::string type;
    std::optional<std::string> command, url;
    std::string error;
  } cases[] = {{"stdio", "stdio", "node", std::nullopt, ""},
               {"stdio without command", "", std::nullopt, std::nullopt, "MCP server 's' with stdio transport requires 'command' field"},
               {"http without url", "http", std::nullopt, std::nullopt, "MCP server 's' with http transport requires 'url' field"},
               {"sse", "sse", std::nullopt, "http://127.0.0.1:1/sse", ""},
               {"other", "ws", std::nullopt, "x", "MCP server 's' has unsupported transport type: ws"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::McpServerConfig s;
    s.type = c.type;
    s.command = c.command;
    s.url = c.url;
    auto p = build_server_params("s", s);
    if (c.error.empty()) EXPECT_TRUE(p.ok());
    else {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error(), c.error);
    }
  }
}

using graph::NamedTool;

// Compares the whole prompt section literally, so order, wording, escaping and line breaks are all
// fixed by this test.
TEST(McpRoutingHints, TheSidecarBlock) {
  std::vector<std::shared_ptr<graph::Tool>> tools;
  const Json routing = {{"mode", "prefer"}, {"priority", 100}, {"keywords", {"术语", "客户改动", "规则", "草稿", "CAT"}}};
  // Listed out of alphabetical order on purpose for the check: all eight share priority 100, and
  // the expected text below has them sorted by name, with candidates_mine moving from fourth to
  // first.
  for (const char* n : {"dataset_ingest", "dataset_profile", "dataset_sample", "candidates_mine", "draft_create",
                        "draft_snapshot", "draft_validate", "draft_propose_patch"})
    tools.push_back(tag_mcp_routing(tag_mcp_tool(std::make_shared<NamedTool>(std::string("linvo-cat_") + n)), routing));
  tools.push_back(std::make_shared<NamedTool>("bash"));
  // Neither the untagged "bash" nor this tool with mode "off" may appear in the section.
  auto off = tag_mcp_tool(std::make_shared<NamedTool>("x_off"));
  tools.push_back(tag_mcp_routing(off, {{"mode", "off"}, {"keywords", {"k"}}}));
  std::string expected = "<mcp_routing_hints>";
  for (const char* n : {"candidates_mine", "dataset_ingest", "dataset_profile", "dataset_sample", "draft_create",
                        "draft_propose_patch", "draft_snapshot", "draft_validate"})
    expected += std::string("\nWhen the user's request involves 术语, 客户改动, 规则, 草稿, or CAT:\n  prefer the `linvo-cat_") + n + "` tool.";
  expected += "\n</mcp_routing_hints>";
  EXPECT_EQ(get_mcp_routing_hints_prompt_section(tools), expected);

  // Both tools have priority 5, so the name decides again: "s_<b>" comes before "s_a" because '<'
  // sorts before 'a'.
  std::vector<std::shared_ptr<graph::Tool>> odd = {
      tag_mcp_routing(tag_mcp_tool(std::make_shared<NamedTool>("s_<b>")), {{"mode", "prefer"}, {"priority", 5}, {"keywords", {"a&b", "c"}}}),
      tag_mcp_routing(tag_mcp_tool(std::make_shared<NamedTool>("s_a")), {{"mode", "prefer"}, {"priority", 5}, {"keywords", {"x"}}})};
  // Keywords and names are escaped, so they cannot break the surrounding tag. A tool named in the
  // second argument gets the wording that has it fetched through tool_search first.
  EXPECT_EQ(get_mcp_routing_hints_prompt_section(odd, {"s_a"}),
            "<mcp_routing_hints>\nWhen the user's request involves a&amp;b, or c:\n  prefer the `s_&lt;b&gt;` tool."
            "\nWhen the user's request involves x:\n  use `tool_search` to fetch `s_a`, then prefer that MCP tool.\n</mcp_routing_hints>");
  // Without a routed MCP tool the section is an empty string, not an empty pair of tags.
  EXPECT_EQ(get_mcp_routing_hints_prompt_section({std::make_shared<NamedTool>("bash")}), "");
}

}  // namespace
}  // namespace kestrum::mcp
