/*
 * Covers the goal rules that need no running agent: reading the user's command, parsing the
 * evaluator's reply, deciding whether to go on, and storing the goal in a checkpoint. An
 * evaluation flows through compute_no_progress_count, should_continue_goal and
 * goal_stand_down_reason, and attach_goal_evaluation then puts it into the goal, where the next
 * round's count finds it. Goal writes are guarded by the id of the checkpoint the writer expects.
 */
#include "sidecar/kestrum/runtime/goals.hpp"

#include <gtest/gtest.h>

namespace kestrum::runtime {
namespace {

Json ai(const std::string& text) { return Json{{"type", "ai"}, {"content", text}, {"additional_kwargs", Json::object()}}; }
Json user(const std::string& text) { return Json{{"type", "human"}, {"content", text}, {"additional_kwargs", Json::object()}}; }

TEST(Goals, CommandsAndObjectives) {
  struct Case {
    const char* arg;
    const char* kind;
    const char* objective;
  };
  // A blank argument asks for the status, and the clearing words match in either case. Parsing
  // trims only the ends of an objective; the inner spaces stay until normalize_goal_objective
  // folds each run of whitespace into one space.
  for (const auto& c : std::vector<Case>{{"   ", "status", ""}, {"RESET", "clear", ""}, {"Off", "clear", ""},
                                         {"  ship  the  release ", "set", "ship  the  release"}}) {
    SCOPED_TRACE(c.arg);
    const auto g = parse_goal_command(c.arg);
    EXPECT_EQ(g.kind, c.kind);
    EXPECT_EQ(g.objective, c.objective);
  }
  EXPECT_EQ(*normalize_goal_objective("ship  the\n release"), "ship the release");
  EXPECT_TRUE(normalize_goal_objective(std::string(4000, 'x')).ok());
  EXPECT_EQ(normalize_goal_objective(std::string(4001, 'x')).error(), "ValueError:Goal objective must be at most 4000 characters.");
  EXPECT_FALSE(normalize_goal_objective("  ").ok());
  // The cap is clamped to 0..8, so 20 becomes 8 and -3 becomes 0.
  EXPECT_EQ((*build_goal_state("g", 20))["max_continuations"], 8);
  EXPECT_EQ((*build_goal_state("g", -3))["max_continuations"], 0);
}

TEST(Goals, EvaluatorRepliesParseStrictly) {
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
    bool satisfied;
    const char* blocker;
  };
  // "satisfied" has to be a JSON boolean, so the text "yes" fails the parse. An unsatisfied reply
  // whose blocker is "none" or unlisted is kept but becomes missing_evidence, and a satisfied one
  // always ends with "none", whatever blocker it named.
  for (const auto& c : std::vector<Case>{
           {"fenced after reasoning", "<think>hmm</think>\n```json\n{\"satisfied\": false, \"blocker\": \"goal_not_met_yet\", \"reason\": \"a  b\"}\n```", true, false, "goal_not_met_yet"},
           {"text satisfied", "{\"satisfied\": \"yes\"}", false, false, ""},
           {"none when unsatisfied", "{\"satisfied\": false, \"blocker\": \"none\"}", true, false, "missing_evidence"},
           {"unlisted blocker", "{\"satisfied\": false, \"blocker\": \"weird\"}", true, false, "missing_evidence"},
           {"satisfied wins", "{\"satisfied\": true, \"blocker\": \"run_failed\"}", true, true, "none"},
           {"no object", "nothing here", false, false, ""},
           {"not json", "{satisfied: no}", false, false, ""}}) {
    SCOPED_TRACE(c.name);
    auto r = parse_goal_evaluation_response(c.reply);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->satisfied, c.satisfied);
    EXPECT_EQ(r->blocker, c.blocker);
  }
  // The reply holds an escaped newline inside the JSON string, which is decoded first and then
  // folded with the spaces around it.
  EXPECT_EQ(parse_goal_evaluation_response("```\n{\"satisfied\": false, \"reason\": \" a \\n b \"}\n```")->reason, "a b");
}

