/*
 * Runs a lead agent with a scripted model through the task tool and checks what a delegation
 * leaves behind: tool message, custom stream, journal totals, usage cache and background table.
 * The lead runs on an io_context driven by the test, while the subagent works on another thread
 * and the tool polls for its outcome. The table and the cache are process-wide and looked up by
 * tool call id, so each run uses an id of its own. The last test feeds the step buffer alone, with
 * a store that can be made to fail.
 */
#include "sidecar/kestrum/subagents/task_tool.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio.hpp>

#include "sidecar/kestrum/config/subagents_config.hpp"
#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/run_journal.hpp"
#include "sidecar/kestrum/runtime/subagent_events.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"
#include "sidecar/kestrum/sandbox/provider.hpp"
#include "sidecar/kestrum/subagents/executor.hpp"
#include "sidecar/kestrum/subagents/result_contract.hpp"
#include "sidecar/kestrum/subagents/tests/subagent_test_support.hpp"

namespace kestrum::subagents {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SubagentFixture;
using testing::UsageModel;

// One pass of a lead agent whose only tool is `task`, with the custom stream collected.
struct LeadRun {
  // Chunks in the order they were sent, so front and back are the first and last event of the
  // task.
  std::vector<Json> custom;
  // Overwritten by each values chunk, so the last state remains.
  Json final_state;
  std::shared_ptr<runtime::RunJournal> journal;
  // Stays empty if the stream never returned a value, which is why tests check it before asking
  // for ok().
  std::optional<linvo::base::Result<void>> result;
};

// Runs the lead to its end before returning. The caller's context is taken over, but run_id and
// thread_id are set afterwards and win over the same keys in it. The coroutine captures locals by
// reference, which works because io.run() returns only once its work is done.
LeadRun run_lead(std::vector<graph::ScriptedTurn> lead_turns, Json context = Json::object()) {
  LeadRun out;
  graph::AgentBlueprint bp;
  bp.model = std::make_shared<graph::ScriptedChatModel>(std::move(lead_turns), "lead");
  // A pause of 5 ms between polls keeps the tests short; the number of polls still comes from the
  // subagent's time cap.
  bp.tools = {make_task_tool({std::chrono::milliseconds(5)})};
  auto agent = graph::CompiledAgent::create(bp);
  EXPECT_TRUE(agent.ok());
  asio::io_context io;
  auto store = std::make_shared<runtime::MemoryRunEventStore>();
  out.journal = std::make_shared<runtime::RunJournal>("run-1", "thread-1", store);
  auto rt = std::make_shared<runtime::RunRuntime>();
  rt->journal = out.journal;
  graph::RunScope scope;
  scope.context = context;
  scope.context["run_id"] = "run-1";
  scope.context["thread_id"] = "thread-1";
  // The tool reaches the parent journal through this host object, and the subagent's token counts
  // end up there.
  scope.host = rt;
  const Json input = Json{{"messages", Json::array({graph::make_message("human", "delegate", "h1")})}};
  const Json config = Json{{"metadata", {{"model_name", "m1"}, {"trace_id", "tr-1"}}}};
  const std::vector<std::string> modes{"custom", "values"};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    out.result.emplace(co_await (*agent)->astream(input, config, modes, scope,
                                                   [&](std::string mode, Json chunk) -> asio::awaitable<bool> {
                                                     if (mode == "custom") out.custom.push_back(chunk);
                                                     else out.final_state = chunk;
                                                     co_return true;
                                                   }));
  }, asio::detached);
  io.run();
  return out;
}

Json task_args(const std::string& type) {
  return Json{{"description", "look around"}, {"prompt", "find the thing"}, {"subagent_type", type}};
}

// The task tool's result message in a final state.
Json task_result(const Json& state) {
  // The first match is enough, since each scripted lead calls the tool once. A null value comes
  // back if there is no such message.
  for (const auto& m : state["messages"])
    if (m.value("type", "") == "tool" && m.value("name", "") == "task") return m;
  return Json();
}

using TaskTool = SubagentFixture;

