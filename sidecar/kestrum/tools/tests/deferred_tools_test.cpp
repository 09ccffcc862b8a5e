/*
 * Tests the deferral of MCP tools, whose schemas are kept from the model until it fetches them
 * with tool_search. Assembly picks out the MCP-tagged tools, builds a catalog from them and
 * appends tool_search; the catalog's hash then ties a fetched tool to the state entry that reveals
 * it. The tests take the catalog alone first, then the assembled setup with its prompt section and
 * routing middleware, and then a scripted turn in which the filter middleware acts on the
 * promotion.
 */
#include "sidecar/kestrum/tools/deferred_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/mcp/mcp_tools.hpp"
#include "sidecar/kestrum/mcp/routing_hints.hpp"
#include "sidecar/kestrum/tools/tests/scripted_turn.hpp"

namespace kestrum::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Json = graph::Json;

// Fake tool with a settable name, description and schema, the three things the catalog hash
// depends on. Its runs count lets a test tell a real call from a mere schema fetch.
class DescribedTool : public graph::Tool {
 public:
  DescribedTool(std::string name, std::string description, Json schema = Json::object())
      : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  Json args_schema() const override { return schema_; }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    ++runs;
    co_return graph::ToolOutput{graph::tool_message(name_ + " ran", call.id, name_), std::nullopt};
  }
  int runs = 0;

 private:
  std::string name_, description_;
  Json schema_;
};

// The tag is what makes a tool eligible for deferral; a bare DescribedTool passes through assembly
// as it is.
std::shared_ptr<graph::Tool> mcp_tool(const std::string& name, const std::string& description, Json schema = Json::object()) {
  return mcp::tag_mcp_tool(std::make_shared<DescribedTool>(name, description, std::move(schema)));
}

std::vector<std::string> names_of(const ToolList& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->name());
  return out;
}

// Six names contain draft, one more than a keyword search returns, and just one description holds
// a parenthesis. Draft_Propose has capitals to check that matching ignores case.
ToolList catalog_tools() {
  return {mcp_tool("draft_create", "Create a review draft"),
          mcp_tool("draft_snapshot", "Snapshot a draft; a draft snapshot is read only"),
          mcp_tool("draft_validate", "Validate draft items"),
          mcp_tool("Draft_Propose", "Propose a patch"),
          mcp_tool("dataset_ingest", "Ingest a dataset of terms"),
          mcp_tool("draft_extra", "Extra (draft) tool"),
          mcp_tool("terms_mine", "Mine candidates from drafts"),
          mcp_tool("draft_more", "More")};
}

