/*
 * Builds agents with make_linvo_agent on top of replaced lead agent slots and checks the result:
 * which run identities are accepted, where identity headers land, which tools are bound, and how
 * the middleware chain is ordered, also when builds nest or overlap on threads. The fixture
 * supplies the tool list, the scripted model and a valid run configuration, and puts the slots
 * back after each test. Most tests inspect the compiled agent's blueprint. Others execute it on an
 * io_context, and the last two drive whole runs through a run manager and read the outcome from
 * the checkpoint saver.
 */
#include "sidecar/linvo_kestrum/agent_factory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/tests/test_support.hpp"
#include "sidecar/kestrum/config/tracing_config.hpp"
#include "sidecar/linvo_kestrum/policy.hpp"
#include "sidecar/kestrum/agents/graph_agent.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"
#include "sidecar/kestrum/net/tests/fake_http_server.hpp"
#include "sidecar/kestrum/runtime/run_manager.hpp"
#include "sidecar/kestrum/runtime/run_store.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"
#include "sidecar/kestrum/skills/skills.hpp"
#include "sidecar/kestrum/tools/tool_assembly.hpp"

namespace linvo_kestrum {
namespace {

namespace asio = boost::asio;
namespace graph = kestrum::graph;
namespace agents = kestrum::agents;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// A tool whose body only counts its runs and answers "<name> ran", so a test can tell a call that
// was executed from one that was stopped before it reached the tool.
class NamedTool : public graph::Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    ++runs;
    // The reply carries the call's id, which pairs it with the assistant's tool call in the
    // message list.
    co_return graph::ToolOutput{graph::tool_message(name_ + " ran", call.id, name_), std::nullopt};
  }
  int runs = 0;

 private:
  std::string name_;
};

// Forwards every hook to the middleware it wraps and records "<name>.<hook>".
class Recorder : public graph::AgentMiddleware {
 public:
  Recorder(std::shared_ptr<graph::AgentMiddleware> inner, std::shared_ptr<std::vector<std::string>> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}
  std::string name() const override { return inner_->name(); }
  // The declarations are passed through as they are, so wrapping does not change which hooks,
  // jumps, tools or gate the middleware announces. The recorded order would otherwise describe a
  // different chain.
  unsigned hooks() const override { return inner_->hooks(); }
  std::set<std::string> jump_targets(graph::Hook h) const override { return inner_->jump_targets(h); }
  std::vector<std::shared_ptr<graph::Tool>> tools() const override { return inner_->tools(); }
  const graph::ToolCallGate* tool_gate() const override { return inner_->tool_gate(); }
  linvo::base::Result<Json> before_agent(const Json& s, graph::RunScope& r) override {
    note("before_agent");
    return inner_->before_agent(s, r);
  }
  linvo::base::Result<Json> before_model(const Json& s, graph::RunScope& r) override {
    note("before_model");
    return inner_->before_model(s, r);
  }
  linvo::base::Result<Json> after_model(const Json& s, graph::RunScope& r) override {
    note("after_model");
    return inner_->after_model(s, r);
  }
  linvo::base::Result<Json> after_agent(const Json& s, graph::RunScope& r) override {
    note("after_agent");
    return inner_->after_agent(s, r);
  }
  // The note is taken on entry, before the inner call is awaited, so the log lists nested wrappers
  // from the outermost inwards.
  graph::Task<graph::ModelResponse> wrap_model_call(graph::ModelRequest q, graph::ModelHandler next) override {
    note("wrap_model_call");
    co_return co_await inner_->wrap_model_call(std::move(q), std::move(next));
  }
  graph::Task<graph::ToolOutput> wrap_tool_call(graph::ToolRequest q, graph::ToolHandler next) override {
    note("wrap_tool_call");
    co_return co_await inner_->wrap_tool_call(std::move(q), std::move(next));
  }

 private:
  // HooksRunInTheChainsOrder splits an entry at its last dot, so a hook's name must not contain
  // one.
  void note(const char* hook) { log_->push_back(inner_->name() + "." + hook); }
  std::shared_ptr<graph::AgentMiddleware> inner_;
  // Shared by the recorders of a chain; only one common log shows the order between middlewares.
  std::shared_ptr<std::vector<std::string>> log_;
};

// A model profile with exactly one default header, the call kind. The header test relies on that
// count: one header here plus the two identity headers makes three.
kestrum::config::ModelConfig profile(const std::string& name, const std::string& kind) {
  kestrum::config::ModelConfig m;
  m.name = name;
  m.use = "linvo_kestrum.models_guard:LinvoGuardedChatDeepSeek";
  m.model = "linvo-agent-v1";
  m.supports_thinking = true;
  m.extra = kestrum::config::JsonBox(
      nlohmann::ordered_json{{"default_headers", {{"X-Linvo-Call-Kind", kind}}}, {"max_tokens", 512}});
  return m;
}