// A refusal is an ordinary tool result: the run itself succeeds and the lead goes on to answer.
// The stream stays empty, and the untouched request logs show that neither tools nor a model were
// asked for. The list of available types leaves bash out, in line with the second row, where bash
// gets its own message instead of the one for an unknown type.
TEST_F(TaskTool, RefusalsAnswerWithTheFailedContractAndStartNothing) {
  struct Case {
    std::string type;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"nope", "Task failed. Error: Unknown subagent type 'nope'. Available: general-purpose"},
      {"bash", std::string("Task failed. Error: ") + sandbox::LOCAL_BASH_SUBAGENT_DISABLED_MESSAGE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto run = run_lead({graph::call_tool("task", task_args(c.type), "call-" + c.type), graph::answer("ok")});
    ASSERT_TRUE(run.result && run.result->ok());
    const Json msg = task_result(run.final_state);
    EXPECT_EQ(msg["content"], c.text);
    EXPECT_EQ(msg["additional_kwargs"]["subagent_status"], "failed");
    EXPECT_TRUE(run.custom.empty());
  }
  EXPECT_TRUE(tools_requests.empty());
  EXPECT_TRUE(model_requests.empty());
  // The limit is the time cap plus 60 seconds, divided by 5: (900 + 60) / 5 = 192 and (1800 + 60)
  // / 5 = 372.
  EXPECT_EQ(task_polling_limit(900), 192);
  EXPECT_EQ(task_polling_limit(1800), 372);
}

TEST_F(TaskTool, ADelegationStreamsItsStepsReportsUsageOnceAndReturnsTheContract) {
  // Two turns mean two model calls, one asking for echo and one giving the answer; the usage sums
  // below rest on that. The model has to be assigned before run_lead, since the slot hands out
  // whatever is set when it is called.
  sub_model = std::make_shared<UsageModel>(std::vector<graph::ScriptedTurn>{
      graph::call_tool("echo", Json::object(), "s1"), graph::answer("sub result")});
  offered_tools = {std::make_shared<testing::EchoTool>("echo"), std::make_shared<testing::EchoTool>("task")};
  auto run = run_lead({graph::call_tool("task", task_args("general-purpose"), "call-1"), graph::answer("thanks")},
                      Json{{"user_id", "u1"}});
  ASSERT_TRUE(run.result && run.result->ok()) << run.result->error();

  // Tools were assembled for the subagent with subagents off; its own denylist drops "task".
  ASSERT_EQ(tools_requests.size(), 1u);
  EXPECT_FALSE(tools_requests[0].subagent_enabled);
  EXPECT_EQ(tools_requests[0].model_name, "m1");
  // Each request must list echo alone, so a tool that slipped in at the second call would show
  // too.
  for (const auto& seen : sub_model->script().requests()) EXPECT_THAT(seen.tool_names, ElementsAre("echo"));

  std::vector<std::string> types;
  for (const auto& e : run.custom) types.push_back(e["type"]);
  // Guards front() and back(), which are undefined on an empty vector.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "task_started");
  EXPECT_EQ(types.back(), "task_completed");
  std::vector<long long> indexes;
  for (const auto& e : run.custom)
    if (e["type"] == "task_running") indexes.push_back(e["message_index"].get<long long>());
  // Numbering starts at 1 and covers both kinds of step: 1 is the model's tool call, 2 the echo
  // reply, 3 the final answer.
  EXPECT_THAT(indexes, ElementsAre(1, 2, 3));
  EXPECT_EQ(run.custom.back()["result"], "sub result");
  // Two calls of 100 and 20 give 200 and 40. The total is 240 although each reply was stamped with
  // zero, so it comes from the parts.
  EXPECT_EQ(run.custom.back()["usage"], (Json{{"input_tokens", 200}, {"output_tokens", 40}, {"total_tokens", 240}}));

  const Json msg = task_result(run.final_state);
  EXPECT_EQ(msg["content"], "Task Succeeded. Result: sub result");
  EXPECT_EQ(msg["tool_call_id"], "call-1");
  const Json& md = msg["additional_kwargs"];
  EXPECT_EQ(md["subagent_status"], "completed");
  EXPECT_EQ(md["subagent_result_brief"], "sub result");
  EXPECT_EQ(md["subagent_model_name"], "m1");
  EXPECT_EQ(md["subagent_token_usage"]["total_tokens"], 240);
  ASSERT_TRUE(read_subagent_result_metadata(md));

  // The parent journal counted the subagent's two calls once; the summary waits in the cache.
  EXPECT_EQ(run.journal->get_completion_data().subagent_tokens, 240);
  // Reading the entry also removes it: the first call returns the summary and the next one finds
  // nothing.
  EXPECT_EQ(pop_cached_subagent_usage("call-1"), (Json{{"input_tokens", 200}, {"output_tokens", 40}, {"total_tokens", 240}}));
  EXPECT_FALSE(pop_cached_subagent_usage("call-1"));
  EXPECT_FALSE(get_background_task_result("call-1"));  // cleaned out of the table

  // The run worker's buffer stores the same events as subagent run events, one batch at the end.
  auto store = std::make_shared<runtime::MemoryRunEventStore>();
  // Installs what subagent_run_event_mapper() hands out below, so it comes first.
  install_subagent_run_events();
  runtime::SubagentStepBuffer buffer("thread-1", "run-1", store, runtime::subagent_run_event_mapper());
  for (const auto& e : run.custom) buffer.add(e);
  // Five stored events stay below the threshold of 25 used in the buffer test, so an empty buffer
  // shows that the end event itself causes the write.
  EXPECT_EQ(buffer.pending(), 0u);
  auto rows = store->list_events("thread-1", "run-1");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> kinds;
  for (const auto& r : *rows) kinds.push_back(r["event_type"]);
  ASSERT_THAT(kinds, ElementsAre("subagent.start", "subagent.step", "subagent.step", "subagent.step", "subagent.end"));
  EXPECT_EQ((*rows)[4]["category"], "subagent");
  EXPECT_EQ((*rows)[4]["content"]["status"], "completed");
}

