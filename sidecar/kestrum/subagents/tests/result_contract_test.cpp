/*
 * Pins the result contract of a subagent task as callers see it: the text given to the model, the
 * metadata attached to the tool message, the step records and the run events. A status, result,
 * error and stop reason go in; text or prefixed metadata comes out, and the reader turns that
 * metadata back into unprefixed fields. The step tests feed message histories through the capture
 * function, which shares a captured list, an identifier set and a cursor across calls, then check
 * how single messages and stream chunks are shaped.
 */
#include "sidecar/kestrum/subagents/result_contract.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "base/utf8.hpp"
#include "sidecar/kestrum/graph/agent.hpp"

namespace kestrum::subagents {
namespace {

using ::testing::HasSubstr;

// Each row gives one input and both outputs: the sentence for the model and the normalised error.
// A stop reason adds a note in the completed and failed rows and none in the cancelled one. An
// error is trimmed, and one that is not a string counts as missing: the number 3 yields the plain
// polling sentence. A polling timeout with a text error shows that error without a prefix. A
// failure with no error is normalised to "Task failed.", without the cap note that the text
// carries.
TEST(ResultContract, ModelTextPerStatusAndStopReason) {
  struct Case {
    std::string status;
    std::optional<std::string> result;
    Json error;
    std::optional<std::string> stop;
    std::string text;
    std::optional<std::string> normalised;
  };
  const std::vector<Case> cases = {
      {"completed", "done", Json(), std::nullopt, "Task Succeeded. Result: done", std::nullopt},
      {"completed", "part", Json(), "token_capped", "Task Succeeded (capped: token budget). Result: part", std::nullopt},
      {"cancelled", std::nullopt, Json(), std::nullopt, "Task cancelled by user.", "Task cancelled by user."},
      {"cancelled", std::nullopt, " Cancelled by user ", std::nullopt, "Task cancelled by user. Error: Cancelled by user",
       "Cancelled by user"},
      {"timed_out", std::nullopt, "Execution timed out after 900 seconds", std::nullopt,
       "Task timed out. Error: Execution timed out after 900 seconds", "Execution timed out after 900 seconds"},
      {"polling_timed_out", std::nullopt, "stuck", std::nullopt, "stuck", "stuck"},
      {"polling_timed_out", std::nullopt, 3, std::nullopt, "Task polling timed out.", "Task polling timed out."},
      {"failed", std::nullopt, Json(), "turn_capped", "Task failed (capped: turn budget).", "Task failed."},
      {"failed", std::nullopt, "boom", "loop_capped", "Task failed (capped: repeated tool-call loop). Error: boom", "boom"},
      {"failed", std::nullopt, "boom", std::nullopt, "Task failed. Error: boom", "boom"},
      {"cancelled", std::nullopt, "x", "turn_capped", "Task cancelled by user. Error: x", "x"},  // stop reason ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = format_subagent_result_message(c.status, c.result, c.error, c.stop);
    EXPECT_EQ(m.text, c.text);
    EXPECT_EQ(m.error, c.normalised);
  }
}

TEST(ResultContract, MetadataRoundTripsThroughTheReader) {
  // 2500 characters exceed the 2000 limit of the brief, so this input shows which fields are
  // shortened and which still describe the whole result.
  const std::string result(2500, 'r');
  ContractFields f;
  f.status = "completed";
  f.result = result;
  f.stop_reason = "turn_capped";
  f.model_name = " m1 ";
  // The unknown key is dropped on the way: the metadata keeps just the three counters.
  f.token_usage = Json{{"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", 7}, {"extra", 1}};
  auto md = make_subagent_additional_kwargs(f);
  ASSERT_TRUE(md.ok());
  EXPECT_EQ((*md)["subagent_status"], "completed");
  EXPECT_EQ(linvo::base::utf8_count((*md)["subagent_result_brief"].get<std::string>()), 2000u);
  // The hash is taken over all 2500 characters, not over the 2000 kept in the brief, so it still
  // identifies the full result.
  EXPECT_EQ((*md)["subagent_result_sha256"], linvo::base::sha256_hex(result));
  EXPECT_EQ((*md)["subagent_model_name"], "m1");
  EXPECT_EQ((*md)["subagent_token_usage"], (Json{{"input_tokens", 3}, {"output_tokens", 4}, {"total_tokens", 7}}));
  EXPECT_FALSE(md->contains("subagent_error"));
  auto back = read_subagent_result_metadata(*md);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["status"], "completed");
  EXPECT_EQ((*back)["stop_reason"], "turn_capped");
  EXPECT_EQ((*back)["result_sha256"], linvo::base::sha256_hex(result));

