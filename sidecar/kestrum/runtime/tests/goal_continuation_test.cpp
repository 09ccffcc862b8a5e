/*
 * Drives prepare_goal_continuation_input, the step that decides whether a thread with an active
 * goal gets another turn. The fixture writes a checkpoint with messages and a goal, runs the step
 * on its own io_context with a scripted evaluator, then looks at three things: the returned input,
 * the goal in the newest checkpoint and the events on the bridge. Saver, bridge, build counter and
 * abort flag live for a whole test, so cases in a loop pile up checkpoints, and a test clears what
 * it compares exactly.
 */
#include "sidecar/kestrum/runtime/goal_continuation.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <set>
#include <thread>

#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"

namespace kestrum::runtime {
namespace {

namespace asio = boost::asio;

// Keeps what is published.
class RecordingBridge final : public StreamBridge {
 public:
  void publish(const std::string&, const std::string& event, nlohmann::json data) override { events.push_back({event, data}); }
  void publish_end(const std::string&) override {}
  std::unique_ptr<Subscription> subscribe(const std::string&, const std::optional<std::string>&, double) override { return nullptr; }
  asio::awaitable<void> cleanup(std::string, double) override { co_return; }
  bool stream_exists(const std::string&) const override { return false; }
  std::vector<std::pair<std::string, Json>> events;
};

Json msg(const std::string& type, const std::string& text) { return graph::make_message(type, text); }

class GoalStepTest : public ::testing::Test {
 protected:
  // A thread whose latest checkpoint holds `messages` and `goal` (null: none).
  void thread(Json messages, Json goal, bool pending_write = false) {
    // Each call puts a further checkpoint on the same thread t1, and the step and stored_goal()
    // work from the newest one. Older cases stay in the saver, which is why tests compare
    // checkpoints() with a count taken after this call and not with a fixed number.
    Json cp = graph::empty_checkpoint();
    cp["channel_values"] = {{"messages", std::move(messages)}};
    if (!goal.is_null()) cp["channel_values"]["goal"] = std::move(goal);
    auto put = saver.put(graph::checkpoint_config("t1"), cp, Json{{"step", 3}}, Json::object());
    ASSERT_TRUE(put.ok());
    if (pending_write) {
      // Pending writes belong to one checkpoint, so they are stored under the config read back
      // from the saver, which names that checkpoint, and not under the bare thread config.
      auto latest = *saver.get_tuple(graph::checkpoint_config("t1"));
      ASSERT_TRUE(saver.put_writes(latest->config, {graph::PendingWrite{"tools", "__interrupt__", Json::array()}}, "tools").ok());
    }
  }
  // The cap given here is 8, so continuations = 8 makes a goal whose budget is used up. A null
  // `last` leaves last_evaluation as build_goal_state made it.
  Json goal(long long continuations = 0, Json last = Json()) {
    Json g = *build_goal_state("ship the release", 8, 2, std::string("2026-05-08T10:00:00+00:00"));
    g["continuation_count"] = continuations;
    if (!last.is_null()) g["last_evaluation"] = last;
    return g;
  }
  // Runs one step to its end and returns the input for the next turn, or nullopt when the step
  // stands down. `replies` are the evaluator's answers in order. `during` is called while the
  // evaluator model is being built, which is after the step has read the thread and before it has
  // a verdict, so a test can change the thread or raise the abort flag in that gap.
  std::optional<Json> step(std::vector<std::string> replies, std::function<void()> during = nullptr) {
    std::vector<graph::ScriptedTurn> turns;
    for (auto& r : replies) turns.push_back(graph::answer(r));
    // Kept in the fixture and not in a local, so that a test can ask calls() after the step has
    // returned.
    model = std::make_shared<graph::ScriptedChatModel>(turns);
    GoalStep s;
    s.bridge = &bridge;
    s.checkpointer = &saver;
    s.checkpoint_reads_off_loop = reads_off_loop;
    s.thread_id = "t1";
    s.run_id = "r1";
    s.aborted = [this] { return aborted; };
    // Counting builds shows whether the evaluator was wanted at all. The counter is not reset
    // between steps, so an expected 0 covers all the steps run so far in the test.
    s.evaluator_model = [this, during]() -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
      ++model_builds;
      if (during) during();
      return std::shared_ptr<graph::ChatModel>(model);
    };
    asio::io_context io;
    std::optional<Json> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      // Noted inside the coroutine, so it names the thread that runs the loop; the saver's read
      // threads are compared with it.
      loop_thread = std::this_thread::get_id();
      out = co_await prepare_goal_continuation_input(s);
    }, asio::detached);
    // The coroutine refers to `s` and `out` on this stack frame, so the loop has to run until it
    // has finished before the function may return.
    io.run();
    return out;
  }
  // Gives null when the newest checkpoint has no goal, which is how a removed goal shows. It goes
  // through get_tuple and so adds the calling thread to read_threads.
  Json stored_goal() { return (*saver.get_tuple(graph::checkpoint_config("t1")))->checkpoint["channel_values"].value("goal", Json()); }
  std::size_t checkpoints() { return saver.list(graph::checkpoint_config("t1"))->size(); }

  // A memory saver, noting the thread of each read.
  struct NotedSaver final : graph::Checkpointer {
    // Only this read is noted. list() is left out, so counting checkpoints does not disturb the
    // set of threads.
    linvo::base::Result<std::optional<graph::CheckpointTuple>> get_tuple(const Json& config) override {
      read_threads.insert(std::this_thread::get_id());
      return inner.get_tuple(config);
    }
    linvo::base::Result<std::vector<graph::CheckpointTuple>> list(const Json& config,
                                                                  const graph::CheckpointListOptions& options = {}) override {
      return inner.list(config, options);
    }
    linvo::base::Result<Json> put(const Json& config, const Json& checkpoint, const Json& metadata,
                                  const Json& new_versions) override {
      return inner.put(config, checkpoint, metadata, new_versions);
    }
    linvo::base::Result<void> put_writes(const Json& config, const std::vector<graph::PendingWrite>& writes,
                                         const std::string& task_id) override {
      return inner.put_writes(config, writes, task_id);
    }
    linvo::base::Result<void> delete_thread(const std::string& thread_id) override { return inner.delete_thread(thread_id); }
    graph::MemorySaver inner;
    std::set<std::thread::id> read_threads;
  };
  NotedSaver saver;
  bool reads_off_loop = false;
  std::thread::id loop_thread;
  RecordingBridge bridge;
  std::shared_ptr<graph::ScriptedChatModel> model;
  int model_builds = 0;
  bool aborted = false;
};

