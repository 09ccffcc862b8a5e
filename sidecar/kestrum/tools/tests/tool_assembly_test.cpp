#include "sidecar/kestrum/tools/tool_assembly.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/config_log.hpp"
#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/mcp/mcp_client.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/tools/tests/sidecar_tool_entries.hpp"

namespace kestrum::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using net::testing::CapturedRequest;
using net::testing::FakeHttpServer;
using Json = nlohmann::json;

// Kept outside the fixture because capture is a plain function and has no object to store its
// lines in.
std::vector<std::string>& logged() {
  static std::vector<std::string> lines;
  return lines;
}
// Drops messages below level 30 and copies the rest, since a view must not be kept beyond the
// call.
void capture(int level, std::string_view m) {
  if (level >= 30) logged().emplace_back(m);
}

using graph::NamedTool;

using testing::sidecar_tool_entries;

// The order counts: the server lists the tools this way and the lead agent test expects them in
// the same sequence.
const std::vector<std::string> kServerTools = {"dataset_ingest", "dataset_profile", "dataset_sample", "candidates_mine",
                                               "draft_create",   "draft_snapshot",  "draft_validate", "draft_propose_patch"};

// An MCP endpoint that lists the eight domain tools.
FakeHttpServer::Handler mcp_handler() {
  // DELETE is answered before the body is parsed, because parsing an empty body would throw.
  // Replies repeat the request's id, by which JSON-RPC pairs them with their requests.
  return [](const CapturedRequest& r) {
    if (r.method == "DELETE") return net::testing::http_reply(200, "text/plain", "");
    const Json msg = Json::parse(r.body);
    const std::string method = msg.value("method", "");
    if (method == "initialize")
      return net::testing::http_reply(
          200, "application/json",
          Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}}}.dump(),
          {{"mcp-session-id", "s"}});
    if (method == "tools/list") {
      Json tools = Json::array();
      for (const auto& n : kServerTools) tools.push_back({{"name", n}, {"inputSchema", {{"type", "object"}}}});
      return net::testing::http_reply(200, "application/json",
                                      Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"tools", tools}}}}.dump());
    }
    // Other messages, such as notifications, are accepted without a result.
    return net::testing::http_reply(202, "text/plain", "");
  };
}

class ToolAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, group, use] : sidecar_tool_entries()) register_tool(use, std::make_shared<NamedTool>(name));
    register_tool(builtin_tool_paths()[0], std::make_shared<NamedTool>("present_files"));
    register_tool(builtin_tool_paths()[1], std::make_shared<NamedTool>("ask_clarification"));
    dir_ = fs::temp_directory_path() / ("tool-assembly-" + linvo::base::random_hex(8));
    fs::create_directories(dir_);
    ext_ = (dir_ / "extensions_config.json").string();
    // Starts with no MCP servers; a test that wants one overwrites the file before it assembles.
    std::ofstream(ext_) << R"({"mcpServers": {}})";
    setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", ext_.c_str(), 1);
    // Cleared here and again in TearDown, so that tools cached from one extensions file do not
    // show up in a test with another.
    mcp::reset_mcp_tools_cache();
    logged().clear();
    previous_ = config::set_config_log_sink(capture);
  }
  void TearDown() override {
    config::set_config_log_sink(previous_);
    mcp::reset_mcp_tools_cache();
    reflection::unregister_module("kestrum.tools.builtins");
    reflection::unregister_module("kestrum.sandbox.tools");
    reflection::unregister_module("kestrum.community.ddg_search.tools");
    unsetenv("KESTRUM_EXTENSIONS_CONFIG_PATH");
    fs::remove_all(dir_);
  }
  // Returns a new configuration on each call, with host bash allowed and one model. The indexes
  // are rebuilt last, after the tools and models are in; tests that alter a copy rebuild them
  // again.
  std::shared_ptr<config::AppConfig> sidecar_config() {
    auto c = std::make_shared<config::AppConfig>();
    testing::add_sidecar_tools(*c);
    config::ModelConfig m;
    m.name = "linvo-connector";
    c->models.push_back(m);
    c->sandbox.use = HOST_SANDBOX_PROVIDER_USE;
    c->sandbox.allow_host_bash = true;
    c->rebuild_indexes();
    return c;
  }
  // Keeps the order of assembly, which the matchers rely on. A failure is recorded and gives an
  // empty list.
  std::vector<std::string> names(const AvailableToolsOptions& o) {
    auto r = get_available_tools(o);
    EXPECT_TRUE(r.ok()) << r.error();
    std::vector<std::string> out;
    if (r.ok())
      for (const auto& t : *r) out.push_back(t->name());
    return out;
  }

  fs::path dir_;
  std::string ext_;
  config::ConfigLogSink previous_ = nullptr;
};