// The replaced slots capture the fixture and read its members when they are called, not when they
// are installed. A test therefore steers a build by assigning to tools, model or fail_model in its
// body, as long as it does so before the build.
class LinvoFactory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cfg = std::make_shared<kestrum::config::AppConfig>();
    cfg->models = {profile("linvo-connector", "main"), profile("linvo-connector-title", "title")};
    // A profile without any extra settings, for the case in which the default headers must be
    // created rather than extended.
    kestrum::config::ModelConfig bare;
    bare.name = "bare";
    cfg->models.push_back(bare);
    // The golden chain below belongs to this configuration. It lists
    // KestrumSummarizationMiddleware and also MemoryMiddleware, the latter although memory is off.
    cfg->summarization.enabled = true;
    cfg->memory.enabled = false;
    // The indexes are rebuilt once the model list is complete and before the configuration is
    // published to the process.
    cfg->rebuild_indexes();
    global = cfg;
    kestrum::config::set_app_config(cfg);
    auto& slots = agents::lead_agent_slots();
    // Copied before the first replacement; TearDown takes the original entries from this copy.
    saved = slots;
    // Two of these, update_agent and assets.commit, are tools the overlay withholds. "bash" has to
    // stay first, because the run tests fetch it as tools[0].
    tools = {std::make_shared<NamedTool>("bash"), std::make_shared<NamedTool>("present_files"),
             std::make_shared<NamedTool>("update_agent"), std::make_shared<NamedTool>("assets.commit")};
    slots.get_available_tools = [this](const agents::ToolsRequest&) -> linvo::base::Result<std::vector<std::shared_ptr<graph::Tool>>> {
      return tools;
    };
    slots.create_chat_model = [this](const agents::ChatModelRequest& q) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
      // Recorded before fail_model is looked at, so a request that is then refused is counted as
      // well.
      seen_model_requests.push_back(q);
      if (fail_model) return linvo::base::Error("RuntimeError:model client down");
      return std::shared_ptr<graph::ChatModel>(model);
    };
  }
  // build_middlewares is restored although SetUp leaves it alone, because several tests wrap it
  // with lambdas that capture their own locals.
  void TearDown() override {
    auto& slots = agents::lead_agent_slots();
    slots.get_available_tools = saved.get_available_tools;
    slots.create_chat_model = saved.create_chat_model;
    slots.build_middlewares = saved.build_middlewares;
    kestrum::config::reset_app_config();
  }

  // A run configuration the factory accepts. An override replaces the context key of its name, and
  // a null override removes the key: {"linvo_execution_objective": null} leaves seven of the eight
  // keys. A literal null can therefore not be passed as a value.
  static Json run_config(Json context_overrides = Json::object()) {
    Json ctx = {{"linvo_execution_id", "exec-1"},
                {"linvo_run_attempt_id", "attempt-1"},
                {"linvo_intake_token", "tok-1"},
                {"linvo_execution_objective", "整理术语"},
                {"linvo_execution_progress", Json::object()},
                {"thinking_enabled", false},
                {"is_plan_mode", false},
                {"thread_id", "t1"}};
    for (auto& [k, v] : context_overrides.items()) {
      if (v.is_null()) ctx.erase(k);
      else ctx[k] = v;
    }
    return Json{{"configurable", {{"thread_id", "t1"}}}, {"context", ctx}};
  }

  // A refused build is reported as a non-fatal failure and returned as null, so callers assert on
  // the pointer before using it.
  std::shared_ptr<graph::CompiledAgent> build(const Json& cfg) {
    auto r = make_linvo_agent(cfg);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return nullptr;
    // The factory returns a general agent handle. The compiled graph, with its blueprint and bound
    // tools, is reached through GraphAgent.
    return std::dynamic_pointer_cast<agents::GraphAgent>(*r)->graph();
  }

  // The configuration SetUp published, kept so that a test can check that a build left it
  // unchanged, or extend a copy of it.
  std::shared_ptr<const kestrum::config::AppConfig> global;
  agents::LeadAgentSlots saved;
  std::vector<std::shared_ptr<graph::Tool>> tools;
  std::shared_ptr<graph::ScriptedChatModel> model =
      std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("ok")});
  // Requests in the order in which the slot was called. No lock guards the vector, so the test
  // that builds on several threads installs its own create_chat_model.
  std::vector<agents::ChatModelRequest> seen_model_requests;
  bool fail_model = false;
};

// Each case changes one context key of an otherwise valid run, so the outcome can only come from
// that key.
TEST_F(LinvoFactory, RunIdentityAndContextKeysAreChecked) {
  struct Case {
    const char* name;
    Json overrides;
    std::string error;  // empty: accepted
  };
  const std::string s256(256, 'a'), s257(257, 'a');
  // Tab and line feed are refused while character 127 passes. Its literal is written in two pieces
  // because "b" is a hexadecimal digit and would be read as part of the escape.
  std::vector<Case> cases = {
      {"256 characters", Json{{"linvo_execution_id", s256}}, ""},
      {"257 characters", Json{{"linvo_execution_id", s257}}, "ValueError:linvo_execution_id must be a valid run identity"},
      {"256 characters, not bytes", Json{{"linvo_execution_id", std::string(128, 'a') + [] {
                                           std::string s;
                                           // Each of these characters takes three bytes in UTF-8,
                                           // so the identity has 128 + 128 = 256 characters but
                                           // 128 + 384 = 512 bytes. A limit counted in bytes would
                                           // refuse it.
                                           for (int i = 0; i < 128; ++i) s += "术";
                                           return s;
                                         }()}},
       ""},
      {"spaces only", Json{{"linvo_run_attempt_id", "   "}}, "ValueError:linvo_run_attempt_id must be a valid run identity"},
      {"a tab", Json{{"linvo_intake_token", "a\tb"}}, "ValueError:linvo_intake_token must be a valid run identity"},
      {"a line feed", Json{{"linvo_intake_token", "a\nb"}}, "ValueError:linvo_intake_token must be a valid run identity"},
      {"character 127", Json{{"linvo_intake_token", "a\x7f" "b"}}, ""},
      {"missing objective", Json{{"linvo_execution_objective", nullptr}},
       "ValueError:linvo_execution_objective must be non-empty text"},
      {"progress as a list", Json{{"linvo_execution_progress", Json::array()}},
       "ValueError:linvo_execution_progress must be an object"},
      {"rule distill as text", Json{{"linvo_rule_distill", "true"}}, "ValueError:linvo_rule_distill must be a boolean"},
      {"rule distill as 1", Json{{"linvo_rule_distill", 1}}, "ValueError:linvo_rule_distill must be a boolean"},
      {"rule distill true", Json{{"linvo_rule_distill", true}}, ""},
      {"subagents on", Json{{"subagent_enabled", true}}, "RuntimeError:A3 unlock prerequisites not met: child_budget_declared, child_identity_attribution, frontend_subagent_ui, per_call_approval_gate_for_child; refusing to enable subagents. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = make_linvo_agent(run_config(c.overrides));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok());
      // Only a prefix as long as the expected text is compared, so a message may go on after it.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error);
    }
  }
  // Keys only in `configurable` are not seen.
  Json only_configurable = run_config();
  // The valid values are moved as a whole, so the refusal comes from where they are and not from
  // what they hold.
  only_configurable["configurable"] = only_configurable["context"];
  only_configurable.erase("context");
  auto r = make_linvo_agent(only_configurable);
  ASSERT_FALSE(r.ok());
  // All the identity keys are absent from the context here; the execution id is the one reported.
  EXPECT_EQ(r.error(), "ValueError:linvo_execution_id must be a valid run identity");
}

