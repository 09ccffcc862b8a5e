/*
 * Checks how feature switches and extra middlewares become an ordered middleware chain and a tool
 * list, and how an agent built from them behaves over scripted model replies. The assembly tests
 * compare chain and tool names, the refusal test compares error texts, and the long test runs two
 * passes on one thread and reads each middleware's effect from the resulting state. The fixture
 * registers fake tools under the module path from which the factory takes its feature tools, so it
 * must be set up before any assembly. The last two tests do without the fixture and build the lead
 * agent's chain straight from a configuration.
 */
#include "sidecar/kestrum/agents/features.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/agents/middlewares/clarification.hpp"
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"
#include "sidecar/kestrum/agents/middlewares/thread_data.hpp"
#include "sidecar/kestrum/agents/middlewares/todo.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"
#include "sidecar/kestrum/guardrails/builtin.hpp"
#include "sidecar/kestrum/guardrails/middleware.hpp"

namespace kestrum::agents {
namespace {

using graph::testing::FakeTool;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace mw = middlewares;

// Middlewares that do nothing, named by their type as an extra's refusals name it.
class Quiet : public graph::AgentMiddleware {
 public:
  // Since the object is polymorphic, typeid gives the most derived type, so each subclass reports
  // its own class name without an override. The expected chains and error texts below depend on
  // that.
  std::string name() const override { return type_name_of(typeid(*this)); }
  // An empty hook mask: these entries only take up a position in the chain, so the tests can look
  // at ordering alone.
  unsigned hooks() const override { return 0; }
};
// An extra declares its place through a base class: Next<T> puts it after T, Prev<T> puts it
// before T.
class AfterLoop : public Quiet, public Next<mw::LoopDetectionMiddleware> {};
// Shares its anchor with AfterLoop, which makes the two conflict when both are given.
class AfterLoopToo : public Quiet, public Next<mw::LoopDetectionMiddleware> {};
class AfterAfterLoop : public Quiet, public Next<AfterLoop> {};
// With no anchor, an extra goes near the end of the chain but still ahead of
// ClarificationMiddleware.
class Unanchored : public Quiet {};
class BeforeThreadData : public Quiet, public Prev<mw::ThreadDataMiddleware> {};
class AfterThreadData : public Quiet, public Next<mw::ThreadDataMiddleware> {};
class Tracer : public Quiet {};
// Derives from Tracer so that an anchor naming the base class can be met by a subclass; no plain
// Tracer is put in a chain here.
class FileTracer : public Tracer {};
class AfterTracer : public Quiet, public Next<Tracer> {};
// Declared ahead because the two classes name each other; CircleX uses CircleY as a template
// argument while it is still incomplete.
class CircleY;
class CircleX : public Quiet, public Next<CircleY> {};
class CircleY : public Quiet, public Next<CircleX> {};
// Anchors on a middleware the default chain does not hold, so its position cannot be resolved.
class AfterTerminal : public Quiet, public Next<mw::TerminalResponseMiddleware> {};
// Its anchor is not in the list when it is tested, yet the refusal expected is about having both
// directions, so that check comes before the anchor is looked for.
class BothWays : public Quiet, public Next<AfterLoop>, public Prev<AfterLoop> {};

// Returns the base pointer so that extras of different types can stand in one braced
// MiddlewareList.
template <class T>
std::shared_ptr<graph::AgentMiddleware> make() {
  return std::make_shared<T>();
}

// Sets the model and the tools and leaves every other argument at its default, so each test states
// only what it changes.
KestrumAgentArgs args_of(std::shared_ptr<graph::ChatModel> model, std::vector<std::shared_ptr<graph::Tool>> tools = {}) {
  KestrumAgentArgs a;
  a.model = std::move(model);
  a.tools = std::move(tools);
  return a;
}

// One model reply that asks for several tools at once, which is what the subagent limit acts on.
graph::ScriptedTurn calling(std::vector<graph::ToolCall> calls) {
  graph::ScriptedTurn t;
  t.tool_calls = std::move(calls);
  return t;
}

// The tool layer registers the tools that features bring; these stand in for them.
class FeatureFactory : public ::testing::Test {
 protected:
  // Each fake is registered as its name plus "_tool", for example "view_image_tool", though the
  // tool itself still answers to "view_image".
  void SetUp() override {
    for (const char* name : {"ask_clarification", "view_image", "task"}) {
      tools_[name] = std::make_shared<FakeTool>(name);
      // The pointer is converted to the base Tool type before it is stored in the registry; tools_
      // keeps the FakeTool view of the same object so that a test can read its run count.
      reflection::register_attribute("kestrum.tools.builtins", std::string(name) + "_tool",
                                     reflection::value_attribute("StructuredTool", std::shared_ptr<graph::Tool>(tools_[name]),
                                                                 {"BaseTool"}));
    }
  }
  // The registration outlives the fixture object, so it is taken back after each test. One test
  // has already removed the module by then, so removing it twice has to be harmless.
  void TearDown() override { reflection::unregister_module("kestrum.tools.builtins"); }