TEST_F(ToolAssemblyTest, TheSidecarsLeadAgentList) {
  FakeHttpServer peer(mcp_handler());
  // Replaces the empty server map; the temporary stream closes at once, so the assembly reads the
  // full text.
  std::ofstream(ext_) << Json{{"mcpServers", {{"linvo-cat", {{"type", "http"}, {"url", peer.url("/mcp")}}}}}}.dump();
  AvailableToolsOptions o;
  o.app_config = sidecar_config();
  // Configured tools come first, then the two built-ins, then the server's eight, each prefixed
  // with the server's name, as in "linvo-cat_draft_create": 18 in all.
  std::vector<std::string> expected = {"web_search", "ls", "read_file", "glob", "grep", "write_file", "str_replace", "bash",
                                       "present_files", "ask_clarification"};
  for (const auto& n : kServerTools) expected.push_back("linvo-cat_" + n);
  EXPECT_THAT(names(o), ElementsAreArray(expected));
  // With nothing but the configuration set in the options, the first request carries no caller
  // scope header.
  EXPECT_EQ(peer.requests().front().headers.count(mcp::CALLER_SCOPE_HEADER), 0u);
}

TEST_F(ToolAssemblyTest, GroupsBashExclusionVisionAndDuplicates) {
  auto cfg = sidecar_config();
  AvailableToolsOptions o;
  o.app_config = cfg;
  // An empty list is not the same as no list: it selects no configured tool, while unset groups
  // select them all. The built-ins stay in both cases.
  o.groups = std::vector<std::string>{};
  EXPECT_THAT(names(o), ElementsAre("present_files", "ask_clarification"));

  // Host bash not allowed: the "bash" group and the bash reference under another group go; the rest stays.
  auto no_bash = std::make_shared<config::AppConfig>(*cfg);
  no_bash->sandbox.allow_host_bash = false;
  config::ToolConfig disguised;
  disguised.name = "bash";
  disguised.group = "file:write";
  // The entry sits in "file:write", which is requested below, so a filter on the group name alone
  // would let it through; its use path gives it away.
  disguised.use = HOST_BASH_TOOL_USE;
  no_bash->tools.push_back(disguised);
  no_bash->rebuild_indexes();
  o = AvailableToolsOptions{};
  o.app_config = no_bash;
  o.groups = std::vector<std::string>{"file:write", "bash"};
  EXPECT_THAT(names(o), ElementsAre("write_file", "str_replace", "present_files", "ask_clarification"));

  // A configured tool named like a built-in keeps the configured one; the later one is logged.
  auto dup = std::make_shared<config::AppConfig>(*cfg);
  config::ToolConfig shadow;
  shadow.name = "present_files";
  shadow.group = "web";
  shadow.use = "kestrum.community.ddg_search.tools:present_files_tool";
  register_tool(shadow.use, std::make_shared<NamedTool>("present_files"));
  // Leaves one configured tool, so the result can hold nothing beyond it and the built-ins.
  dup->tools = {shadow};
  dup->models.front().supports_vision = true;  // view_image is not registered in this build: not offered
  dup->rebuild_indexes();
  o = AvailableToolsOptions{};
  o.app_config = dup;
  EXPECT_THAT(names(o), ElementsAre("present_files", "ask_clarification"));
  // The list shows the name once; the log line shows that a second tool of that name was met and
  // dropped.
  EXPECT_TRUE(std::any_of(logged().begin(), logged().end(),
                          [](const std::string& l) { return l.find("Duplicate tool name 'present_files'") != std::string::npos; }));
}

