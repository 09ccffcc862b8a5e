/*
 * Checks how a subagent execution behaves, mostly end to end against a scripted model. The fixture
 * tests put their turns into sub_model, build options from a small test type, run an executor
 * directly or in the background, and then read the holder and the requests the model recorded.
 * Background tests share one task table and remove their own tasks from it. The last tests need no
 * model: they drive the holder, the token collector and the final-state functions directly.
 */
#include "sidecar/kestrum/subagents/executor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/subagents/tests/subagent_test_support.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "base/random.hpp"
#include "sidecar/kestrum/skills/skills.hpp"
#include "sidecar/kestrum/skills/user_storage.hpp"

namespace kestrum::subagents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::EchoTool;
using testing::eventually;
using testing::SubagentFixture;
using testing::UsageModel;

// The common starting type; each test changes just the fields it is about. An empty skill list is
// not the same as an absent one, which selects both skills in the skills test below.
agents::SubagentConfig tester_type() {
  agents::SubagentConfig t;
  t.name = "tester";
  t.description = "tests";
  t.system_prompt = "You test.";
  t.skills = std::vector<std::string>{};  // no skill storage in these tests
  return t;
}

// Leaves the tools and the parent model unset, so a test that needs tools adds them itself and the
// model falls back to the configuration.
SubagentExecutorOptions options(agents::SubagentConfig type, std::shared_ptr<const config::AppConfig> app) {
  SubagentExecutorOptions o;
  o.type = std::move(type);
  o.app_config = std::move(app);
  o.parent_run_id = "run-1";
  o.thread_id = "thread-1";
  return o;
}

using Executor = SubagentFixture;

TEST_F(Executor, RunsToCompletionWithItsStepsUsageAndFilteredTools) {
  sub_model = std::make_shared<UsageModel>(std::vector<graph::ScriptedTurn>{
      graph::call_tool("echo", Json{{"x", 1}}, "c1"), graph::answer("final")});
  auto type = tester_type();
  type.tools = std::vector<std::string>{"echo", "other"};
  // Three tools are offered, the allow list keeps "echo" and "other", and the deny list then
  // removes "other" although it was allowed.
  type.disallowed_tools = std::vector<std::string>{"other"};
  auto o = options(type, app);
  o.tools = {std::make_shared<EchoTool>("echo"), std::make_shared<EchoTool>("other"), std::make_shared<EchoTool>("third")};
  SubagentExecutor ex(std::move(o));
  ASSERT_EQ(ex.tools().size(), 1u);
  EXPECT_EQ(ex.tools()[0]->name(), "echo");
  EXPECT_EQ(ex.model_name(), "m1");  // inherits the first profile of the given configuration

  auto holder = ex.execute("do it");
  EXPECT_EQ(holder->status(), SubagentStatus::completed) << holder->error().value_or("");
  EXPECT_EQ(holder->result(), "final");
  EXPECT_FALSE(holder->stop_reason());
  const Json steps = holder->ai_messages();
  ASSERT_EQ(steps.size(), 3u);  // the call, its result, the answer
  EXPECT_EQ(steps[1]["type"], "tool");
  const Json usage = holder->token_usage_records();
  // Two model calls, the tool request and the final answer, make two records; the tool's own step
  // makes none.
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0]["caller"], "subagent:tester");
  EXPECT_EQ(usage[0]["total_tokens"], 120);
  // This name differs from the profile name "m1" checked above: usage carries its own model name,
  // and the two must not be treated as one.
  EXPECT_EQ(usage[0]["model_name"], "sub-model");
  // The subagent sees its own system message and the task, nothing of the parent's history.
  const auto first = sub_model->script().requests().front();
  ASSERT_TRUE(first.system_prompt);
  EXPECT_THAT(*first.system_prompt, HasSubstr("You test."));
  // A single message means that the task text is the whole starting history.
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_THAT(first.messages[0]["content"].get<std::string>(), HasSubstr("do it"));
  EXPECT_THAT(model_requests, ElementsAre("m1"));
}

