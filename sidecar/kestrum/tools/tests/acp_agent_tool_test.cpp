/*
 * Checks the path from a configured ACP agent to the text the model reads. Plain calls cover the
 * parts worked out beforehand: the child's environment, the MCP server list and the answer to a
 * permission request. The fixture then builds the tool from an agent map and calls it through the
 * synchronous wrapper, while separate tests look at its registration and its place in the
 * assembly. The tests that talk to a scripted agent program compile only when LINVO_FAKE_ACP_AGENT
 * is defined, and one of them reads the requests back from a log the agent is told to write.
 */
#include "sidecar/kestrum/tools/acp_agent_tool.hpp"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/tools/builtins/builtin_tools.hpp"
#include "sidecar/kestrum/tools/deferred_tools.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"
#include "sidecar/kestrum/tools/tests/scripted_turn.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"

namespace kestrum::tools {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Host variables are not inherited wholesale: a host value arrives through PATH or through a
// configured "$NAME" reference. KESTRUM_ACP_NOT_PASSED is set on the host but named by no setting,
// so it must be missing from the result.
TEST(AcpChildEnvironment, OnlyTheAllowListAndTheConfiguredVariablesReachTheChild) {
  ::setenv("KESTRUM_ACP_HOST_VALUE", "from-host", 1);
  ::setenv("KESTRUM_ACP_NOT_PASSED", "secret", 1);
  const char* term = std::getenv("TERM");
  // The value is copied before TERM is overwritten, because the pointer from getenv may no longer
  // hold the old text after setenv. The optional also keeps "not set" apart from "set to nothing".
  const std::optional<std::string> saved_term = term ? std::optional<std::string>(term) : std::nullopt;
  ::setenv("TERM", "() { :; }", 1);
  ::unsetenv("KESTRUM_ACP_UNSET");
  // A is literal text, B is looked up on the host and becomes "from-host", and C names an unset
  // variable. C still yields the entry "C=" with an empty value instead of being dropped.
  const auto env = acp_child_environment({{"A", "plain"}, {"B", "$KESTRUM_ACP_HOST_VALUE"}, {"C", "$KESTRUM_ACP_UNSET"}});
  EXPECT_THAT(env, Contains("A=plain"));
  EXPECT_THAT(env, Contains("B=from-host"));
  EXPECT_THAT(env, Contains("C="));
  // PATH is not among the configured pairs, so it can only have come from the host environment.
  EXPECT_THAT(env, Contains(std::string("PATH=") + std::getenv("PATH")));
  for (const auto& e : env) {
    EXPECT_THAT(e, Not(StartsWith("KESTRUM_ACP_NOT_PASSED=")));
    EXPECT_THAT(e, Not(StartsWith("TERM=")));  // a value starting with "()" is skipped
  }
  ::unsetenv("KESTRUM_ACP_HOST_VALUE");
  ::unsetenv("KESTRUM_ACP_NOT_PASSED");
  // The environment belongs to the whole process, so TERM goes back to its earlier state,
  // including unset, before later tests run.
  if (saved_term) ::setenv("TERM", saved_term->c_str(), 1);
  else ::unsetenv("TERM");
}

// Servers come out in configured order, not by name: "b-stdio" stays ahead of "a-http". Disabled
// ones are left out, and a single entry that cannot be described empties the whole list.
TEST(AcpMcpServers, EnabledServersAreDescribedAndOneFaultyEntryDropsThemAll) {
  config::McpServerConfig stdio;
  stdio.command = "srv";
  stdio.args = {"--x"};
  stdio.env = {{"K", "v"}};
  config::McpServerConfig http;
  http.type = "http";
  http.url = "http://127.0.0.1:9/mcp";
  http.headers = {{"Authorization", "Bearer t"}};
  // Copied from the working stdio entry, so apart from its name only the enabled flag can explain
  // its absence below.
  config::McpServerConfig off = stdio;
  off.enabled = false;
  config::ExtensionsConfig ext;
  ext.mcp_servers = {{"b-stdio", stdio}, {"a-http", http}, {"off", off}};
  // The environment and header maps turn into arrays of name/value objects, so K=v becomes one
  // object with "name" K and "value" v. The arrays compare in order, which pins the server order
  // too.
  EXPECT_EQ(acp_mcp_servers(ext),
            (graph::Json::array({{{"name", "b-stdio"}, {"type", "stdio"}, {"command", "srv"}, {"args", {"--x"}},
                                  {"env", {{{"name", "K"}, {"value", "v"}}}}},
                                 {{"name", "a-http"}, {"type", "http"}, {"url", "http://127.0.0.1:9/mcp"},
                                  {"headers", {{{"name", "Authorization"}, {"value", "Bearer t"}}}}}})));
  config::McpServerConfig sse;
  sse.type = "sse";
  // The two good servers are still in the list here. The sse entry has no url, and that alone
  // makes the result an empty array.
  ext.mcp_servers.emplace_back("no-url", sse);
  EXPECT_EQ(acp_mcp_servers(ext), graph::Json::array());
}

// The answer depends on the kind of each option and on the approval flag. Without approval an
// allowing option is not picked, and with approval a rejecting one is not picked either; both end
// as "cancelled".
TEST(AcpPermission, AllowOptionsOnlyWhenAutoApproved) {
  auto params = [](graph::Json options) {
    return graph::Json{{"sessionId", "s"}, {"toolCall", {{"toolCallId", "t"}}}, {"options", std::move(options)}};
  };
  const graph::Json cancelled = {{"outcome", {{"outcome", "cancelled"}}}};
  struct Case {
    const char* name;
    graph::Json options;
    bool auto_approve;
    graph::Json answer;
  };
  // Kind outranks position: "aa" (allow_always) is listed first, yet "ao" (allow_once) is chosen.
  // An option lacking an optionId cannot be selected, so in the fourth case the allow_once entry
  // is passed over and the choice falls to "aa".
  const std::vector<Case> cases = {
      {"reject and allow-always, approved", {{{"optionId", "r"}, {"kind", "reject_once"}}, {{"optionId", "aa"}, {"kind", "allow_always"}}},
       true, {{"outcome", {{"outcome", "selected"}, {"optionId", "aa"}}}}},
      {"reject and allow-always, not approved", {{{"optionId", "r"}, {"kind", "reject_once"}}, {{"optionId", "aa"}, {"kind", "allow_always"}}},
       false, cancelled},
      {"allow-once wins over allow-always", {{{"optionId", "aa"}, {"kind", "allow_always"}}, {{"optionId", "ao"}, {"kind", "allow_once"}}},
       true, {{"outcome", {{"outcome", "selected"}, {"optionId", "ao"}}}}},
      {"an option without id is skipped", {{{"kind", "allow_once"}}, {{"optionId", "aa"}, {"kind", "allow_always"}}}, true,
       {{"outcome", {{"outcome", "selected"}, {"optionId", "aa"}}}}},
      {"nothing allows", {{{"optionId", "r"}, {"kind", "reject_always"}}}, true, cancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(acp_permission_answer(params(c.options), c.auto_approve), c.answer);
  }
}

// Without the macro the command keeps its default, which suffices for the tests that only build or
// list the tool. Tests that need a running agent sit inside the same #ifdef.
config::ACPAgentConfig agent_settings(std::vector<std::string> args, bool auto_approve = false) {
  config::ACPAgentConfig a;
#ifdef LINVO_FAKE_ACP_AGENT
  a.command = LINVO_FAKE_ACP_AGENT;
#endif
  a.args = std::move(args);
  a.description = "A scripted agent";
  a.auto_approve_permissions = auto_approve;
  return a;
}

class AcpAgentToolTest : public testing::ToolFixture {
 protected:
  // Builds a new tool on every call, so a changed agent map takes effect at once. The tool has an
  // asynchronous body, which the wrapper turns into a blocking call. The thread id goes into
  // `configurable` while the context stays empty, so no "user_id" is given there.
  std::string invoke(const config::AcpAgentMap& agents, const std::string& agent, const std::string& prompt,
                     const std::string& thread = "t1") {
    auto tool = std::dynamic_pointer_cast<FunctionTool>(build_invoke_acp_agent_tool(agents));
    ToolRuntime rt;
    rt.config = {{"configurable", {{"thread_id", thread}}}};
    return make_sync_tool_wrapper(tool->definition().async_body, "invoke_acp_agent")(rt, {{"agent", agent}, {"prompt", prompt}}).text;
  }
  // Each log line is one JSON object whose "in" member is a request the agent received, in order
  // of arrival. With no log file the read fails at once and the list is empty.
  std::vector<graph::Json> logged_requests() const {
    std::vector<graph::Json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(graph::Json::parse(line)["in"]);
    return out;
  }
  // `tree` comes from the base class, which is constructed before this initializer runs. The agent
  // writes here only if a test passes the path with --log.
  std::string log_ = tree / "acp-log.jsonl";
};

// The agent names and descriptions are part of the tool's own description, which is how the model
// learns what it may ask for. An unknown name is answered with the list of valid ones as ordinary
// text.
TEST_F(AcpAgentToolTest, DescriptionListsTheAgentsAndUnknownNamesAreRefused) {
  config::AcpAgentMap agents = {{"coder", agent_settings({})}, {"writer", agent_settings({})}};
  agents["writer"].description = "Writes prose";
  auto tool = build_invoke_acp_agent_tool(agents);
  EXPECT_EQ(tool->name(), "invoke_acp_agent");
  EXPECT_THAT(tool->description(), StartsWith("Invoke an external ACP-compatible agent and return its final response.\n\n"
                                              "Available agents:\n- coder: A scripted agent\n- writer: Writes prose\n\nIMPORTANT:"));
  EXPECT_THAT(tool->description(), HasSubstr("/mnt/acp-workspace/"));
  EXPECT_EQ(invoke(agents, "nobody", "x"), "Error: Unknown agent 'nobody'. Available: coder, writer");
  // The name is known but its program is not, so the call gets past the name check and fails at
  // the program lookup. The reply names the exact setting to change, with the agent's name inside
  // the key.
  agents["coder"].command = "kestrum-no-such-agent-program";
  EXPECT_EQ(invoke(agents, "coder", "x"), "Error invoking ACP agent 'coder': Command 'kestrum-no-such-agent-program' was not "
                                          "found on PATH. Install the agent binary or update `acp_agents.coder.command` in "
                                          "config.yaml.");
}

TEST_F(AcpAgentToolTest, RegisteredBuilderIsWhatTheAssemblyResolves) {
  register_acp_agent_tool_builder();
  auto attr = reflection::resolve_variable(ACP_TOOL_BUILDER_PATH);
  ASSERT_TRUE(attr.ok()) << attr.error();
  using Builder = std::function<linvo::base::Result<std::shared_ptr<graph::Tool>>(const config::AcpAgentMap&)>;
  // The pointer form of any_cast gives null on a type mismatch instead of throwing. The stored
  // value must have exactly this std::function type; a callable with a merely compatible signature
  // would not match.
  const Builder* build = std::any_cast<Builder>(&attr->value);
  ASSERT_TRUE(build);
  auto tool = (*build)(config::AcpAgentMap{{"coder", agent_settings({})}});
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ((*tool)->name(), "invoke_acp_agent");
}

// The sidecar's configuration names no ACP agent and leaves tool search off: none of the dormant
// tools joins its assembly, though all of them are registered.
TEST_F(AcpAgentToolTest, OnlyConfiguredAcpAgentsBringTheToolAndNothingDormantJoinsByDefault) {
  // Registration comes first; otherwise the absence checks below would pass simply because nothing
  // had been registered.
  register_builtin_tools();
  // Follows the assembly's two steps, gathering the tools and then applying deferral with the flag
  // from the same configuration, and returns the names in assembly order. MCP tools are switched
  // off, so no server is needed.
  auto names = [](std::shared_ptr<const config::AppConfig> c) {
    AvailableToolsOptions o;
    o.app_config = std::move(c);
    o.include_mcp = false;
    auto tools = get_available_tools(o);
    EXPECT_TRUE(tools.ok());
    auto assembled = assemble_deferred_tools(*tools, o.app_config->tool_search.enabled);
    std::vector<std::string> out;
    for (const auto& t : assembled->tools) out.push_back(t->name());
    return out;
  };
  // The absence of "tool_search" below rests on this default.
  EXPECT_FALSE(cfg->tool_search.enabled);
  const auto plain = names(cfg);
  EXPECT_THAT(plain, Contains("present_files"));
  for (const char* dormant : {"invoke_acp_agent", "setup_agent", "update_agent", "tool_search"})
    EXPECT_THAT(plain, Not(Contains(dormant)));
  // Works on a copy, so the fixture's configuration keeps its empty agent map. The indexes are
  // rebuilt after the map is edited, before the assembly reads the configuration.
  auto with_agent = std::make_shared<config::AppConfig>(*cfg);
  with_agent->acp_agents = {{"coder", agent_settings({})}};
  with_agent->rebuild_indexes();
  // Checks the position as well as the presence: the ACP tool joins at the end of the list.
  EXPECT_EQ(names(with_agent).back(), "invoke_acp_agent");
}

#ifdef LINVO_FAKE_ACP_AGENT
// The reply is "thinking" followed directly by "echo:" and the prompt, so the gathered text is
// joined without a separator.
TEST_F(AcpAgentToolTest, OneSessionInTheThreadWorkspaceGathersTheStreamedText) {
  const config::AcpAgentMap agents = {{"coder", agent_settings({"--log=" + log_})}};
  EXPECT_EQ(invoke(agents, "coder", "write hello.txt"), "thinkingecho:write hello.txt");

  const auto seen = logged_requests();
  // One invocation makes three requests: initialize, session/new and the prompt. The assertion
  // stops the test before the indexes below could run past the end.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["method"], "initialize");
  EXPECT_EQ(seen[0]["params"], (graph::Json{{"protocolVersion", 1},
                                            {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
                                                                    {"terminal", false}}},
                                            {"clientInfo", {{"name", "kestrum"}, {"title", "Kestrum"}, {"version", "0.1.0"}}}}));
  const std::string workspace = *paths->acp_workspace_dir("t1", "default");
  EXPECT_EQ(seen[1]["method"], "session/new");
  // The agent gets the host directory of the thread's workspace, not the virtual
  // /mnt/acp-workspace path that the tool's description shows to the model.
  EXPECT_EQ(seen[1]["params"]["cwd"], workspace);
  EXPECT_EQ(seen[1]["params"]["mcpServers"], graph::Json::array());
  EXPECT_EQ(seen[2]["params"]["prompt"], (graph::Json::array({{{"type", "text"}, {"text", "write hello.txt"}}})));
  EXPECT_TRUE(fs::is_directory(workspace));

  // A thread id the path rules refuse falls back to the shared workspace.
  fs::remove(log_);
  // The old log is gone, so index 1 is the session/new request of this second run.
  invoke(agents, "coder", "x", "../escape");
  EXPECT_EQ(logged_requests().at(1)["params"]["cwd"], (fs::path(paths->base_dir()) / "acp-workspace").string());
}

// The bracketed prompts steer the scripted agent. Failures come back as reply text with the
// agent's name in front, and a turn that yields no text becomes "(no response)".
TEST_F(AcpAgentToolTest, RepliesAndFailuresOfTheAgent) {
  struct Case {
    const char* name;
    bool auto_approve;
    std::string prompt;
    std::string reply;
  };
  // In the permission cases the agent replies with the answer it was given, so the same two
  // options show "cancelled" without approval and the allow_always option with it.
  const std::vector<Case> cases = {
      {"no text", false, "[[error-null]]", "(no response)"},
      {"permission refused", false, "[[permission:reject_once,allow_always]]", R"({"outcome":{"outcome":"cancelled"}})"},
      {"permission allowed", true, "[[permission:reject_once,allow_always]]",
       R"({"outcome":{"optionId":"opt-allow_always","outcome":"selected"}})"},
      {"stray lines and requests are passed over", false, "[[decoys]]", "thinkingecho:[[decoys]]"},
      {"an error answer", false, "[[error]]", "Error invoking ACP agent 'coder': session/prompt failed: boom"},
      {"the agent ends mid-turn", false, "[[exit]]", "Error invoking ACP agent 'coder': ACP_CLOSED:the agent ended the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(invoke({{"coder", agent_settings({"--banner"}, c.auto_approve)}}, "coder", c.prompt), c.reply);
  }
}

// A scripted turn: the lead model hands the task to the ACP agent and reads its reply.
TEST_F(AcpAgentToolTest, ScriptedTurnRunsTheAgent) {
  // The script holds two model answers, the tool call and then "done".
  auto turn = testing::run_scripted_turn(
      {graph::call_tool("invoke_acp_agent", {{"agent", "coder"}, {"prompt", "task"}}, "c1"), graph::answer("done")},
      {build_invoke_acp_agent_tool({{"coder", agent_settings({})}})});
  // The second request is the one sent after the tool has run, so its last message carries the
  // agent's reply.
  ASSERT_EQ(turn.requests.size(), 2u);
  EXPECT_EQ(turn.requests[1].messages.back()["content"], "thinkingecho:task");
}
#endif

}  // namespace
}  // namespace kestrum::tools
