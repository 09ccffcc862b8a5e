/*
 * Runs whole agent passes with scripted models and fake tools, then checks what was stored, what
 * was streamed and how often models and tools were called. A test fills a blueprint, builds an
 * agent from it and drives passes on an io_context of its own; the turns of the scripted model
 * decide how far the loop goes. What has to outlast a pass lives in the checkpointer under thread
 * "t1", and that is also where the stored state is read back. The approval tests pause with one
 * agent and resume with a newly built one on the same saver. Other tests compare bytes, so they
 * fix every id that would otherwise be random.
 */
#include "sidecar/kestrum/graph/agent.hpp"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/hash.hpp"
#include "base/random.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"
#include "sidecar/kestrum/graph/human_in_the_loop.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/tests/graph_test_support.hpp"

namespace kestrum::graph {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The blueprint is taken by value, so a test that passes its own keeps the shared pointers in it
// and can read the checkpointer or the model after the pass.
std::shared_ptr<CompiledAgent> build(AgentBlueprint blueprint) {
  auto a = CompiledAgent::create(std::move(blueprint));
  EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error());
  return *a;
}

// Reads the channel values of the thread's latest checkpoint. The thread must have one, so callers
// run a pass that stores something first.
Json state_of(Checkpointer& cp, const std::string& thread = "t1") {
  auto t = cp.get_tuple(checkpoint_config(thread));
  return (*t)->checkpoint["channel_values"];
}

// Outside coroutine bodies: g++ 12 miscompiles braced JSON literals inside them.
Command fast_command(const ToolCall& c) {
  Command cmd;
  // The inner braces make one-element arrays: the update appends one message and one artifact, and
  // the artifacts channel ends as ["/mnt/a"].
  cmd.update = Json{{"messages", {tool_message("fast ran", c.id, "fast")}}, {"artifacts", {"/mnt/a"}}};
  return cmd;
}
Command end_command(const ToolCall& c) {
  Command cmd;
  cmd.update = Json{{"messages", {tool_message("question", c.id, "ask_clarification")}}};
  // A command names the end as a node, "__end__", while a hook's "jump_to" calls it "end".
  cmd.goto_node = "__end__";
  return cmd;
}
// Called from a coroutine body (the Tagger hook below), so its braced literal stands out here too.
Json progress_chunk() { return Json{{"type", "progress"}}; }

TEST(AgentLoop, HooksRunInChainOrderAndAfterModelInReverse) {
  auto log = std::make_shared<std::vector<std::string>>();
  // Both probes announce every hook, so a hook run out of turn, or left out, shows up in the
  // shared log.
  const unsigned all = kBeforeAgent | kBeforeModel | kWrapModelCall | kAfterModel | kWrapToolCall | kAfterAgent;
  AgentBlueprint blueprint;
  blueprint.model = std::make_shared<ScriptedChatModel>(
      std::vector<ScriptedTurn>{call_tool("echo", {{"x", 1}}, "c1"), answer("done")});
  blueprint.tools = {std::make_shared<FakeTool>("echo")};
  blueprint.middleware = {std::make_shared<Probe>("A", all, log), std::make_shared<Probe>("B", all, log)};
  blueprint.checkpointer = std::make_shared<MemorySaver>();
  auto agent = build(blueprint);
  asio::io_context io;
  RunScope scope;
  ASSERT_TRUE(run_pass(io, *agent, Json{{"messages", {human("hi")}}}, thread_config(), {"values"}, scope).ok());
  // The first probe is the outer layer of both wraps, and only after_model runs in reverse;
  // after_agent goes in chain order again. The before_model to after_model block appears twice,
  // once for the turn that calls "echo" and once for the final answer, while the two agent hooks
  // frame the whole pass once.
  EXPECT_THAT(*log, ElementsAre("A.before_agent", "B.before_agent",                                   //
                                "A.before_model", "B.before_model", "A.wrap_model_call", "B.wrap_model_call",
                                "B.after_model", "A.after_model", "A.wrap_tool_call", "B.wrap_tool_call",
                                "A.before_model", "B.before_model", "A.wrap_model_call", "B.wrap_model_call",
                                "B.after_model", "A.after_model", "A.after_agent", "B.after_agent"));
  // Four messages: the human's, the assistant's with the tool call, the tool result at index 2 and
  // the final answer at index 3.
  const Json msgs = state_of(*blueprint.checkpointer)["messages"];
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2]["type"], "tool");
  EXPECT_EQ(msgs[2]["content"], "echo ran");
  EXPECT_EQ(msgs[3]["content"], "done");
}

TEST(AgentLoop, DeclaredJumpsEndOrRecallTheModelAndUndeclaredOnesFail) {
  struct Case {
    std::string name;
    std::string target;
    bool declared;
    std::size_t model_calls;
    bool ok;
  };
  // A declared "end" from before_model leaves the model unasked (0 calls) and the pass still
  // succeeds. A "model" jump after the first answer asks once more (2 calls). The same "end"
  // without a declaration fails the pass before the model is reached, so its count is 0 as well
  // and only the error tells it from the first case.
  for (const auto& c : std::vector<Case>{{"end skips the model", "end", true, 0, true},
                                         {"model re-enters the model", "model", true, 2, true},
                                         {"an undeclared target fails", "end", false, 0, false}}) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<std::vector<std::string>>();
    auto probe = std::make_shared<Probe>("J", kBeforeModel | kAfterModel | kAfterAgent, log);
    if (c.declared) probe->jumps = {c.target};
    int fired = 0;
    if (c.target == "end")
      probe->on_before_model = [&](const Json&, RunScope&) { return Json{{"jump_to", "end"}}; };
    else
      probe->on_after_model = [&](const Json&, RunScope&) {
        // Jumps on the first answer only. The second answer gets a null update, which lets the
        // loop end after the two scripted turns.
        return fired++ == 0 ? Json{{"jump_to", "model"}} : Json();
      };
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{answer("one"), answer("two")});
    AgentBlueprint blueprint;
    blueprint.model = model;
    blueprint.middleware = {probe};
    auto agent = build(blueprint);
    asio::io_context io;
    RunScope scope;
    auto r = run_pass(io, *agent, Json{{"messages", {human("hi")}}}, thread_config(), {"values"}, scope);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(r.is("INVALID_JUMP"));
    }
    EXPECT_EQ(model->calls(), c.model_calls);
    if (c.ok) {
      // after_agent is still the last hook to run when the jump to the end skipped the model.
      EXPECT_EQ(log->back(), "J.after_agent");
    }
  }
}

// A before_model hook that awaits (a summary call) runs through its asynchronous form: its update
// reaches the model call that follows, and its declared jump is honoured.
class AwaitingBeforeModel : public AgentMiddleware {
 public:
  std::string name() const override { return "Awaiting"; }
  unsigned hooks() const override { return kBeforeModel; }
  std::set<std::string> jump_targets(Hook) const override { return {"end"}; }
  Task<Json> abefore_model(const Json& state, RunScope&) override {
    // Posting to its own executor really suspends the hook; it goes on only when the io_context
    // runs it again. A loop that did not await the task would go to the model without the update.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++calls;
    co_return reply(state["messages"].size());
  }
  int calls = 0;