// Empty text does not turn the task into a failure, and the message keeps the usual success form.
// The cached usage of this call is popped at the end so that nothing of it stays in the
// process-wide cache.
TEST_F(TaskTool, AnEmptySubagentAnswerCompletesWithTheFallbackText) {
  sub_model = std::make_shared<UsageModel>(std::vector<graph::ScriptedTurn>{graph::answer("")});
  auto run = run_lead({graph::call_tool("task", task_args("general-purpose"), "call-2"), graph::answer("ok")});
  ASSERT_TRUE(run.result && run.result->ok());
  const Json msg = task_result(run.final_state);
  // An empty answer is still a completion: the final text falls back.
  EXPECT_EQ(msg["content"], "Task Succeeded. Result: No response generated");
  (void)pop_cached_subagent_usage("call-2");
}

// A subagent tool that holds its step until the test lets it go.
class GateTool final : public graph::Tool {
 public:
  // The flag is shared because the tool may still be waiting on another thread when the test body
  // has moved on.
  explicit GateTool(std::shared_ptr<std::atomic<bool>> open) : open_(std::move(open)) {}
  std::string name() const override { return "gate"; }
  graph::Task<graph::ToolOutput> ainvoke(const graph::ToolCall& call, graph::RunScope&) override {
    auto ex = co_await asio::this_coro::executor;
    // Waits on a timer instead of blocking, so the executor's thread stays free for other work,
    // and looks at the flag again about every 2 ms.
    while (!open_->load()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return graph::ToolOutput{graph::tool_message("opened", call.id, "gate"), std::nullopt};
  }

 private:
  std::shared_ptr<std::atomic<bool>> open_;
};

// The gate stays shut through the whole run, so the task cannot finish and the tool must run out
// of polls: 18 polls at 5 ms take roughly 90 ms, against a time cap of 30 s. Afterwards the test
// opens the gate and follows the task to its end.
TEST_F(TaskTool, ATaskStillRunningAtThePollingLimitIsLeftToItsOwnTimeCap) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  sub_model = std::make_shared<UsageModel>(
      std::vector<graph::ScriptedTurn>{graph::call_tool("gate", Json::object(), "g1"), graph::answer("never")});
  offered_tools = {std::make_shared<GateTool>(open)};
  // The section is process-wide. It is put back right after the run, before the first assertion
  // that could leave the test early.
  auto saved = config::get_subagents_app_config();
  config::SubagentsAppConfig section;
  config::CustomSubagentConfig slow;
  slow.description = "slow";
  slow.system_prompt = "You are slow.";
  slow.skills = std::vector<std::string>{};
  slow.timeout_seconds = 30;  // polling limit (30 + 60) / 5 = 18 polls, long before the cap
  section.custom_agents["slow"] = slow;
  config::set_subagents_app_config(section);
  auto run = run_lead({graph::call_tool("task", task_args("slow"), "call-p"), graph::answer("ok")});
  config::set_subagents_app_config(*saved);
  ASSERT_TRUE(run.result && run.result->ok());
  const Json msg = task_result(run.final_state);
  // The scheduler may not have started the job yet on a loaded machine.
  EXPECT_THAT(msg["content"].get<std::string>(),
              ::testing::AnyOf("Task polling timed out after 0 minutes. This may indicate the background task is stuck. "
                               "Status: running",
                               "Task polling timed out after 0 minutes. This may indicate the background task is stuck. "
                               "Status: pending"));
  EXPECT_EQ(msg["additional_kwargs"]["subagent_status"], "polling_timed_out");
  ASSERT_FALSE(run.custom.empty());
  // The stream uses the timed-out event type for this case as well; the polling_timed_out status
  // in the metadata is what tells it from a task that reached its own time cap.
  EXPECT_EQ(run.custom.back()["type"], "task_timed_out");
  EXPECT_FALSE(run.custom.back().contains("error"));
  // The task was asked to stop and stays in the table until it ends: at its next step it does.
  // On a loaded machine the polling can give up before the task reaches the gate (still pending,
  // or before its first step's end): it then ends as cancelled at that step, and the deferred
  // cleanup, which takes out only ended tasks, may have taken it out already.
  auto holder = get_background_task_result("call-p");
  if (!holder) return;
  EXPECT_TRUE(holder->cancel_requested());
  EXPECT_FALSE(is_terminal(holder->status()));
  // A stop is already requested, so opening the gate lets the held step end and the task then
  // finishes as cancelled, not as completed with the scripted answer.
  open->store(true);
  // The task ends on another thread, so its status has to be polled. The cleanup below takes out
  // only ended tasks and must come after this wait.
  ASSERT_TRUE(testing::eventually([&] { return is_terminal(holder->status()); }));
  EXPECT_EQ(holder->status(), SubagentStatus::cancelled);
  cleanup_background_task("call-p");
}

