/*
 * Checks when the guards that end or redirect a model run act, and when they leave the state
 * alone. A test feeds a message list to after_model and reads the update, where null means no
 * change; a forced stop also leaves a stop_reason in the run's scope. Warnings take another path:
 * wrap_model_call adds them to the next request, so those tests look at what FakeModel saw.
 * Several guards remember earlier calls of the same run, so the order of calls inside a test
 * matters.
 */
#include <gtest/gtest.h>

#include "sidecar/kestrum/config/agent_sections.hpp"
#include "sidecar/kestrum/agents/middlewares/tests/mw_test_support.hpp"
#include "sidecar/kestrum/agents/middlewares/stop_guards.hpp"

namespace kestrum::agents::middlewares {
namespace {

using namespace testing;

Json state_with(Json newest, Json before = Json::array()) {
  before.push_back(std::move(newest));
  return Json{{"messages", before}};
}

// The call ids differ between the two sides of every row, so the rows that expect equality also
// show that ids stay out of the fingerprint.
TEST(LoopDetection, FingerprintsBucketReadsAndIgnoreCallOrder) {
  struct Case {
    const char* what;
    Json a, b;
    bool same;
  };
  // Line ranges of read_file are reduced to buckets before comparing: 1-50 and 120-180 both lie in
  // bucket 0 and match, while 150-250 reaches into bucket 1 and does not.
  const std::vector<Case> cases = {
      {"lines 1-50 and 120-180 share bucket 0", Json::array({call("read_file", {{"path", "p"}, {"start_line", 1}, {"end_line", 50}}, "1")}),
       Json::array({call("read_file", {{"path", "p"}, {"start_line", 120}, {"end_line", 180}}, "2")}), true},
      {"lines 150-250 span buckets 0-1", Json::array({call("read_file", {{"path", "p"}, {"start_line", 1}, {"end_line", 50}}, "1")}),
       Json::array({call("read_file", {{"path", "p"}, {"start_line", 150}, {"end_line", 250}}, "2")}), false},
      {"arguments as JSON text", Json::array({call("bash", {{"command", "ls"}}, "1")}),
       Json::array({call("bash", R"({"command": "ls"})", "2")}), true},
      {"non-salient arguments do not count", Json::array({call("bash", {{"command", "ls"}, {"description", "a"}}, "1")}),
       Json::array({call("bash", {{"command", "ls"}, {"description", "b"}}, "2")}), true},
      {"order inside a response does not count",
       Json::array({call("bash", {{"command", "a"}}, "1"), call("web_search", {{"query", "q"}}, "2")}),
       Json::array({call("web_search", {{"query", "q"}}, "3"), call("bash", {{"command", "a"}}, "4")}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tool_calls_fingerprint(c.a) == tool_calls_fingerprint(c.b), c.same);
  }
}

// By default the third identical call earns a warning and the fifth ends the run. The fourth
// passes in silence, because this fingerprint has already been warned about.
TEST(LoopDetection, WarnsOnceThenStopsAndCountsToolFrequency) {
  LoopDetectionMiddleware mw;
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  FakeModel model;
  // Sends a request without messages through wrap_model_call and returns the injected warning, or
  // an empty string. The scope tells the middleware which run is asking.
  auto warnings_in_next_request = [&]() {
    model.replies.push_back("ok");
    graph::ModelRequest q;
    q.runtime = &scope;
    EXPECT_TRUE(run_sync(mw.wrap_model_call(q, model.handler())).ok());
    const Json& last = model.seen.back().messages;
    return !last.empty() && last.back()["name"] == "loop_warning" ? last.back()["content"].get<std::string>() : "";
  };
  Json update;
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    // The note changes on each pass but is not salient, so all five calls share one fingerprint.
    Json m = ai_with_calls("a" + std::to_string(i),
                           Json::array({call("web_search", {{"query", "same"}, {"note", std::to_string(i)}}, "c" + std::to_string(i))}));
    update = *mw.after_model(state_with(m), scope);
    const std::string warning = warnings_in_next_request();
    EXPECT_EQ(!warning.empty(), i == 3);
    EXPECT_EQ(!update.is_null(), i == 5);
  }
  // The stop empties the tool calls of the fifth message, so none is left to execute, and keeps
  // its id.
  const Json stopped = update["messages"][0];
  EXPECT_EQ(stopped["id"], "a5");
  EXPECT_TRUE(stopped["tool_calls"].empty());
  EXPECT_EQ(stopped["content"], "\n\n[FORCED STOP] Repeated tool calls exceeded the safety limit. Producing final answer with "
                                "results collected so far.");
  EXPECT_EQ(scope.context["stop_reason"], "loop_capped");
  EXPECT_EQ(mw.consume_stop_reason("r1"), "loop_capped");

  // Each read has a different path, so no fingerprint repeats and the count per tool name alone
  // brings the stop. Only the result of the 50th call survives the loop.
  LoopDetectionMiddleware freq;
  graph::RunScope s2;
  s2.context = {{"thread_id", "t2"}, {"run_id", "r2"}};
  Json last;
  for (int i = 1; i <= 50; ++i)
    last = *freq.after_model(state_with(ai_with_calls("m" + std::to_string(i),
                                                      Json::array({call("read_file", {{"path", "/f" + std::to_string(i)}}, "c")}))),
                             s2);
  EXPECT_NE(last["messages"][0]["content"].get<std::string>().find("[FORCED STOP] Tool read_file called 50 times"), std::string::npos);
}

// A warning is remembered only while its fingerprint is in the window of three. The second a warns
// at count 2; three b's then push both a's out, with one warning at the second b. The next a
// counts 1, and the one after it counts 2 and warns again.
TEST(LoopDetection, AFingerprintThatLeftTheWindowWarnsAgain) {
  LoopSettings s;
  s.warn_threshold = 2;
  // A count taken over three entries cannot reach five, so after_model must return null at each
  // step.
  s.hard_limit = 5;
  s.window_size = 3;
  LoopDetectionMiddleware mw(s);
  graph::RunScope scope;
  scope.context = {{"thread_id", "t1"}, {"run_id", "r1"}};
  FakeModel model;
  int n = 0;
  // Plays one model turn and tells whether a warning was injected: the request starts empty, so a
  // message the model saw came from the middleware.
  auto respond = [&](const std::string& query) {
    const Json m = ai_with_calls("a" + std::to_string(++n), Json::array({call("web_search", {{"query", query}}, "c")}));
    EXPECT_TRUE(mw.after_model(state_with(m), scope)->is_null());
    model.replies.push_back("ok");
    graph::ModelRequest q;
    q.runtime = &scope;
    EXPECT_TRUE(run_sync(mw.wrap_model_call(q, model.handler())).ok());
    return !model.seen.back().messages.empty();
  };
  const std::vector<std::pair<std::string, bool>> steps = {{"a", false}, {"a", true},  {"b", false}, {"b", true},
                                                           {"b", false}, {"a", false}, {"a", true}};
  for (const auto& [query, warns] : steps) {
    SCOPED_TRACE(std::to_string(n + 1) + ": " + query);
    EXPECT_EQ(respond(query), warns);
  }
}

// The guard needs two things together: a reason that a detector knows, and tool calls in the
// message. Ordinary endings such as STOP or MAX_TOKENS change nothing.
TEST(SafetyFinishReason, SuppressesCallsOfASafetyStop) {
  SafetyFinishReasonMiddleware mw;
  struct Case {
    const char* what;
    const char* where;
    const char* field;
    const char* value;
    std::string detector;  // empty: nothing fires
  };
  // The reason may sit in either metadata object, and lower-case safety still selects
  // gemini_safety; the report repeats the value as it was spelled.
  const std::vector<Case> cases = {
      {"content filter", "response_metadata", "finish_reason", "content_filter", "openai_compatible_content_filter"},
      {"lower-case gemini value", "response_metadata", "finish_reason", "safety", "gemini_safety"},
      {"refusal in the additional metadata", "additional_kwargs", "stop_reason", "refusal", "anthropic_refusal"},
      {"max tokens", "response_metadata", "finish_reason", "MAX_TOKENS", ""},
      {"stop", "response_metadata", "finish_reason", "STOP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    graph::RunScope scope;
    Json m = ai_with_calls("a1", Json::array({call("bash", {{"command", "x"}}, "c1"), call("web_search", {}, "c2")}));
    m[c.where][c.field] = c.value;
    const Json u = *mw.after_model(state_with(m), scope);
    if (c.detector.empty()) {
      EXPECT_TRUE(u.is_null());
      continue;
    }
    const Json out = u["messages"][0];
    EXPECT_TRUE(out["tool_calls"].empty());
    EXPECT_EQ(out["additional_kwargs"]["safety_termination"]["detector"], c.detector);
    EXPECT_EQ(out["additional_kwargs"]["safety_termination"]["reason_value"], c.value);
    EXPECT_EQ(out["additional_kwargs"]["safety_termination"]["suppressed_tool_call_count"], 2);
    EXPECT_EQ(out["content"].get<std::string>().rfind("The model provider stopped this response", 0), 0u);
    EXPECT_EQ(scope.context["stop_reason"], "safety_capped");
  }
  // Without calls there is nothing to suppress, so even content_filter gives null and must not
  // mark the run as capped.
  graph::RunScope scope;
  Json no_calls = graph::make_message("ai", "text", "a2");
  no_calls["response_metadata"]["finish_reason"] = "content_filter";
  EXPECT_TRUE(mw.after_model(state_with(no_calls), scope)->is_null());
  EXPECT_FALSE(scope.context.contains("stop_reason"));
  Json m = ai_with_calls("a1", Json::array({call("bash", {}, "c1")}), "partial");
  m["response_metadata"]["finish_reason"] = "content_filter";
  EXPECT_NE((*mw.after_model(state_with(m), scope))["messages"][0]["content"].get<std::string>().find(
                "(finish_reason='content_filter', detector='openai_compatible_content_filter')"),
            std::string::npos);
  // A detector list that is present but empty differs from one left unset: from_config refuses it,
  // since such a guard could never fire.
  config::SafetyFinishReasonConfig empty;
  empty.detectors.emplace();
  EXPECT_FALSE(SafetyFinishReasonMiddleware::from_config(empty).ok());
}

// The first response uses 150,000 + 10,000 = 160,000 of 200,000 tokens, which is 80% and brings
// the warning. The second adds 40,000 and lands exactly on the budget, which is enough to stop.
TEST(TokenBudget, WarnsOnceAndStopsAtTheBudget) {
  TokenBudgetSettings s;
  s.enabled = true;
  TokenBudgetMiddleware mw(s);
  graph::RunScope scope;
  scope.context = {{"run_id", "r1"}};
  // This message alone exceeds the budget. before_agent has to see it before the first
  // after_model, so that its tokens are left out of this run's total.
  Json old = graph::make_message("ai", "earlier run", "old");
  old["usage_metadata"] = {{"input_tokens", 500000}, {"output_tokens", 0}};
  Json messages = Json::array({old});
  ASSERT_TRUE(mw.before_agent(Json{{"messages", messages}}, scope).ok());
  Json a = ai_with_calls("a1", Json::array({call("bash", {}, "c1")}));
  a["usage_metadata"] = {{"input_tokens", 150000}, {"output_tokens", 10000}};
  messages.push_back(a);
  EXPECT_TRUE(mw.after_model(Json{{"messages", messages}}, scope)->is_null());
  // One reply for each of the two requests: the first carries the warning, and the second carries
  // nothing because delivery uses the warning up.
  FakeModel model{{"ok", "ok"}};
  graph::ModelRequest q;
  q.runtime = &scope;
  ASSERT_TRUE(run_sync(mw.wrap_model_call(q, model.handler())).ok());
  EXPECT_EQ(model.seen[0].messages.back()["content"],
            "[TOKEN BUDGET WARNING] You have used 160,000 of your 200,000 total token budget (80%). Wrap up your current "
            "work and produce a final answer. Avoid starting new tool calls unless absolutely necessary.");
  ASSERT_TRUE(run_sync(mw.wrap_model_call(q, model.handler())).ok());
  EXPECT_TRUE(model.seen[1].messages.empty());
  Json b = ai_with_calls("a2", Json::array({call("bash", {}, "c2")}));
  b["usage_metadata"] = {{"input_tokens", 40000}, {"output_tokens", 0}};
  messages.push_back(b);
  // The state still holds the first response, which must not be added twice: 160,000 + 40,000
  // gives the 200,000 in the notice, not 360,000.
  const Json u = *mw.after_model(Json{{"messages", messages}}, scope);
  EXPECT_TRUE(u["messages"][0]["tool_calls"].empty());
  EXPECT_NE(u["messages"][0]["content"].get<std::string>().find("[TOKEN BUDGET EXCEEDED] The total token usage (200,000)"),
            std::string::npos);
  EXPECT_EQ(scope.context["stop_reason"], "token_capped");
}

// Calls decide the kind of a step, and write_todos is judged by what it changes against the
// earlier plan. Without calls, the presence of text separates final_answer from thinking.
TEST(TokenUsage, AttributesStepsByWhatTheyDid) {
  const Json plan = Json::array({Json{{"content", "a"}, {"status", "pending"}}, Json{{"content", "b"}, {"status", "pending"}},
                                 Json{{"content", "c"}, {"status", "pending"}}});
  struct Case {
    const char* what;
    Json calls;
    Json content;
    std::string kind;
    std::vector<std::string> actions;
  };
  Json started = plan;
  started[0]["status"] = "in_progress";
  Json renamed = plan;
  renamed[1]["content"] = "B2";
  const std::vector<Case> cases = {
      {"a status change", Json::array({call("write_todos", {{"todos", started}}, "w1")}), "", "todo_update", {"todo_start"}},
      {"a rename matched by position", Json::array({call("write_todos", {{"todos", renamed}}, "w1")}), "", "todo_update",
       {"todo_update"}},
      {"task and search", Json::array({call("task", {{"description", "d"}}, "t1"), call("web_search", {{"query", "q"}}, "s1")}),
       "", "tool_batch", {"subagent", "search"}},
      {"no calls and no text", Json::array(), "", "thinking", {}},
      {"no calls with text", Json::array(), "answer", "final_answer", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json rec = step_attribution(ai_with_calls("a1", c.calls, c.content), plan);
    EXPECT_EQ(rec["kind"], c.kind);
    std::vector<std::string> kinds;
    for (const auto& a : rec["actions"]) kinds.push_back(a["kind"]);
    EXPECT_EQ(kinds, c.actions);
    EXPECT_EQ(rec["shared_attribution"], c.actions.size() > 1);
  }
  // The record is stored in the message itself, so a second pass over the same message finds it
  // and returns null.
  TokenUsageMiddleware mw;
  graph::RunScope scope;
  const Json st = state_with(graph::make_message("ai", "", "a1"));
  const Json u = *mw.after_model(st, scope);
  EXPECT_EQ(u["messages"][0]["additional_kwargs"][TOKEN_USAGE_ATTRIBUTION_KEY]["kind"], "thinking");
  EXPECT_TRUE(mw.after_model(Json{{"messages", u["messages"]}}, scope)->is_null());
}

// Two limits show in the counts: three task calls in one response and six in one run.
TEST(SubagentLimit, KeepsTheAllowedTaskCalls) {
  auto tasks = [](int n) {
    Json calls = Json::array();
    for (int i = 0; i < n; ++i) calls.push_back(call("task", {}, "t" + std::to_string(i)));
    return calls;
  };
  // Lists n delegations of run r1 and one of run r0. If the foreign one counted, ledger(5) would
  // already fill the six, and the single call expected below would be dropped.
  auto ledger = [](int n) {
    Json l = Json::array();
    for (int i = 0; i < n; ++i) l.push_back(Json{{"id", "p" + std::to_string(i)}, {"run_id", "r1"}});
    l.push_back(Json{{"id", "other"}, {"run_id", "r0"}});
    return l;
  };
  SubagentLimitMiddleware mw;
  graph::RunScope scope;
  scope.context = {{"run_id", "r1"}};
  Json st = state_with(ai_with_calls("a1", tasks(5), "text"));
  EXPECT_EQ((*mw.after_model(st, scope))["messages"][0]["tool_calls"].size(), 3u);
  st["delegations"] = ledger(5);
  st["messages"][0]["tool_calls"] = tasks(2);
  EXPECT_EQ((*mw.after_model(st, scope))["messages"][0]["tool_calls"].size(), 1u);
  st["delegations"] = ledger(6);
  // With the total used up, the task call goes but the read_file call beside it stays.
  Json mixed = tasks(1);
  mixed.push_back(call("read_file", {}, "r"));
  st["messages"][0]["tool_calls"] = mixed;
  const Json out = (*mw.after_model(st, scope))["messages"][0];
  EXPECT_EQ(out["tool_calls"].size(), 1u);
  EXPECT_EQ(out["tool_calls"][0]["name"], "read_file");
  EXPECT_NE(out["content"].get<std::string>().find("[SUBAGENT LIMIT REACHED]"), std::string::npos);
  EXPECT_EQ(scope.context["stop_reason"], "subagent_limit_capped");
  // Settings out of range are moved to the nearest bound, not refused: 10 becomes 4 and 0 becomes
  // 1.
  EXPECT_EQ(SubagentLimitMiddleware(10, 0).max_concurrent(), 4);
  EXPECT_EQ(SubagentLimitMiddleware(10, 0).max_total(), 1);
}

// An empty answer after a tool result is removed and the model is asked again. A second one in the
// same run becomes a fallback error message, which keeps the retry from looping.
TEST(TerminalResponse, RetriesAnEmptyAnswerOnceThenFallsBack) {
  const Json user = graph::make_message("human", "do it", "h1");
  const Json called = ai_with_calls("a0", Json::array({call("bash", {}, "c1")}));
  const Json result = graph::tool_message("done", "c1", "bash");
  struct Case {
    const char* what;
    Json messages;
    bool acts;
  };
  Json reasoning = graph::make_message("ai", Json::array({Json{{"type", "reasoning"}, {"text", "x"}}}), "e1");
  // Three signs of an attempted call although tool_calls is empty: the finish reason, an invalid
  // call and a raw function_call. None of these messages counts as an empty answer.
  Json finish = graph::make_message("ai", "", "e1");
  finish["response_metadata"]["finish_reason"] = "tool_calls";
  Json invalid = graph::make_message("ai", "", "e1");
  invalid["invalid_tool_calls"] = Json::array({Json{{"id", "x"}}});
  Json raw_fn = graph::make_message("ai", "", "e1");
  raw_fn["additional_kwargs"]["function_call"] = {{"name", "f"}};
  const std::vector<Case> cases = {
      {"empty after a tool result", Json::array({user, called, result, graph::make_message("ai", "", "e1")}), true},
      {"a reasoning block only", Json::array({user, called, result, reasoning}), true},
      {"finish reason tool_calls", Json::array({user, called, result, finish}), false},
      {"invalid calls", Json::array({user, called, result, invalid}), false},
      {"a raw function call", Json::array({user, called, result, raw_fn}), false},
      {"a plain question", Json::array({user, graph::make_message("ai", "", "e1")}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Used retries are remembered by the instance, and the rows share thread and run ids, so each
    // row needs its own middleware.
    TerminalResponseMiddleware mw;
    graph::RunScope scope;
    scope.context = {{"thread_id", "t"}, {"run_id", "r"}};
    const Json u = *mw.after_model(Json{{"messages", c.messages}}, scope);
    EXPECT_EQ(!u.is_null(), c.acts);
    if (!c.acts) continue;
    EXPECT_EQ(u["jump_to"], "model");
    EXPECT_EQ(u["messages"][0]["type"], "remove");
    const Json again = *mw.after_model(Json{{"messages", c.messages}}, scope);
    EXPECT_EQ(again["messages"][0]["additional_kwargs"]["kestrum_error_fallback"], true);
    EXPECT_EQ(again["messages"][0]["additional_kwargs"]["error_reason"], "Model returned an empty terminal response after one retry");
  }
  TerminalResponseMiddleware mw;
  graph::RunScope scope;
  // An empty id gives a removal nothing to point at, so the update holds the jump but no messages.
  Json no_id = graph::make_message("ai", "", "");
  const Json u = *mw.after_model(Json{{"messages", Json::array({user, called, result, no_id})}}, scope);
  EXPECT_EQ(u["jump_to"], "model");
  EXPECT_FALSE(u.contains("messages"));
}

}  // namespace
}  // namespace kestrum::agents::middlewares
