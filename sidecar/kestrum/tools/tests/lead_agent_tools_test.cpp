// What the tools layer binds into a lead-agent build: the deferral of MCP tools under tool search
// and the custom-agent tools of bootstrap and named-agent runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/agents/lead_agent.hpp"
#include "sidecar/kestrum/mcp/mcp_tools.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"
#include "sidecar/kestrum/tools/tests/scripted_turn.hpp"
#include "sidecar/kestrum/tools/tests/tool_fixture.hpp"

namespace kestrum::tools {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using graph::NamedTool;
using Json = graph::Json;
using ToolVector = std::vector<std::shared_ptr<graph::Tool>>;

// Names come out in binding order, so the ElementsAre checks below pin the order of the tools as
// well as the set.
std::vector<std::string> bound_names(const ToolVector& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

// A lead-agent build through the installed tool assembly, stopped at the agent constructor: the
// blueprint it was handed.
class LeadAgentTools : public testing::ToolFixture {
 protected:
  // The slots are shared by the whole process, so they are copied before install_tool_assembly()
  // changes them. The three replacements follow the install, so they stand whatever it put in
  // those slots.
  void SetUp() override {
    ToolFixture::SetUp();
    config::ModelConfig m;
    m.name = "linvo-connector";
    cfg->models = {m};
    configure();
    saved = slots();
    install_tool_assembly();
    // An empty script is enough here: the build needs a model object, but it is stopped before a
    // turn could ask it for an answer.
    slots().create_chat_model = [](const agents::ChatModelRequest&) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
      return std::shared_ptr<graph::ChatModel>(std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{}));
    };
    // The lambda reads the member at call time, so a test can still push tools into offered after
    // SetUp, as long as it does so before build().
    slots().get_available_tools = [this](const agents::ToolsRequest&) -> linvo::base::Result<ToolVector> { return offered; };
    // Keeping the blueprint and then returning an error ends the build without a compiled agent
    // having to be made.
    slots().create_agent = [this](graph::AgentBlueprint b) -> linvo::base::Result<std::shared_ptr<graph::CompiledAgent>> {
      blueprint = std::move(b);
      return linvo::base::Error("STOP", "built");
    };
  }
  // The replaced slots capture this fixture, so they must be put back before it is destroyed; a
  // later build would otherwise call through a dangling pointer.
  void TearDown() override {
    slots() = saved;
    ToolFixture::TearDown();
  }
  static agents::LeadAgentSlots& slots() { return agents::lead_agent_slots(); }
  // Success shows up as the error "STOP:built", which proves that the build got as far as
  // create_agent instead of failing earlier. A failed ASSERT leaves only this helper; the calling
  // test goes on with the blueprint of the previous build.
  void build(Json run = Json::object()) {
    auto built = agents::make_lead_agent(run, cfg);
    ASSERT_FALSE(built.ok());
    ASSERT_EQ(built.error(), "STOP:built");
  }
  std::vector<std::string> chain() const {
    std::vector<std::string> out;
    for (const auto& m : blueprint.middleware) out.push_back(m->name());
    return out;
  }
  // A missing prompt reads as an empty string, which would satisfy a Not(HasSubstr) check, so each
  // negative check needs a positive one on the same build beside it.
  std::string prompt() const { return blueprint.system_prompt.value_or(""); }

  agents::LeadAgentSlots saved;
  ToolVector offered = {std::make_shared<NamedTool>("read_file")};
  graph::AgentBlueprint blueprint;
};

// The reply text "<name> ran" is what tells an executed call from one refused by the deferral
// step.
class RanTool final : public graph::Tool {
 public:
  explicit RanTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    co_return graph::ToolOutput{graph::tool_message(name_ + " ran", call.id, name_), std::nullopt};
  }

 private:
  std::string name_;
};