// One bad entry fails the whole assembly instead of being skipped. The module is known, since
// SetUp registered web_search under it, so the error is about the missing attribute.
TEST_F(ToolAssemblyTest, AnUnresolvableEntryFailsTheAssembly) {
  auto cfg = sidecar_config();
  cfg->tools.front().use = "kestrum.community.ddg_search.tools:nope";
  cfg->rebuild_indexes();
  AvailableToolsOptions o;
  o.app_config = cfg;
  // Called directly, as names() would count the expected failure as a test failure.
  auto r = get_available_tools(o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Module kestrum.community.ddg_search.tools does not define a nope attribute/class");
}

// The desktop program's MCP tools carry "prefer" routing: the system prompt the lead agent is
// built with names them in its routing-hints block; a tool without routing gets no hint.
TEST(LeadAgentPrompt, CarriesTheRoutingHintsOfItsMcpTools) {
  auto& slots = agents::lead_agent_slots();
  // The slots are reached by reference and shared, so a copy is taken before anything changes
  // them.
  const agents::LeadAgentSlots saved = slots;
  install_tool_assembly();
  // The model has no scripted turns and needs none, because the build stops before a conversation
  // starts.
  slots.create_chat_model = [](const agents::ChatModelRequest&) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
    return std::shared_ptr<graph::ChatModel>(std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{}));
  };
  slots.get_available_tools = [](const agents::ToolsRequest&) -> linvo::base::Result<std::vector<std::shared_ptr<graph::Tool>>> {
    std::vector<std::shared_ptr<graph::Tool>> tools = {std::make_shared<NamedTool>("bash")};
    // Both tools have the same mode, priority and keywords. They are returned with draft_create
    // first, yet the prompt lists dataset_ingest first, so the hints do not follow the order of
    // this list.
    for (const char* n : {"linvo-cat_draft_create", "linvo-cat_dataset_ingest"})
      tools.push_back(mcp::tag_mcp_routing(mcp::tag_mcp_tool(std::make_shared<NamedTool>(n)),
                                           Json{{"mode", "prefer"}, {"priority", 100}, {"keywords", {"术语", "CAT"}}}));
    return tools;
  };
  std::string prompt;
  // Takes the prompt from the blueprint, then fails on purpose so that no agent is built. The
  // error comes back as code and message joined: "STOP:built".
  slots.create_agent = [&prompt](graph::AgentBlueprint b) -> linvo::base::Result<std::shared_ptr<graph::CompiledAgent>> {
    prompt = b.system_prompt.value_or("");
    return linvo::base::Error("STOP", "built");
  };
  auto cfg = std::make_shared<config::AppConfig>();
  config::ModelConfig m;
  m.name = "linvo-connector";
  cfg->models = {m};
  cfg->rebuild_indexes();
  Json run = Json::object();
  auto built = agents::make_lead_agent(run, cfg);
  // Restored before the assertions, since a failing ASSERT returns at once and would leave the
  // replaced slots, one of which refers to the local prompt.
  slots = saved;
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error(), "STOP:built");
  EXPECT_THAT(prompt, HasSubstr("<mcp_routing_hints>\nWhen the user's request involves 术语, or CAT:\n"
                                "  prefer the `linvo-cat_dataset_ingest` tool.\nWhen the user's request involves 术语, or CAT:\n"
                                "  prefer the `linvo-cat_draft_create` tool.\n</mcp_routing_hints>"));
  EXPECT_THAT(prompt, Not(HasSubstr("`bash` tool")));
}

}  // namespace
}  // namespace kestrum::tools
