// Payload reconstruction, the assistant text accumulator, the item JSON and its run-log entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/random.hpp"
#include "desktop/src/agent/timeline/assistant_text.hpp"
#include "desktop/src/agent/timeline/event_id.hpp"
#include "desktop/src/agent/timeline/item.hpp"
#include "desktop/src/agent/timeline/messages.hpp"
#include "desktop/src/agent/timeline/reader.hpp"
#include "desktop/src/agent/timeline/saturating.hpp"
#include "desktop/src/agent/timeline/snapshot.hpp"
#include "desktop/src/agent/timeline/tests/json_value.hpp"

namespace linvo::app::agent::timeline {
namespace {

std::string render(const std::vector<TimelineMessage>& ms) {
  std::string out;
  for (const auto& m : ms) {
    if (!out.empty()) out += " ; ";
    if (auto* d = std::get_if<AssistantDelta>(&m)) out += "delta(" + d->text + ")";
    if (auto* a = std::get_if<AssistantMessage>(&m))
      out += "msg(" + a->id + "|" + a->content + "|" + a->errorDetail.value_or("") + "|" +
             (a->hasToolCalls ? "1" : "0") + ")";
    if (auto* t = std::get_if<ToolStep>(&m))
      out += "tool(" + t->callId + "|" + t->toolName + "|" + t->status + "|" + t->result.value_or("-") + "|" +
             (t->ok ? "1" : "0") + ")";
    if (auto* r = std::get_if<Reasoning>(&m)) out += "reason(" + r->id + "|" + r->text + ")";
  }
  return out;
}

TEST(TimelineMessages, PayloadsBecomeMessages) {
  const std::string anon_call =
      timeline_event_id("tool-call", R"(ls:{"args":{"a":2,"b":1},"name":"ls"})");
  struct Case {
    const char* name;
    const char* type;
    const char* payload;
    std::string want;
  } cases[] = {
      {"delta in any case", "messages/Partial-DELTA", R"({"delta":"hi","content":"x"})", "delta(hi)"},
      {"empty delta is not replaced", "delta", R"({"delta":"","content":"x"})", ""},
      {"numeric delta falls back to content", "delta", R"({"delta":5,"content":"x"})", "delta(x)"},
      {"no delta outside delta events", "values", R"({"delta":"hi"})", ""},
      {"delta before messages", "delta", R"({"delta":"d","messages":[{"type":"ai","content":"c"}]})",
       "delta(d) ; msg(ai:0|c||0)"},
      {"placeholder ids count every assistant message", "values",
       R"({"messages":[{"type":"ai","id":"x","content":"a"},{"type":"ai","content":"b"}]})",
       "msg(x|a||0) ; msg(ai:1|b||0)"},
      {"reasoning without content", "values",
       R"({"messages":[{"type":"ai","content":"","additional_kwargs":{"reasoning_content":"think"}}]})",
       "reason(ai:0|think)"},
      {"reasoning comes first", "values",
       R"({"messages":[{"type":"ai","id":"m","content":"c","reasoning_content":"r","error_detail":"e"}]})",
       "reason(m|r) ; msg(m|c|e|0)"},
      {"content parts joined", "values",
       R"({"messages":[{"type":"ai","id":"m","content":[{"type":"text","text":"a"},{"text":"b"}]}]})",
       "msg(m|ab||0)"},
      {"numbers are no content", "values", R"({"messages":[{"type":"ai","id":"m","content":[1,2]}]})", ""},
      {"upper-case failure is denied", "values",
       R"({"messages":[{"type":"tool","tool_call_id":"c1","name":"bash","status":"FAILED","content":"out"}]})",
       R"(tool(c1|bash|denied|"out"|0))"},
      {"is_error true wins over success", "values",
       R"({"messages":[{"type":"tool","tool_call_id":"c1","status":"success","is_error":true,"content":"x"}]})",
       R"(tool(c1|tool|denied|"x"|0))"},
      {"is_error as text does not count", "values",
       R"({"messages":[{"type":"tool","tool_call_id":"c1","is_error":"true"}]})", "tool(c1|tool|finished|-|1)"},
      {"runtime ids leave the result", "values",
       R"({"messages":[{"type":"tool","tool_call_id":"c1","content":"{\"plan_id\":\"p\",\"run_id\":\"r\"}"}]})",
       R"(tool(c1|tool|finished|{"plan_id":"p"}|1))"},
      {"one step per call and payload", "values",
       R"({"messages":[{"type":"ai","id":"m","content":"","tool_calls":[{"id":"c1","name":"ls"}]},
                       {"type":"ai","id":"m","content":"","tool_calls":[{"id":"c1","name":"ls"}]},
                       {"type":"tool","tool_call_id":"c1","name":"ls","content":"ok"},
                       {"type":"tool","tool_call_id":"c1","name":"ls","content":"ok"}]})",
       R"(msg(m|||1) ; tool(c1|ls|started|-|1) ; msg(m|||1) ; tool(c1|ls|finished|"ok"|1))"},
      {"a call without id is named by its text", "values",
       R"({"messages":[{"type":"ai","id":"m","tool_calls":[{"name":"ls","args":{"b":1,"a":2}}]}]})",
       "msg(m|||1) ; tool(" + anon_call + "|ls|started|-|1)"},
      {"other roles skipped, AI counts", "values",
       R"({"messages":[{"role":"user","content":"u"},{"role":"system","content":"s"},{"role":"AI","content":"a"}]})",
       "msg(ai:0|a||0)"},
      {"messages tuple", "messages", R"([{"type":"AIMessageChunk","id":"x","content":"c"},{"node":"agent"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(render(timeline_messages_from_payload(c.type, J(c.payload))), c.want);
  }
}