// Follows the identity headers to both places they must reach: the profiles in the configuration
// handed to the model slot, and the models a middleware owns. The first is read from the recorded
// slot request, the second from a middleware appended to the chain.
TEST_F(LinvoFactory, IdentityHeadersReachEveryProfileCopyAndMiddlewareModelOnly) {
  struct TitleLike : graph::AgentMiddleware {
    std::shared_ptr<graph::ScriptedChatModel> own = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{});
    std::string name() const override { return "TitleMiddleware"; }
    unsigned hooks() const override { return graph::kAfterModel; }
    // The same model is listed twice, so the headers must also come out right when a model is
    // reported more than once.
    std::vector<graph::ChatModel*> own_models() override { return {own.get(), own.get()}; }
  };
  // The two preset headers cover both outcomes: the call kind must survive, and the stale
  // execution id must be replaced by this run's.
  auto title = std::make_shared<TitleLike>();
  (*title->own->default_headers())["X-Linvo-Call-Kind"] = "title";
  (*title->own->default_headers())[EXECUTION_ID_HEADER] = "stale";
  // Copied out before the slot is overwritten; a replacement that called the slot itself would
  // call itself again.
  auto inner_chain = agents::lead_agent_slots().build_middlewares;
  agents::lead_agent_slots().build_middlewares = [&](const agents::ChainRequest& q) -> linvo::base::Result<agents::MiddlewareList> {
    auto c = inner_chain(q);
    if (!c.ok()) return c;
    c->push_back(title);
    return c;
  };
  ASSERT_TRUE(build(run_config()));
  ASSERT_EQ(seen_model_requests.size(), 1u);
  // The configuration the build passed along with its model request, which is where the per-run
  // headers are expected.
  const auto& copy = *seen_model_requests[0].app_config;
  for (const char* name : {"linvo-connector", "linvo-connector-title", "bare"}) {
    SCOPED_TRACE(name);
    const auto& h = copy.get_model_config(name)->extra.get()["default_headers"];
    EXPECT_EQ(h[EXECUTION_ID_HEADER], "exec-1");
    EXPECT_EQ(h[RUN_ATTEMPT_ID_HEADER], "attempt-1");
    // The two "linvo-connector" profiles end with their call kind plus two identity headers.
    // "bare" started without headers and ends with the two alone.
    EXPECT_EQ(h.size(), std::string(name) == "bare" ? 2u : 3u);
  }
  const auto& title_headers = *title->own->default_headers();
  EXPECT_EQ(title_headers[EXECUTION_ID_HEADER], "exec-1");
  EXPECT_EQ(title_headers["X-Linvo-Call-Kind"], "title");
  // The process-wide configuration is untouched.
  EXPECT_FALSE(global->get_model_config("linvo-connector")->extra.get()["default_headers"].contains(EXECUTION_ID_HEADER));
  // The key itself must still be absent here: "bare" got its headers in the run's copy, and
  // creating them must not write through to the profile it was copied from.
  EXPECT_FALSE(global->get_model_config("bare")->extra.get().contains("default_headers"));
}

// The summary model is called outside the agent's model calls, so with tracing on the chain is
// given a summary model that reports to the collector under the run's metadata; with tracing off
// the chain gets no summary model of ours and the collector hears nothing.
TEST_F(LinvoFactory, TheSummaryModelIsTracedOnlyWhenTracingIsOn) {
  // Only the runs address under /smith is accepted; a report sent to another path is answered with
  // an error.
  kestrum::net::testing::FakeHttpServer collector([](const kestrum::net::testing::CapturedRequest& r) {
    if (r.target == "/smith/runs") return kestrum::net::testing::http_reply(202, "application/json", "{}");
    return kestrum::net::testing::http_reply(500, "text/plain", "no");
  });
  const Json metadata = {{"langfuse_session_id", "t1"}, {"run_kind", "translate"}};
  // The untraced pass goes first because the collector serves both passes, and that pass expects
  // it to have received nothing at all.
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "tracing on" : "tracing off");
    kestrum::config::testing::ScopedEnvironment env(
        on ? kestrum::config::testing::ScopedEnvironment::Vars{{"LANGSMITH_TRACING", "true"},
                                                              {"LANGSMITH_API_KEY", "k"},
                                                              {"LANGSMITH_ENDPOINT", collector.url("/smith")}}
           : kestrum::config::testing::ScopedEnvironment::Vars{});
    // Done after the environment is set, so that this pass works with its own tracing settings and
    // not with those of an earlier read.
    kestrum::config::reset_tracing_config();
    std::optional<agents::ChainRequest> seen;
    auto inner_chain = agents::lead_agent_slots().build_middlewares;
    // The chain request is kept as a copy, because the test calls its summary_model after the
    // build has returned.
    agents::lead_agent_slots().build_middlewares = [&](const agents::ChainRequest& q) {
      seen = q;
      return inner_chain(q);
    };
    Json cfg = run_config();
    cfg["metadata"] = metadata;
    const bool built = build(cfg) != nullptr;
    // Put back before an assertion can leave the test. The replacement captures locals of this
    // pass, and the next pass would otherwise wrap it once more.
    agents::lead_agent_slots().build_middlewares = inner_chain;
    kestrum::config::reset_tracing_config();
    ASSERT_TRUE(built);
    ASSERT_TRUE(seen);
    if (!on) {
      EXPECT_FALSE(seen->summary_model);
      EXPECT_TRUE(collector.requests().empty());
      continue;
    }
    ASSERT_TRUE(seen->summary_model);
    // The build has already made model requests of its own, so the summary model's request is
    // measured from this count.
    const std::size_t asked = seen_model_requests.size();
    auto summary = seen->summary_model(std::nullopt);
    ASSERT_TRUE(summary.ok()) << summary.error();
    ASSERT_EQ(seen_model_requests.size(), asked + 1);
    // The summary model is requested without thinking.
    EXPECT_FALSE(seen_model_requests.back().thinking_enabled);
    graph::ModelRequest request;
    request.messages = Json::array({graph::make_message("human", "总结以上对话")});
    std::optional<linvo::base::Result<Json>> reply;
    // The summary model is called directly, with no agent run around it. run_to_end drives the
    // coroutine to its end on this thread, so the reply is set before it is read.
    ASSERT_TRUE(kestrum::net::run_to_end([&]() -> asio::awaitable<void> {
                  reply.emplace(co_await (*summary)->ainvoke(request, [](Json) -> asio::awaitable<void> { co_return; }));
                }).ok());
    ASSERT_TRUE(reply && reply->ok());
    const auto sent = collector.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The one report holds the whole call: the question as input, the scripted "ok" as output, and
    // the run's metadata unchanged.
    const Json run = Json::parse(sent[0].body);
    EXPECT_EQ(run["inputs"]["messages"][0]["content"], "总结以上对话");
    EXPECT_EQ(run["outputs"]["messages"][0]["content"], "ok");
    EXPECT_EQ(run["extra"]["metadata"], metadata);
  }
}