TEST_F(Executor, ACancelRequestBeforeTheFirstSnapshotEndsCancelledWithoutSteps) {
  SubagentExecutor ex(options(tester_type(), app));
  auto holder = std::make_shared<SubagentResult>("t-cancel", "trace", SubagentStatus::running);
  // The caller's own holder is passed in with the request already set, so the outcome does not
  // depend on timing.
  holder->request_cancel();
  ex.execute("anything", holder);
  EXPECT_EQ(holder->status(), SubagentStatus::cancelled);
  EXPECT_EQ(holder->error(), "Cancelled by user");
  EXPECT_EQ(holder->step_count(), 0u);
  // Zero calls shows that the request is honoured before the model is asked at all, not merely
  // after its first reply.
  EXPECT_EQ(sub_model->script().calls(), 0u);
}

// Both cases stop at the same limit and differ only in whether the assistant wrote text along with
// its tool call. Text turns the stop into a completed result; without it the task fails with the
// limit as its error.
TEST_F(Executor, AStepLimitStopKeepsTheLastAssistantTextOrFails) {
  struct Case {
    std::string first_text;
    SubagentStatus status;
    std::optional<std::string> result, error;
  };
  const std::vector<Case> cases = {
      {"", SubagentStatus::failed, std::nullopt, "Reached max_turns=2"},
      {"partial work", SubagentStatus::completed, "partial work", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_text);
    graph::ScriptedTurn t = graph::call_tool("echo", Json::object(), "c1");
    t.text = c.first_text;
    // The second turn must not be reached, since the model call and the tools step use up both
    // allowed turns.
    sub_model = std::make_shared<UsageModel>(std::vector<graph::ScriptedTurn>{t, graph::answer("never")});
    auto type = tester_type();
    type.max_turns = 2;  // one model call and one tools step
    auto o = options(type, app);
    o.tools = {std::make_shared<EchoTool>("echo")};
    auto holder = SubagentExecutor(std::move(o)).execute("loop");
    EXPECT_EQ(holder->status(), c.status);
    EXPECT_EQ(holder->result(), c.result);
    EXPECT_EQ(holder->error(), c.error);
    // The stop reason is set in both cases, so a completed status alone does not mean that the
    // work was finished.
    EXPECT_EQ(holder->stop_reason(), "turn_capped");
  }
}

TEST_F(Executor, TheBackgroundTimeCapWinsAndTheStoppedExecutionChangesNothing) {
  graph::ScriptedTurn stuck = graph::answer("late");
  // The model call hangs until it is cancelled, so nothing but the one-second cap can end this
  // task.
  stuck.wait_for_cancel = true;
  sub_model = std::make_shared<UsageModel>(std::vector<graph::ScriptedTurn>{stuck});
  auto type = tester_type();
  type.timeout_seconds = 1;
  SubagentExecutor ex(options(type, app));
  const std::string id = ex.execute_async("wait", std::string("bg-timeout"));
  EXPECT_EQ(id, "bg-timeout");
  // The shared pointer keeps the holder readable whatever happens to the table's entry.
  auto holder = get_background_task_result(id);
  ASSERT_TRUE(holder);
  cleanup_background_task(id);  // not finished: stays
  EXPECT_TRUE(get_background_task_result(id));
  ASSERT_TRUE(eventually([&] { return is_terminal(holder->status()); }));
  EXPECT_EQ(holder->status(), SubagentStatus::timed_out);
  EXPECT_EQ(holder->error(), "Execution timed out after 1 seconds");
  // Running out of time also raises the cancel request, and that is what frees the hanging model
  // call.
  EXPECT_TRUE(holder->cancel_requested());
  // The cancelled model call ends the execution; its own terminal write is ignored.
  ASSERT_TRUE(eventually([&] { return sub_model->script().calls() == 1u; }));
  EXPECT_EQ(holder->status(), SubagentStatus::timed_out);
  // A task that has ended stays listed until someone cleans it up; after the cleanup the lookup
  // finds nothing.
  EXPECT_THAT(list_background_tasks(), ::testing::Contains(holder));
  cleanup_background_task(id);
  EXPECT_FALSE(get_background_task_result(id));
}

