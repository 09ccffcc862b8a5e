/*
 * Checks how deferred tools stay out of the model's sight until they are promoted. The routing
 * middleware looks for keywords in the user's text and returns a state update under "promoted",
 * holding a catalog hash and tool names. The filter reads that entry from the state, hides
 * unpromoted deferred tools from the request and refuses calls to them. Both sides must agree on
 * the hash, and routing has to come before the filter in the chain.
 */
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/agents/middlewares/tests/mw_test_support.hpp"
#include "sidecar/kestrum/agents/middleware_chain.hpp"
#include "sidecar/kestrum/agents/middlewares/mcp_routing.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"

namespace kestrum::agents::middlewares {
namespace {

using namespace testing;

// Wraps one message in the state shape that before_model reads.
Json user_state(Json message) { return Json{{"messages", Json::array({std::move(message)})}}; }

TEST(McpRouting, KeywordsPromoteByPriorityThenName) {
  // Covers tidy and untidy entries: a priority that is not a number falls back to 0 and keeps the
  // tool, while blanks around a keyword are trimmed.
  const Json index = {{"linvo_b", {{"priority", 100}, {"keywords", {"规则", "CAT"}}}},
                      {"linvo_a", {{"priority", 100}, {"keywords", {"规则"}}}},
                      {"linvo_low", {{"priority", "zero"}, {"keywords", {" 规则 "}}}},
                      {"linvo_text", {{"priority", 50}, {"keywords", "规则"}}},  // a single text: dropped
                      {"linvo_blank", {{"priority", 50}, {"keywords", {"  "}}}}};
  McpRoutingMiddleware m(index, "0123456789abcdef", 2);
  // Left are linvo_a, linvo_b and linvo_low. An entry with no usable keyword is dropped when the
  // index is built; a blank keyword in particular must go, since an empty text would match any
  // message.
  EXPECT_EQ(m.index().size(), 3u);
  // A summary has the type human too, and its name is what sets it apart from something the user
  // typed.
  Json summary = graph::make_message("human", "规则", "s");
  summary["name"] = "summary";
  struct Case {
    const char* name;
    Json state;
    Json names;  // null: nothing promoted
  };
  // In the first row all three tools match. The two with priority 100 tie and are ordered by name,
  // giving linvo_a then linvo_b, and top_k 2 cuts linvo_low. In the third row the visible content
  // holds no keyword, so the match must come from original_user_content.
  const std::vector<Case> cases = {
      {"two of priority 100 and one of 0 with top_k 2", user_state(graph::make_message("human", "整理规则", "u")),
       {"linvo_a", "linvo_b"}},
      {"case-folded inside a longer word", user_state(graph::make_message("human", "which Category?", "u")), {"linvo_b"}},
      {"the original text counts", user_state(graph::make_message("human", "<uploaded_files/> hi", "u",
                                                                  Json{{"original_user_content", "cat"}})),
       {"linvo_b"}},
      {"no keyword", user_state(graph::make_message("human", "hello", "u")), Json()},
      {"a hidden message never drives promotion",
       user_state(graph::make_message("human", "规则", "u", Json{{"hide_from_ui", true}})), Json()},
      {"nor a summary", user_state(summary), Json()},
  };
  graph::RunScope scope;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.before_model(c.state, scope);
    ASSERT_TRUE(r.ok());
    if (c.names.is_null()) {
      // A null update means the state is left as it is, which differs from promoting an empty
      // list.
      EXPECT_TRUE(r->is_null());
    } else {
      EXPECT_EQ(*r, (Json{{"promoted", {{"catalog_hash", "0123456789abcdef"}, {"names", c.names}}}}));
    }
  }
  McpRoutingMiddleware top1(Json{{"hi", {{"priority", 100}, {"keywords", {"x"}}}}, {"lo", {{"priority", 0}, {"keywords", {"x"}}}}},
                            "h", 1);
  EXPECT_EQ((*top1.before_model(user_state(graph::make_message("human", "x", "u")), scope))["promoted"]["names"],
            Json::array({"hi"}));
  // An empty index is valid and simply never promotes.
  EXPECT_TRUE(McpRoutingMiddleware(Json::object(), "h").before_model(user_state(graph::make_message("human", "x", "u")), scope)->is_null());
}

// The filter works at two points, the tool list sent to the model and the execution of a call.
// Both are tested with the same state, because a model can name a tool it was not offered.
TEST(DeferredToolFilter, UnpromotedToolsAreHiddenAndRefused) {
  DeferredToolFilterMiddleware f({"mcp_a", "mcp_b"}, "hash1");
  auto a = std::make_shared<graph::testing::FakeTool>("mcp_a");
  auto b = std::make_shared<graph::testing::FakeTool>("mcp_b");
  auto local = std::make_shared<graph::testing::FakeTool>("read_file");
  struct Case {
    const char* name;
    Json promoted;
    std::vector<std::string> tools_seen;
    bool b_runs;
  };
  // The third row has the right name but an old catalog hash: a promotion made under another
  // catalog must not expose a tool of the current one.
  const std::vector<Case> cases = {
      {"nothing promoted", Json(), {"read_file"}, false},
      {"promoted under this catalog", {{"catalog_hash", "hash1"}, {"names", {"mcp_b"}}}, {"mcp_b", "read_file"}, true},
      {"promoted under another catalog", {{"catalog_hash", "old"}, {"names", {"mcp_b"}}}, {"read_file"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With nothing promoted the key is left out altogether, as in a conversation where no
    // promotion has happened yet.
    Json state = Json::object();
    if (!c.promoted.is_null()) state["promoted"] = c.promoted;
    FakeModel model;
    model.replies = {"ok"};
    graph::ModelRequest q;
    q.tools = {a, b, local};
    // The request holds just a pointer, so state must outlive both runs below.
    q.state = &state;
    ASSERT_TRUE(run_sync(f.wrap_model_call(q, model.handler())).ok());
    std::vector<std::string> seen;
    for (const auto& t : model.seen[0].tools) seen.push_back(t->name());
    // Sorted so that the comparison does not depend on the order of the tools in the request.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.tools_seen);
    // The inner handler answers "ran", so that content proves the call got past the filter.
    auto out = run_sync(f.wrap_tool_call(tool_request("mcp_b", Json::object(), "c9", &state), tool_answer(graph::tool_message("ran", "c9", "mcp_b"))));
    ASSERT_TRUE(out.ok());
    if (c.b_runs) {
      EXPECT_EQ(out->message["content"], "ran");
    } else {
      // The refusal is a normal tool message with an error status, not a failed result. It carries
      // the id of the call, so the call is answered, and its text tells the model how to go on.
      EXPECT_EQ(out->message["status"], "error");
      EXPECT_EQ(out->message["tool_call_id"], "c9");
      EXPECT_EQ(out->message["content"],
                "Error: Tool 'mcp_b' is deferred and has not been promoted yet. Call tool_search first to expose and "
                "promote this tool's schema, then retry.");
    }
  }
}

TEST(DeferredToolFilter, TheChainInstallsRoutingBeforeTheFilter) {
  ChainRequest q;
  q.model_name = "m";
  q.app_config = std::make_shared<config::AppConfig>();
  q.deferred_names = {"mcp_a"};
  q.deferred_catalog_hash = "hash1";
  q.mcp_routing = std::make_shared<McpRoutingMiddleware>(Json{{"mcp_a", {{"priority", 1}, {"keywords", {"x"}}}}}, "hash1");
  auto chain = build_middlewares(q);
  ASSERT_TRUE(chain.ok()) << chain.error();
  const auto names = chain_names(*chain);
  const auto routing = std::find(names.begin(), names.end(), "McpRoutingMiddleware");
  const auto filter = std::find(names.begin(), names.end(), "DeferredToolFilterMiddleware");
  ASSERT_NE(filter, names.end());
  // This also covers a missing routing middleware: find would then return names.end(), which is
  // not less than the filter's position.
  EXPECT_LT(routing, filter);
  // Names and chain entries share their positions, so the index found by name is used to confirm
  // the entry's actual type.
  EXPECT_NE(std::dynamic_pointer_cast<DeferredToolFilterMiddleware>((*chain)[filter - names.begin()]), nullptr);
}

}  // namespace
}  // namespace kestrum::agents::middlewares