// Builds the run by hand, since run_lead offers no way to cancel. Two coroutines share one
// io_context: the lead's stream, and a watcher that times the cancellation and the gate. The order
// is first model call, cancel, stop request seen, gate opened.
TEST_F(TaskTool, ACancelledRunStopsTheTaskReportsItsUsageOnceAndLeavesNoCacheEntry) {
  auto open = std::make_shared<std::atomic<bool>>(false);
  sub_model = std::make_shared<UsageModel>(
      std::vector<graph::ScriptedTurn>{graph::call_tool("gate", Json::object(), "g1"), graph::answer("never")});
  offered_tools = {std::make_shared<GateTool>(open)};
  graph::AgentBlueprint bp;
  // One turn is enough, because the cancelled run does not come back to the lead's model.
  bp.model = std::make_shared<graph::ScriptedChatModel>(
      std::vector<graph::ScriptedTurn>{graph::call_tool("task", task_args("general-purpose"), "call-c")}, "lead");
  bp.tools = {make_task_tool({std::chrono::milliseconds(5)})};
  auto agent = graph::CompiledAgent::create(bp);
  ASSERT_TRUE(agent.ok());
  asio::io_context io;
  auto journal = std::make_shared<runtime::RunJournal>("run-c", "thread-1", std::make_shared<runtime::MemoryRunEventStore>());
  auto rt = std::make_shared<runtime::RunRuntime>();
  rt->journal = journal;
  graph::RunScope scope;
  scope.context = Json{{"run_id", "run-c"}, {"thread_id", "thread-1"}};
  scope.host = rt;
  // Declared outside the coroutines, since the signal must outlive the operation bound to its
  // slot.
  asio::cancellation_signal cancel;
  std::exception_ptr ended;
  bool finished = false;
  const Json input = Json{{"messages", Json::array({graph::make_message("human", "go", "h1")})}};
  const Json config = Json{{"metadata", {{"model_name", "m1"}}}};
  const std::vector<std::string> modes{"values"};
  // The completion handler receives an exception as its first argument if the coroutine threw. It
  // is kept to prove that the cancellation was passed on and not swallowed by the tool.
  asio::co_spawn(io, (*agent)->astream(input, config, modes, scope, [](std::string, Json) -> asio::awaitable<bool> { co_return true; }),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, linvo::base::Result<void>) {
                   ended = e;
                   finished = true;
                 }));
  // Once the subagent has made its first model call, the user cancels the run; the gate opens once
  // the tool has asked the task to stop (opened sooner, a loaded machine let the subagent make its
  // second call before the stop reached it).
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<SubagentResult> h;
    // The table has no entry until the tool has started the task, so a null holder is waited out
    // too. Keeping the holder in h lets the second loop go on reading it even once the table entry
    // is gone.
    for (;;) {
      h = get_background_task_result("call-c");
      if (h && h->step_count() >= 1) break;
      asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    // A coroutine started with co_spawn reacts by default to terminal cancellation only, and `all`
    // includes it. The signal does no locking of its own, so it is emitted on the thread that runs
    // this io_context.
    cancel.emit(asio::cancellation_type::all);
    while (!h->cancel_requested()) {
      asio::steady_timer t(ex, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    open->store(true);
  }, asio::detached);
  io.run();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(ended);  // the cancellation goes on after the tool's own handling
  // One model call was made before the stop: 100 + 20 = 120. A result of 240 would mean a second
  // call or a double report.
  EXPECT_EQ(journal->get_completion_data().subagent_tokens, 120);
  EXPECT_FALSE(pop_cached_subagent_usage("call-c"));
  EXPECT_FALSE(get_background_task_result("call-c"));  // terminal, so cleaned up at once
}