// Checks the withheld tools at two points: in the list a build binds, and in the create_agent slot
// when it is handed a blueprint that still contains one.
TEST_F(LinvoFactory, ForbiddenToolsAreNeverBoundAndTheSurfaceIsRecorded) {
  auto agent = build(run_config());
  ASSERT_TRUE(agent);
  std::vector<std::string> bound;
  for (auto& t : agent->bound_tools()) bound.push_back(t->name());
  // Of the fixture's four tools, update_agent and assets.commit are gone and the other two keep
  // their order.
  EXPECT_THAT(bound, ElementsAre("bash", "present_files"));
  EXPECT_EQ(parent_tool_surface(), (std::set<std::string>{"bash", "present_files"}));
  // The lead tool recorder drops them even when a tool list slipped past the tool-list filter.
  graph::AgentBlueprint blueprint;
  blueprint.model = model;
  blueprint.tools = {std::make_shared<NamedTool>("update_agent"), std::make_shared<NamedTool>("ls")};
  // No make_linvo_agent call surrounds this one, so the tool-list replacement plays no part and
  // the drop has to happen in the create_agent slot.
  auto direct = agents::lead_agent_slots().create_agent(blueprint);
  ASSERT_TRUE(direct.ok());
  ASSERT_EQ((*direct)->bound_tools().size(), 1u);
  EXPECT_EQ((*direct)->bound_tools()[0]->name(), "ls");
}

// The model slot fails after a build has started. Its error must come back unchanged, and the
// tool-list and middleware slots must then answer as they did before the build.
TEST_F(LinvoFactory, AFailedBuildRestoresBothSlots) {
  fail_model = true;
  auto r = make_linvo_agent(run_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "RuntimeError:model client down");
  auto& slots = agents::lead_agent_slots();
  auto tools_now = slots.get_available_tools(agents::ToolsRequest{});
  ASSERT_TRUE(tools_now.ok());
  EXPECT_EQ(tools_now->size(), 4u);  // the unfiltered test list, not the overlay's replacement
  agents::ChainRequest q;
  q.app_config = global;
  q.model_name = "linvo-connector";
  auto chain = slots.build_middlewares(q);
  ASSERT_TRUE(chain.ok());
  // A chain made outside a build must not contain the "Linvo" middlewares the golden chain has;
  // one such name would mean that the failed build's replacement is still installed.
  for (auto& n : agents::chain_names(*chain)) EXPECT_EQ(n.find("Linvo"), std::string::npos) << n;
}

// Middleware names of a default run, outermost first. Other tests derive their expectation by
// position: index 15 is KestrumSummarizationMiddleware and index 16 TokenUsageMiddleware. Adding
// or removing a name before those positions shifts both, so the offsets used below must change
// with it.
const std::vector<std::string> kGoldenChain = {
    "InputSanitizationMiddleware", "ToolOutputBudgetMiddleware", "ToolResultSanitizationMiddleware",
    "ThreadDataMiddleware", "UploadsMiddleware", "SandboxMiddleware", "DanglingToolCallMiddleware",
    "LLMErrorHandlingMiddleware", "SandboxAuditMiddleware", "ReadBeforeWriteMiddleware",
    "ToolErrorHandlingMiddleware", "DynamicContextMiddleware", "SkillActivationMiddleware",
    "SkillToolPolicyMiddleware", "DurableContextMiddleware", "KestrumSummarizationMiddleware",
    "TokenUsageMiddleware", "TitleMiddleware", "MemoryMiddleware", "SystemMessageCoalescingMiddleware",
    "LoopDetectionMiddleware", "LinvoRuleFastPathMiddleware", "LinvoBashExitStatusMiddleware",
    "LinvoExecutionAuthorityMiddleware", "HumanInTheLoopMiddleware", "TerminalResponseMiddleware",
    "SafetyFinishReasonMiddleware", "ClarificationMiddleware"};

TEST_F(LinvoFactory, ChainHasItsGoldenOrderInEveryMode) {
  struct Case {
    const char* name;
    Json overrides;
    std::vector<std::string> expected;
  };
  auto plan = kGoldenChain;
  // Inserting at 16 puts the to-do middleware directly after summarization and before token usage.
  plan.insert(plan.begin() + 16, "TodoMiddleware");
  auto distill = kGoldenChain;
  // Erasing index 15 takes summarization out, which leaves 27 names for a rule distillation run.
  distill.erase(distill.begin() + 15);
  // The last case sets only the objective. Its leading marker is enough to select the distillation
  // chain, without the linvo_rule_distill flag.
  for (const auto& c : std::vector<Case>{{"default", Json::object(), kGoldenChain},
                                         {"plan mode", Json{{"is_plan_mode", true}}, plan},
                                         {"rule distillation by objective",
                                          Json{{"linvo_execution_objective", "【蒸馏规则】整理"}}, distill}}) {
    SCOPED_TRACE(c.name);
    auto agent = build(run_config(c.overrides));
    ASSERT_TRUE(agent);
    EXPECT_THAT(agents::chain_names(agent->blueprint().middleware), ElementsAreArray(c.expected));
  }
  // Pins the length, so an edit to the list that shifts the offsets above is noticed here.
  EXPECT_EQ(kGoldenChain.size(), 28u);
}