TEST(TimelineMessages, ToolResultsAreRedactedAndCut) {
  const auto payload = J(R"({"messages":[{"type":"tool","tool_call_id":"c1","content":
      "{\"api_key\":\"sk-live-abcdefghijklmnop\",\"nested\":[{\"Thread_Id\":\"t\",\"token\":\"tok-123456\"}],\"note\":\"Authorization: Bearer abcdefghijklmnopqrstuvwxyz\"}"}]})");
  const auto ms = timeline_messages_from_payload("values", payload);
  ASSERT_EQ(ms.size(), 1u);
  const auto& step = std::get<ToolStep>(ms[0]);
  ASSERT_TRUE(step.result);
  EXPECT_THAT(*step.result, ::testing::Not(::testing::HasSubstr("sk-live")));
  EXPECT_THAT(*step.result, ::testing::Not(::testing::HasSubstr("tok-123456")));
  EXPECT_THAT(*step.result, ::testing::Not(::testing::HasSubstr("abcdefghijklmnopqrstuvwxyz")));
  EXPECT_THAT(*step.result, ::testing::Not(::testing::HasSubstr("Thread_Id")));
  EXPECT_THAT(*step.result, ::testing::HasSubstr("[REDACTED]"));

  const std::string long_text(40000, 'x');
  nlohmann::json big = {{"messages", {{{"type", "tool"}, {"tool_call_id", "c2"}, {"content", long_text}}}}};
  const auto cut = std::get<ToolStep>(timeline_messages_from_payload("values", big).at(0));
  EXPECT_EQ(cut.result->size(), kToolResultLimit);  // the opening quote and 31,999 x
}

TEST(TimelineMessages, HandlesAndOperationIds) {
  std::map<std::string, std::string> handles;
  collect_tool_result_handles(J(R"({"x":[{"Plan-Id":"p1"}],"draftId":"d","receipt_id":7,"other":"o"})"), handles);
  EXPECT_EQ(handles, (std::map<std::string, std::string>{{"Plan-Id", "p1"}, {"draftId", "d"}}));
  EXPECT_EQ(find_operation_id(J(R"({"b":{"Operation-ID":"o2"},"a":[{"operation_id":"o1"}]})")), "o1");
  EXPECT_EQ(find_operation_id(J(R"({"operationId":5,"z":{"operationId":"o3"}})")), "o3");
  EXPECT_EQ(find_operation_id(J(R"([1,"operationId"])")), std::nullopt);
}

// One accumulator step: D delta, M snapshot, C a started tool call.
struct Step {
  char op;
  std::string id;
  std::string text;
  bool tool_calls = false;
  std::optional<std::string> error;
};

Step D(std::string text) { return Step{'D', "", std::move(text), false, std::nullopt}; }
Step C() { return Step{'C', "", "", false, std::nullopt}; }
Step M(std::string id, std::string text, bool tool_calls = false, std::optional<std::string> error = std::nullopt) {
  return Step{'M', std::move(id), std::move(text), tool_calls, std::move(error)};
}