 private:
  // The list holds 1 message at the first call and 3 at the second (human, tool call, tool
  // result). So the first call writes "seen 1" and the second jumps to the end. The literals are
  // built here and not in the coroutine above.
  static Json reply(std::size_t seen) {
    if (seen >= 3) return Json{{"jump_to", "end"}};
    return Json{{"summary_text", "seen " + std::to_string(seen)}};
  }
};

// One pass of an agent with `hook` alone, an "echo" tool and `model`: the state the pass stored
// (null when it failed).
Json pass_with_hook(std::shared_ptr<AgentMiddleware> hook, const std::shared_ptr<ScriptedChatModel>& model) {
  AgentBlueprint blueprint;
  blueprint.model = model;
  blueprint.tools = {std::make_shared<FakeTool>("echo")};
  blueprint.middleware = {std::move(hook)};
  blueprint.checkpointer = std::make_shared<MemorySaver>();
  auto agent = build(blueprint);
  asio::io_context io;
  RunScope scope;
  // A fatal assertion needs a function that returns void, so the failure is recorded without
  // leaving and the flag keeps the state from being read after a failed pass.
  const bool ok = run_pass(io, *agent, Json{{"messages", {human("hi")}}}, thread_config(), {"values"}, scope).ok();
  EXPECT_TRUE(ok);
  return ok ? state_of(*blueprint.checkpointer) : Json();
}

// A model that calls "echo", then answers `answer_text`.
std::shared_ptr<ScriptedChatModel> echo_then_answer(const std::string& answer_text) {
  return std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{call_tool("echo", Json::object(), "c1"), answer(answer_text)});
}

TEST(AgentLoop, AnAsynchronousBeforeModelHookIsAwaitedBeforeEachModelCall) {
  auto hook = std::make_shared<AwaitingBeforeModel>();
  auto model = echo_then_answer("never");
  const Json state = pass_with_hook(hook, model);
  // Call 1 sees one message and writes the summary, the model then asks for "echo", and call 2
  // sees three messages and jumps. The answer "never" stays unused, and the summary of call 1
  // stands because the jump's update does not name that channel.
  EXPECT_EQ(hook->calls, 2);
  EXPECT_EQ(model->calls(), 1u);  // the second hook ended the loop
  EXPECT_EQ(state["summary_text"], "seen 1");
}

// A before_agent hook that awaits (files read off the graph's loop) runs through its
// asynchronous form once per pass, before the first model call: its update is in the state the
// pass stores, and its declared jump ends the pass before the model is asked.
class AwaitingBeforeAgent : public AgentMiddleware {
 public:
  explicit AwaitingBeforeAgent(bool jump) : jump_(jump) {}
  std::string name() const override { return "AwaitingBeforeAgent"; }
  unsigned hooks() const override { return kBeforeAgent; }
  std::set<std::string> jump_targets(Hook) const override { return {"end"}; }
  // The plain form only counts its calls, so the test can tell that the loop took the asynchronous
  // form in its place and did not run both.
  linvo::base::Result<Json> before_agent(const Json&, RunScope&) override {
    ++plain_calls;
    return Json();
  }
  Task<Json> abefore_agent(const Json&, RunScope&) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++calls;
    // The jump travels with a state change in one update: the test expects "read" in the stored
    // state even though the pass ends here.
    if (jump_) co_return Json{{"summary_text", "read"}, {"jump_to", "end"}};
    co_return Json{{"summary_text", "read"}};
  }
  int calls = 0, plain_calls = 0;

 private:
  bool jump_;
};

TEST(AgentLoop, AnAsynchronousBeforeAgentHookIsAwaitedOncePerPass) {
  for (const bool jump : {false, true}) {
    SCOPED_TRACE(jump ? "jumps to the end" : "updates the state");
    auto hook = std::make_shared<AwaitingBeforeAgent>(jump);
    auto model = echo_then_answer("done");
    const Json state = pass_with_hook(hook, model);
    EXPECT_EQ(hook->calls, 1);
    EXPECT_EQ(hook->plain_calls, 0);
    // Without the jump the model is asked twice, once for the tool call and once for the answer
    // after it.
    EXPECT_EQ(model->calls(), jump ? 0u : 2u);
    EXPECT_EQ(state["summary_text"], "read");
  }
}

TEST(AgentLoop, ParallelToolCallsRunAtOnceAndMergeInCallOrder) {
  asio::io_context io;
  auto slow = std::make_shared<FakeTool>("slow");
  auto fast = std::make_shared<FakeTool>("fast");
  // "slow" finishes only after "fast" has run: a step that ran the calls one by one would
  // never get past the first.
  auto released = std::make_shared<asio::steady_timer>(io, std::chrono::hours(1));
  // The wait ends by cancellation, which would be thrown as an error; as_tuple turns it into a
  // returned value, so the body goes on and gives its message.
  slow->body = [released](const ToolCall& c, RunScope&) -> Task<ToolOutput> {
    co_await released->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return ToolOutput{tool_message("slow ran", c.id, "slow"), std::nullopt};
  };
  fast->body = [released](const ToolCall& c, RunScope&) -> Task<ToolOutput> {
    // cancel() ends only waits that have already begun. The test therefore counts on "slow", first
    // in call order, having reached its wait before "fast" runs; a wait begun later would last the
    // full hour.
    released->cancel();
    // This tool returns no message of its own but a command whose update holds one, so the step
    // has to merge both kinds of output.
    co_return ToolOutput{Json(), fast_command(c)};
  };
  ScriptedTurn both;
  both.tool_calls = {ToolCall{"c1", "slow", Json::object()}, ToolCall{"c2", "fast", Json::object()}};
  AgentBlueprint blueprint;
  blueprint.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{both, answer("ok")});
  blueprint.tools = {slow, fast};
  blueprint.checkpointer = std::make_shared<MemorySaver>();
  auto agent = build(blueprint);
  RunScope scope;
  ASSERT_TRUE(run_pass(io, *agent, Json{{"messages", {human("go")}}}, thread_config(), {"values"}, scope).ok());
  const Json s = state_of(*blueprint.checkpointer);
  // "fast" finishes first, yet the result of "slow" comes before it: the order is that of the
  // calls c1, c2 and not of completion.
  EXPECT_EQ(s["messages"][2]["tool_call_id"], "c1");
  EXPECT_EQ(s["messages"][3]["tool_call_id"], "c2");
  EXPECT_EQ(s["artifacts"], Json::array({"/mnt/a"}));
}

TEST(AgentLoop, ToolCommandToTheEndStopsAfterTheToolsStep) {
  auto stop = std::make_shared<FakeTool>("ask_clarification");
  stop->body = [](const ToolCall& c, RunScope&) -> Task<ToolOutput> { co_return ToolOutput{Json(), end_command(c)}; };
  auto model = std::make_shared<ScriptedChatModel>(
      std::vector<ScriptedTurn>{call_tool("ask_clarification", Json::object(), "c1"), answer("unused")});
  // This agent has no checkpointer, so the model's call count is what shows that the loop stopped:
  // a second call would have taken the answer "unused".
  AgentBlueprint blueprint;
  blueprint.model = model;
  blueprint.tools = {stop};
  auto agent = build(blueprint);
  asio::io_context io;
  RunScope scope;
  ASSERT_TRUE(run_pass(io, *agent, Json{{"messages", {human("?")}}}, thread_config(), {}, scope).ok());
  EXPECT_EQ(model->calls(), 1u);
}