  ContractFields failed;
  failed.status = "failed";
  failed.error = "  ";
  auto fmd = make_subagent_additional_kwargs(failed);
  EXPECT_EQ(*fmd, (Json{{"subagent_status", "failed"}}));  // a blank error adds no key

  // The object is reused, so each call has a single bad field: first the status, then, with the
  // status put back, the stop reason. Both are refused with an error, one naming the bad value and
  // one listing the accepted ones.
  failed.status = "max_turns_reached";
  EXPECT_THAT(make_subagent_additional_kwargs(failed).error(), HasSubstr("'max_turns_reached'"));
  failed.status = "failed";
  failed.stop_reason = "bored";
  EXPECT_THAT(make_subagent_additional_kwargs(failed).error(), HasSubstr("token_capped, turn_capped, loop_capped"));
}

TEST(ResultContract, BoundedTextAndUsageValidation) {
  // The input has 1333 + 100 + 662 = 2095 characters. The kept head and tail plus the
  // five-character marker make 1333 + 5 + 662 = 2000, so the marker counts towards the cap and
  // only the middle is lost.
  const std::string head(1333, 'h'), middle(100, 'm'), tail(662, 't');
  const std::string bounded = bounded_contract_text(head + middle + tail);
  EXPECT_EQ(bounded, head + "\n...\n" + tail);
  EXPECT_EQ(bounded_contract_text("  short  "), "short");
  EXPECT_EQ(bounded_contract_text("abcdefghij", 4), "abcd");  // cap within the marker

  // One bad counter rejects the whole usage; it is not dropped or set to zero. A boolean does not
  // pass as a number, and a missing total is not filled in here.
  EXPECT_FALSE(normalize_token_usage(Json{{"input_tokens", true}, {"output_tokens", 1}, {"total_tokens", 1}}));
  EXPECT_FALSE(normalize_token_usage(Json{{"input_tokens", -1}, {"output_tokens", 1}, {"total_tokens", 1}}));
  EXPECT_FALSE(normalize_token_usage(Json{{"input_tokens", 1}, {"output_tokens", 1}}));
  EXPECT_FALSE(normalize_token_usage(Json::array()));
}

TEST(StepCapture, NewMessagesOnceByIdOrByEqualMap) {
  Json captured = Json::array();
  std::set<std::string> seen;
  Json history = Json::array({graph::make_message("human", "go", "h1"), graph::make_message("ai", "a", "a1")});
  // The cursor counts messages looked at, not steps captured: it becomes 2 while one step is kept.
  // It has to go back into the next call together with the same list and set.
  std::size_t cursor = capture_new_step_messages(history, captured, seen, 0);
  EXPECT_EQ(cursor, 2u);
  EXPECT_EQ(captured.size(), 1u);  // the human message is no step
  // The stream re-sends the whole history: nothing new is captured twice.
  history.push_back(graph::tool_message("r", "c1", "ls"));
  // The first call picks up the tool message; the second starts with the cursor at the end of an
  // unchanged history and must add nothing.
  cursor = capture_new_step_messages(history, captured, seen, cursor);
  cursor = capture_new_step_messages(history, captured, seen, cursor);
  EXPECT_EQ(captured.size(), 2u);
  // An identifier-less message replaced in place is caught through the last message.
  Json anon = {{"type", "ai"}, {"content", "x"}};
  history.push_back(anon);
  cursor = capture_new_step_messages(history, captured, seen, cursor);
  // The history keeps its length of four, so the cursor alone would miss this change; comparing
  // the last message as a whole finds it. Both contents are kept, which makes four captured steps:
  // a1, the tool message, x and y.
  history.back()["content"] = "y";
  cursor = capture_new_step_messages(history, captured, seen, cursor);
  EXPECT_EQ(captured.size(), 4u);
  // A rewritten, shorter history drops the cursor.
  EXPECT_EQ(capture_new_step_messages(Json::array({history[0]}), captured, seen, cursor), 1u);
}

TEST(StepEvents, StepPayloadsAndRunEvents) {
  Json ai = graph::make_message("ai", "thinking", "a1");
  // The first call's arguments serialise to more than 8192 characters, so they become a cut string
  // with a flag. The second call's are small and stay an object, with the non-ASCII path
  // unchanged.
  ai["tool_calls"] = Json::array({Json{{"name", "bash"}, {"args", {{"command", std::string(9000, 'x')}}}, {"id", "c"}},
                                  Json{{"name", "ls"}, {"args", {{"path", "/mnt/用户"}}}, {"id", "d"}}});
  Json step = build_subagent_step(ai, "t1", 1);
  EXPECT_EQ(step["kind"], "ai");
  EXPECT_EQ(step["tool_calls"][0]["args_truncated"], true);
  EXPECT_EQ(linvo::base::utf8_count(step["tool_calls"][0]["args"].get<std::string>()), 8192u);
  EXPECT_EQ(step["tool_calls"][1]["args"], (Json{{"path", "/mnt/用户"}}));
  EXPECT_FALSE(step["tool_calls"][1].contains("args_truncated"));
  // The content is a list of text parts, not a string; its 9000 characters are still found and
  // cut, as the flag shows.
  Json tool = graph::make_message("tool", Json::array({Json{{"type", "text"}, {"text", std::string(9000, 'y')}}}), "r1");
  tool["name"] = "ls";
  Json tstep = build_subagent_step(tool, "t1", 2);
  EXPECT_EQ(tstep["tool_name"], "ls");
  EXPECT_EQ(tstep["truncated"], true);
  // A negative limit leaves the text whole and reports no cut.
  EXPECT_EQ(truncate_step_text("abc", -1), (std::pair<std::string, bool>{"abc", false}));

  struct Case {
    Json chunk;
    std::optional<std::string> event_type;
  };
  // Later checks pick rows by index, cases[1] and cases[3], so new rows belong at the end. The
  // last three rows map to nothing: an unknown task type, an unrelated chunk and a bare string,
  // which has no type key to read.
  const std::vector<Case> cases = {
      {Json{{"type", "task_started"}, {"task_id", "t1"}, {"description", "d"}}, "subagent.start"},
      {Json{{"type", "task_running"}, {"task_id", "t1"}, {"message", ai}, {"message_index", 1}}, "subagent.step"},
      {Json{{"type", "task_completed"}, {"task_id", "t1"}, {"result", "ok"}}, "subagent.end"},
      {Json{{"type", "task_timed_out"}, {"task_id", "t1"}}, "subagent.end"},
      {Json{{"type", "task_paused"}, {"task_id", "t1"}}, std::nullopt},
      {Json{{"type", "todo"}}, std::nullopt},
      {Json("task_started"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunk.dump());
    auto e = subagent_run_event(c.chunk);
    // Asserted before the dereference below, so a mismatch ends the test instead of reading an
    // empty optional.
    ASSERT_EQ(e.has_value(), c.event_type.has_value());
    if (!e) continue;
    EXPECT_EQ((*e)["event_type"], *c.event_type);
    EXPECT_EQ((*e)["category"], "subagent");
    EXPECT_EQ((*e)["metadata"]["task_id"], "t1");
  }
  auto step_event = *subagent_run_event(cases[1].chunk);
  EXPECT_EQ(step_event["content"]["message_index"], 1);
  EXPECT_EQ(step_event["metadata"]["message_index"], 1);
  EXPECT_EQ(step_event["content"]["text"], "thinking");
  auto end = *subagent_run_event(Json{{"type", "task_failed"},
                                      {"task_id", "t1"},
                                      {"error", std::string(9000, 'e')},
                                      {"model_name", " m "},
                                      {"usage", {{"input_tokens", 1}, {"output_tokens", 2}, {"total_tokens", 3}}}});
  EXPECT_EQ(end["content"]["status"], "failed");
  EXPECT_EQ(end["content"]["error_truncated"], true);
  EXPECT_EQ(end["content"]["model_name"], "m");
  EXPECT_EQ(end["content"]["usage"]["total_tokens"], 3);
  // The chunk has no error and no usage, and comparing the whole object proves that neither key is
  // added.
  EXPECT_EQ((*subagent_run_event(cases[3].chunk))["content"], (Json{{"task_id", "t1"}, {"status", "timed_out"}}));
}

}  // namespace
}  // namespace kestrum::subagents