const std::string kNotYet = R"({"satisfied": false, "blocker": "goal_not_met_yet", "reason": "more to do", "evidence_summary": "half"})";
const std::string kDone = R"({"satisfied": true, "blocker": "none", "reason": "done", "evidence_summary": "all"})";

// A paused goal must be treated like no goal. The script is empty and model_builds stays 0, so the
// step ends before it wants an evaluator, and the unchanged checkpoint count shows that not even a
// stand-down is recorded.
TEST_F(GoalStepTest, NoActiveGoalMeansOneReadAndNothingWritten) {
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "a paused goal" : "no goal");
    Json g = goal();
    g["status"] = "paused";
    thread(Json::array({msg("human", "hi"), msg("ai", "hello")}), paused ? g : Json());
    const auto before = checkpoints();
    EXPECT_FALSE(step({}));
    EXPECT_EQ(checkpoints(), before);
    EXPECT_EQ(model_builds, 0);
    EXPECT_TRUE(bridge.events.empty());
  }
}

// Two threads whose turn has not durably ended: one whose last message is the user's, and one that
// ends with the assistant but still has a write pending on its checkpoint. Unlike the case without
// an active goal, the stand-down is written to the goal and published.
TEST_F(GoalStepTest, WithoutADurableTurnTheEvaluatorIsNotAsked) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending ? "pending writes" : "ends with the user");
    thread(pending ? Json::array({msg("human", "hi"), msg("ai", "hello")}) : Json::array({msg("ai", "hello"), msg("human", "and?")}),
           goal(), pending);
    EXPECT_FALSE(step({}));
    EXPECT_EQ(model_builds, 0);
    const Json last = stored_goal()["last_evaluation"];
    EXPECT_EQ(last["blocker"], "run_failed");
    EXPECT_EQ(last["stand_down_reason"], "no_durable_end_of_turn");
    ASSERT_FALSE(bridge.events.empty());
    EXPECT_EQ(bridge.events.back().first, "values");
    bridge.events.clear();
  }
}