std::string run_steps(const std::vector<Step>& steps) {
  AssistantTextAccumulator acc;
  std::int64_t ingest = 0;
  for (const auto& s : steps) {
    ++ingest;
    if (s.op == 'D') assistant_delta_append(acc, s.text, ingest, 100 + ingest);
    if (s.op == 'M') assistant_message_merge(acc, s.id, s.text, s.tool_calls, s.error, ingest, 100 + ingest);
    if (s.op == 'C') assistant_close_current(acc);
  }
  std::string out;
  for (const auto& seg : acc.segments) {
    if (!out.empty()) out += " ; ";
    out += seg.message_id + "#" + std::to_string(seg.ordinal) + "=" + seg.text;
    if (seg.error_detail) out += "!" + *seg.error_detail;
    out += "@" + std::to_string(seg.first_ingest) + "-" + std::to_string(seg.last_ingest);
  }
  return out;
}

TEST(TimelineAssistantText, DeltasAndSnapshotsFoldIntoSegments) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    const char* want;
  } cases[] = {
      {"two deltas", {D("a"), D("b")}, "stream#0=ab@1-2"},
      {"a tool call splits the stream", {D("a"), C(), D("b")},
       "stream#0=a@1-1 ; stream:1#0=b@3-3"},
      {"a snapshot names and extends the stream", {D("Hel"), D("lo"), M("run-1", "Hello world")},
       "run-1#0=Hello world@1-3"},
      {"a shorter snapshot changes nothing", {D("Hello"), M("x", "Hel")}, "x#0=Hello@1-1"},
      {"an unmatched placeholder", {M("ai:0", "hi")}, "ai#0#0=hi@1-1"},
      {"a placeholder matching the current message", {M("m", "one"), M("ai:0", "one two")},
       "m#0=one two@1-2"},
      {"more text after tool calls is a new segment", {M("m", "a", true), M("m", "ab")},
       "m#0=a@1-1 ; m#1=b@2-2"},
      {"disagreeing text replaces the open segment", {M("m", "abc"), M("m", "xyz")}, "m#0=xyz@1-2"},
      {"error detail on the last segment", {M("m", "a", false, "boom")}, "m#0=a!boom@1-1"},
      {"a second message closes the first", {M("m1", "a"), M("m2", "b"), D("c")},
       "m1#0=a@1-1 ; m2#0=bc@2-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run_steps(c.steps), c.want);
  }
}

TimelineItem item_with(TimelineItemBody body) {
  TimelineItem item;
  item.eventId = "acl-1";
  item.conversationId = "c";
  item.executionId = "e";
  item.body = std::move(body);
  item.attemptNo = 1;
  item.revision = 7;
  item.occurredAt = 5;
  item.sortKey = 10;
  item.turnOrdinal = 1;
  item.subOrder = 10;
  item.anchorSeq = 3;
  return item;
}

