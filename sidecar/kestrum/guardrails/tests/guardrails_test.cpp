/*
 * Exercises the guardrail code from three sides: providers and helpers called directly, whole
 * agent turns with the guardrail as sole middleware, and providers built from configuration. A
 * turn builds a new scripted agent around the provider under test, then reads back what the
 * decision led to: the tool messages in the final state and the recorded middleware:guardrail
 * events. The event store belongs to the fixture, not to one turn, so runs within a test share it
 * unless the test replaces it. The construction tests register a probe class under a module name
 * and inspect the settings that reached it through a global.
 */
#include "sidecar/kestrum/guardrails/middleware.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/reflection/reflection.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"
#include "sidecar/kestrum/guardrails/builtin.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::guardrails {
namespace {

namespace asio = boost::asio;
using graph::testing::FakeTool;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A provider that answers what the test gives it, or fails, and remembers what it was asked.
class ScriptedProvider final : public GuardrailProvider {
 public:
  std::string name() const override { return "scripted"; }
  linvo::base::Result<GuardrailDecision> evaluate(const GuardrailRequest& request) override {
    // Kept before either kind of failure, so a call that reached a failing provider still counts,
    // and an empty list proves that the provider was not asked.
    seen.push_back(request);
    // Checked before error, so the exception takes precedence when a test sets both.
    if (throws) throw std::runtime_error("policy service unreachable");
    if (!error.empty()) return linvo::base::Error(error);
    return decision;
  }
  // Left as it is, this refuses the call and carries no reasons; tests that want a call to pass
  // must set allow.
  GuardrailDecision decision;
  // Empty means no failure.
  std::string error;
  bool throws = false;
  std::vector<GuardrailRequest> seen;
};

// A missing list and an empty one mean different things, hence the optionals: nullopt sets no
// allowlist at all, while an empty allowlist permits no tool.
std::shared_ptr<AllowlistProvider> allowlist(std::optional<std::vector<std::string>> allowed,
                                             std::optional<std::vector<std::string>> denied = std::nullopt) {
  return std::make_shared<AllowlistProvider>(std::move(allowed), std::move(denied));
}

// One scripted turn through an agent whose only middleware is the guardrail: the model calls
// the given tools at once, then answers.
class GuardrailTurn : public ::testing::Test {
 protected:
  struct Outcome {
    linvo::base::Result<void> pass;
    // Looking up an id that got no message inserts a null, so a comparison with the expected text
    // fails instead of throwing.
    std::map<std::string, graph::Json> results;  // by tool call id
    std::vector<graph::Json> events;             // middleware:guardrail
  };