// Builds of concurrent runs share no entry point: a build that runs while another is under way
// (here a second run's, inside the first one's tool lookup) gets only its own middlewares, and
// the first keeps only its own.
TEST_F(LinvoFactory, ABuildDuringAnotherGetsOnlyItsOwnReplacements) {
  // The second build is started from inside the first one's tool lookup, which makes the overlap
  // the same on each execution and needs no threads. The two runs differ in identity and in chain,
  // so anything that leaks from one into the other is visible.
  std::shared_ptr<graph::CompiledAgent> during;
  bool started = false;
  const auto tool_list = agents::lead_agent_slots().get_available_tools;
  agents::lead_agent_slots().get_available_tools = [&](const agents::ToolsRequest& q) {
    if (!started) {
      // Set before the nested build, because that build enters this same slot and would otherwise
      // start another one, without end.
      started = true;
      during = build(run_config(Json{{"linvo_execution_id", "exec-2"}, {"linvo_execution_objective", "【蒸馏规则】整理"}}));
    }
    return tool_list(q);
  };
  auto first = build(run_config());
  ASSERT_TRUE(first);
  ASSERT_TRUE(during);
  auto distill = kGoldenChain;
  distill.erase(distill.begin() + 15);
  EXPECT_THAT(agents::chain_names(first->blueprint().middleware), ElementsAreArray(kGoldenChain));
  EXPECT_THAT(agents::chain_names(during->blueprint().middleware), ElementsAreArray(distill));
  // The tool filter must have worked for both: the nested build's end must not lift the filter
  // from the build around it.
  for (const auto& agent : {first, during}) {
    std::vector<std::string> bound;
    for (auto& t : agent->bound_tools()) bound.push_back(t->name());
    EXPECT_THAT(bound, ElementsAre("bash", "present_files"));
  }
  // Each build's model profiles carry its own run's identity.
  ASSERT_EQ(seen_model_requests.size(), 2u);
  const auto header = [](const agents::ChatModelRequest& q) {
    return q.app_config->get_model_config("linvo-connector")->extra.get()["default_headers"][EXECUTION_ID_HEADER];
  };
  // The nested build finishes during the outer one's tool lookup, before the outer one asks for
  // its model, so the later run's id comes first.
  EXPECT_EQ(header(seen_model_requests[0]), "exec-2");
  EXPECT_EQ(header(seen_model_requests[1]), "exec-1");
}

// The agents of runs that start together are built on several threads at once. Each build gets
// its own run's identity in its model profiles and the same chain, bound tools and prompt as the
// same run's build made alone, with the program's own tool assembly (the registry's tool
// instances, shared by every build) and skills read through the shared listing caches.
TEST_F(LinvoFactory, BuildsOnSeveralThreadsAtOnceGetWhatTheSameBuildGetsAlone) {
  // Works in two stages. Eight runs are first built one after another as a reference, then the
  // same eight are built together in four rounds, and each field is compared with the reference.
  install_child_tool_fence();
  // A full copy, not only the entries the fixture saves, because the tool assembly installed below
  // also works on the program's slots.
  const agents::LeadAgentSlots before = agents::lead_agent_slots();
  // A guard object, so the slots and the skill storage are put back even when an assertion leaves
  // the test early. It holds a reference to the copy, which is declared first and so outlives it.
  struct Restore {
    const agents::LeadAgentSlots& slots;
    ~Restore() {
      agents::lead_agent_slots() = slots;
      kestrum::skills::set_skill_storage_provider(nullptr);
    }
  } restore{before};
  // From here on the tool list comes from the program's assembly and the configuration, not from
  // the fixture's four tools.
  kestrum::tools::install_tool_assembly();
  // The program's file tools, and the skill tool, whose body the first assembly completes.
  auto with_tools = std::make_shared<kestrum::config::AppConfig>(*global);
  // For "ls" this adds the entry "ls", "file:read", "kestrum.sandbox.tools:ls_tool"; only
  // write_file gets "file:write".
  for (const char* name : {"ls", "read_file", "write_file"})
    with_tools->tools.push_back({name, std::string(name) == "write_file" ? "file:write" : "file:read",
                                 std::string("kestrum.sandbox.tools:") + name + "_tool", {}});
  with_tools->skill_evolution.enabled = true;
  with_tools->rebuild_indexes();
  // The fixture's configuration is const, so the extended copy is published in its place for the
  // builds to use.
  kestrum::config::set_app_config(with_tools);
  // Skills held in memory. load_skills returns the full list whatever its argument, so the
  // directories named here are not read through this class.
  struct ListStorage : kestrum::skills::SkillStorage {
    std::vector<kestrum::skills::Skill> list;
    linvo::base::Result<std::vector<kestrum::skills::Skill>> load_skills(bool) const override { return list; }
    std::string get_container_root() const override { return "/mnt/skills"; }
    std::string get_skills_root_path() const override { return "/srv/skills"; }
  };
  // One storage object serves the builds of all threads. Its list is filled before the first build
  // and only read from then on, so it needs no lock.
  auto storage = std::make_shared<ListStorage>();
  for (const char* name : {"termbase-check", "segment-review", "rule-distill"}) {
    kestrum::skills::Skill skill;
    skill.name = name;
    skill.description = std::string("Runs the ") + name + " step of a translator's workflow.";
    skill.enabled = true;
    storage->list.push_back(skill);
  }
  kestrum::skills::set_skill_storage_provider(
      [storage](const kestrum::config::AppConfig&, const std::string&) { return storage; });
  std::mutex asked_mu;
  // A multiset, so that an id that turns up twice is not hidden. asked_mu guards it, because the
  // builder threads call the slot at the same time.
  std::multiset<std::string> asked;  // the execution id each model request's profiles carry
  agents::lead_agent_slots().create_chat_model =
      [&](const agents::ChatModelRequest& q) -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
    const Json id = q.app_config->get_model_config("linvo-connector")->extra.get()["default_headers"][EXECUTION_ID_HEADER];
    std::lock_guard lock(asked_mu);
    asked.insert(id.get<std::string>());
    // Each request gets a model of its own, so the threads share no scripted turns.
    return std::shared_ptr<graph::ChatModel>(
        std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{graph::answer("ok")}));
  };
  struct Built {
    std::string error;
    std::vector<std::string> chain, tools;
    std::string prompt;
    bool operator==(const Built&) const = default;
  };
  // Unlike the fixture's build(), this makes no test assertions. It runs on the builder threads
  // and returns a failure as text, which the main thread checks after joining.
  const auto build_of = [](const std::string& execution) {
    Built out;
    auto r = make_linvo_agent(run_config(Json{{"linvo_execution_id", execution}}));
    if (!r.ok()) {
      out.error = r.error();
      return out;
    }
    const auto agent = std::dynamic_pointer_cast<agents::GraphAgent>(*r)->graph();
    out.chain = agents::chain_names(agent->blueprint().middleware);
    for (const auto& t : agent->bound_tools()) out.tools.push_back(t->name());
    out.prompt = agent->blueprint().system_prompt.value_or("");
    return out;
  };
  constexpr std::size_t kBuilds = 8;
  std::vector<std::string> executions;
  std::map<std::string, Built> alone;
  for (std::size_t i = 0; i < kBuilds; ++i) {
    executions.push_back("exec-" + std::to_string(i));
    alone[executions.back()] = build_of(executions.back());
    ASSERT_EQ(alone[executions.back()].error, "");
  }
  // A superset check, because the program's assembly may add tools beyond those named here.
  EXPECT_THAT(alone["exec-0"].tools, ::testing::IsSupersetOf({"ls", "read_file", "write_file", "present_files",
                                                               "ask_clarification"}));
  // A skill's name in the prompt shows that the listing from the storage above really reached the
  // build.
  EXPECT_THAT(alone["exec-0"].prompt, HasSubstr("segment-review"));
  // Several rounds, each released at once, so that the builds overlap in many ways. Each round
  // starts with fresh tool instances, as the program does: its first builds, which complete the
  // shared tools, are the ones that run together.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    kestrum::tools::install_tool_assembly();
    {
      std::lock_guard lock(asked_mu);
      asked.clear();
    }
    // Sized before the threads start. Each thread writes only the element of its own index, so the
    // vector needs no lock.
    std::vector<Built> together(kBuilds);
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> builders;
    for (std::size_t i = 0; i < kBuilds; ++i)
      builders.emplace_back([&, i] {
        // Each thread reports itself and then waits for the flag. The main thread raises it only
        // once all eight have reported, so thread start-up time does not spread the builds out.
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        together[i] = build_of(executions[i]);
      });
    while (ready.load() < kBuilds) std::this_thread::yield();
    go = true;
    // Joining makes the results visible to this thread; neither they nor the recorded ids are
    // looked at before.
    for (auto& t : builders) t.join();
    for (std::size_t i = 0; i < kBuilds; ++i) {
      SCOPED_TRACE(executions[i]);
      EXPECT_EQ(together[i].error, "");
      EXPECT_EQ(together[i].chain, alone[executions[i]].chain);
      EXPECT_EQ(together[i].tools, alone[executions[i]].tools);
      EXPECT_EQ(together[i].prompt, alone[executions[i]].prompt);
    }
    // Each id must have been asked for exactly once. Had the build of exec-3 been given the
    // profiles of exec-2, exec-2 would appear twice and exec-3 not at all.
    EXPECT_EQ(asked, std::multiset<std::string>(executions.begin(), executions.end()));
  }
}