TEST(SubagentStepBufferTest, FlushesAtTheThresholdAndKeepsAFailedBatch) {
  // An in-memory store whose batch write can be switched to fail. The other methods give trivial
  // answers, since the checks below look at put_batch alone.
  struct Broken : runtime::RunEventStore {
    bool fail = true;
    std::vector<Json> written;
    linvo::base::Result<Json> put(const Json& e) override { return e; }
    linvo::base::Result<std::vector<Json>> put_batch(const std::vector<Json>& events) override {
      // Fails before anything is recorded, so after the retry each event is in written once.
      if (fail) return linvo::base::Error("DB_DOWN:locked");
      written.insert(written.end(), events.begin(), events.end());
      return events;
    }
    linvo::base::Result<std::vector<Json>> list_messages(const std::string&, int, std::optional<std::int64_t>,
                                                         std::optional<std::int64_t>, const runtime::UserArg&) override {
      return std::vector<Json>{};
    }
    linvo::base::Result<std::vector<Json>> list_events(const std::string&, const std::string&, const std::vector<std::string>&,
                                                       std::optional<std::string>, int, std::optional<std::int64_t>,
                                                       const runtime::UserArg&) override {
      return std::vector<Json>{};
    }
    linvo::base::Result<std::vector<Json>> list_messages_by_run(const std::string&, const std::string&, int,
                                                                std::optional<std::int64_t>, std::optional<std::int64_t>,
                                                                const runtime::UserArg&) override {
      return std::vector<Json>{};
    }
    linvo::base::Result<std::map<std::string, std::int64_t>> get_last_visible_ai_seq_by_run(
        const std::string&, const std::set<std::string>&, const runtime::UserArg&) override {
      return std::map<std::string, std::int64_t>{};
    }
    linvo::base::Result<std::int64_t> count_messages(const std::string&, const runtime::UserArg&) override { return 0; }
    linvo::base::Result<std::int64_t> delete_by_thread(const std::string&, const runtime::UserArg&) override { return 0; }
    linvo::base::Result<std::int64_t> delete_by_run(const std::string&, const std::string&, const runtime::UserArg&) override {
      return 0;
    }
  };
  auto store = std::make_shared<Broken>();
  runtime::SubagentStepBuffer buffer("t", "r", store, &subagent_run_event);
  // The same step is added 25 times and each one counts, so equal events are not merged.
  const Json step = {{"type", "task_running"}, {"task_id", "k"}, {"message", {{"type", "ai"}, {"content", "x"}}},
                     {"message_index", 1}};
  // These 24 steps are one short of the threshold. The unrelated chunk after them maps to no event
  // and does not take the last place.
  for (int i = 0; i < 24; ++i) buffer.add(step);
  buffer.add(Json{{"type", "todo_update"}});  // not a subagent event
  EXPECT_EQ(buffer.pending(), 24u);
  buffer.add(step);  // the 25th: a batch is attempted and fails
  EXPECT_EQ(buffer.pending(), 25u);
  store->fail = false;
  // Sends the kept batch again: 25 events, with none lost to the earlier failure.
  buffer.flush();
  EXPECT_EQ(buffer.pending(), 0u);
  ASSERT_EQ(store->written.size(), 25u);
  // The step itself carries neither id; the buffer adds the ones given to its constructor.
  EXPECT_EQ(store->written[0]["thread_id"], "t");
  EXPECT_EQ(store->written[0]["run_id"], "r");
}

}  // namespace
}  // namespace kestrum::subagents