  // Plays one whole turn and gathers what it left behind. Call ids follow the order of tool_names:
  // {"bash", "read_file"} makes bash c0 and read_file c1. The journal and the event query use the
  // fixed ids t1 and r1, so a context passed in by a test should keep them.
  Outcome run(std::shared_ptr<GuardrailProvider> provider, bool fail_closed, std::vector<std::string> tool_names,
              graph::Json context = {{"thread_id", "t1"}, {"run_id", "r1"}}) {
    std::vector<graph::ToolCall> calls;
    for (std::size_t i = 0; i < tool_names.size(); ++i)
      calls.push_back({"c" + std::to_string(i), tool_names[i], {{"path", "/mnt/user-data/workspace/a.txt"}}});
    graph::ScriptedTurn calling;
    calling.tool_calls = calls;
    // Two turns are needed: the first asks for the tools, and the second closes the pass once
    // their results, refusals included, have gone back to the model.
    auto model = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{calling, graph::answer("done")});
    graph::AgentBlueprint b;
    b.model = model;
    // Both tools are offered whatever the test calls, and they are made anew here, so runs()
    // counts the latest run alone.
    for (const char* name : {"bash", "read_file"}) {
      tools_[name] = std::make_shared<FakeTool>(name);
      // Ownership is shared with the map because the blueprint is moved into the agent below, and
      // the run counters must stay readable afterwards.
      b.tools.push_back(tools_[name]);
    }
    b.middleware = {std::make_shared<GuardrailMiddleware>(std::move(provider), fail_closed, "agent-passport")};
    b.checkpointer = std::make_shared<graph::MemorySaver>();
    auto agent = graph::CompiledAgent::create(std::move(b));
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_TRUE(agent.ok());
    auto journal = std::make_shared<runtime::RunJournal>("r1", "t1", store_);
    graph::RunScope scope;
    scope.context = context;
    // The host carries the journal along with a copy of the context; the journal is what links
    // this run to store_.
    scope.host = std::make_shared<runtime::RunRuntime>(runtime::RunRuntime{context, journal});
    std::vector<graph::testing::Chunk> chunks;
    Outcome out{graph::testing::run_pass(io_, **agent, {{"messages", graph::Json::array({graph::testing::human("go")})}},
                                         graph::testing::thread_config(), {"values"}, scope, &chunks),
                {}, {}};
    // The last chunk is taken as the final state, so earlier ones are not merged. The check covers
    // a pass that ended before it emitted any chunk, where back() would be undefined.
    if (!chunks.empty())
      for (const auto& m : chunks.back().data["messages"])
        if (m["type"] == "tool") out.results[m["tool_call_id"]] = m;
    // Flushing is a coroutine and needs its own turn of the loop. It has to finish before the
    // store is read, or events still held by the journal would be missing from the outcome.
    asio::co_spawn(io_, [journal]() -> asio::awaitable<void> { (void)co_await journal->flush(); }, asio::detached);
    // An io_context that ran out of work stays stopped, and run() would return at once without
    // this call.
    io_.restart();
    io_.run();
    // Filtered by type, so that other events of the run do not disturb the counts the tests make.
    out.events = *store_->list_events("t1", "r1", {"middleware:guardrail"});
    return out;
  }
  // Valid after run(), and for bash and read_file only: another name would insert a null pointer
  // and dereference it.
  int runs(const std::string& tool) { return tools_[tool]->runs; }

  asio::io_context io_;
  std::shared_ptr<runtime::MemoryRunEventStore> store_ = std::make_shared<runtime::MemoryRunEventStore>();
  std::map<std::string, std::shared_ptr<FakeTool>> tools_;
};

// A tool on both lists is refused with the deny message, so denial wins over allowance. Both kinds
// of refusal share the code oap.tool_not_allowed, and only the message tells them apart.
TEST(AllowlistProvider, AllowsAndRefusesByItsTwoLists) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> allowed, denied;
    std::string tool;
    bool allow;
    std::string code, message;
  };
  using Names = std::vector<std::string>;
  const Case cases[] = {
      {"not in the allowlist", Names{"read_file"}, std::nullopt, "bash", false, "oap.tool_not_allowed",
       "tool 'bash' not in allowlist"},
      {"in the allowlist", Names{"read_file"}, std::nullopt, "read_file", true, "oap.allowed", ""},
      {"an empty allowlist allows nothing", Names{}, std::nullopt, "read_file", false, "oap.tool_not_allowed",
       "tool 'read_file' not in allowlist"},
      {"denied without an allowlist", std::nullopt, Names{"bash"}, "bash", false, "oap.tool_not_allowed",
       "tool 'bash' is denied"},
      {"not denied", std::nullopt, Names{"bash"}, "ls", true, "oap.allowed", ""},
      {"allowed yet denied", Names{"bash"}, Names{"bash"}, "bash", false, "oap.tool_not_allowed", "tool 'bash' is denied"},
      {"no lists", std::nullopt, std::nullopt, "anything", true, "oap.allowed", ""},
  };
  for (const auto& c : cases) {
    // The rows share their assertions, so the row's name has to be put into the failure output.
    SCOPED_TRACE(c.name);
    GuardrailRequest r;
    r.tool_name = c.tool;
    auto d = allowlist(c.allowed, c.denied)->evaluate(r);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->allow, c.allow);
    // Allowed calls carry a reason too, oap.allowed with an empty message. ASSERT stops here on a
    // wrong count because the next lines index the first element.
    ASSERT_EQ(d->reasons.size(), 1u);
    EXPECT_EQ(d->reasons[0].code, c.code);
    EXPECT_EQ(d->reasons[0].message, c.message);
  }
}