TEST(Goals, NoProgressStandsDownOnTheThirdEvaluation) {
  Json goal = *build_goal_state("finish the report");
  const Json messages = Json::array({user("go"), ai("still working")});
  const std::string sig = latest_visible_assistant_signature(messages);
  GoalEvaluation e{false, "goal_not_met_yet", "not yet", ""};
  std::vector<long long> counts;
  std::vector<bool> continued;
  for (int i = 0; i < 3; ++i) {
    // The count has to be taken before attach_goal_evaluation, because it compares this round with
    // the evaluation already in the goal. With the same verdict and the same assistant text each
    // time it runs 0, 1, 2, and 2 is where the goal stands down.
    const long long n = compute_no_progress_count(goal, e, sig);
    counts.push_back(n);
    const bool go = should_continue_goal(goal, e, n);
    continued.push_back(go);
    const auto reason = go ? std::nullopt : goal_stand_down_reason(goal, e, n);
    // A new continuation count is passed only when the goal goes on; a stand-down passes nullopt
    // and gives its reason instead.
    goal = attach_goal_evaluation(goal, e, "r1", go ? std::optional<long long>(goal["continuation_count"].get<long long>() + 1) : std::nullopt,
                                  n, reason.value_or(""), sig);
  }
  EXPECT_EQ(counts, (std::vector<long long>{0, 1, 2}));
  EXPECT_EQ(continued, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(goal["last_evaluation"]["stand_down_reason"], "no_progress_detected");
  // The budget belongs to the goal.
  Json spent = *build_goal_state("x");
  spent["continuation_count"] = 8;
  // A no-progress count of 0 leaves the spent budget, 8 of 8, as the cause.
  EXPECT_FALSE(should_continue_goal(spent, e, 0));
  EXPECT_EQ(goal_stand_down_reason(spent, e, 0), "max_continuations_reached");
  // This goal is also at its cap, so the case shows that a blocker is reported ahead of the
  // budget.
  EXPECT_EQ(goal_stand_down_reason(spent, GoalEvaluation{false, "needs_user_input", "", ""}, 0), "blocked:needs_user_input");
  const Json msg = make_goal_continuation_message(spent, e);
  EXPECT_EQ(msg["additional_kwargs"]["kestrum_goal_continuation"], true);
  // The evaluation has an empty evidence summary, and the message says so in words.
  EXPECT_NE(msg["content"].get<std::string>().find("Visible evidence: No evidence summary provided."), std::string::npos);
}

TEST(Goals, VisibleConversationKeepsTheLastThirty) {
  Json messages = Json::array();
  // Even numbers are the user's and odd ones the assistant's, u0, a1 up to u30, which makes 31
  // visible messages. The hidden one added next takes no place in the window, so just u0 drops out
  // and the text starts at a1.
  for (int i = 0; i < 31; ++i) messages.push_back(i % 2 ? ai("a" + std::to_string(i)) : user("u" + std::to_string(i)));
  messages.push_back(Json{{"type", "ai"}, {"content", "hidden"}, {"additional_kwargs", {{"hide_from_ui", true}}}});
  const std::string text = format_visible_conversation(messages);
  EXPECT_EQ(text.find("User: u0\n"), std::string::npos);
  EXPECT_EQ(text.rfind("User: u1\n", 0), std::string::npos);
  EXPECT_EQ(text.rfind("Assistant: a1\n", 0), 0u);
  EXPECT_EQ(visible_conversation_signature(messages).find("\"u0\""), std::string::npos);
  EXPECT_TRUE(has_visible_assistant_evidence(messages));
  EXPECT_FALSE(has_visible_assistant_evidence(Json::array({user("hi")})));
}

TEST(Goals, AStaleCheckpointIsRefused) {
  graph::MemorySaver saver;
  // Without the create flag, a thread that has no checkpoint yet is refused; the next write passes
  // true and makes one.
  EXPECT_FALSE(write_thread_goal(saver, "t1", Json{{"objective", "x"}}).ok());
  const Json goal = *build_goal_state("x");
  ASSERT_TRUE(write_thread_goal(saver, "t1", goal, "goal", true).ok());
  auto latest = saver.get_tuple(graph::checkpoint_config("t1"));
  const std::string id = (*latest)->checkpoint["id"];
  EXPECT_EQ(read_thread_goal(saver, "t1"), goal);
  EXPECT_EQ((*latest)->metadata["step"], 0);  // -1 + 1
  ASSERT_TRUE(write_thread_goal(saver, "t1", goal, "goal").ok());  // the thread moves on
  // A null goal means removal. The expected id is that of the first checkpoint, and the write is
  // refused although the goal itself has not changed since: the checkpoint's id decides, not its
  // content.
  auto stale = write_thread_goal(saver, "t1", Json(), "goal_evaluator", false, id);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), "GoalWriteConflict:Thread t1 goal checkpoint changed while preparing write");
  EXPECT_EQ(read_thread_goal(saver, "t1"), goal);
  auto now_id = (*saver.get_tuple(graph::checkpoint_config("t1")))->checkpoint["id"].get<std::string>();
  ASSERT_TRUE(write_thread_goal(saver, "t1", Json(), "goal_evaluator", false, now_id).ok());
  EXPECT_FALSE(read_thread_goal(saver, "t1"));
}

}  // namespace
}  // namespace kestrum::runtime