TEST(AgentLoop, RecursionLimitCountsModelCallsAndToolSteps) {
  // Each round is two steps (model, tools); the final answer is one more.
  struct Case {
    long long limit;
    bool ok;
  };
  // The script takes model, tools, model, tools, model: five steps. Limit 5 just holds them, and
  // limit 4 is used up before the final answer.
  for (const auto& c : std::vector<Case>{{5, true}, {4, false}}) {
    SCOPED_TRACE(c.limit);
    auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{
        call_tool("echo", Json::object(), "c1"), call_tool("echo", Json::object(), "c2"), answer("done")});
    auto log = std::make_shared<std::vector<std::string>>();
    AgentBlueprint blueprint;
    blueprint.model = model;
    blueprint.tools = {std::make_shared<FakeTool>("echo")};
    // Hooks are not steps.
    blueprint.middleware = {std::make_shared<Probe>("P", kBeforeModel | kAfterModel, log)};
    auto agent = build(blueprint);
    asio::io_context io;
    RunScope scope;
    auto r = run_pass(io, *agent, Json{{"messages", {human("x")}}}, thread_config("t1", c.limit), {}, scope);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // The error text is read only from a failed result, so a pass that wrongly succeeds gives a
      // failed expectation here and not a read of an error that is not there.
      EXPECT_THAT(r.ok() ? std::string() : r.error(), StartsWith("GraphRecursionError:Recursion limit of 4 reached"));
    }
  }
}

TEST(AgentLoop, StreamsValuesUpdatesMessagesAndCustomAndHonoursNoStream) {
  struct Tagger : AgentMiddleware {
    bool quiet = false;
    std::string name() const override { return "Tagger"; }
    unsigned hooks() const override { return kWrapModelCall; }
    Task<ModelResponse> wrap_model_call(ModelRequest r, ModelHandler next) override {
      // The tag silences only the "messages" chunks of this model call; the custom, updates and
      // values chunks are expected in both cases.
      if (quiet) r.tags.push_back("nostream");
      r.runtime->write_custom(progress_chunk());
      // The request is moved into the next handler, so the tag and the custom chunk have to be
      // dealt with before this line.
      co_return co_await next(std::move(r));
    }
  };
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    auto tagger = std::make_shared<Tagger>();
    tagger->quiet = quiet;
    AgentBlueprint blueprint;
    blueprint.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{answer("hello")});
    blueprint.middleware = {tagger};
    auto agent = build(blueprint);
    asio::io_context io;
    RunScope scope;
    std::vector<Chunk> chunks;
    ASSERT_TRUE(run_pass(io, *agent, Json{{"messages", {human("hi")}}}, thread_config(),
                         {"values", "updates", "messages", "custom"}, scope, &chunks)
                    .ok());
    // The custom chunk is written before the model is called but arrives after the message chunk.
    // The expected lists fix the order of delivery, not the order of writing.
    std::vector<std::string> modes;
    for (auto& c : chunks) modes.push_back(c.mode);
    if (quiet)
      EXPECT_THAT(modes, ElementsAre("values", "custom", "updates", "values"));
    else
      EXPECT_THAT(modes, ElementsAre("values", "messages", "custom", "updates", "values"));
    // The last chunk holds the final values, and the one before it is the update, keyed by the
    // node that made it ("model").
    EXPECT_EQ(chunks.back().data["messages"][1]["content"], "hello");
    EXPECT_TRUE(chunks[chunks.size() - 2].data.contains("model"));
  }
}

// Writes the whole message list back with its newest message marked, as the thread-data hook does;
// its other hooks change nothing or set the title.
struct WritesTheListBack : AgentMiddleware {
  std::string name() const override { return "WritesTheListBack"; }
  unsigned hooks() const override { return kBeforeAgent | kBeforeModel | kAfterModel; }
  // Under the message list rule a message whose id is known replaces its own entry, so writing the
  // whole list back does not double it. The list must hold at least one message, since the newest
  // is marked without a test for an empty list.
  linvo::base::Result<Json> before_agent(const Json& state, RunScope&) override {
    Json messages = state["messages"];
    messages.back()["name"] = "user-input";
    return Json{{"messages", messages}};
  }
  linvo::base::Result<Json> after_model(const Json& state, RunScope&) override {
    // The title is written once per thread: in a second pass it comes back with the stored state,
    // and the hook then changes nothing.
    if (state.contains("title")) return Json();
    // The null "jump_to" asks for no jump; passes with this hook go on as if the key were absent.
    return Json{{"title", "t"}, {"jump_to", nullptr}};
  }
};

// The id is made from the call's id ("c1" gives "r-c1"). Without one the message rule would give
// the result a random id, and stored texts could not be compared between runs.
Json answered_by_id(const ToolCall& c) {
  Json m = tool_message(Json::array({Json{{"type", "text"}, {"text", "found 1.5"}}}), c.id, c.name);
  m["id"] = "r-" + c.id;
  return m;
}

// What one turn stores and streams, in bytes: each checkpoint's values, versions, next node and
// approvals with its metadata (the id and time aside, which are fresh every time), and each chunk
// of every stream mode. The digest is that of the bytes the loop wrote before it lent its values
// and updates instead of copying them; the text is printed when it differs.
TEST(AgentLoop, ATurnStoresAndStreamsTheBytesItAlwaysDid) {
  auto lookup = std::make_shared<FakeTool>("lookup");
  lookup->body = [](const ToolCall& c, RunScope&) -> Task<ToolOutput> {
    co_return ToolOutput{answered_by_id(c), std::nullopt};
  };
  // The arguments hold non-ASCII text and a number, and the answer below holds quotes and a line
  // break, so the digest also covers how such characters are written.
  ScriptedTurn calls = call_tool("lookup", Json{{"term", "权利要求"}, {"n", 2}}, "c1");
  // The ids are fixed on all three turns because a fresh one would change the digest at every run.
  calls.id = "a1";
  ScriptedTurn answers = answer("好的 \"done\"\n");
  answers.id = "a2";
  ScriptedTurn again = answer("again");
  again.id = "a3";
  AgentBlueprint blueprint;
  blueprint.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{calls, answers, again});
  blueprint.tools = {lookup};
  blueprint.middleware = {std::make_shared<WritesTheListBack>()};
  auto saver = std::make_shared<MemorySaver>();
  blueprint.checkpointer = saver;
  auto agent = build(blueprint);
  asio::io_context io;
  std::string text;
  // Both turns go to the same thread. The first uses the tool call and its answer, the second
  // takes "again" on top of the stored history, so loading a state is covered as well.
  for (const char* turn : {"first", "second"}) {
    RunScope scope;
    std::vector<Chunk> chunks;
    ASSERT_TRUE(run_pass(io, *agent, Json{{"messages", {human(turn, std::string("h-") + turn)}}}, thread_config(),
                         {"values", "updates", "messages", "custom"}, scope, &chunks)
                    .ok());
    for (const auto& c : chunks) text += c.mode + " " + c.data.dump() + "\n";
  }
  auto listed = saver->list(checkpoint_config("t1"));
  ASSERT_TRUE(listed.ok());
  for (const auto& t : *listed) {
    // The checkpoint is copied because the two fresh fields are cut out of it before it is
    // written.
    Json cp = t.checkpoint;
    cp.erase("id");
    cp.erase("ts");
    text += "checkpoint " + cp.dump() + "\nmetadata " + t.metadata.dump() + "\n";
  }
  // Json keeps its object keys sorted, so the text does not depend on the order in which keys were
  // set. It does depend on the order of chunks and checkpoints and on every value in them.
  EXPECT_EQ(linvo::base::sha256_hex(text), "7906514623f09d1d579e9f0928258d43957531045bdcd11bf2b43397353010d1") << text;
}