// The same two MCP tools go through both settings. Only the first carries routing data, so only it
// can be promoted by a keyword, while read_file has no MCP tag and stays visible throughout.
TEST_F(LeadAgentTools, ToolSearchDefersTheMcpToolsAndOffersToolSearch) {
  offered.push_back(mcp::tag_mcp_routing(mcp::tag_mcp_tool(std::make_shared<RanTool>("linvo-cat_draft_create")),
                                         Json{{"mode", "prefer"}, {"priority", 100}, {"keywords", {"术语"}}}));
  offered.push_back(mcp::tag_mcp_tool(std::make_shared<RanTool>("linvo-cat_draft_snapshot")));
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    cfg->tool_search.enabled = on;
    configure();
    build();
    if (!on) {
      // The sidecar's own setting: every tool bound as it is, no deferral step in chain or prompt.
      EXPECT_THAT(bound_names(blueprint.tools), ElementsAre("read_file", "linvo-cat_draft_create", "linvo-cat_draft_snapshot"));
      EXPECT_THAT(chain(), Not(Contains("McpRoutingMiddleware")));
      EXPECT_THAT(chain(), Not(Contains("DeferredToolFilterMiddleware")));
      EXPECT_THAT(prompt(), Not(HasSubstr("<available-deferred-tools>")));
      EXPECT_THAT(prompt(), HasSubstr("  prefer the `linvo-cat_draft_create` tool."));
      continue;
    }
    // Deferred tools stay executable; the model is told their names and how to fetch them.
    EXPECT_THAT(bound_names(blueprint.tools),
                ElementsAre("read_file", "linvo-cat_draft_create", "linvo-cat_draft_snapshot", "tool_search"));
    EXPECT_THAT(prompt(), HasSubstr("<available-deferred-tools>\nlinvo-cat_draft_create\nlinvo-cat_draft_snapshot\n"
                                    "</available-deferred-tools>"));
    EXPECT_THAT(prompt(), HasSubstr("  use `tool_search` to fetch `linvo-cat_draft_create`, then prefer that MCP tool."));
    // Both iterators are checked against end() before they are compared, since a missing filter
    // would otherwise make the order check pass. Routing has to come first so that a promotion
    // counts for the same model call the filter trims.
    const auto names = chain();
    const auto routing = std::find(names.begin(), names.end(), "McpRoutingMiddleware");
    const auto filter = std::find(names.begin(), names.end(), "DeferredToolFilterMiddleware");
    ASSERT_NE(routing, names.end());
    ASSERT_NE(filter, names.end());
    EXPECT_LT(routing, filter);

    // A scripted turn over the build's tools and its two deferral steps: the keyword promotes its
    // tool before the first model call; the other deferred tool stays hidden and refused.
    std::vector<std::shared_ptr<graph::AgentMiddleware>> deferral;
    for (const auto& m : blueprint.middleware)
      if (m->name() == "McpRoutingMiddleware" || m->name() == "DeferredToolFilterMiddleware") deferral.push_back(m);
    // The user text "检查术语" contains the keyword "术语" of the first tool. Three scripted answers,
    // two calls and a final text, give the three requests expected below.
    auto turn = testing::run_scripted_turn({graph::call_tool("linvo-cat_draft_create", Json::object(), "c1"),
                                            graph::call_tool("linvo-cat_draft_snapshot", Json::object(), "c2"),
                                            graph::answer("done")},
                                           blueprint.tools, Json{{"thread_id", "t1"}}, deferral, "检查术语");
    ASSERT_EQ(turn.requests.size(), 3u);
    EXPECT_THAT(turn.requests[0].tool_names, ElementsAre("read_file", "linvo-cat_draft_create", "tool_search"));
    // The messages alternate: 0 is the user text, 1 and 3 are the model's calls, 2 and 4 are the
    // results for c1 and c2.
    const Json& messages = turn.state["messages"];
    EXPECT_EQ(messages[2]["content"], "linvo-cat_draft_create ran");
    EXPECT_THAT(messages[4]["content"].get<std::string>(), HasSubstr("is deferred and has not been promoted yet"));
  }
}

// Each case varies only the run context. Bootstrap wins over the agent name: it gets setup_agent
// and no self-update text. The github channel drops update_agent although the prompt still speaks
// to the named agent.
TEST_F(LeadAgentTools, CustomAgentToolsFollowTheRun) {
  // The named agent has to exist on disk for the default user before the builds that refer to it.
  tree.write("state/users/default/agents/writer/config.yaml", "name: writer\ndescription: Writes\n");
  struct Case {
    const char* label;
    Json context;
    std::vector<std::string> tools;
    bool self_update;  // the prompt speaks to a named custom agent
  };
  const std::vector<Case> cases = {
      {"plain run", Json::object(), {"read_file"}, false},
      {"bootstrap", Json{{"is_bootstrap", true}, {"agent_name", "writer"}}, {"read_file", "setup_agent"}, false},
      {"named agent", Json{{"agent_name", "writer"}}, {"read_file", "update_agent"}, true},
      {"webhook channel", Json{{"agent_name", "writer"}, {"channel_name", "github"}}, {"read_file"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    build(Json{{"context", c.context}});
    EXPECT_EQ(bound_names(blueprint.tools), c.tools);
    EXPECT_EQ(prompt().find("<self_update>") != std::string::npos, c.self_update);
  }
}

}  // namespace
}  // namespace kestrum::tools