TEST_F(Executor, BackgroundTasksRunToTheirEndsSideBySide) {
  // Which task gets which answer depends on scheduling, so the checks below look at status and
  // times and not at the text.
  sub_model = std::make_shared<UsageModel>(
      std::vector<graph::ScriptedTurn>{graph::answer("a"), graph::answer("b"), graph::answer("c"), graph::answer("d")});
  std::vector<std::string> ids;
  // Each executor is a temporary, destroyed as soon as the task has started, so the background
  // work must not depend on the executor staying alive.
  for (int i = 0; i < 4; ++i) ids.push_back(SubagentExecutor(options(tester_type(), app)).execute_async("go"));
  for (const auto& id : ids) {
    auto h = get_background_task_result(id);
    ASSERT_TRUE(h);
    ASSERT_TRUE(eventually([&] { return is_terminal(h->status()); }));
    EXPECT_EQ(h->status(), SubagentStatus::completed);
    EXPECT_TRUE(h->started_at() && h->completed_at());
    cleanup_background_task(id);
  }
}

TEST_F(Executor, TheTypesSkillsBecomeTaggedBlocksOfTheSystemMessage) {
  namespace fs = std::filesystem;
  // The random suffix keeps runs on the same machine out of each other's directories.
  const fs::path dir = fs::temp_directory_path() / ("subagent-skills-" + linvo::base::random_hex(8));
  for (const char* name : {"a", "b"}) {
    fs::create_directories(dir / "skills/public" / name);
    std::ofstream(dir / "skills/public" / name / "SKILL.md")
        << "---\nname: " << name << "\ndescription: Skill " << name << "\n---\nUse <" << name << "> & more\n";
  }
  std::ofstream(dir / "extensions_config.json") << "{}";
  setenv("KESTRUM_EXTENSIONS_CONFIG_PATH", (dir / "extensions_config.json").c_str(), 1);
  // Works on a copy, so the fixture's shared configuration keeps its own skills path.
  auto cfg = std::make_shared<config::AppConfig>(*app);
  cfg->skills.path = (dir / "skills").string();
  skills::install_local_skill_storage();
  struct Case {
    std::optional<std::vector<std::string>> skills;
    bool a, b;
  };
  // Naming "a" loads that skill alone, while an absent list loads both that are on disk.
  const std::vector<Case> cases = {{std::vector<std::string>{"a"}, true, false}, {std::nullopt, true, true}};
  for (const auto& c : cases) {
    // Skill "a" is expected in both cases, so the flag for "b" is what tells them apart in a
    // failure message.
    SCOPED_TRACE(c.b);
    sub_model = std::make_shared<UsageModel>(std::vector<graph::ScriptedTurn>{graph::answer("ok")});
    auto type = tester_type();
    type.skills = c.skills;
    auto holder = SubagentExecutor(options(type, cfg)).execute("use skills");
    ASSERT_EQ(holder->status(), SubagentStatus::completed) << holder->error().value_or("");
    const std::string system = sub_model->script().requests().front().system_prompt.value_or("");
    // The whole skill file, front matter included, goes inside the tag with its markup characters
    // escaped, so "Use <a> & more" arrives as "Use &lt;a&gt; &amp; more". Text from a skill
    // therefore cannot close the tag around it.
    EXPECT_EQ(system.find("<skill name=\"a\">\n---\nname: a\ndescription: Skill a\n---\nUse &lt;a&gt; &amp; more\n</skill>") !=
                  std::string::npos,
              c.a)
        << system;
    EXPECT_EQ(system.find("<skill name=\"b\">") != std::string::npos, c.b);
    EXPECT_THAT(system, HasSubstr("You test."));
  }
  // The storage provider and the environment variable belong to the whole process, so both are
  // reset for the tests that follow.
  skills::set_skill_storage_provider(nullptr);
  unsetenv("KESTRUM_EXTENSIONS_CONFIG_PATH");
  fs::remove_all(dir);
}