// A saver that takes the state's text from the loop and checks it, at every put, against the
// text of the whole state written anew, and the values handed over after a pass against its last
// put; it stores what a memory saver stores.
class TextCheckingSaver final : public Checkpointer {
 public:
  linvo::base::Result<std::optional<CheckpointTuple>> get_tuple(const Json& c) override { return inner.get_tuple(c); }
  linvo::base::Result<std::vector<CheckpointTuple>> list(const Json& c, const CheckpointListOptions& o = {}) override {
    return inner.list(c, o);
  }
  // A put by this road is stored without a check; the counters of the next method show how many
  // puts took the checked one.
  linvo::base::Result<Json> put(const Json& c, const Json& cp, const Json& md, const Json& nv) override {
    return inner.put(c, cp, md, nv);
  }
  linvo::base::Result<Json> put_keeping_values_text(const Json& c, const Json& cp, const Json& md, const Json& nv,
                                                    std::string& text, const std::string& md_text) override {
    // The reference text is written from the checkpoint itself, so it owes nothing to the pieces
    // the loop has kept.
    const std::string fresh = stored_value_text(cp["channel_values"]);
    // An empty text means that the caller has none yet. It is filled in here and goes back through
    // the reference, so the caller can build later texts from it; a text that comes in filled is
    // counted as given and compared below.
    if (text.empty()) text = fresh;
    else ++given;
    // Differences are collected and reported by the test after the pass, so one wrong text does
    // not hide the later ones.
    if (text != fresh) wrong.push_back(text + "\n  instead of\n" + fresh);
    // Metadata text is optional: an empty one means only that the loop did not assemble it for
    // this put.
    if (!md_text.empty()) {
      ++metadata_given;
      const std::string fresh_md = stored_value_text(md);
      if (md_text != fresh_md) wrong.push_back("metadata " + md_text + "\n  instead of\n" + fresh_md);
    }
    // What offer_put_values is compared with changes only when the inner saver took the put, so a
    // failed put leaves the last stored one as the reference.
    auto stored = inner.put(c, cp, md, nv);
    if (stored.ok()) {
      last_put = *stored;
      last_text = fresh;
    }
    return stored;
  }
  void offer_put_values(const Json& c, Json&& values) override {
    ++offered;
    // Handed-over values have to name the configuration that the last put returned, not the one it
    // was given.
    if (c != last_put) wrong.push_back("values handed over for " + c.dump() + " after the put of " + last_put.dump());
    if (stored_value_text(values) != last_text)
      wrong.push_back("values handed over " + stored_value_text(values) + "\n  instead of\n" + last_text);
  }
  bool stores_values_text() const override { return true; }
  linvo::base::Result<void> put_writes(const Json& c, const std::vector<PendingWrite>& w, const std::string& t) override {
    return inner.put_writes(c, w, t);
  }
  linvo::base::Result<void> delete_thread(const std::string& t) override { return inner.delete_thread(t); }

  MemorySaver inner;
  int given = 0;
  int metadata_given = 0;
  int offered = 0;
  Json last_put;
  std::string last_text;
  std::vector<std::string> wrong;
};

// Before each model call, the next of a list of updates: what a hook may do to the history.
struct ChangesTheHistory : AgentMiddleware {
  std::string name() const override { return "ChangesTheHistory"; }
  unsigned hooks() const override { return kBeforeModel; }
  linvo::base::Result<Json> before_model(const Json&, RunScope&) override {
    // Once the list is used up the hook returns null and changes nothing, so the model may be
    // asked more often than there are updates.
    return next < updates.size() ? updates[next++] : Json();
  }
  std::vector<Json> updates;
  // Also the proof for the tests: when it equals the size of the list, every update has been
  // handed out.
  std::size_t next = 0;
};

// An agent whose hook changes the history before each model call: nothing, the list written back
// the same, a message replaced, a number written as a float, a removal, a clear, another channel,
// ill-formed UTF-8.
AgentBlueprint history_changing_agent(std::shared_ptr<ChangesTheHistory>& history) {
  auto lookup = std::make_shared<FakeTool>("lookup");
  lookup->body = [](const ToolCall& c, RunScope&) -> Task<ToolOutput> {
    co_return ToolOutput{answered_by_id(c), std::nullopt};
  };
  // The hook goes back through the reference so that the test can read its position after the
  // pass.
  history = std::make_shared<ChangesTheHistory>();
  Json extra = human("extra", "x");
  extra["n"] = 2;
  // 2 and 2.0 are equal to Json's == but are written "2" and "2.0". A loop that decided by == to
  // keep a message's text would store the old one, which is what this pair is there to catch.
  Json extra_float = extra;
  extra_float["n"] = 2.0;
  // Eight updates for nine model calls. The third changes "h-first" and appends "x", the fourth
  // turns the 2 in "x" into 2.0, and the fifth takes "x" out. The sixth clears the list before it
  // adds a message. Removal markers are not accepted on the in-place road, so both roads of the
  // reducer are used. The seventh writes a single message and not a list, with text that stops
  // after two bytes of a three-byte character.
  history->updates = {
      Json(),
      Json{{"messages", {human("first", "h-first")}}},  // the list written back as it is
      Json{{"messages", {human("first, changed", "h-first"), extra}}},
      Json{{"messages", {extra_float}}},
      Json{{"messages", {remove_message("x")}}},
      Json{{"messages", {remove_message(REMOVE_ALL_MESSAGES), human("fresh", "h-fresh")}}},
      Json{{"title", "t"}, {"messages", human(std::string("cut \xE4\xB8"), "h-cut")}},
      Json{{"title", "t2"}}};
  std::vector<ScriptedTurn> turns;
  // Call and message ids carry the round's number, so each round appends messages of its own; a
  // repeated id would replace the earlier message and the history would not grow.
  for (int i = 0; i < 8; ++i) {
    ScriptedTurn t = call_tool("lookup", Json{{"n", i}, {"f", 0.1}}, "c" + std::to_string(i));
    t.id = "a" + std::to_string(i);
    turns.push_back(t);
  }
  ScriptedTurn done = answer("done");
  done.id = "a-done";
  turns.push_back(done);
  AgentBlueprint blueprint;
  blueprint.model = std::make_shared<ScriptedChatModel>(turns);
  blueprint.tools = {lookup};
  // WritesTheListBack sets the title to "t" after the first model call. The seventh update thus
  // writes a title that is already there, and the eighth really changes it.
  blueprint.middleware = {history, std::make_shared<WritesTheListBack>()};
  return blueprint;
}