TEST_F(LinvoFactory, HooksRunInTheChainsOrder) {
  // Replaced before the build, since the slot hands out whatever the member holds at that time.
  // The first turn calls a tool and the second answers, so one run passes through the model hooks
  // twice and the tool hook once.
  model = std::make_shared<graph::ScriptedChatModel>(
      std::vector<graph::ScriptedTurn>{graph::call_tool("present_files", Json::object(), "c1"), graph::answer("done")});
  auto built = build(run_config());
  ASSERT_TRUE(built);
  auto log = std::make_shared<std::vector<std::string>>();
  // The finished build's blueprint is copied, its middlewares are wrapped in recorders, and the
  // copy is compiled again. The chain under test is thus the one make_linvo_agent produced.
  graph::AgentBlueprint blueprint = built->blueprint();
  for (auto& m : blueprint.middleware) m = std::make_shared<Recorder>(m, log);
  blueprint.checkpointer = std::make_shared<graph::MemorySaver>();
  auto agent = graph::CompiledAgent::create(blueprint);
  ASSERT_TRUE(agent.ok());
  asio::io_context io;
  graph::RunScope scope;
  std::optional<linvo::base::Result<void>> result;
  const Json input = Json{{"messages", {graph::make_message("human", "hi", "h1")}}};
  const Json config = run_config();
  const std::vector<std::string> modes;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    result.emplace(co_await (*agent)->astream(input, config, modes, scope,
                                              [](std::string, Json) -> asio::awaitable<bool> { co_return true; }));
  }, asio::detached);
  // Returns when the spawned coroutine has nothing left to do, so the result is set by then.
  io.run();
  ASSERT_TRUE(result && result->ok());
  // Collects the middleware names of the nth unbroken group of a hook, counted from 0. A group
  // begins where the hook follows a different one: for A.before_model, B.before_model,
  // A.wrap_model_call, the first before_model group is A, B. The second model call starts a new
  // group, so its entries stay out of the first.
  auto section = [&](const std::string& hook, std::size_t nth = 0) {
    std::vector<std::string> out;
    std::size_t round = 0;
    std::string prev_hook;
    for (auto& e : *log) {
      const auto dot = e.rfind('.');
      const std::string h = e.substr(dot + 1);
      if (h == hook && prev_hook != hook) ++round;
      if (h == hook && round == nth + 1) out.push_back(e.substr(0, dot));
      prev_hook = h;
    }
    return out;
  };
  EXPECT_THAT(section("before_agent"), ElementsAre("ThreadDataMiddleware", "UploadsMiddleware", "SandboxMiddleware",
                                                   "DynamicContextMiddleware", "LoopDetectionMiddleware",
                                                   "TerminalResponseMiddleware"));
  EXPECT_THAT(section("before_model"), ElementsAre("DurableContextMiddleware", "KestrumSummarizationMiddleware",
                                                   "LinvoRuleFastPathMiddleware"));
  // Wrappers are entered in chain order, so the first name is the outermost one and sees the
  // request before the others.
  EXPECT_THAT(section("wrap_model_call"),
              ElementsAre("InputSanitizationMiddleware", "ToolOutputBudgetMiddleware", "DanglingToolCallMiddleware",
                          "LLMErrorHandlingMiddleware", "SkillActivationMiddleware", "SkillToolPolicyMiddleware",
                          "DurableContextMiddleware", "SystemMessageCoalescingMiddleware", "LoopDetectionMiddleware",
                          "LinvoRuleFastPathMiddleware", "LinvoExecutionAuthorityMiddleware",
                          "TerminalResponseMiddleware"));
  // This hook runs in the reverse of the chain's order: SafetyFinishReasonMiddleware stands near
  // the end of the chain and comes first here, DurableContextMiddleware comes last.
  EXPECT_THAT(section("after_model"),
              ElementsAre("SafetyFinishReasonMiddleware", "TerminalResponseMiddleware", "HumanInTheLoopMiddleware",
                          "LoopDetectionMiddleware", "TitleMiddleware", "TokenUsageMiddleware",
                          "DurableContextMiddleware"));
  EXPECT_THAT(section("wrap_tool_call"),
              ElementsAre("ToolOutputBudgetMiddleware", "ToolResultSanitizationMiddleware", "SandboxMiddleware",
                          "SandboxAuditMiddleware", "ReadBeforeWriteMiddleware", "ToolErrorHandlingMiddleware",
                          "SkillToolPolicyMiddleware", "LinvoRuleFastPathMiddleware", "LinvoBashExitStatusMiddleware",
                          "ClarificationMiddleware"));
  // Unlike after_model, this hook follows the chain's order from front to back.
  EXPECT_THAT(section("after_agent"), ElementsAre("SandboxMiddleware", "MemoryMiddleware", "LoopDetectionMiddleware",
                                                  "TerminalResponseMiddleware"));
  // The model's last message of every request is the execution authority's reminder.
  for (auto& seen : model->requests())
    EXPECT_EQ(seen.messages.back()["name"], "linvo_execution_authority");
}