  static std::vector<std::string> names(const std::vector<std::shared_ptr<graph::Tool>>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t->name());
    return out;
  }

  std::map<std::string, std::shared_ptr<FakeTool>> tools_;
};

TEST_F(FeatureFactory, DefaultsGiveTheStandardChainOfBuiltIns) {
  auto a = assemble_from_features(RuntimeFeatures{}, false, {});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_THAT(chain_names(a->chain), ElementsAre("ThreadDataMiddleware", "UploadsMiddleware", "SandboxMiddleware",
                                                 "DanglingToolCallMiddleware", "ToolErrorHandlingMiddleware",
                                                 "LoopDetectionMiddleware", "ClarificationMiddleware"));
  // A PlannedMiddleware can be given any name, so the name check alone would accept one as a
  // placeholder. The failed cast shows that each entry is a real implementation.
  for (const auto& m : a->chain) EXPECT_EQ(dynamic_cast<PlannedMiddleware*>(m.get()), nullptr) << m->name();
  EXPECT_THAT(names(a->tools), ElementsAre("ask_clarification"));
}

TEST_F(FeatureFactory, EveryFeatureBringsItsMiddlewareAndToolsInChainOrder) {
  RuntimeFeatures f;
  f.memory = true;
  f.memory_config = config::MemoryConfig{};
  f.memory_config->manager_class = "noop";
  // In tool mode memory appears as memory_* tools and adds no MemoryMiddleware to the chain.
  f.memory_config->mode = "tool";
  f.subagent = true;
  f.vision = true;
  f.auto_title = true;
  f.token_budget = true;
  // Summarization and guardrail need an instance; a bare true is refused, as the refusal test
  // shows.
  f.summarization = std::make_shared<PlannedMiddleware>("KestrumSummarizationMiddleware", graph::kBeforeModel);
  f.guardrail = std::make_shared<guardrails::GuardrailMiddleware>(std::make_shared<guardrails::AllowlistProvider>());
  auto own_loop = std::make_shared<mw::LoopDetectionMiddleware>();
  f.loop_detection = own_loop;
  // The last argument holds the caller's own tools. They serve to drop feature tools of the same
  // name and are not returned in the result's tool list.
  auto a = assemble_from_features(f, true, {}, "default", {std::make_shared<FakeTool>("memory_search")});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_THAT(chain_names(a->chain),
              ElementsAre("ThreadDataMiddleware", "UploadsMiddleware", "SandboxMiddleware", "DanglingToolCallMiddleware",
                          "GuardrailMiddleware", "ToolErrorHandlingMiddleware", "KestrumSummarizationMiddleware",
                          "TodoMiddleware", "TitleMiddleware", "ViewImageMiddleware", "SubagentLimitMiddleware",
                          "LoopDetectionMiddleware", "TokenBudgetMiddleware", "ClarificationMiddleware"));
  EXPECT_EQ(a->chain[11], own_loop);  // an instance stands in for the built-in
  // The given memory_search wins over the memory tool of that name.
  EXPECT_THAT(names(a->tools),
              ElementsAre("memory_add", "memory_update", "memory_delete", "view_image", "task", "ask_clarification"));
  auto* todo = dynamic_cast<mw::TodoMiddleware*>(a->chain[7].get());
  // Must be an ASSERT, because the lines after it dereference the pointer.
  ASSERT_NE(todo, nullptr);
  EXPECT_THAT(todo->system_prompt_block(), StartsWith("<todo_list_system>"));
  EXPECT_THAT(todo->system_prompt_block(), HasSubstr("fewer than 3 steps"));

  // Without the sandbox the images are still shown, but no view_image tool is offered; memory
  // outside tool mode is the middleware.
  f.sandbox = false;
  // The same feature set is changed in place, so the differences below come only from the sandbox,
  // the memory mode and plan mode.
  f.memory_config->mode = "middleware";
  a = assemble_from_features(f, false, {});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_THAT(chain_names(a->chain),
              ElementsAre("DanglingToolCallMiddleware", "GuardrailMiddleware", "ToolErrorHandlingMiddleware",
                          "KestrumSummarizationMiddleware", "TitleMiddleware", "MemoryMiddleware", "ViewImageMiddleware",
                          "SubagentLimitMiddleware", "LoopDetectionMiddleware", "TokenBudgetMiddleware",
                          "ClarificationMiddleware"));
  EXPECT_THAT(names(a->tools), ElementsAre("task", "ask_clarification"));
}

// Placement must not depend on the order of the list. AfterLoop goes behind
// LoopDetectionMiddleware and AfterAfterLoop behind that, although it is listed first; AfterTracer
// likewise waits for FileTracer. ClarificationMiddleware stays last whatever is added.
TEST_F(FeatureFactory, ExtrasFollowTheAnchorsTheirTypesDeclare) {
  // AfterAfterLoop is listed before the extra it anchors on; FileTracer counts as a Tracer.
  auto a = assemble_from_features(RuntimeFeatures{}, false,
                                  {make<AfterAfterLoop>(), make<AfterLoop>(), make<Unanchored>(), make<BeforeThreadData>(),
                                   make<AfterTracer>(), make<FileTracer>()});
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_THAT(chain_names(a->chain),
              ElementsAre("BeforeThreadData", "ThreadDataMiddleware", "UploadsMiddleware", "SandboxMiddleware",
                          "DanglingToolCallMiddleware", "ToolErrorHandlingMiddleware", "LoopDetectionMiddleware",
                          "AfterLoop", "AfterAfterLoop", "Unanchored", "FileTracer", "AfterTracer",
                          "ClarificationMiddleware"));
}

TEST_F(FeatureFactory, RefusalsHaveTheirFixedTexts) {
  RuntimeFeatures summ;
  summ.summarization = true;
  RuntimeFeatures guard;
  guard.guardrail = true;
  struct Case {
    const char* name;
    RuntimeFeatures features;
    MiddlewareList extras;
    // Compared as a prefix, so a case may leave out the tail of a long message.
    std::string prefix;
  };
  // In the conflict cases the extra listed later is named first: with AfterLoop then AfterLoopToo,
  // the text begins with AfterLoopToo. The last two cases swap the same pair to cover both
  // directions.
  const Case cases[] = {
      {"summarization=True", summ, {}, "ValueError:summarization=True requires a custom"},
      {"guardrail=True", guard, {}, "ValueError:guardrail=True requires a custom"},
      {"circular", {}, {make<CircleX>(), make<CircleY>()}, "ValueError:Circular dependency among extra middlewares: CircleX, CircleY"},
      {"missing anchor", {}, {make<AfterTerminal>()},
       "ValueError:Cannot resolve positions for AfterTerminal — anchors TerminalResponseMiddleware not found in chain"},
      {"both anchors", {}, {make<BothWays>()}, "ValueError:BothWays cannot have both @Next and @Prev"},
      {"two next", {}, {make<AfterLoop>(), make<AfterLoopToo>()},
       "ValueError:Conflict: AfterLoopToo and AfterLoop both @Next(LoopDetectionMiddleware)"},
      {"next after prev", {}, {make<BeforeThreadData>(), make<AfterThreadData>()},
       "ValueError:Conflict: AfterThreadData @Next(ThreadDataMiddleware) and BeforeThreadData @Prev(ThreadDataMiddleware) — "
       "use cross-anchoring between extras instead"},
      {"prev after next", {}, {make<AfterThreadData>(), make<BeforeThreadData>()},
       "ValueError:Conflict: BeforeThreadData @Prev(ThreadDataMiddleware) and AfterThreadData @Next(ThreadDataMiddleware) — "
       "use cross-anchoring between extras instead"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    auto got = assemble_from_features(c.features, false, c.extras);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error(), StartsWith(c.prefix));
  }

  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{});
  KestrumAgentArgs both = args_of(model);
  // An empty list still counts as given: what matters is that the optional is set, not that it
  // holds entries. The same goes for the default feature set on the next line.
  both.middleware = MiddlewareList{};
  both.features = RuntimeFeatures{};
  EXPECT_EQ(create_kestrum_agent(both).error(), "ValueError:Cannot specify both 'middleware' and 'features'.  Use one or the other.");
  KestrumAgentArgs takeover = args_of(model);
  // Even an empty list is a full takeover, so extras have no built chain to be placed in and are
  // refused.
  takeover.middleware = MiddlewareList{};
  takeover.extra_middleware = {make<Unanchored>()};
  EXPECT_EQ(create_kestrum_agent(takeover).error(), "ValueError:Cannot use 'extra_middleware' with 'middleware' (full takeover).");
  KestrumAgentArgs hole = args_of(model);
  // A null extra comes back as an error result.
  hole.extra_middleware = {nullptr};
  EXPECT_THAT(create_kestrum_agent(hole).error(), StartsWith("TypeError:"));