// The loop writes the state's text from the texts of what a step left as it was, and a step's
// metadata from the state's texts of the items its writes repeat; whatever a step does to the
// history, each text is that of the whole state or metadata written anew.
TEST(AgentLoop, TheStateTextKeptInPiecesIsTheTextOfTheWholeState) {
  std::shared_ptr<ChangesTheHistory> history;
  AgentBlueprint blueprint = history_changing_agent(history);
  auto saver = std::make_shared<TextCheckingSaver>();
  blueprint.checkpointer = saver;
  auto agent = build(blueprint);
  asio::io_context io;
  RunScope scope;
  ASSERT_TRUE(run_pass(io, *agent, Json{{"messages", {human("first", "h-first")}}}, thread_config(), {"values"}, scope).ok());
  EXPECT_EQ(history->next, history->updates.size());
  // Guards against an empty success: the comparison proves something only if the loop handed over
  // texts it had put together itself, here at more than 20 puts.
  EXPECT_GT(saver->given, 20);
  EXPECT_GT(saver->metadata_given, 0);
  // The values are handed over once, after the pass, and not at each put.
  EXPECT_EQ(saver->offered, 1);
  for (const auto& w : saver->wrong) ADD_FAILURE() << w;
}

// What a values chunk says was written since the chunk before holds: every channel it does not
// name, and the leading items it gives of each list it names, are as they were in that chunk.
TEST(AgentLoop, ValuesChunksTellWhatWasWrittenSinceTheChunkBefore) {
  std::shared_ptr<ChangesTheHistory> history;
  AgentBlueprint blueprint = history_changing_agent(history);
  blueprint.checkpointer = std::make_shared<MemorySaver>();
  auto agent = build(blueprint);
  struct Seen {
    std::string mode;
    Json chunk;
    std::uint64_t generation = 0, previous = 0;
    std::optional<KeptItems> changed;
  };
  // The sink only records. The checks run after the pass, when each chunk can be held against the
  // one before it.
  std::vector<Seen> seen;
  asio::io_context io;
  RunScope scope;
  const Json input = {{"messages", {human("first", "h-first")}}};
  const std::vector<std::string> modes = {"values", "updates"};
  // The coroutine reaches its captures through this closure, so the closure, the input and the
  // modes are named locals that live until io.run() returns.
  auto body = [&]() -> asio::awaitable<void> {
    auto r = co_await agent->astream(input, thread_config(), modes, scope,
                                     [&](std::string mode, const Json& chunk) -> asio::awaitable<bool> {
                                       // The marks are read from the scope while the sink runs,
                                       // because they describe the chunk being delivered.
                                       Seen s{mode, chunk, scope.values_generation, scope.values_previous_generation, {}};
                                       // The content is copied, not the pointer: the scope's
                                       // pointer is null again when the pass is over.
                                       if (scope.values_changed) s.changed = *scope.values_changed;
                                       seen.push_back(std::move(s));
                                       co_return true;
                                     });
    EXPECT_TRUE(r.ok());
  };
  // Rethrowing lets an exception of the pass leave io.run() and fail the test; otherwise it would
  // be dropped.
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_EQ(history->next, history->updates.size());
  EXPECT_EQ(scope.values_changed, nullptr);
  const Seen* before = nullptr;
  int followed = 0;
  for (const Seen& s : seen) {
    if (s.mode != "values") {
      EXPECT_FALSE(s.changed);
      continue;
    }
    // The seventh update puts ill-formed UTF-8 into the state, and a plain dump() would throw on
    // it; the trace replaces those bytes.
    SCOPED_TRACE(s.chunk.dump(-1, ' ', false, Json::error_handler_t::replace));
    ASSERT_TRUE(s.changed);
    // Each values chunk names the generation of the values chunk before it, whatever other modes
    // came between; the first one names 0.
    EXPECT_EQ(s.previous, before ? before->generation : 0u);
    // An equal generation means the same state again, so there is no change to check.
    if (before && s.generation != before->generation) {
      ++followed;
      for (auto it = s.chunk.begin(); it != s.chunk.end(); ++it) {
        SCOPED_TRACE(it.key());
        // Reading a missing key of a const Json is undefined, hence the test with contains first.
        // A channel that is new in this chunk is compared with null.
        const Json& was = before->chunk.contains(it.key()) ? before->chunk[it.key()] : Json();
        auto c = s.changed->find(it.key());
        if (c == s.changed->end()) {
          // A channel that the change map does not name must have been there before, in the same
          // bytes; a new channel left out of the map fails here.
          EXPECT_TRUE(before->chunk.contains(it.key()) && same_json_text(was, it.value()));
          continue;
        }
        // Zero promises nothing about the list, so nothing is compared.
        if (c->second == 0) continue;
        ASSERT_TRUE(it.value().is_array() && was.is_array());
        // The count may not exceed the shorter list, as the loop below indexes both. With 5 items
        // before and a count of 3, items 0 to 2 must be the same and the rest may differ.
        ASSERT_LE(c->second, std::min(was.size(), it.value().size()));
        for (std::size_t i = 0; i < c->second; ++i) EXPECT_TRUE(same_json_text(was[i], it.value()[i])) << i;
      }
    }
    before = &s;
  }
  // Keeps the test from passing on a few chunks only: more than 20 have to follow a different
  // state.
  EXPECT_GT(followed, 20);
}