// With tool search on, the deferral step decides what the subagent binds: its section joins the
// system message, the hints learn the deferred names, and the chain hides and refuses the
// deferred tool until it is promoted.
TEST_F(Executor, ToolSearchDefersThroughTheDeferralStep) {
  auto cfg = std::make_shared<config::AppConfig>(*app);
  cfg->tool_search.enabled = true;
  cfg->tool_search.auto_promote_top_k = 2;
  std::vector<agents::DeferredToolsRequest> asked;
  std::set<std::string> hinted;
  auto& slots = agents::lead_agent_slots();
  // Stands in for the real deferral step and records the request, which lets the test check what
  // the executor passes to it.
  slots.assemble_deferred_tools = [&](const agents::DeferredToolsRequest& q) -> linvo::base::Result<agents::DeferredTools> {
    asked.push_back(q);
    agents::DeferredTools out;
    out.tools = q.tools;
    out.tools.push_back(std::make_shared<EchoTool>("tool_search"));
    out.deferred_names = {"mcp_x"};
    out.catalog_hash = "h1";
    out.prompt_section = "<available-deferred-tools>\nmcp_x\n</available-deferred-tools>";
    return out;
  };
  slots.mcp_routing_hints = [&](const std::vector<std::shared_ptr<graph::Tool>>& tools, const std::set<std::string>& deferred) {
    EXPECT_EQ(tools.size(), 2u);  // before tool_search joins
    hinted = deferred;
    return std::string("<mcp_routing_hints>\n</mcp_routing_hints>");
  };
  // The model calls the deferred tool without promoting it first and then answers. The refusal has
  // to reach it as a tool result, or the run could not complete.
  sub_model = std::make_shared<UsageModel>(
      std::vector<graph::ScriptedTurn>{graph::call_tool("mcp_x", Json::object(), "c1"), graph::answer("done")});
  auto o = options(tester_type(), cfg);
  o.tools = {std::make_shared<EchoTool>("echo"), std::make_shared<EchoTool>("mcp_x")};
  auto holder = SubagentExecutor(std::move(o)).execute("go");
  ASSERT_EQ(holder->status(), SubagentStatus::completed) << holder->error().value_or("");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].enabled);
  EXPECT_EQ(asked[0].top_k, 2);
  EXPECT_EQ(hinted, std::set<std::string>{"mcp_x"});
  const auto first = sub_model->script().requests().front();
  EXPECT_THAT(first.tool_names, ElementsAre("echo", "tool_search"));
  // Exact text on purpose: the type's prompt, the deferral section and the hints come in this
  // order, with a blank line between them.
  EXPECT_EQ(first.system_prompt.value_or(""),
            "You test.\n\n<available-deferred-tools>\nmcp_x\n</available-deferred-tools>\n\n<mcp_routing_hints>\n"
            "</mcp_routing_hints>");
  const Json steps = holder->ai_messages();
  // Step 0 is the model's call and step 1 is the refusal that answers it.
  ASSERT_GE(steps.size(), 2u);
  EXPECT_THAT(steps[1]["content"].get<std::string>(), HasSubstr("Error: Tool 'mcp_x' is deferred"));
}