// One turn mixes a refused and an allowed call to show that a denial is settled per call: c0 gets
// an error message in place of output, c1 runs as usual, and the pass as a whole succeeds.
TEST_F(GuardrailTurn, ADeniedCallAnswersTheModelWithoutRunningAndIsRecorded) {
  auto out = run(allowlist(std::vector<std::string>{"read_file"}), true, {"bash", "read_file"});
  ASSERT_TRUE(out.pass.ok()) << out.pass.error();
  EXPECT_EQ(runs("bash"), 0);
  EXPECT_EQ(runs("read_file"), 1);
  // The text is put together from the tool name, then the code and message of the first reason,
  // then a fixed hint that steers the model to another way.
  EXPECT_EQ(out.results["c0"]["content"],
            "Guardrail denied: tool 'bash' was blocked (oap.tool_not_allowed). Reason: tool 'bash' not in allowlist. "
            "Choose an alternative approach.");
  EXPECT_EQ(out.results["c0"]["status"], "error");
  EXPECT_EQ(out.results["c0"]["name"], "bash");
  EXPECT_EQ(out.results["c1"]["content"], "read_file ran");
  ASSERT_EQ(out.events.size(), 1u);  // allowed calls are not recorded
  const graph::Json& e = out.events[0];
  EXPECT_EQ(e["category"], "middleware");
  EXPECT_EQ(e["content"]["name"], "GuardrailMiddleware");
  EXPECT_EQ(e["content"]["hook"], "wrap_tool_call");
  EXPECT_EQ(e["content"]["action"], "deny_tool_call");
  // The whole object is compared, so a field added to or dropped from the record fails the test.
  // The default context has no role and no subagent flag, and these show up as null and false
  // instead of being left out.
  EXPECT_EQ(e["content"]["changes"],
            (graph::Json{{"tool_name", "bash"}, {"tool_call_id", "c0"}, {"agent_id", "agent-passport"},
                         {"is_subagent", false}, {"user_role", nullptr}, {"allow", false}, {"policy_id", nullptr},
                         {"reason_codes", {"oap.tool_not_allowed"}}, {"reason_messages", {"tool 'bash' not in allowlist"}},
                         {"fail_closed", true}, {"provider_error", false}}));
}