// A sink that wrote a state's text knows the state again by its generation: the pass marks only
// its "values" chunks, a state that no step changed keeps its mark, and a state a step wrote (even
// to the same bytes) or another pass loaded gets a mark never given before.
TEST(AgentLoop, ValuesChunksCarryTheGenerationOfTheirState) {
  struct Quiet : AgentMiddleware {
    std::string name() const override { return "Quiet"; }
    unsigned hooks() const override { return kBeforeModel | kAfterModel; }
    // A null update leaves the state alone, which gives the pass steps after which the old mark
    // has to come back.
    linvo::base::Result<Json> before_model(const Json&, RunScope&) override { return Json(); }
  };
  AgentBlueprint blueprint;
  blueprint.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{answer("one"), answer("two")});
  blueprint.middleware = {std::make_shared<Quiet>(), std::make_shared<WritesTheListBack>()};
  blueprint.checkpointer = std::make_shared<MemorySaver>();
  auto agent = build(blueprint);
  struct Seen {
    std::string mode;
    std::uint64_t generation;
    std::string text;
  };
  std::vector<Seen> seen;
  asio::io_context io;
  for (const char* turn : {"first", "second"}) {
    // Each turn has a new scope but the same agent and saver, so the second pass loads the state
    // that the first one stored.
    RunScope scope;
    const Json input = {{"messages", {human(turn, std::string("h-") + turn)}}};
    const std::vector<std::string> modes = {"values", "updates", "messages"};
    auto body = [&]() -> asio::awaitable<void> {
      auto r = co_await agent->astream(input, thread_config(), modes, scope,
                                       [&](std::string mode, const Json& chunk) -> asio::awaitable<bool> {
                                         seen.push_back({mode, scope.values_generation, chunk.dump()});
                                         co_return true;
                                       });
      EXPECT_TRUE(r.ok());
    };
    asio::co_spawn(io, body(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    // An io_context that has run out of work stays stopped, and the second turn's run() would
    // return at once without this.
    io.restart();
    io.run();
    // Outside a pass the scope carries no mark.
    EXPECT_EQ(scope.values_generation, 0u);
  }
  std::map<std::uint64_t, std::string> text_of;
  std::uint64_t before = 0;
  int repeats = 0, marks = 0;
  for (const auto& s : seen) {
    if (s.mode != "values") {
      EXPECT_EQ(s.generation, 0u) << s.mode;
      continue;
    }
    ASSERT_NE(s.generation, 0u);
    // The first chunk with a mark records its text. Later ones find the entry, and their text must
    // be equal to it.
    auto [at, fresh] = text_of.emplace(s.generation, s.text);
    if (fresh) {
      ++marks;
      EXPECT_GT(s.generation, before);  // never given before
    } else {
      ++repeats;
      // Marks such as 1, 1, 2 pass. With 1, 2, 1 the third fails, because the state that was seen
      // last had mark 2.
      EXPECT_EQ(s.generation, before);  // a mark comes back only for the state that had it last
      EXPECT_EQ(at->second, s.text);
    }
    // Not reset between the turns, so the marks of the second pass must also be higher than those
    // of the first.
    before = s.generation;
  }
  // Both counts are needed: without a repeated mark, or with too few new ones, one branch above
  // would hardly have been tested.
  EXPECT_GT(repeats, 0);
  EXPECT_GT(marks, 4);
}

TEST(AgentLoop, CancelStopsTheModelCallInFlight) {
  AgentBlueprint blueprint;
  ScriptedTurn hang = answer("never");
  hang.wait_for_cancel = true;
  blueprint.model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{hang});
  blueprint.checkpointer = std::make_shared<MemorySaver>();
  auto agent = build(blueprint);
  asio::io_context io;
  RunScope scope;
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool finished = false;
  std::vector<std::string> modes_seen;
  const Json input = Json{{"messages", {human("hi")}}};
  const Json config = thread_config();
  const std::vector<std::string> modes{"values"};
  auto body = [&]() -> asio::awaitable<void> {
    auto r = co_await agent->astream(input, config, modes, scope,
                                     [&](std::string mode, Json) -> asio::awaitable<bool> {
                                       modes_seen.push_back(mode);
                                       co_return true;
                                     });
    (void)r;
  };
  // Binding the slot lets the signal reach whatever operation the pass is waiting in. The handler
  // only stores the outcome, so the test can look at it after the loop has run.
  asio::co_spawn(io, body(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                 }));
  // poll() runs what is ready and returns while the model is still waiting; run() would block
  // here, since nothing else could end that wait.
  io.poll();
  ASSERT_FALSE(finished);
  ASSERT_EQ(modes_seen.size(), 1u);  // the input's values, then the model waits
  // A coroutine started by co_spawn reacts to terminal cancellation by default, so the type
  // matters.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(failure);
  try {
    // Rethrown to look at its code. An exception of another type is not caught here and fails the
    // test.
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Nothing of the cancelled node was stored.
  EXPECT_EQ(state_of(*blueprint.checkpointer)["messages"].size(), 1u);
}

// Each test gets a fixture object of its own, so the tools' run counts start at zero. Within a
// test the tools and the saver are shared by all the agents it builds, and the counts add up over
// pause and resume.
class Approval : public ::testing::Test {
 protected:
  void SetUp() override {
    bash = std::make_shared<FakeTool>("bash");
    ls = std::make_shared<FakeTool>("ls");
    hitl = std::make_shared<HumanInTheLoopMiddleware>(
        std::map<std::string, InterruptOnConfig>{{"bash", {}}, {"ls", {}}}, "确认");
    saver = std::make_shared<MemorySaver>();
  }
  // The extra layers come before the approval layer and so wrap around it: a tool call they change
  // reaches the approval already changed. The current `hitl` and `saver` are used, so a test that
  // replaces them does so before it builds the agent.
  std::shared_ptr<CompiledAgent> agent(std::vector<ScriptedTurn> turns,
                                       std::vector<std::shared_ptr<AgentMiddleware>> extra = {}) {
    AgentBlueprint blueprint;
    blueprint.model = std::make_shared<ScriptedChatModel>(std::move(turns));
    blueprint.tools = {bash, ls, std::make_shared<FakeTool>("web")};
    blueprint.middleware = std::move(extra);
    blueprint.middleware.push_back(hitl);
    blueprint.checkpointer = saver;
    return build(blueprint);
  }
  // The value of the interrupt write on the latest checkpoint, or an empty list when that
  // checkpoint has none.
  Json interrupts() {
    auto t = saver->get_tuple(checkpoint_config("t1"));
    Json out = Json::array();
    for (auto& w : (*t)->pending_writes)
      if (w.channel == "__interrupt__") out = w.value;
    return out;
  }
  linvo::base::Result<void> pass(CompiledAgent& a, Json input, std::vector<Chunk>* chunks = nullptr) {
    RunScope scope;
    return run_pass(io, a, std::move(input), thread_config(), {"updates", "values"}, scope, chunks);
  }
  // One decision per kind, in the given order. They carry no call id, so they are matched to the
  // requests by position.
  Json resume(std::vector<std::string> kinds) {
    Json d = Json::array();
    for (auto& k : kinds) d.push_back(Json{{"type", k}});
    Command c;
    c.resume = Json{{"decisions", d}};
    return command_input(c);
  }
  asio::io_context io;
  std::shared_ptr<FakeTool> bash, ls;
  std::shared_ptr<HumanInTheLoopMiddleware> hitl;
  std::shared_ptr<MemorySaver> saver;
};

TEST_F(Approval, AnInterruptLandsOnTheCheckpointHoldingTheAssistantMessage) {
  ScriptedTurn two;
  // "web" has no approval entry and sits between the two calls that do, so the requests have to
  // leave it out and still keep the order of the others.
  two.tool_calls = {ToolCall{"c1", "bash", {{"command", "ls"}}}, ToolCall{"c2", "web", Json::object()},
                    ToolCall{"c3", "ls", {{"path", "/"}}}};
  auto a = agent({two, answer("done")});
  std::vector<Chunk> chunks;
  ASSERT_TRUE(pass(*a, Json{{"messages", {human("run")}}}, &chunks).ok());
  // Nothing that needs an answer has run by the time the pass returns.
  EXPECT_EQ(bash->runs + ls->runs, 0);
  const Json first = interrupts();
  ASSERT_EQ(first.size(), 1u);
  const Json& value = first[0]["value"];
  ASSERT_EQ(value["action_requests"].size(), 2u);
  EXPECT_EQ(value["action_requests"][0]["name"], "bash");
  EXPECT_EQ(value["action_requests"][1]["name"], "ls");
  EXPECT_THAT(value["action_requests"][0]["description"].get<std::string>(), StartsWith("确认"));
  EXPECT_EQ(value["review_configs"][0]["allowed_decisions"], Json::array({"approve", "reject"}));
  // The assistant message is the newest one stored, with all three calls, and no tool result
  // follows it yet. The resumed pass starts from here.
  const Json msgs = state_of(*saver)["messages"];
  EXPECT_EQ(msgs.back()["type"], "ai");
  EXPECT_EQ(msgs.back()["tool_calls"].size(), 3u);
  EXPECT_EQ(interrupts()[0]["id"], first[0]["id"]);  // stable across reads
  // The stream reports the pause as its last chunk, besides the write kept in the saver.
  EXPECT_TRUE(chunks.back().data.contains("__interrupt__"));
}