  // A feature whose tool the tool layer has not registered cannot be built.
  reflection::unregister_module("kestrum.tools.builtins");
  // Even the default features bring ask_clarification, so without its registration no feature set
  // at all can be assembled here.
  EXPECT_FALSE(assemble_from_features(RuntimeFeatures{}, false, {}).ok());
}

TEST_F(FeatureFactory, AFullListIsUsedAsItIsAndGivenToolsWinOverTheFeaturesOnes) {
  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{});
  auto own = make<Unanchored>();
  KestrumAgentArgs takeover = args_of(model, {std::make_shared<FakeTool>("lookup")});
  takeover.middleware = MiddlewareList{own};
  auto full = create_kestrum_agent(takeover);
  ASSERT_TRUE(full.ok()) << full.error();
  // The entries are shared pointers and compare by address, so this proves that the very same
  // object is used and that nothing was added around it.
  EXPECT_EQ((*full)->blueprint().middleware, MiddlewareList{own});
  // No ask_clarification tool appears, because a full takeover skips the features altogether.
  EXPECT_THAT(names((*full)->bound_tools()), ElementsAre("lookup"));

  auto mine = std::make_shared<FakeTool>("ask_clarification");
  auto built = create_kestrum_agent(args_of(model, {mine, std::make_shared<FakeTool>("lookup")}));
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_THAT(names((*built)->bound_tools()), ElementsAre("ask_clarification", "lookup"));
  // The name alone could also be that of the registered fake; the pointer shows that the caller's
  // tool was kept.
  EXPECT_EQ((*built)->bound_tools()[0], mine);
  EXPECT_EQ((*built)->blueprint().name, "default");
}