TEST(TimelineItem, JsonKeepsKeyOrderAndNulls) {
  std::string out;
  timeline_item_json_write(item_with(AssistantDeltaBody{"hi", true, std::nullopt}), out);
  EXPECT_EQ(out,
            R"({"eventId":"acl-1","conversationId":"c","executionId":"e","attemptNo":1,"revision":7,"occurredAt":5,)"
            R"("sortKey":10,"turnOrdinal":1,"subOrder":10,"anchorSeq":3,"kind":"assistant_delta","delta":"hi",)"
            R"("replace":true})");
  struct Case {
    TimelineItemBody body;
    const char* tail;
  } cases[] = {
      {AssistantDeltaBody{"hi", true, "bad"}, R"("kind":"assistant_delta","delta":"hi","replace":true,"errorDetail":"bad"})"},
      {ReasoningBody{"r", true}, R"("kind":"reasoning","text":"r","replace":true})"},
      {ToolActivityBody{{"ls", "started", true, std::nullopt, std::nullopt}},
       R"("kind":"tool_activity","activity":{"tool":"ls","phase":"started","ok":true,"brief":null,"result":null}})"},
      {AttemptBoundaryBody{"finished", "FAILED", "INITIAL"},
       R"("kind":"attempt_boundary","phase":"finished","state":"FAILED","reason":"INITIAL"})"},
      {RecoveryBody{"GAP_DETECTED", "sse_gap"}, R"("kind":"recovery","gap_state":"GAP_DETECTED","source":"sse_gap"})"},
      {TerminalBody{"COMPLETED", std::nullopt}, R"("kind":"terminal","state":"COMPLETED","error_code":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    std::string text;
    timeline_item_json_write(item_with(c.body), text);
    EXPECT_THAT(text, ::testing::EndsWith(c.tail));
  }
  EXPECT_EQ(timeline_items_json({}), "[]");
}

TEST(TimelineItem, RunLogEntryOutcomes) {
  agent::permission::PermissionBatchEvent cancelled;
  cancelled.state = "CANCELLED";
  agent::permission::PermissionBatchEvent ready;
  ready.state = "READY";
  struct Case {
    TimelineItemBody body;
    bool ok;
    std::optional<std::string> error, state, tool;
  } cases[] = {
      {AssistantDeltaBody{"a", true, std::nullopt}, true, {}, {}, {}},
      {ReasoningBody{"r"}, true, {}, {}, {}},
      {ToolActivityBody{{"bash", "denied", false, std::nullopt, std::nullopt}}, false, "TOOL_FAILED", "denied", "bash"},
      {ToolActivityBody{{"bash", "finished", true, std::nullopt, std::nullopt}}, true, {}, "finished", "bash"},
      {PermissionInterruptBody{cancelled}, false, "PERMISSION_CANCELLED", "CANCELLED", {}},
      {PermissionInterruptBody{ready}, true, {}, "READY", {}},
      {AttemptBoundaryBody{"finished", "FAILED", "INITIAL"}, false, "ATTEMPT_FAILED", "FAILED", {}},
      {AttemptBoundaryBody{"finished", "UNKNOWN", "INITIAL"}, true, {}, "UNKNOWN", {}},
      {RecoveryBody{"GAP_DETECTED", "sse_gap"}, true, {}, "GAP_DETECTED", {}},
      {TerminalBody{"COMPLETED", {}}, true, {}, "COMPLETED", {}},
      {TerminalBody{"completed", {}}, false, {}, "completed", {}},
      {TerminalBody{"FAILED", "EXECUTION_FAILED"}, false, "EXECUTION_FAILED", "FAILED", {}},
  };
  for (const auto& c : cases) {
    const auto item = item_with(c.body);
    SCOPED_TRACE(std::string(timeline_body_kind(item.body)) + " " + c.state.value_or("-"));
    const runlog::RunLogEntry e = timeline_item_to_run_log_entry(item);
    EXPECT_EQ(e.id, "agent:acl-1:7");
    EXPECT_EQ(e.runId, "e");
    EXPECT_EQ(e.kind, "agent");
    EXPECT_EQ(e.label, std::string(timeline_body_kind(item.body)) + " #1");
    EXPECT_EQ(e.ts, 5);
    EXPECT_EQ(e.ok, c.ok);
    EXPECT_EQ(e.error, c.error);
    const auto& ev = std::get<runlog::AgentPayload>(e.payload).event;
    EXPECT_EQ(ev.eventType, timeline_body_kind(item.body));
    EXPECT_EQ(ev.revision, 7);
    EXPECT_EQ(ev.state, c.state);
    EXPECT_EQ(ev.toolName, c.tool);
  }
}

TEST(TimelineItem, DecisionForms) {
  const runlog::AgentPermissionDecision d{"b1", 2, "bash", "approve"};
  EXPECT_EQ(agent_permission_decision_json_compact(d),
            R"({"batchId":"b1","itemIndex":2,"toolName":"bash","decision":"approve"})");
  EXPECT_EQ(agent_permission_decision_json_pretty(d),
            "{\n  \"batchId\": \"b1\",\n  \"itemIndex\": 2,\n  \"toolName\": \"bash\",\n  \"decision\": \"approve\"\n}");
  EXPECT_EQ(agent_permission_decision_json_value(d).dump(), agent_permission_decision_json_compact(d));
}

TEST(TimelineOrdering, SaturatingArithmeticAndIds) {
  EXPECT_EQ(saturating_mul(kI64Max / 2, 10), kI64Max);
  EXPECT_EQ(saturating_mul(kI64Min / 2, 10), kI64Min);
  EXPECT_EQ(saturating_mul(-kI64Max, -10), kI64Max);
  EXPECT_EQ(saturating_mul(12, 10), 120);
  EXPECT_EQ(saturating_add(kI64Max, 1), kI64Max);
  EXPECT_EQ(saturating_add(kI64Min, -1), kI64Min);
  EXPECT_EQ(saturating_add(kI64Max - 1000, 3), kI64Max - 997);

  const std::string id = timeline_event_id("terminal", "exec-1");
  EXPECT_EQ(id.size(), 40u);
  EXPECT_THAT(id, ::testing::StartsWith("acl-"));
  EXPECT_EQ(id, timeline_event_id("terminal", "exec-1"));
  EXPECT_NE(id, timeline_event_id("terminal", "exec-2"));
  EXPECT_EQ(id.substr(4 + 14, 1), "5");  // the version nibble

  for (auto [s, level] : std::vector<std::pair<const char*, int>>{
           {"NONE", 0}, {"CREATED", 0}, {"RUNNING", 1}, {"GAP_DETECTED", 1}, {"INTERRUPTED", 2},
           {"RECOVERY_REQUIRED", 2}, {"FAILED", 3}, {"RECOVERED_CHECKPOINT", 3}, {"running", 4}, {"", 4}})
    EXPECT_EQ(timeline_state_level(s), level) << s;
}

// Ids are remembered by name across reads: a remembered id is the one the name gives, for short
// and long names, and still after so many names that the memo has started again empty.
TEST(TimelineOrdering, RememberedIdsAreTheIdsTheirNamesGive) {
  auto made = [](const std::string& kind, const std::string& key) {
    return "acl-" + base::uuid_v5(base::kUuidNamespaceUrl, "urn:linvo:timeline:" + kind + ":" + key);
  };
  const std::vector<std::pair<std::string, std::string>> names = {
      {"terminal", "exec-1"}, {"tool-activity", "exec-1:call-1"}, {"tool-call", std::string(2000, 'x')}, {"", ""}};
  for (int round = 0; round < 2; ++round) {
    for (const auto& [kind, key] : names) {
      SCOPED_TRACE(kind + " round " + std::to_string(round));
      EXPECT_EQ(timeline_event_id(kind, key), made(kind, key));
    }
    for (int i = 0; i < 40000; ++i) (void)timeline_event_id("reasoning", "exec-2:1:m" + std::to_string(i));
  }
  for (int i : {0, 39999})
    EXPECT_EQ(timeline_event_id("reasoning", "exec-2:1:m" + std::to_string(i)), made("reasoning", "exec-2:1:m" + std::to_string(i)));
}

TEST(TimelineSnapshots, OnlyWhatFollowsTheSharedMessagesIsRead) {
  struct Case {
    const char* text;
    const char* want;  // the value returned, or ERR for the JSON reader's own error text
  } cases[] = {
      {R"({"messages":[{"id":"a"},{"id":"b"}]})", R"({"messages":[{"id":"a"},{"id":"b"}]})"},
      {R"({"messages":[{"id":"a"},{"id":"b"},{"id":"c"}],"title":"t"})", R"({"messages":[{"id":"c"}],"title":"t"})"},
      {R"({"messages":[{"id":"a"},{"id":"b2"},{"id":"c"}]})", R"({"messages":[{"id":"b2"},{"id":"c"}]})"},
      {R"({"messages":[{"id":"a"},{"id":"b2"},{"id":"c"}]})", R"({"messages":[]})"},
      {R"({"messages":[{"id":"a"},{"id":"b2"},{"id":"c"},{"id":"d"}]})", R"({"messages":[{"id":"d"}]})"},
      {R"({"a":1,"messages":[{"id":"a"}]})", R"({"a":1,"messages":[{"id":"a"}]})"},
      {R"({"a":1,"messages":[{"id":"a"},)", "ERR"},
      {R"({"a":1,"messages":[{"id":"a"}]})", R"({"a":1,"messages":[{"id":"a"}]})"},
      {R"([1,2])", R"([1,2])"},
  };
  SnapshotReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = reader.read(c.text);
    if (v.ok())
      EXPECT_EQ(base::to_json_text(*v), c.want);
    else
      EXPECT_EQ(v.error(), base::parse_json(c.text).error()) << c.want;
  }
}

}  // namespace
}  // namespace linvo::app::agent::timeline