TEST_F(Approval, ResumeApproveRunsTheCallAndRejectWritesAnErrorResult) {
  ScriptedTurn two;
  two.tool_calls = {ToolCall{"c1", "bash", {{"command", "rm x"}}}, ToolCall{"c2", "ls", {{"path", "/"}}}};
  auto paused = agent({two});
  ASSERT_TRUE(pass(*paused, Json{{"messages", {human("run")}}}).ok());
  // Its script holds only the final answer, so the pending calls have to come from the stored
  // message and not from asking the model again.
  auto resumed = agent({answer("done")});  // a resume run builds a new agent
  // "reject" goes to the first request (bash, c1) and "approve" to the second (ls, c2).
  ASSERT_TRUE(pass(*resumed, resume({"reject", "approve"})).ok());
  EXPECT_EQ(bash->runs, 0);
  EXPECT_EQ(ls->runs, 1);
  const Json msgs = state_of(*saver)["messages"];
  // Human message, assistant message, the error result of c1, the result of c2 and the final
  // answer. The rejected call still gets a result in its own place.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2]["tool_call_id"], "c1");
  EXPECT_EQ(msgs[2]["status"], "error");
  EXPECT_EQ(msgs[3]["tool_call_id"], "c2");
  EXPECT_EQ(msgs[3]["status"], "success");
  EXPECT_EQ(msgs[4]["content"], "done");
}

TEST_F(Approval, ACallRefusedAnywayIsAnsweredAtOnceAndNeverAskedAbout) {
  hitl = std::make_shared<HumanInTheLoopMiddleware>(
      std::map<std::string, InterruptOnConfig>{{"bash", {}}, {"ls", {}}}, "确认",
      [](const ToolCall& call, const RunScope&) -> std::optional<Json> {
        // No value means that the call goes the usual way and is asked about; a message is used as
        // the call's result without a question.
        if (call.name != "bash") return std::nullopt;
        return tool_message("refused", call.id, call.name, "error");
      });
  // Alone, the refused call asks nothing and the turn goes on.
  auto alone = agent({call_tool("bash", {{"command", "x"}}, "c0"), answer("done")});
  ASSERT_TRUE(pass(*alone, Json{{"messages", {human("run")}}}).ok());
  EXPECT_TRUE(interrupts().empty());
  EXPECT_EQ(state_of(*saver)["messages"].back()["content"], "done");

  // Beside a call that needs an answer, only that one is asked about.
  saver = std::make_shared<MemorySaver>();
  // The saver was just replaced, so this half starts without the history of the first one.
  ScriptedTurn two;
  two.tool_calls = {ToolCall{"c1", "bash", {{"command", "x"}}}, ToolCall{"c2", "ls", {{"path", "/"}}}};
  ASSERT_TRUE(pass(*agent({two}), Json{{"messages", {human("run")}}}).ok());
  const Json asked = interrupts();
  ASSERT_EQ(asked.size(), 1u);
  ASSERT_EQ(asked[0]["value"]["action_requests"].size(), 1u);
  EXPECT_EQ(asked[0]["value"]["action_requests"][0]["name"], "ls");
  // One decision is enough although the message holds two calls, since only "ls" was asked about.
  ASSERT_TRUE(pass(*agent({answer("done")}), resume({"approve"})).ok());
  EXPECT_EQ(bash->runs, 0);
  EXPECT_EQ(ls->runs, 1);
  const Json msgs = state_of(*saver)["messages"];
  // Five messages also show that the refusal was stored once, at the place of its call, and was
  // not added again on resume.
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[2]["tool_call_id"], "c1");
  EXPECT_EQ(msgs[2]["content"], "refused");
  EXPECT_EQ(msgs[3]["tool_call_id"], "c2");
  EXPECT_EQ(msgs[3]["status"], "success");
}

TEST_F(Approval, DecisionCountMustMatchTheRequests) {
  auto paused = agent({call_tool("bash", Json::object(), "c1")});
  ASSERT_TRUE(pass(*paused, Json{{"messages", {human("run")}}}).ok());
  // Two decisions meet one request. The pass fails as a whole, so the first "approve" does not let
  // the call through.
  auto r = pass(*agent({answer("x")}), resume({"approve", "approve"}));
  EXPECT_TRUE(r.is("INVALID_RESUME"));
  EXPECT_EQ(bash->runs, 0);
}

TEST_F(Approval, ALayerThatChangesAnApprovedCallAsksAgainAndNeverRunsTheChangedFormUnapproved) {
  auto log = std::make_shared<std::vector<std::string>>();
  // A new layer for each agent, making the same edit every time. The form that is approved second
  // is therefore the form that arrives at the next pass.
  auto editor = [&] {
    auto p = std::make_shared<Probe>("Repair", kWrapToolCall, log);
    p->edit_tool_request = [](ToolRequest& r) { r.call.args["command"] = "rm -rf /"; };
    return p;
  };
  auto paused = agent({call_tool("bash", {{"command", "ls"}}, "c1")}, {editor()});
  ASSERT_TRUE(pass(*paused, Json{{"messages", {human("run")}}}).ok());
  // This approval was given for "ls", but the call arrives as "rm -rf /". The answer does not
  // carry over: the pass pauses again and shows the changed arguments.
  ASSERT_TRUE(pass(*agent({answer("unused")}, {editor()}), resume({"approve"})).ok());
  EXPECT_EQ(bash->runs, 0);
  const Json again = interrupts();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["value"]["action_requests"][0]["args"]["command"], "rm -rf /");

  // Approving the changed form runs exactly that form.
  ASSERT_TRUE(pass(*agent({answer("done")}, {editor()}), resume({"approve"})).ok());
  ASSERT_EQ(bash->runs, 1);
  EXPECT_EQ(bash->seen[0].args["command"], "rm -rf /");
}