TEST(DeferredToolCatalog, SearchFormsFindWhatTheyName) {
  const DeferredToolCatalog catalog(catalog_tools());
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  // A select query returns the named tools in catalog order, ignores spaces and unknown names, and
  // is not held to five results: six are asked for and six come back. +DRAFT fits six names but
  // yields five, so draft_more drops out. In +draft snapshot the second word ranks, which lifts
  // draft_snapshot to the front. A lone ( is no valid regex and is searched as plain text, while
  // ingest|snapshot works as an alternation.
  const std::vector<Case> cases = {
      {"select: draft_validate , draft_create,unknown_tool", {"draft_create", "draft_validate"}},
      {"select:draft_create,draft_snapshot,draft_validate,Draft_Propose,dataset_ingest,draft_extra",
       {"draft_create", "draft_snapshot", "draft_validate", "Draft_Propose", "dataset_ingest", "draft_extra"}},
      {"+", {}},
      {"+   ", {}},
      {"+DRAFT", {"draft_create", "draft_snapshot", "draft_validate", "Draft_Propose", "draft_extra"}},
      {"+draft snapshot", {"draft_snapshot", "draft_create", "draft_validate", "Draft_Propose", "draft_extra"}},
      {"(", {"draft_extra"}},
      {"ingest|snapshot", {"draft_snapshot", "dataset_ingest"}},
      // A name match ranks before a match in another tool's description only.
      {"terms", {"terms_mine", "dataset_ingest"}},
      {"PATCH", {"Draft_Propose"}},
      {"   ", {}},
      {"nothing-like-this", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_THAT(names_of(catalog.search(c.query)), ElementsAreArray(c.expected));
  }
}

TEST(DeferredToolCatalog, HashFollowsNamesDescriptionsAndParametersOnly) {
  const Json params = {{"type", "object"}, {"properties", {{"id", {{"type", "string"}}}}}};
  auto hash = [](ToolList tools) { return DeferredToolCatalog(std::move(tools)).hash(); };
  // Each comparison below alters one thing against this base: the order, then a description, the
  // parameters and a name. Only the change of order leaves the hash as it was.
  const std::string base = hash({mcp_tool("a", "first", params), mcp_tool("b", "second")});
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(base, hash({mcp_tool("b", "second"), mcp_tool("a", "first", params)}));  // order does not count
  EXPECT_NE(base, hash({mcp_tool("a", "first changed", params), mcp_tool("b", "second")}));
  EXPECT_NE(base, hash({mcp_tool("a", "first"), mcp_tool("b", "second")}));
  EXPECT_NE(base, hash({mcp_tool("a2", "first", params), mcp_tool("b", "second")}));
  // names() sorts, while search keeps the order in which the tools were given.
  EXPECT_THAT(DeferredToolCatalog({mcp_tool("b", ""), mcp_tool("a", "")}).names(), ElementsAre("a", "b"));
}

TEST(DeferredToolSetup, OnlyMcpToolsAreDeferredAndOnlyWhenEnabled) {
  const ToolList plain = {std::make_shared<DescribedTool>("read_file", "Read"), std::make_shared<DescribedTool>("bash", "Run")};
  ToolList mixed = plain;
  mixed.push_back(mcp_tool("linvo-cat_draft_create", "Create"));
  mixed.push_back(mcp_tool("linvo-cat_draft_snapshot", "Snapshot"));

  // Both ways of having nothing to defer must look the same: the list comes back unchanged, with
  // no tool_search, hash, prompt section or middleware.
  for (const auto& [candidates, enabled] : {std::pair{mixed, false}, std::pair{plain, true}}) {
    SCOPED_TRACE(enabled ? "enabled without MCP tools" : "disabled");
    auto a = assemble_deferred_tools(candidates, enabled);
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(names_of(a->tools), names_of(candidates));
    EXPECT_FALSE(a->setup.tool_search_tool);
    EXPECT_TRUE(a->setup.deferred_names.empty());
    EXPECT_FALSE(a->setup.catalog_hash);
    EXPECT_EQ(get_deferred_tools_prompt_section(a->setup.deferred_names), "");
    EXPECT_FALSE(build_mcp_routing_middleware(a->tools, a->setup, 3));
  }

  auto a = assemble_deferred_tools(mixed, true);
  ASSERT_TRUE(a.ok()) << a.error();
  // Deferred tools stay in the assembled list, since the loop must still be able to run them;
  // hiding their schemas is left to the filter middleware. tool_search goes last.
  EXPECT_THAT(names_of(a->tools), ElementsAre("read_file", "bash", "linvo-cat_draft_create", "linvo-cat_draft_snapshot",
                                              "tool_search"));
  EXPECT_THAT(a->setup.deferred_names, ElementsAre("linvo-cat_draft_create", "linvo-cat_draft_snapshot"));
  EXPECT_EQ(a->setup.catalog_hash, DeferredToolCatalog({mixed[2], mixed[3]}).hash());
  EXPECT_EQ(get_deferred_tools_prompt_section(a->setup.deferred_names),
            "<available-deferred-tools>\nlinvo-cat_draft_create\nlinvo-cat_draft_snapshot\n</available-deferred-tools>");
  // Names come out sorted and with markup characters escaped, so the one given second is listed
  // first.
  EXPECT_EQ(get_deferred_tools_prompt_section({"z&y", "a<b>"}), "<available-deferred-tools>\na&lt;b&gt;\nz&amp;y\n</available-deferred-tools>");
}

TEST(DeferredToolSetup, RoutingMiddlewareIndexesPreferredDeferredToolsWithKeywords) {
  auto routed = [](const std::string& name, Json routing) {
    return mcp::tag_mcp_routing(mcp_tool(name, "d"), routing);
  };
  // Two of the five reach the index. m_prefer has its keywords trimmed and the empty one dropped,
  // with case kept; m_text_priority has a priority that is no number and gets 0. m_off is switched
  // off, m_blank is left without a keyword despite its priority of 90, and not_deferred carries no
  // MCP tag.
  const ToolList tools = {
      routed("m_prefer", {{"mode", "prefer"}, {"priority", 100}, {"keywords", {" 规则 ", "", "CAT"}}}),
      routed("m_off", {{"mode", "off"}, {"priority", 100}, {"keywords", {"规则"}}}),
      routed("m_blank", {{"mode", "prefer"}, {"priority", 90}, {"keywords", {"  "}}}),
      routed("m_text_priority", {{"mode", "prefer"}, {"priority", "high"}, {"keywords", {"x"}}, {"auto_promote_top_k", 5}}),
      std::make_shared<DescribedTool>("not_deferred", "d"),
  };
  const DeferredToolSetup setup = build_deferred_tool_setup(tools, true);
  auto mw = build_mcp_routing_middleware(tools, setup, 3);
  ASSERT_TRUE(mw);
  EXPECT_EQ(mw->index(), (Json::array({{{"name", "m_prefer"}, {"priority", 100}, {"keywords", {"规则", "CAT"}}},
                                       {{"name", "m_text_priority"}, {"priority", 0}, {"keywords", {"x"}}}})));
  // When no tool qualifies for the index, no middleware is built at all.
  EXPECT_FALSE(build_mcp_routing_middleware({tools[1], tools[2]}, build_deferred_tool_setup({tools[1], tools[2]}, true), 3));

  // The hints name the deferred tools through tool_search, and escape what they quote.
  const ToolList hinted = {routed("a<b", {{"mode", "prefer"}, {"priority", 5}, {"keywords", {"x<y"}}})};
  EXPECT_EQ(mcp::get_mcp_routing_hints_prompt_section(hinted, {"a<b"}),
            "<mcp_routing_hints>\nWhen the user's request involves x&lt;y:\n  use `tool_search` to fetch `a&lt;b`, then "
            "prefer that MCP tool.\n</mcp_routing_hints>");
}

// A scripted turn: the model sees no deferred schema, fetches one with tool_search, then sees and
// calls it; the promotion stays in the thread under the catalog's hash.
TEST(ToolSearch, ScriptedTurnPromotesAndRevealsTheFetchedTool) {
  auto create = std::make_shared<DescribedTool>("linvo-cat_draft_create", "Create a review draft",
                                                Json{{"type", "object"}, {"properties", {{"title", {{"type", "string"}}}}}});
  mcp::tag_mcp_tool(create);
  const ToolList candidates = {std::make_shared<DescribedTool>("read_file", "Read"), create,
                               mcp_tool("linvo-cat_draft_snapshot", "Snapshot")};
  auto assembled = assemble_deferred_tools(candidates, true);
  ASSERT_TRUE(assembled.ok());
  // Refers into assembled, which must outlive it. catalog_hash can be dereferenced below because
  // deferral is enabled and MCP tools are present.
  const DeferredToolSetup& setup = assembled->setup;

  auto turn = testing::run_scripted_turn(
      {graph::call_tool("tool_search", {{"query", "select:linvo-cat_draft_create"}}, "c1"),
       graph::call_tool("linvo-cat_draft_create", {{"title", "t"}}, "c2"), graph::answer("done")},
      assembled->tools, Json{{"thread_id", "t1"}},
      {std::make_shared<agents::middlewares::DeferredToolFilterMiddleware>(setup.deferred_names, *setup.catalog_hash)});
  const auto& seen = turn.requests;
  ASSERT_EQ(seen.size(), 3u);
  // Request 0 hides both MCP tools. After the fetch, request 1 shows the selected one at its
  // original place in the list, while the snapshot tool, which was not selected, stays hidden.
  EXPECT_THAT(seen[0].tool_names, ElementsAre("read_file", "tool_search"));
  EXPECT_THAT(seen[1].tool_names, ElementsAre("read_file", "linvo-cat_draft_create", "tool_search"));
  EXPECT_EQ(create->runs, 1);
  const Json& state = turn.state;
  EXPECT_EQ(state["promoted"], (Json{{"catalog_hash", *setup.catalog_hash}, {"names", {"linvo-cat_draft_create"}}}));
  // Index 2 is the answer to the first call. Its content is JSON text, so it is parsed before
  // comparing.
  const Json& answer = state["messages"][2];
  EXPECT_EQ(answer["name"], "tool_search");
  EXPECT_EQ(Json::parse(answer["content"].get<std::string>()),
            Json::array({{{"name", "linvo-cat_draft_create"},
                          {"description", "Create a review draft"},
                          {"parameters", {{"type", "object"}, {"properties", {{"title", {{"type", "string"}}}}}}}}}));
}

TEST(ToolSearch, NoMatchAnswersWithTheQueryAndPromotesNothing) {
  auto tool = build_tool_search_tool(std::make_shared<const DeferredToolCatalog>(catalog_tools()));
  auto f = std::dynamic_pointer_cast<FunctionTool>(tool);
  ASSERT_TRUE(f);
  ToolRuntime rt;
  // Runs the body without an agent loop: the wrapper turns the async body into a plain call that
  // returns the answer with its state update.
  const ToolAnswer a = make_sync_tool_wrapper(f->definition().async_body, "tool_search")(rt, Json{{"query", "zzz"}});
  EXPECT_EQ(a.text, "No tools found matching: zzz");
  // A search without a match still writes a promotion entry, with no names but with the catalog's
  // hash.
  EXPECT_EQ(a.update["promoted"]["names"], Json::array());
  EXPECT_EQ(a.update["promoted"]["catalog_hash"], DeferredToolCatalog(catalog_tools()).hash());
}

}  // namespace
}  // namespace kestrum::tools