// Goes through the subagent slots after the fence is installed: the configuration lookup, the list
// of names, and create_agent with a tool in the blueprint or in a middleware.
TEST_F(LinvoFactory, FenceGuardsEveryChildEntryPointAndInstallsOnce) {
  install_child_tool_fence();
  // The second call must change nothing; the expectations below hold for one installation.
  install_child_tool_fence();
  ASSERT_TRUE(TEST_child_tool_fence_installed());
  auto& sub = agents::subagent_slots();
  // The "bash" subagent cannot be looked up at all, and the list of names below leaves it out too.
  EXPECT_FALSE(sub.get_subagent_config("bash"));
  auto gp = sub.get_subagent_config("general-purpose");
  ASSERT_TRUE(gp);
  // The child is closed off twice: its own tool list is empty, and the tools are also disallowed
  // by name.
  EXPECT_EQ(gp->tools, std::vector<std::string>{});
  EXPECT_EQ(gp->disallowed_tools,
            (std::vector<std::string>{"ask_clarification", "assets.commit", "bash", "glob", "grep", "ls",
                                      "present_files", "read_file", "str_replace", "task", "update_agent",
                                      "web_search", "write_file"}));
  EXPECT_THAT(sub.get_available_subagent_names(), ElementsAre("general-purpose"));

  // A child built with read_file gets no tools and the fence stands last, once.
  graph::AgentBlueprint blueprint;
  blueprint.model = model;
  blueprint.tools = {std::make_shared<NamedTool>("read_file")};
  blueprint.middleware = {std::make_shared<LinvoChildRuntimeToolFence>()};
  auto child = sub.create_agent(blueprint);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE((*child)->bound_tools().empty());
  // The blueprint already brought a fence, so create_agent must not append a second one.
  ASSERT_EQ((*child)->blueprint().middleware.size(), 1u);

  // Brings its tool through the middleware and not through the blueprint's tool list. Emptying
  // that list would not catch it, so the build is refused with an error that names the middleware
  // and the tool.
  struct Smuggler : graph::AgentMiddleware {
    std::string name() const override { return "Smuggler"; }
    unsigned hooks() const override { return graph::kBeforeModel; }
    std::vector<std::shared_ptr<graph::Tool>> tools() const override { return {std::make_shared<NamedTool>("write_todos")}; }
  };
  blueprint.middleware = {std::make_shared<Smuggler>()};
  auto refused = sub.create_agent(blueprint);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("Smuggler:write_todos"));
}

// The policy fills in defaults for switches the caller left out, keeps the values the caller
// declared, and returns a new configuration.
TEST_F(LinvoFactory, PolicyNormalisesWithoutTouchingTheCallersConfiguration) {
  const Json given = Json{{"context", {{"thinking_enabled", "false"}}}, {"metadata", {{"a", 1}}}};
  auto r = enforce_p1_run_config(given);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["context"]["thinking_enabled"], "false");  // declared: no default
  EXPECT_EQ((*r)["context"]["subagent_enabled"], false);
  // The input has no "configurable" section; the result gains one with both switches off.
  EXPECT_EQ((*r)["configurable"], (Json{{"subagent_enabled", false}, {"is_plan_mode", false}}));
  EXPECT_FALSE(given["context"].contains("subagent_enabled"));
  EXPECT_TRUE(enforce_p1_run_config(Json{{"configurable", {{"subagent_enabled", false}}}}).ok());
  // Only a real boolean is accepted for this switch: false passes and the text "false" is refused.
  EXPECT_FALSE(enforce_p1_run_config(Json{{"configurable", {{"subagent_enabled", "false"}}}}).ok());
  EXPECT_TRUE(plan_mode_can_be_enabled());
  // web_search waits for approval like the local tools.
  EXPECT_TRUE(p1_interrupt_on().contains("web_search"));
  // The middleware built for approvals must agree with the policy's own table.
  EXPECT_TRUE(build_hitl_middleware()->interrupt_on().count("web_search"));
}

// The run worker drives the overlay's agent in process: a bash call pauses the run, the thread's
// latest checkpoint holds the request, and a resume run ends the turn.
// The runs of thread "t1" on a run manager in memory, each driven by the installed agent factory
// until it ends (or for five seconds).
struct ThreadRuns {
  // The order of the members matters. The manager and the bridge are constructed from the loop and
  // the clock, the manager also from the store, so those come first and are destroyed last.
  asio::io_context io;
  kestrum::runtime::ManualClock clock;
  std::shared_ptr<kestrum::runtime::MemoryRunStore> store = std::make_shared<kestrum::runtime::MemoryRunStore>();
  kestrum::runtime::RunManager manager{io.get_executor(), clock, store};
  kestrum::runtime::MemoryStreamBridge bridge{io.get_executor(), clock};
  // Shared by the runs of one ThreadRuns, which lets a resume run find the checkpoint the paused
  // run left.
  std::shared_ptr<graph::MemorySaver> saver = std::make_shared<graph::MemorySaver>();