// An error value and an exception must lead to the same outcome, so each setting is tried with
// both. Fail-closed leaves bash at 0 runs and refuses the call; fail-open runs it once and hands
// its output to the model. Either way one event is recorded, unlike an ordinary allowance, which
// leaves none.
TEST_F(GuardrailTurn, AFailingProviderBlocksOrPassesByTheFailClosedSetting) {
  struct Case {
    const char* name;
    bool fail_closed, throws;
    int bash_runs;
    std::string action, reason;
  };
  const Case cases[] = {
      {"closed, error value", true, false, 0, "deny_tool_call", "guardrail provider error (fail-closed)"},
      {"closed, exception", true, true, 0, "deny_tool_call", "guardrail provider error (fail-closed)"},
      {"open, error value", false, false, 1, "allow_tool_call_after_provider_error", "guardrail provider error (fail-open)"},
      {"open, exception", false, true, 1, "allow_tool_call_after_provider_error", "guardrail provider error (fail-open)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row uses the same thread and run ids, so without a new store the second row would find
    // two events where one is expected.
    store_ = std::make_shared<runtime::MemoryRunEventStore>();
    auto provider = std::make_shared<ScriptedProvider>();
    provider->throws = c.throws;
    // This text appears in none of the expected messages: both the model and the event get the
    // fixed wording of the fail mode.
    provider->error = "POLICY_DOWN:no answer";
    auto out = run(provider, c.fail_closed, {"bash"});
    ASSERT_TRUE(out.pass.ok()) << out.pass.error();
    EXPECT_EQ(runs("bash"), c.bash_runs);
    if (c.fail_closed)
      EXPECT_EQ(out.results["c0"]["content"], "Guardrail denied: tool 'bash' was blocked (oap.evaluator_error). Reason: "
                                              "guardrail provider error (fail-closed). Choose an alternative approach.");
    else
      EXPECT_EQ(out.results["c0"]["content"], "bash ran");
    ASSERT_EQ(out.events.size(), 1u);
    EXPECT_EQ(out.events[0]["content"]["action"], c.action);
    EXPECT_EQ(out.events[0]["content"]["changes"]["provider_error"], true);
    // The field tells what was done with the call, as the provider gave no decision: false when
    // failing closed, true when failing open.
    EXPECT_EQ(out.events[0]["content"]["changes"]["allow"], !c.fail_closed);
    EXPECT_EQ(out.events[0]["content"]["changes"]["reason_messages"], graph::Json::array({c.reason}));
  }
}

// Without reasons the model's text falls back on the code oap.denied and a stock sentence, while
// the event's reason_codes stay empty: the fallback does not enter the record.
TEST_F(GuardrailTurn, ADenialWithoutReasonsAndLongOrEmptyReasonsAreWrittenByTheirRules) {
  auto bare = std::make_shared<ScriptedProvider>();
  // The id is expected in the event but not in the model's text, which is compared in full.
  bare->decision.policy_id = "policy-7";
  auto out = run(bare, true, {"bash"});
  ASSERT_TRUE(out.pass.ok());
  EXPECT_EQ(out.results["c0"]["content"], "Guardrail denied: tool 'bash' was blocked (oap.denied). Reason: blocked by "
                                          "guardrail policy. Choose an alternative approach.");
  EXPECT_EQ(out.events[0]["content"]["changes"]["policy_id"], "policy-7");
  EXPECT_EQ(out.events[0]["content"]["changes"]["reason_codes"], graph::Json::array());

  store_ = std::make_shared<runtime::MemoryRunEventStore>();
  auto wordy = std::make_shared<ScriptedProvider>();
  // Two halves of different letters make it visible if a cut keeps the wrong end of the text.
  const std::string long_message = std::string(300, 'x') + std::string(300, 'y');
  // Codes and messages are filtered separately, each list dropping its own empty entries. Three
  // reasons thus leave two codes and two messages, but from different reasons: policy.silent ends
  // up at the same index as "no code". The lists must not be paired by position.
  wordy->decision.reasons = {{"policy.long", long_message}, {"", "no code"}, {"policy.silent", ""}};
  out = run(wordy, true, {"bash"});
  ASSERT_TRUE(out.pass.ok());
  const graph::Json changes = out.events[0]["content"]["changes"];
  EXPECT_EQ(changes["reason_codes"], (graph::Json{"policy.long", "policy.silent"}));
  ASSERT_EQ(changes["reason_messages"].size(), 2u);
  EXPECT_EQ(changes["reason_messages"][0], long_message.substr(0, REASON_MESSAGE_LIMIT));
  EXPECT_EQ(changes["reason_messages"][1], "no code");
  // The model sees the whole first reason.
  EXPECT_THAT(out.results["c0"]["content"].get<std::string>(), HasSubstr("(policy.long). Reason: " + long_message + "."));
}

// Follows the context keys into the request fields the provider receives, then shows that
// attributes of a wrong type are an error of the pass and not a denial.
TEST_F(GuardrailTurn, TheProviderSeesTheRunContextAndABadAttributeMapStopsTheCall) {
  auto provider = std::make_shared<ScriptedProvider>();
  provider->decision.allow = true;
  graph::Json context = {{"thread_id", "t1"},      {"run_id", "r1"},          {"user_id", "alice"},
                         {"user_role", "auditor"}, {"is_subagent", 1},        {"is_internal", "true"},
                         {"channel_user_id", "u9"}, {"authz_attributes", {{"team", "ip"}}}};
  auto out = run(provider, true, {"read_file"}, context);
  ASSERT_TRUE(out.pass.ok());
  ASSERT_EQ(provider->seen.size(), 1u);
  const GuardrailRequest& r = provider->seen[0];
  EXPECT_EQ(r.tool_name, "read_file");
  EXPECT_EQ(r.tool_input, (graph::Json{{"path", "/mnt/user-data/workspace/a.txt"}}));
  EXPECT_EQ(r.agent_id, "agent-passport");
  EXPECT_EQ(r.thread_id, "t1");
  EXPECT_EQ(r.run_id, "r1");
  EXPECT_EQ(r.tool_call_id, "c0");
  EXPECT_EQ(r.user_id, "alice");
  EXPECT_EQ(r.user_role, "auditor");
  EXPECT_EQ(r.channel_user_id, "u9");
  // The context has no such key, and absence must come through as nullopt, not as an empty string.
  EXPECT_EQ(r.oauth_provider, std::nullopt);
  // The context gave the number 1, which is enough for this flag; is_internal is read more
  // strictly.
  EXPECT_TRUE(r.is_subagent);
  EXPECT_FALSE(r.is_internal);  // only the value true counts, not its text
  EXPECT_EQ(r.authz_attributes, (graph::Json{{"team", "ip"}}));
  // Only the UTC offset is checked, as the moment itself changes with every run.
  EXPECT_THAT(r.timestamp, EndsWith("+00:00"));
  EXPECT_TRUE(out.events.empty());

  auto asked = std::make_shared<ScriptedProvider>();
  // The run is fail-closed, yet this does not become a refusal for the model: the pass itself
  // fails, before the provider is asked and before the tool can run.
  context["authz_attributes"] = 5;
  out = run(asked, true, {"read_file"}, context);
  ASSERT_FALSE(out.pass.ok());
  EXPECT_THAT(out.pass.error(), HasSubstr("authz_attributes must be a Mapping, got int"));
  EXPECT_TRUE(asked->seen.empty());
  EXPECT_EQ(runs("read_file"), 0);
}

// The refusal names the value's type in Python's words: an array is list, a string str, 1.5 float
// and true bool.
TEST(NormalizeAuthzAttributes, CopiesMappingsAndRefusesOtherValues) {
  // Null stands for no attributes and gives an empty object, not an error.
  EXPECT_EQ(*normalize_authz_attributes(graph::Json()), graph::Json::object());
  EXPECT_EQ(*normalize_authz_attributes(graph::Json{{"a", 1}}), (graph::Json{{"a", 1}}));
  const std::pair<graph::Json, const char*> refused[] = {
      {graph::Json::array({1}), "list"}, {"text", "str"}, {1.5, "float"}, {true, "bool"}};
  for (const auto& [value, type] : refused) {
    SCOPED_TRACE(type);
    EXPECT_EQ(normalize_authz_attributes(value).error(), std::string("TypeError:authz_attributes must be a Mapping, got ") + type);
  }
}

// A provider class that keeps the settings it was built with.
graph::Json g_built_with;
// Registers a class named Probe whose stated signature is chosen by the caller. Each row of the
// test below registers the same module again and relies on the newest registration being the one
// that is found.
void register_probe_class(const std::string& module, std::optional<std::vector<std::string>> parameters, bool any_named) {
  GuardrailProviderClass cls;
  cls.parameters = std::move(parameters);
  cls.accepts_any_named = any_named;
  cls.construct = [](const graph::Json& settings) -> linvo::base::Result<std::shared_ptr<GuardrailProvider>> {
    // The provider returned below does not hold its settings, so the global is the way they get
    // out to the test.
    g_built_with = settings;
    return std::shared_ptr<GuardrailProvider>(std::make_shared<ScriptedProvider>());
  };
  reflection::register_class(module, reflection::ClassInfo{"Probe", {}, cls});
}

// The use text has the form module:Class, for example tests.guardrail_probe:Probe; the settings
// are what that class is constructed with.
config::GuardrailProviderConfig provider_config(std::string use, nlohmann::ordered_json settings) {
  return {std::move(use), config::JsonBox(std::move(settings))};
}

// The framework setting is added if the class accepts any named setting or lists a framework
// parameter, and a configured value is kept. A class whose signature is unknown gets its settings
// unchanged. So {level: 2} gains framework "kestrum" in the first row and stays {level: 2} in the
// last.
TEST(GuardrailConstruction, TheFrameworkIsAddedOnlyWhereTheClassTakesIt) {
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> parameters;
    bool any_named;
    nlohmann::ordered_json settings;
    graph::Json expected;
  };
  using Names = std::vector<std::string>;
  const Case cases[] = {
      {"any named settings", std::nullopt, true, {{"level", 2}}, {{"level", 2}, {"framework", "kestrum"}}},
      {"a framework parameter", Names{"framework"}, false, nlohmann::ordered_json::object(), {{"framework", "kestrum"}}},
      {"configured framework kept", std::nullopt, true, {{"framework", "other"}}, {{"framework", "other"}}},
      {"no framework parameter", Names{"level"}, false, {{"level", 2}}, {{"level", 2}}},
      {"not inspectable", std::nullopt, false, {{"level", 2}}, {{"level", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    register_probe_class("tests.guardrail_probe", c.parameters, c.any_named);
    // Cleared so that a build which never reaches construct cannot pass on the settings left by
    // the row before.
    g_built_with = nullptr;
    ASSERT_TRUE(build_guardrail_provider(provider_config("tests.guardrail_probe:Probe", c.settings)).ok());
    EXPECT_EQ(g_built_with, c.expected);
  }
  // The registration outlives the test body, so it is taken out for the tests that follow.
  reflection::unregister_module("tests.guardrail_probe");
}

// A disabled section gives success with a null pointer, so a caller has to look at the pointer as
// well as at ok().
TEST(GuardrailConstruction, TheSectionBuildsTheBuiltInProviderOrNothing) {
  config::GuardrailsConfig section;
  // Configured before the section is enabled, so that the null result comes from enabled alone.
  section.provider = provider_config(kAllowlistProviderUse, {{"allowed_tools", {"read_file"}}});
  auto off = build_guardrail_middleware(section);  // enabled is false by default
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, nullptr);

  section.enabled = true;
  section.fail_closed = false;
  auto on = build_guardrail_middleware(section);
  ASSERT_TRUE(on.ok()) << on.error();
  ASSERT_NE(*on, nullptr);
  EXPECT_EQ((*on)->name(), "GuardrailMiddleware");

  // The same configuration is built a second time, on its own, to show that allowed_tools reached
  // the allowlist: bash is not on it and is refused.
  auto provider = build_guardrail_provider(*section.provider);
  ASSERT_TRUE(provider.ok());
  GuardrailRequest bash;
  bash.tool_name = "bash";
  EXPECT_FALSE((*provider)->evaluate(bash)->allow);
  EXPECT_EQ((*provider)->name(), "allowlist");

  // Bad configuration must come back as an error value from the middleware builder. A misspelt
  // allowed_tool has to fail: if it were ignored, no list would be set, and a provider without
  // lists allows every tool.
  struct Refused {
    const char* name;
    config::GuardrailProviderConfig provider;
    std::string prefix;
  };
  const Refused refused[] = {
      {"misspelt setting", provider_config(kAllowlistProviderUse, {{"allowed_tool", {"read_file"}}}),
       "TypeError:AllowlistProvider got an unexpected keyword argument 'allowed_tool'"},
      {"names not a list", provider_config(kAllowlistProviderUse, {{"denied_tools", "bash"}}),
       "TypeError:AllowlistProvider: denied_tools must be a list of tool names"},
      {"unknown module", provider_config("kestrum.nowhere:Provider", nlohmann::ordered_json::object()),
       "Could not import module kestrum.nowhere"},
      {"unknown class", provider_config("kestrum.guardrails.builtin:Nothing", nlohmann::ordered_json::object()),
       "Module kestrum.guardrails.builtin does not define a Nothing"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // The section is still enabled from above, so each faulty provider is really built.
    section.provider = r.provider;
    auto built = build_guardrail_middleware(section);
    ASSERT_FALSE(built.ok());
    EXPECT_THAT(built.error(), StartsWith(r.prefix));
  }
}

}  // namespace
}  // namespace kestrum::guardrails