// Each case lays a new checkpoint, gives the evaluator one reply and compares the stored goal.
// With a count of 0 the "not met yet" reply returns an input and stores 1; with 8 of 8 used the
// same reply returns nothing and the count stays 8.
TEST_F(GoalStepTest, OutcomesOfOneEvaluation) {
  struct Case {
    const char* name;
    long long continuations;
    std::string reply;
    bool continues;
    Json goal_after;  // null: removed; else the expected stand-down reason ("" for none)
    long long count_after;
  };
  const std::vector<Case> cases = {
      {"not met yet continues", 0, kNotYet, true, "", 1},
      {"met clears the goal", 0, kDone, false, Json(), 0},
      {"at the cap stands down", 8, kNotYet, false, "max_continuations_reached", 8},
      {"a blocker stands down", 0, R"({"satisfied": false, "blocker": "needs_user_input", "reason": "ask"})", false,
       "blocked:needs_user_input", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bridge.events.clear();
    thread(Json::array({msg("human", "go"), msg("ai", "working")}), goal(c.continuations));
    auto input = step({c.reply});
    EXPECT_EQ(input.has_value(), c.continues);
    // The evaluator is asked even at the cap, since a goal that has used its budget may still turn
    // out to be met.
    EXPECT_EQ(model->calls(), 1u);
    ASSERT_EQ(bridge.events.size(), 1u);  // one "values" event with the state after the write
    EXPECT_EQ(bridge.events[0].first, "values");
    const Json g = stored_goal();
    if (c.goal_after.is_null()) {
      EXPECT_TRUE(g.is_null());
      EXPECT_FALSE(bridge.events[0].second.contains("goal"));
      // The goal is gone, so there are no counters or evaluation left to compare.
      continue;
    }
    EXPECT_EQ(g["continuation_count"], c.count_after);
    EXPECT_EQ(g["last_evaluation"].value("stand_down_reason", std::string()), c.goal_after.get<std::string>());
    if (c.continues) {
      ASSERT_EQ((*input)["messages"].size(), 1u);
      EXPECT_TRUE(graph::is_hidden_message((*input)["messages"][0]));
    }
  }
}

// The read of every run's end (is a goal active?) leaves the caller's loop only when asked to, and
// comes to the same answer either way.
TEST_F(GoalStepTest, TheGoalIsReadOnThePoolOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool off_loop;
    bool paused_goal;
  };
  for (const Case& c : {Case{"no goal, on the loop", false, false}, Case{"no goal, off the loop", true, false},
                        Case{"a paused goal, off the loop", true, true}}) {
    SCOPED_TRACE(c.name);
    reads_off_loop = c.off_loop;
    // The size check below expects a single thread, so ids noted in the previous case must go
    // first. Writing the thread without pending writes reads nothing, so what is noted afterwards
    // comes from the step.
    saver.read_threads.clear();
    Json g = goal();
    g["status"] = "paused";
    thread(Json::array({msg("human", "hi"), msg("ai", "hello")}), c.paused_goal ? g : Json());
    const auto before = checkpoints();
    EXPECT_FALSE(step({}));
    EXPECT_EQ(checkpoints(), before);
    EXPECT_EQ(model_builds, 0);
    ASSERT_EQ(saver.read_threads.size(), 1u);
    EXPECT_EQ(saver.read_threads.count(loop_thread) > 0, !c.off_loop);
  }
  // Lets the pool threads finish with their reads before the fixture and its saver are destroyed.
  file_io_pool().TEST_wait_until_idle();
}

TEST_F(GoalStepTest, ARaceOrAnAbortDuringTheEvaluationStandsDown) {
  thread(Json::array({msg("human", "go"), msg("ai", "working")}), goal());
  // A user message lands while the evaluator runs.
  auto input = step({kNotYet}, [this] {
    Json cp = (*saver.get_tuple(graph::checkpoint_config("t1")))->checkpoint;
    cp["channel_values"]["messages"].push_back(msg("human", "wait, also this"));
    // The copied checkpoint still carries the id of the one the step has read. A new id makes this
    // a later checkpoint, as a real user message would.
    cp["id"] = graph::uuid6();
    ASSERT_TRUE(saver.put(graph::checkpoint_config("t1"), cp, Json{{"step", 4}}, Json::object()).ok());
  });
  EXPECT_FALSE(input);
  EXPECT_EQ(stored_goal()["last_evaluation"]["stand_down_reason"], "thread_changed_after_evaluation");
  // The verdict alone would have allowed a continuation, but the changed thread wins: the reason
  // is stored on the goal and no continuation is spent.
  EXPECT_EQ(stored_goal()["continuation_count"], 0);
  // An abort while the evaluator runs: nothing written.
  thread(Json::array({msg("human", "go"), msg("ai", "working")}), goal());
  // Taken after thread() has added its own checkpoint, so any difference would come from the step.
  const auto before = checkpoints();
  // The flag rises only once the evaluator is being built, so a check made before that does not
  // see it. The step has to look again before it writes.
  EXPECT_FALSE(step({kNotYet}, [this] { aborted = true; }));
  EXPECT_EQ(checkpoints(), before);
}

}  // namespace
}  // namespace kestrum::runtime