TEST(SubagentHolder, BecomesTerminalOnceAndRefusesOtherStatuses) {
  SubagentResult h("t", "trace");
  // A status that is not terminal gives an error, which is different from the plain false of a
  // write that came too late.
  EXPECT_EQ(h.try_set_terminal(SubagentStatus::running).error(), "Status running is not terminal");
  EXPECT_TRUE(h.mark_running(std::chrono::system_clock::now()));
  h.update_token_usage_records(Json::array({Json{{"source_run_id", "r1"}}}));
  // The dereferenced value tells whether this write won: the first ending gets true, the later one
  // false, and the late result is not stored.
  EXPECT_TRUE(*h.try_set_terminal(SubagentStatus::failed, {.error = std::string("first")}));
  EXPECT_FALSE(*h.try_set_terminal(SubagentStatus::completed, {.result = std::string("late")}));
  // Updates after the end are ignored too, so the single record written before it survives this
  // empty list.
  h.update_token_usage_records(Json::array());
  EXPECT_EQ(h.status(), SubagentStatus::failed);
  EXPECT_EQ(h.error(), "first");
  EXPECT_FALSE(h.result());
  EXPECT_EQ(h.token_usage_records().size(), 1u);
}

TEST(SubagentTokenCollectorTest, OneRecordPerModelCall) {
  SubagentTokenCollector c("subagent:general-purpose");
  // The first message has zero usage and is passed over. The second has a total of 0 beside real
  // counts, so the total is worked out as 100 + 20 = 120.
  const Json reply = Json::array(
      {Json{{"type", "ai"}, {"usage_metadata", {{"input_tokens", 0}, {"output_tokens", 0}}}},
       Json{{"type", "ai"},
            {"usage_metadata",
             {{"input_tokens", 100}, {"output_tokens", 20}, {"total_tokens", 0}, {"input_token_details", {{"cache_read", 7}}}}},
            {"response_metadata", {{"model", "m"}}}}});
  c.on_llm_end(reply, "run-a");
  // The same run id a second time adds no record, so a repeated callback is not counted twice.
  c.on_llm_end(reply, "run-a");
  c.on_llm_end(Json::array({Json{{"type", "ai"}}}), "run-b");  // no usage: no record
  const Json r = c.snapshot_records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (Json{{"source_run_id", "run-a"},
                        {"caller", "subagent:general-purpose"},
                        {"model_name", "m"},
                        {"input_tokens", 100},
                        {"output_tokens", 20},
                        {"total_tokens", 120},
                        {"cache_read_tokens", 7}}));
}

TEST(SubagentFinalState, ResultTextAndErrorFallback) {
  auto ai = [](Json content, Json kwargs = Json::object()) {
    return Json{{"type", "ai"}, {"content", content}, {"additional_kwargs", kwargs}};
  };
  const Json marker = {{"kestrum_error_fallback", true}};
  struct Case {
    Json messages;
    std::string text;
    std::optional<std::string> fallback;
  };
  // The text comes from the last assistant message, even when a tool result follows it, and from
  // the last message when there is no assistant one. The fallback is judged separately on the last
  // assistant message: its marker must be the boolean true, so "yes" does not count, and the
  // detail is trimmed, with " detail " becoming "detail" and a general text used when there is
  // none.
  const std::vector<Case> cases = {
      {Json::array(), "No response generated", std::nullopt},
      {Json::array({Json{{"type", "human"}, {"content", "only"}}}), "only", std::nullopt},
      {Json::array({ai("answer"), Json{{"type", "tool"}, {"content", "r"}}}), "answer", std::nullopt},
      {Json::array({ai("")}), "No response generated", std::nullopt},
      {Json::array({ai("", marker)}), "No response generated", "LLM request failed"},
      {Json::array({ai("", Json{{"kestrum_error_fallback", true}, {"error_detail", " detail "}})}), "No response generated",
       "detail"},
      {Json::array({ai("old", marker), ai("mine")}), "mine", std::nullopt},  // only the last reply counts
      {Json::array({ai("x", Json{{"kestrum_error_fallback", "yes"}})}), "x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.messages.dump());
    const Json state = {{"messages", c.messages}};
    EXPECT_EQ(final_result_text(state), c.text);
    EXPECT_EQ(error_fallback_text(state), c.fallback);
  }
  // A null state, without any message list, gets the same default text as an empty list.
  EXPECT_EQ(final_result_text(Json()), "No response generated");
}

}  // namespace
}  // namespace kestrum::subagents