  // A new run of the thread; none when the manager refuses it.
  std::optional<kestrum::runtime::RunRecordPtr> admit() {
    std::optional<kestrum::runtime::RunRecordPtr> record;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      kestrum::runtime::AdmissionRequest q;
      // The same thread id as in run_config and in the checkpoint lookups; with another id the
      // tests would read a different thread's checkpoint.
      q.thread_id = "t1";
      auto r = co_await manager.create_or_reject(q);
      if (r.ok()) record = *r;
    }, asio::detached);
    // An io_context that has run out of work stays stopped, and run would return at once without
    // this restart. Both methods use the same loop in turn.
    io.restart();
    io.run();
    return record;
  }

  void run(const kestrum::runtime::RunRecordPtr& record, Json input, Json config) {
    kestrum::runtime::RunAgentRequest q;
    q.bridge = &bridge;
    q.manager = &manager;
    q.record = record;
    q.ctx.checkpointer = saver;
    // The factory is taken from the resolver for each run, so install_linvo_agent_factory must be
    // called before the first one.
    q.agent_factory = agents::agent_factory_resolver()(std::nullopt);
    q.graph_input = std::move(input);
    q.config = std::move(config);
    // No delay, so that cleaning up the stream does not keep the loop busy after the run has
    // ended.
    q.stream_cleanup_delay = 0;
    kestrum::runtime::start_run_agent(std::move(q));
    io.restart();
    // Returns as soon as no work is left, or after five seconds. A run that hangs then shows up as
    // an unexpected status and does not block the test.
    io.run_for(std::chrono::seconds(5));
  }
};

TEST_F(LinvoFactory, RunWorkerPausesOnBashAndAResumeRunEndsTheTurn) {
  // One script serves two runs: the first takes the bash call, and the answer is left for the run
  // that resumes.
  model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{
      graph::call_tool("bash", Json{{"command", "ls"}}, "call-1"), graph::answer("all done")});
  auto bash = std::static_pointer_cast<NamedTool>(tools[0]);
  ThreadRuns runs;
  auto& saver = runs.saver;
  (void)install_linvo_agent_factory();

  // Each call admits a new run record on the same thread, so the second run continues from the
  // first one's checkpoint.
  auto run = [&](Json input) {
    auto record = runs.admit();
    EXPECT_TRUE(record);
    runs.run(*record, std::move(input), run_config());
    return *record;
  };

  auto first = run(Json{{"messages", {graph::make_message("human", "list files", "h1")}}});
  // A run that pauses for approval ends as "success"; the waiting request is recorded in the
  // checkpoint and not in the status.
  EXPECT_EQ(kestrum::runtime::to_text(first->status), "success") << first->error.value_or("");
  EXPECT_EQ(bash->runs, 0);
  auto latest = saver->get_tuple(graph::checkpoint_config("t1"));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  Json pending;
  // The request is stored as a pending write on the "__interrupt__" channel, beside the
  // checkpoint's messages.
  for (auto& w : (*latest)->pending_writes)
    if (w.channel == "__interrupt__") pending = w.value;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["value"]["action_requests"][0]["name"], "bash");
  // The assistant's message with the tool call is still the last one, so no tool reply has been
  // added yet.
  const Json last = (*latest)->checkpoint["channel_values"]["messages"].back();
  EXPECT_EQ(last["tool_calls"][0]["id"], "call-1");

  graph::Command resume;
  // One decision for the one action request found above.
  resume.resume = Json{{"decisions", {{{"type", "approve"}}}}};
  auto second = run(graph::command_input(resume));
  EXPECT_EQ(kestrum::runtime::to_text(second->status), "success") << second->error.value_or("");
  // The approved call ran once in the resume run; the count was 0 after the pause.
  EXPECT_EQ(bash->runs, 1);
  latest = saver->get_tuple(graph::checkpoint_config("t1"));
  EXPECT_EQ((*latest)->checkpoint["channel_values"]["messages"].back()["content"], "all done");
  // No next step is recorded, so the turn is finished and not merely paused again.
  EXPECT_TRUE((*latest)->checkpoint["next"].is_null());
}

TEST_F(LinvoFactory, ABashCommandTheGuardRefusesIsAnsweredWithoutAskingTheUser) {
  // The command is 5 + 20000 = 20005 characters long, which the guard refuses. The second scripted
  // turn is the model's reaction to that refusal within the same run.
  model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{
      graph::call_tool("bash", Json{{"command", "echo " + std::string(20000, 'a')}}, "call-1"),
      graph::answer("too long, then")});
  auto bash = std::static_pointer_cast<NamedTool>(tools[0]);
  ThreadRuns runs;
  auto& saver = runs.saver;
  (void)install_linvo_agent_factory();

  auto record = runs.admit();
  ASSERT_TRUE(record);
  runs.run(*record, Json{{"messages", {graph::make_message("human", "print it", "h1")}}}, run_config());

  EXPECT_EQ(kestrum::runtime::to_text((*record)->status), "success") << (*record)->error.value_or("");
  // Zero runs alone would also fit a pause for approval; the check of the pending writes below
  // rules that out.
  EXPECT_EQ(bash->runs, 0);
  auto latest = saver->get_tuple(graph::checkpoint_config("t1"));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  for (auto& w : (*latest)->pending_writes) EXPECT_NE(w.channel, "__interrupt__");
  const Json msgs = (*latest)->checkpoint["channel_values"]["messages"];
  // Guards the index of the second-to-last message used below.
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.back()["content"], "too long, then");
  // The refusal stands directly before the model's closing answer. It is a reply to call-1 with
  // status "error", so the call does not stay unanswered in the conversation.
  const Json& refused = msgs[msgs.size() - 2];
  EXPECT_EQ(refused["tool_call_id"], "call-1");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_THAT(refused["content"].get<std::string>(), HasSubstr("Command blocked: command too long"));
}

}  // namespace
}  // namespace linvo_kestrum