// One agent with every feature on, driven by a scripted model: each middleware leaves its mark.
TEST_F(FeatureFactory, AScriptedTurnPassesThroughEveryFeature) {
  using graph::ToolCall;
  const graph::Json todos = {{{"content", "look things up"}, {"status", "completed"}}};
  std::vector<ToolCall> calls = {{"w1", "write_todos", {{"todos", todos}}},
                                 {"b1", "bash", {{"command", "ls"}}},
                                 {"f1", "flaky", graph::Json::object()}};
  // Four task calls, t0 to t3, one more than the limit of three that the run is expected to apply.
  for (int i = 0; i < 4; ++i) calls.push_back({"t" + std::to_string(i), "task", {{"description", "d"}, {"prompt", "p"}}});
  // The first two replies serve the first pass, tool calls and then the closing answer; the third
  // is left for the second pass.
  auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{
      calling(calls), graph::answer("All done."),
      graph::call_tool("ask_clarification", {{"question", "Which file?"}}, "q1")});
  auto bash = std::make_shared<FakeTool>("bash");
  auto flaky = std::make_shared<FakeTool>("flaky");
  // The tool reports its failure as an error value. The run can only go on to "All done." if the
  // error handling middleware turns that into a tool message.
  flaky->body = [](const ToolCall&, graph::RunScope&) -> graph::Task<graph::ToolOutput> {
    co_return linvo::base::Error("OSError:disk unplugged");
  };
  RuntimeFeatures f;
  f.memory = true;
  f.memory_config = config::MemoryConfig{};
  f.memory_config->enabled = false;
  f.subagent = true;
  f.vision = true;
  f.auto_title = true;
  f.token_budget = true;
  // The allowlist is absent and only the deny list is given, so bash is refused while the other
  // tools pass.
  f.guardrail = std::make_shared<guardrails::GuardrailMiddleware>(
      std::make_shared<guardrails::AllowlistProvider>(std::nullopt, std::vector<std::string>{"bash"}));
  KestrumAgentArgs args = args_of(model, {bash, flaky});
  args.system_prompt = "You help.";
  args.features = f;
  args.plan_mode = true;
  // Holds the thread between the two passes, which use the same thread configuration.
  args.checkpointer = std::make_shared<graph::MemorySaver>();
  auto agent = create_kestrum_agent(args);
  ASSERT_TRUE(agent.ok()) << agent.error();

  boost::asio::io_context io;
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  // The thread holds a call that never got its result.
  graph::Json dangling = graph::make_message("ai", "", "a0");
  dangling["tool_calls"] = graph::Json::array({graph::ToolCall{"lost", "bash", graph::Json::object()}.dump()});
  std::vector<graph::testing::Chunk> chunks;
  ASSERT_TRUE(graph::testing::run_pass(
                  io, **agent,
                  {{"messages", graph::Json::array({dangling, graph::testing::human("Plan the work", "h1")})}},
                  graph::testing::thread_config(), {"values"}, scope, &chunks)
                  .ok());
  // The last chunk of the "values" stream is read as the state at the end of the pass.
  graph::Json state = chunks.back().data;
  // Indexed by call id, so the checks do not depend on the order in which the tool results were
  // added.
  std::map<std::string, graph::Json> results;
  for (const auto& m : state["messages"])
    if (m["type"] == "tool") results[m["tool_call_id"]] = m;

  EXPECT_TRUE(state["thread_data"]["workspace_path"].is_string());                            // thread data
  // Message 0 is the stored call, so the made-up result has to stand directly behind it at index
  // 1, ahead of the user's message. The system prompt is held apart and does not shift the index.
  EXPECT_EQ(model->requests()[0].messages[1]["tool_call_id"], "lost");                        // dangling call repaired
  EXPECT_THAT(results["b1"]["content"].get<std::string>(), StartsWith("Guardrail denied: tool 'bash'"));  // guardrail
  // The denial comes before the tool body is entered, not after it has run.
  EXPECT_EQ(bash->runs, 0);
  EXPECT_EQ(results["f1"]["status"], "error");                                                // tool errors
  EXPECT_THAT(results["f1"]["content"].get<std::string>(), HasSubstr("disk unplugged"));
  EXPECT_EQ(state["todos"], todos);                                                           // plan mode
  EXPECT_NE(model->requests()[0].system_prompt->find("<todo_list_system>"), std::string::npos);
  EXPECT_EQ(tools_["task"]->runs, 3);                                                         // subagent limit
  EXPECT_EQ(state["title"], "Plan the work");                                                 // title
  EXPECT_EQ(state["messages"].back()["content"], "All done.");
  EXPECT_THAT(model->requests()[0].tool_names,
              ::testing::IsSupersetOf({"ask_clarification", "view_image", "task", "write_todos"}));

  // The next turn asks the user, which ends the run with the question.
  chunks.clear();
  ASSERT_TRUE(graph::testing::run_pass(io, **agent, {{"messages", graph::Json::array({graph::testing::human("More", "h2")})}},
                                       graph::testing::thread_config(), {"values"}, scope, &chunks)
                  .ok());
  state = chunks.back().data;
  // Two calls in the first pass and one in the second. The title therefore used none of this
  // model's replies, and the question ended the run without a further call.
  EXPECT_EQ(model->calls(), 3u);
  EXPECT_EQ(state["messages"].back()["name"], "ask_clarification");
  EXPECT_THAT(state["messages"].back()["content"].get<std::string>(), HasSubstr("Which file?"));
  EXPECT_EQ(tools_["ask_clarification"]->runs, 0);  // the middleware answers it
}