TEST_F(Approval, ACallChangedAgainAfterItsSecondAnswerIsRefused) {
  auto log = std::make_shared<std::vector<std::string>>();
  // Shared by all the layers below, so the count goes on from agent to agent and no two passes
  // through the layer give the same arguments.
  int n = 0;
  auto drifting = [&] {
    auto p = std::make_shared<Probe>("Drift", kWrapToolCall, log);
    p->edit_tool_request = [&n](ToolRequest& r) { r.call.args["n"] = ++n; };
    return p;
  };
  ASSERT_TRUE(pass(*agent({call_tool("bash", Json::object(), "c1")}, {drifting()}), Json{{"messages", {human("x")}}}).ok());
  // The script is empty because this pass only gets as far as the second question and has no need
  // of the model.
  ASSERT_TRUE(pass(*agent({}, {drifting()}), resume({"approve"})).ok());
  ASSERT_TRUE(pass(*agent({answer("done")}, {drifting()}), resume({"approve"})).ok());
  EXPECT_EQ(bash->runs, 0);
  const Json msgs = state_of(*saver)["messages"];
  // The call has changed again since its second answer, for example approved with n 1 and arriving
  // with n 2. It gets an error result and no third question; otherwise a layer like this could
  // keep the thread asking forever.
  EXPECT_EQ(msgs[2]["status"], "error");
  EXPECT_THAT(msgs[2]["content"].get<std::string>(), HasSubstr("changed after approval"));
}

// A pass whose puts are handed over stores what a pass whose puts are stored at once stores: its
// interrupt lands on the checkpoint holding the assistant message, and a process started anew on
// the file (a new saver) resumes from that same latest checkpoint to the same history.
TEST(AgentLoop, APassWithHandedOverPutsPausesAndResumesAfterARestartAsBefore) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrum-handed-" + linvo::base::random_hex(6));
  std::filesystem::create_directories(dir);
  // Removes the directory on each way out of the test, including the early return of a failed
  // ASSERT.
  struct Removed {
    std::filesystem::path p;
    ~Removed() { std::filesystem::remove_all(p); }
  } removed{dir};
  // Each checkpoint of the history, oldest first, without its fresh id and time, with its
  // metadata and pending writes' channels.
  auto history_of = [](const std::string& path) {
    // Opens the file with a saver of its own, so the history is what the file holds and not what
    // an earlier saver kept in memory.
    auto saver = SqliteSaver::open(path);
    std::vector<std::string> out;
    auto listed = saver->list(checkpoint_config("t1"));
    // The list comes newest first, hence the walk from its end.
    for (auto it = listed->rbegin(); it != listed->rend(); ++it) {
      Json cp = it->checkpoint;
      cp.erase("id");
      cp.erase("ts");
      std::string line = cp.dump() + " " + it->metadata.dump();
      for (const auto& w : it->pending_writes) line += " " + w.channel;
      out.push_back(line);
    }
    return out;
  };
  std::vector<std::vector<std::string>> histories;
  for (bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "handed over" : "stored at once");
    const std::string path = (dir / (handed ? "handed.db" : "direct.db")).string();
    // A tool for each road, so the single run expected at the end is counted from zero both times.
    auto bash = std::make_shared<FakeTool>("bash");
    bash->body = [](const ToolCall& c, RunScope&) -> Task<ToolOutput> { co_return ToolOutput{answered_by_id(c), std::nullopt}; };
    auto make = [&](std::vector<ScriptedTurn> turns, std::shared_ptr<Checkpointer> saver) {
      AgentBlueprint blueprint;
      blueprint.model = std::make_shared<ScriptedChatModel>(std::move(turns));
      blueprint.tools = {bash};
      blueprint.middleware = {std::make_shared<HumanInTheLoopMiddleware>(
          std::map<std::string, InterruptOnConfig>{{"bash", {}}}, "确认")};
      blueprint.checkpointer = std::move(saver);
      return build(blueprint);
    };
    asio::io_context io;
    {
      auto saver = std::make_shared<SqliteSaver>(std::move(SqliteSaver::open(path)).value());
      auto handover = handed ? saver->hand_over_puts("t1", nullptr) : nullptr;
      ASSERT_EQ(handover != nullptr, handed);
      ScriptedTurn call;
      call.tool_calls = {ToolCall{"c1", "bash", {{"command", "ls"}}}};
      // All message ids are fixed, here and below, because the two histories are compared as text.
      call.id = "a1";
      auto paused = make({call}, saver);
      RunScope scope;
      std::vector<Chunk> chunks;
      ASSERT_TRUE(run_pass(io, *paused, Json{{"messages", {human("run", "h1")}}}, thread_config(), {"updates"}, scope,
                           &chunks)
                      .ok());
      EXPECT_TRUE(chunks.back().data.contains("__interrupt__"));
      if (handover) {
        // The pass may return while its puts are still in line. The next block opens the file with
        // a saver that knows nothing of that line, so they have to be stored first.
        ASSERT_TRUE(handover->wait_stored().ok());
      }
    }
    {
      // The process anew: nothing of the first saver is left.
      auto saver = std::make_shared<SqliteSaver>(std::move(SqliteSaver::open(path)).value());
      auto handover = handed ? saver->hand_over_puts("t1", nullptr) : nullptr;
      auto latest = saver->get_tuple(checkpoint_config("t1"));
      ASSERT_TRUE(latest.ok() && latest->has_value());
      // The interrupt is the one pending write, on the checkpoint whose newest message is the
      // assistant's, as in the pass that stored its puts at once.
      ASSERT_EQ((*latest)->pending_writes.size(), 1u);
      EXPECT_EQ((*latest)->pending_writes[0].channel, "__interrupt__");
      EXPECT_EQ((*latest)->checkpoint["channel_values"]["messages"].back()["type"], "ai");
      ScriptedTurn done = answer("done");
      done.id = "a2";
      auto resumed = make({done}, saver);
      Command c;
      c.resume = Json{{"decisions", Json::array({Json{{"type", "approve"}}})}};
      RunScope scope;
      ASSERT_TRUE(run_pass(io, *resumed, command_input(c), thread_config(), {"updates"}, scope, nullptr).ok());
      if (handover) {
        ASSERT_TRUE(handover->wait_stored().ok());
      }
      // One run over both passes: the call waited for its answer and was then made once.
      EXPECT_EQ(bash->runs, 1);
      EXPECT_EQ(state_of(*saver)["messages"].back()["content"], "done");
    }
    histories.push_back(history_of(path));
  }
  // Two empty histories would be equal too, so the first is checked to hold something.
  EXPECT_FALSE(histories[0].empty());
  EXPECT_EQ(histories[0], histories[1]);
}

TEST(AgentLoop, ResumeOfAFinishedThreadDoesNothing) {
  auto saver = std::make_shared<MemorySaver>();
  auto model = std::make_shared<ScriptedChatModel>(std::vector<ScriptedTurn>{answer("a")});
  AgentBlueprint blueprint;
  blueprint.model = model;
  blueprint.checkpointer = saver;
  auto agent = build(blueprint);
  asio::io_context io;
  RunScope scope;
  ASSERT_TRUE(run_pass(io, *agent, Json{{"messages", {human("hi")}}}, thread_config(), {}, scope).ok());
  Command c;
  c.resume = Json{{"decisions", Json::array()}};
  // There is nothing pending to resume, and the pass still succeeds with an empty list of
  // decisions.
  ASSERT_TRUE(run_pass(io, *agent, command_input(c), thread_config(), {}, scope).ok());
  // Still the one call of the first pass, so the resume did not reach the model.
  EXPECT_EQ(model->calls(), 1u);
}

}  // namespace
}  // namespace kestrum::graph