TEST(LeadChainGuardrails, TheSidecarsDefaultChainHasNoGuardrail) {
  auto chain = build_lead_runtime_middlewares(config::AppConfig{});
  ASSERT_TRUE(chain.ok()) << chain.error();
  EXPECT_THAT(chain_names(*chain), ::testing::Not(::testing::Contains("GuardrailMiddleware")));
}

TEST(LeadChainGuardrails, AnEnabledSectionPutsItsProviderBeforeTheSandboxAudit) {
  config::AppConfig cfg;
  cfg.guardrails.enabled = true;
  // The provider is named as "module:Class", with its own options beside it as JSON.
  cfg.guardrails.provider = config::GuardrailProviderConfig{
      "kestrum.guardrails.builtin:AllowlistProvider",
      config::JsonBox(nlohmann::ordered_json{{"denied_tools", {"bash"}}})};
  auto chain = build_lead_runtime_middlewares(cfg);
  ASSERT_TRUE(chain.ok()) << chain.error();
  auto names = chain_names(*chain);
  auto at = std::find(names.begin(), names.end(), "GuardrailMiddleware");
  // Ends the test if the entry is absent, since the next line reads from the iterator.
  ASSERT_NE(at, names.end());
  EXPECT_EQ(*(at + 1), "SandboxAuditMiddleware");
  // The names run parallel to the chain, so the offset found in one indexes the other; the cast
  // then shows a real guardrail and not just an entry of that name.
  EXPECT_NE(dynamic_cast<guardrails::GuardrailMiddleware*>((*chain)[at - names.begin()].get()), nullptr);

  cfg.guardrails.provider->use = "kestrum.guardrails.builtin:NoSuchProvider";
  EXPECT_FALSE(build_lead_runtime_middlewares(cfg).ok());  // a named provider that cannot be built stops the start
}

}  // namespace
}  // namespace kestrum::agents
