// Run start, follow and the run task end to end against the fake sidecar and a real
// agent.sqlite, and the recovery pass of the reconcile loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "base/fs.hpp"
#include "desktop/src/agent/driver/execution.hpp"
#include "desktop/src/agent/driver/run.hpp"
#include "desktop/src/agent/ledger/cancel.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/store/intake.hpp"
#include "desktop/src/agent/store/run_options.hpp"
#include "desktop/tests/agent_driver_test_util.hpp"

namespace linvo::app::testing {
namespace {

using agent::driver::follow_run;
using agent::driver::start_run;
using agent::driver::ReconcileOutcome;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Frame = FakeStream::Frame;

// One thread-history checkpoint that belongs to the given run: the human message carries the run
// id in additional_kwargs, which ties the row to the run. The ai message after it holds two bash
// calls, tc1 and tc2, matching in number the two bash interrupts that the permission tests pass
// in.
json anchored_row(const std::string& checkpoint, const std::string& run, json interrupts = json::array()) {
  return {{"checkpoint_id", checkpoint},
          {"values",
           {{"messages", json::array({{{"type", "human"}, {"additional_kwargs", {{"run_id", run}}}},
                                      {{"type", "ai"},
                                       {"tool_calls", json::array({{{"id", "tc1"}, {"name", "bash"}},
                                                                   {{"id", "tc2"}, {"name", "bash"}}})}}})}}},
          {"interrupts", std::move(interrupts)}};
}

// One interrupt with a single bash action request. Two of these with different ids in one
// checkpoint give two permission batches, which the ordering test below relies on.
json bash_interrupt(const std::string& id) {
  return {{"id", id}, {"value", {{"action_requests", json::array({{{"name", "bash"}, {"args", {{"command", "ls"}}}}})}}}};
}

// Brings a turn to the point just before start_run, so that the run tests can exercise the start
// by itself, without the run task around it.
struct RunEnv : DriverEnv {
  // A turn whose session already has a thread, with its intake grant, not yet bound to a run.
  agent::OpenedTurn unbound_turn(const std::string& thread = "thread-1") {
    auto t = open_turn("c1");
    // The thread is bound straight in the ledger here. In the task tests run_execution takes care
    // of the thread, so a turn opened there must not go through this helper.
    auto th = agent::ledger_bind_session_thread(store, t.session_id, thread, "1.0.0", kDigest);
    EXPECT_TRUE(th.ok()) << err(th);
    auto g = agent::store::intake_grant_issue(conn(), store.path, std::nullopt, t.execution_id);
    EXPECT_TRUE(g.ok()) << err(g);
    // start_run takes the objective from this entry, keyed by execution id: the text comes back as
    // linvo_execution_objective in the create body.
    agent::driver::run_binding_put(*driver, t.execution_id, "objective text");
    return t;
  }
  base::Result<agent::driver::StartedRun> start(const agent::OpenedTurn& t, const std::string& thread = "thread-1") {
    // The body holds nothing but an empty input. What the tests later find under config.context
    // was added by start_run from the driver and the binding entry.
    return start_run(json{{"input", json::object()}}, store, t.execution_id, t.run_attempt_id, thread,
                            std::nullopt, *driver);
  }
};

// The id is the text after the last slash, or the whole value when it has no slash, so "abc" gives
// "abc".
TEST(AgentDriverRun, RunIdFromContentLocation) {
  using agent::driver::run_id_from_content_location;
  EXPECT_EQ(run_id_from_content_location("/api/threads/t/runs/run-1"), "run-1");
  EXPECT_EQ(run_id_from_content_location("abc"), "abc");
  // An empty last segment gives no id, and neither does one with a control byte, a non-ASCII byte,
  // a space, a query, a percent escape or "..". The id is checked as it stands, without decoding:
  // "%2e%2e" is turned away just as ".." is.
  for (const char* bad : {"/api/threads/t/runs/", "", "/runs/r\x01", "/runs/r\xc3\xa9", "/runs/a b", "/runs/a?b=1",
                          "/runs/%2e%2e", "/runs/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(run_id_from_content_location(bad));
  }
}

// A stream that breaks off is not a failed start: the run exists, so start_run succeeds and leaves
// a recovery mark in the cursor. A stream that breaks the protocol is an error, though the run
// stays bound and is marked as well.
TEST(AgentDriverRun, StartBindsReadsAndMarksALostStream) {
  RunEnv env;
  struct Case {
    const char* name;
    FakeRun run;
    const char* error;   // empty: started
    const char* cursor;  // the cursor afterwards ("<none>" when no recovery was asked for)
  };
  const FakeStream values = FakeStream::frames({{"values", "1-0", {{"title", "t"}}}});
  // The false leaves out the closing "end" event, so the reader sees data but no sign that the
  // run's stream is complete.
  FakeStream dropped = FakeStream::frames({{"values", "1-0", {{"title", "t"}}}}, false);
  dropped.drop = true;
  FakeStream eventless;
  // Raw chunks bypass the frame builder, which is how a frame with data but no event name can be
  // sent.
  eventless.chunks = {"data: {}\n\n"};
  FakeStream truncated;
  // The first frame is whole and the second is cut inside its event line. The cut maps to
  // stream_disconnected like a dropped connection, not to stream_protocol_error.
  truncated.chunks = {"event: values\nid: 1-0\ndata: {}\n\nevent: va"};
  const Case cases[] = {
      {"ends with end", {"r-end", "running", values, {}, {}, std::nullopt}, "", "NONE|"},
      {"no end", {"r-noend", "running", FakeStream::frames({{"values", "1-0", {{"a", 1}}}}, false), {}, {}, std::nullopt},
       "", "RECOVERY_REQUIRED|stream_disconnected"},
      {"dropped", {"r-drop", "running", dropped, {}, {}, std::nullopt}, "", "RECOVERY_REQUIRED|stream_disconnected"},
      {"truncated", {"r-trunc", "running", truncated, {}, {}, std::nullopt}, "", "RECOVERY_REQUIRED|stream_disconnected"},
      {"frame without event", {"r-bad", "running", eventless, {}, {}, std::nullopt}, "DRIVER_SSE_EVENT_MISSING",
       "RECOVERY_REQUIRED|stream_protocol_error"},
  };
  // The cases share one environment, so each opens its own turn and uses its own run id. The
  // cursor is looked up by that id, and a reused one would mix the cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = env.unbound_turn();
    env.sidecar.script_run(c.run);
    auto s = env.start(t);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(s.ok()) << s.error();
      EXPECT_EQ(s->run_id, c.run.run_id);
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
    }
    // This holds for the failing case too: the run is bound to the attempt before its stream is
    // read, so an error found while reading cannot take the binding back.
    EXPECT_EQ(env.state("acl_run_attempt", "run_attempt_id", t.run_attempt_id), "RUNNING");
    const std::string cur = env.cursor(c.run.run_id);
    EXPECT_EQ(cur, c.cursor);
  }
  // The create request is the last one the sidecar saw, as start_run sends nothing after it. A
  // request added behind it would make this parse the wrong body.
  const auto body = json::parse(env.sidecar.requests().back().body);
  EXPECT_EQ(body["config"]["context"]["linvo_execution_objective"], "objective text");
  EXPECT_EQ(body["config"]["context"]["agent_name"], "linvo");
  // With no thinking choice given the key is left out altogether, rather than sent as null or
  // false.
  EXPECT_FALSE(body["config"]["context"].contains("thinking_enabled"));
}

// Here the start fails before a run id is known, so nothing may be bound: the attempt must not
// reach RUNNING, in contrast to the broken streams above.
TEST(AgentDriverRun, RefusedStartsLeaveTheAttemptUnbound) {
  RunEnv env;
  struct Case {
    const char* name;
    // Run after the turn is opened and just before the start, so that the prepared fault meets the
    // create request and not the setup.
    std::function<void()> arrange;
    const char* error;
  };
  // The last field replaces the Content-Location of the reply. This one ends in a slash and the
  // next is empty; both leave no run id and give the same error.
  FakeRun bad_location{"r1", "running", FakeStream::frames({}), {}, {}, std::string("/api/threads/t/runs/")};
  FakeRun no_location{"r2", "running", FakeStream::frames({}), {}, {}, std::string("")};
  const Case cases[] = {
      {"identity", [&] { env.sidecar.set_wrong_identity(true); }, "DRIVER_SIDECAR_IDENTITY_MISMATCH:x-linvo-boot-nonce:200"},
      {"409", [&] { env.sidecar.force_reply("create", {409, {}, "run already active", true}); },
       "DRIVER_CREATE_RUN_REJECTED:409:run already active"},
      {"location ends with slash", [&] { env.sidecar.script_run(bad_location); }, "DRIVER_RUN_CONTENT_LOCATION_MISSING"},
      {"no location", [&] { env.sidecar.script_run(no_location); }, "DRIVER_RUN_CONTENT_LOCATION_MISSING"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = env.unbound_turn();
    c.arrange();
    auto s = env.start(t);
    // Both faults are undone after every case, whichever was set. Otherwise the wrong identity of
    // the first case would also decide the outcome of the second.
    env.sidecar.set_wrong_identity(false);
    env.sidecar.clear_forced("create");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(env.chain(t), "CREATED|QUEUED|CREATED");
  }
  // Port 1 on the loopback address is expected to have no listener, so the create fails in the
  // transport and the error carries no HTTP status.
  auto closed = agent::driver::create({"http://127.0.0.1:1/", "t", "n", "1.0.0", kDigest});
  ASSERT_TRUE(closed.ok());
  auto t = env.unbound_turn();
  // unbound_turn put its entry into env.driver. This second driver has its own entries, so the
  // objective has to be put there as well.
  agent::driver::run_binding_put(**closed, t.execution_id, "objective text");
  auto s = start_run(json::object(), env.store, t.execution_id, t.run_attempt_id, "thread-1", std::nullopt,
                            **closed);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error(), StartsWith("DRIVER_CREATE_RUN_TRANSPORT:"));
}

// Three cases in which follow_run has nothing to wait for: the run has ended, there is no outcome
// to start from, or the attempt has converged in the ledger.
TEST(AgentDriverRun, FollowReturnsAtOnceForAnEndedRunOrAConvergedAttempt) {
  RunEnv env;
  auto t = env.bound_turn("run-F");
  auto ctx = env.context(t.run_attempt_id);
  // Taken before the three calls and compared at the end, which shows that none of them sent a
  // request to the sidecar.
  const auto before = env.sidecar.requests().size();
  auto done = follow_run(ReconcileOutcome{"success", 0}, std::nullopt, *env.driver, env.store, ctx);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(**done, (ReconcileOutcome{"success", 0}));
  // Without a starting outcome the result is a success holding an empty optional, so callers must
  // test both layers before they dereference.
  auto gone = follow_run(std::nullopt, std::nullopt, *env.driver, env.store, ctx);
  ASSERT_TRUE(gone.ok());
  EXPECT_FALSE(*gone);
  // The cancel settles the attempt in the ledger. The next call is handed "running" and still
  // returns at once, which shows that the ledger's state is consulted and not just the outcome
  // passed in.
  ASSERT_TRUE(agent::ledger_cancel_execution(env.store, t.execution_id, {}).ok());
  auto cancelled = follow_run(ReconcileOutcome{"running", 0}, std::nullopt, *env.driver, env.store, ctx);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(**cancelled, (ReconcileOutcome{"running", 0}));
  EXPECT_EQ(env.sidecar.requests().size(), before);
}

// Each pass rejoins the stream and then reconciles. The pause depends on whether the stream closed
// with "end", not on what the reconcile finds.
TEST(AgentDriverRun, FollowPausesAfterEveryPassWithoutEndAndSendsTheLastEventId) {
  for (bool with_end : {true, false}) {
    SCOPED_TRACE(with_end);
    RunEnv env;
    auto t = env.bound_turn("run-P");
    auto ctx = env.context(t.run_attempt_id);
    env.sidecar.set_run_status("run-P", "running");
    // The status the reconcile reads after the rejoin.
    env.sidecar.set_run_status("run-P", "success");
    // Answers the rejoin request alone; for other routes the empty return lets the fake sidecar
    // reply as it normally does.
    env.sidecar.set_override([&](const FakeSidecarRequest& r) -> std::optional<FakeSidecarReply> {
      if (FakeSidecar::route_of(r) != "rejoin") return std::nullopt;
      std::string body = FakeStream::frame_text({"values", "5-2", {{"a", 1}}});
      // The one difference between the two rounds. With it the reader sees a proper end; without
      // it the body just stops after a whole frame.
      if (with_end) body += "event: end\ndata: null\n\n";
      return FakeSidecarReply{200, {{"Content-Type", "text/event-stream"}}, body, true};
    });
    env.sidecar.set_history("thread-1", json::array({anchored_row("C1", "run-P")}));
    // "5-1" is the last event already taken in. It must go out as the last-event-id header, so
    // that the stream resumes with what follows it, here frame 5-2.
    auto out = follow_run(ReconcileOutcome{"running", 0}, std::string("5-1"), *env.driver, env.store, ctx);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(**out, (ReconcileOutcome{"success", 0}));
    // Without "end" there is one pause even though the reconcile of the same pass then reads
    // "success" and finishes the follow.
    EXPECT_EQ(env.pauses, with_end ? 0 : 1);
    std::vector<std::string> sent;
    for (const auto& r : env.sidecar.requests())
      if (FakeSidecar::route_of(r) == "rejoin") sent.push_back(r.headers.count("last-event-id") ? r.headers.at("last-event-id") : "");
    // The list has one entry per rejoin, with an empty string standing for a missing header. The
    // comparison thus checks both that the header was sent and that a single pass was enough.
    EXPECT_EQ(sent, std::vector<std::string>{"5-1"});
    EXPECT_EQ(env.chain(t), "COMPLETED|COMPLETED|COMPLETED");
  }
}

// The rejoin is refused on each pass and the status stays "running", so nothing but the budget can
// end the loop.
TEST(AgentDriverRun, FollowBudgetRunsOutWithOnePausePerPass) {
  RunEnv env;
  auto t = env.bound_turn("run-B");
  auto ctx = env.context(t.run_attempt_id);
  env.sidecar.set_run_status("run-B", "running");
  env.sidecar.set_history("thread-1", json::array({anchored_row("C1", "run-B")}));
  env.sidecar.force_reply("rejoin", {503, {}, "busy", true});
  auto out = follow_run(ReconcileOutcome{"running", 0}, std::nullopt, *env.driver, env.store, ctx);
  // Running out of budget is not an error. The caller gets the last outcome back, still "running",
  // and the chain is left untouched for a later reconcile.
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(**out, (ReconcileOutcome{"running", 0}));
  // Pauses and rejoins both equal the budget: no pass is retried without a pause, and the last
  // pass pauses as well.
  EXPECT_EQ(env.pauses, agent::driver::kFollowBudget);
  EXPECT_EQ(env.sidecar.count("rejoin"), static_cast<std::size_t>(agent::driver::kFollowBudget));
  EXPECT_EQ(env.chain(t), "RUNNING|RUNNING|RUNNING");
}

// ---- the task ----

struct TaskEnv : RunEnv {
  agent::driver::DriverHost host;
  // Holds the batch ids in the order in which they were announced; an emit that fails adds
  // nothing.
  std::vector<std::string> emitted;
  std::vector<std::string> resumed;
  // The number of coming emits that fail. With 1 the first batch fails and a second would succeed
  // if it were tried, which is what the test of a failed emit builds on.
  int fail_emits = 0;
  // Starts at 1, as if the launcher had already counted the task. run_execution must bring it down
  // to 0 on success and on failure, and a test that runs a second task sets it back to 1 first.
  std::shared_ptr<std::atomic<std::int64_t>> in_flight = std::make_shared<std::atomic<std::int64_t>>(1);
  AgentDbDir state_dir;

  TaskEnv() {
    host.emit_permission_batch = [this](const agent::permission::PermissionBatchEvent& b) -> base::Result<void> {
      if (fail_emits > 0) {
        --fail_emits;
        return base::Error("EMIT_FAILED");
      }
      emitted.push_back(b.batch_id);
      return {};
    };
    host.immediate_resume = [this](const std::string& id) { resumed.push_back(id); };
    // Fails by default, so turns without attachments show that they start without a state
    // directory. The attachment test replaces it.
    host.runtime_state_dir = []() -> base::Result<std::filesystem::path> { return base::Error("NO_STATE_DIR"); };
  }

  agent::driver::ExecutionTask task(const agent::OpenedTurn& t, std::string text, std::optional<bool> thinking = {}) {
    return {store, t, std::move(text), std::nullopt, thinking, driver, nullptr, in_flight};
  }
  // Runs the task on the calling thread and returns what it wrote to stderr. run_execution hands
  // back no result here, so the log and the ledger are where a failed start can be seen.
  std::string run(const agent::OpenedTurn& t, std::string text, std::optional<bool> thinking = {}) {
    ::testing::internal::CaptureStderr();
    agent::driver::run_execution(host, task(t, std::move(text), thinking));
    return ::testing::internal::GetCapturedStderr();
  }
  // The id is derived from the session id alone, so a test can script the history of a thread
  // before the task has created it.
  std::string thread_of(const agent::OpenedTurn& t) { return agent::driver::thread_id_for_session(t.session_id); }
};

// Two turns of one conversation, one after the other, each with a run of its own on the shared
// thread.
TEST(AgentDriverTask, FirstAndSecondTurnShareTheThreadAndRetireTheirRuns) {
  TaskEnv env;
  auto first = env.open_turn("c1");
  const std::string thread = env.thread_of(first);
  env.sidecar.script_run({"r1", "success", FakeStream::frames({{"values", "1-1", {{"title", "标题"}}}}), {}, {}, {}});
  env.sidecar.script_run({"r2", "success", FakeStream::frames({}), {}, {}, {}});
  env.sidecar.set_history(thread, json::array({anchored_row("C1", "r1")}));
  const auto err1 = env.run(first, "first turn", true);
  EXPECT_THAT(err1, ::testing::Not(HasSubstr("start failed"))) << err1;
  EXPECT_EQ(env.chain(first), "COMPLETED|COMPLETED|COMPLETED");
  EXPECT_EQ(env.in_flight->load(), 0);

  // The first task counted itself down to 0, so the counter is raised again for the second.
  env.in_flight->store(1);
  auto second = env.open_turn("c1");
  ASSERT_EQ(second.session_id, first.session_id);
  const auto err2 = env.run(second, "second turn");
  EXPECT_THAT(err2, ::testing::Not(HasSubstr("start failed"))) << err2;
  EXPECT_EQ(env.chain(second), "COMPLETED|COMPLETED|COMPLETED");

  std::vector<std::string> thread_ids;
  std::vector<json> runs;
  for (const auto& r : env.sidecar.requests()) {
    if (FakeSidecar::route_of(r) == "thread") thread_ids.push_back(json::parse(r.body)["thread_id"]);
    if (FakeSidecar::route_of(r) == "create") runs.push_back(json::parse(r.body));
  }
  // The thread is requested on both turns with the same id, so that request must be repeatable.
  // The ledger still keeps a single session mapping.
  EXPECT_EQ(thread_ids, (std::vector<std::string>{thread, thread}));
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM acl_driver_mapping WHERE acl_kind = 'session'"), 1);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["config"]["context"]["thinking_enabled"], true);
  // The first turn passed true and the second passed nothing, and the second must not inherit the
  // first one's choice.
  EXPECT_FALSE(runs[1]["config"]["context"].contains("thinking_enabled"));
  const std::string content = runs[0]["input"]["messages"][0]["content"];
  // The text of the turn comes first, and what the driver adds follows below a rule line. Text
  // placed before the turn's own would break this.
  EXPECT_THAT(content, StartsWith("first turn\n\n---\n"));
  EXPECT_FALSE(runs[0]["input"]["messages"][0].contains("additional_kwargs"));
  EXPECT_EQ(runs[0]["on_disconnect"], "continue");
  // Retired: nothing of either execution is kept.
  EXPECT_FALSE(agent::driver::run_binding_get(*env.driver, first.execution_id));
  EXPECT_FALSE(agent::driver::run_flag_get(*env.driver, first.execution_id));
  EXPECT_FALSE(agent::driver::run_binding_get(*env.driver, second.execution_id));
  EXPECT_EQ(agent::driver::delta_state_count(*env.driver), 0u);
  // The lock guards the shell states that the driver's callback collects. There is just one, since
  // r1 streamed a values frame and r2 had none.
  std::lock_guard lk(env.mu);
  ASSERT_EQ(env.shells.size(), 1u);
  EXPECT_EQ(env.shells[0].title, "标题");
}

// A title the translator gave goes to the thread with the turn, so that the sidecar asks no model
// for a title of its own; a conversation under its default or the model's title sends none, and
// the sidecar titles it as before.
TEST(AgentDriverTask, TheTranslatorsTitleGoesWithTheTurn) {
  struct Case {
    const char* source;
    const char* title;
    // An empty optional means that the title key must be missing from the input, not present with
    // an empty value.
    std::optional<std::string> sent;
  } cases[] = {
      {"MANUAL", "说明书译稿", std::string("说明书译稿")},
      {"DEFAULT", "新会话", std::nullopt},
      {"AUTO", "模型标题", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TaskEnv env;
    auto t = env.open_turn("c1");
    env.exec(std::string("UPDATE conversation SET title = '") + c.title + "', title_source = '" + c.source +
             "' WHERE id = 'c1'");
    env.sidecar.script_run({"r1", "success", FakeStream::frames({}), {}, {}, {}});
    const auto e = env.run(t, "译这一段");
    EXPECT_THAT(e, ::testing::Not(HasSubstr("start failed"))) << e;
    json body;
    for (const auto& r : env.sidecar.requests())
      if (FakeSidecar::route_of(r) == "create") body = json::parse(r.body);
    ASSERT_TRUE(body.contains("input")) << body.dump();
    if (c.sent) {
      // value() falls back to null when the key is missing, so a title that was not sent fails the
      // comparison instead of throwing.
      EXPECT_EQ(body["input"].value("title", json()), json(*c.sent));
    } else {
      EXPECT_FALSE(body["input"].contains("title")) << body.dump();
    }
  }
}

TEST(AgentDriverTask, ThreadIdMismatchReapsTheUnboundAttempt) {
  TaskEnv env;
  auto t = env.open_turn("c1");
  // The sidecar answers the thread request with an id other than the one asked for, so the task
  // has to stop before it creates a run.
  env.sidecar.set_thread_reply_id("another-thread");
  const auto err = env.run(t, "hello");
  EXPECT_THAT(err, HasSubstr("[kestrum] execution=" + t.execution_id +
                             " start failed (surfaced=false): DRIVER_CREATE_THREAD_ID_MISMATCH\n"));
  EXPECT_EQ(env.chain(t), "UNKNOWN|UNKNOWN|FAILED");
  EXPECT_EQ(env.sidecar.count("create"), 0u);
  // The counter comes down on the failure path too; a start that fails must not look like a task
  // still under way.
  EXPECT_EQ(env.in_flight->load(), 0);
}

// When one attachment cannot be staged the whole turn is held back, with no run created, and the
// reason is kept as a receipt in the conversation.
TEST(AgentDriverTask, BlockedAttachmentIsNeverSentAndLeavesAReceipt) {
  TaskEnv env;
  const std::filesystem::path dir = env.state_dir.path.parent_path() / "state";
  env.host.runtime_state_dir = [dir]() -> base::Result<std::filesystem::path> { return dir; };
  const std::string handle = "0123456789abcdef0123456789ABCDEF";
  // Stands in for the copy of staged files and reports the handle in the second list of its
  // result. The task turns that into the error below, where 1 is the number of such handles.
  env.host.copy_staged_files = [&](const std::filesystem::path&, std::string_view, const std::filesystem::path& uploads,
                                   std::string_view) {
    EXPECT_EQ(uploads.filename(), "uploads");
    return agent::driver::StagedCopyResult{{}, {handle}, {}};
  };
  auto t = env.open_turn("c1");
  const auto err = env.run(t, "see file_handle=" + handle + " please");
  EXPECT_THAT(err, HasSubstr("start failed (surfaced=true): ATTACHMENT_STAGE_FAILED:1:" + handle + ":"));
  // The chain ends FAILED throughout, unlike the thread mismatch above, whose chain also holds
  // UNKNOWN. The error was surfaced here and was not there.
  EXPECT_EQ(env.chain(t), "FAILED|FAILED|FAILED");
  EXPECT_EQ(env.sidecar.count("create"), 0u);
  EXPECT_EQ(env.count("SELECT COUNT(*) FROM receipt_event WHERE kind = 'TURN_BLOCKED_BEFORE_DISPATCH'"), 1);
  EXPECT_THAT(env.one("SELECT detail FROM receipt_event"), HasSubstr("本回合有 1 个附件没能准备好"));
  // The execution has settled for good: its entries are gone.
  EXPECT_FALSE(agent::driver::run_binding_get(*env.driver, t.execution_id));
}

TEST(AgentDriverTask, InterruptKeepsTheEntriesAndEmitsItsBatchesInOrder) {
  TaskEnv env;
  auto t = env.open_turn("c1");
  const std::string thread = env.thread_of(t);
  agent::driver_run_options_register("c1", t.execution_id, "distill", agent::ConversationMessageKind::SkillRun);
  env.sidecar.script_run({"r1", "interrupted", FakeStream::frames({}), {}, {}, {}});
  env.sidecar.set_history(thread,
                          json::array({anchored_row("C1", "r1", json::array({bash_interrupt("i1"), bash_interrupt("i2")}))}));
  const auto err = env.run(t, "task", false);
  EXPECT_THAT(err, ::testing::Not(HasSubstr("start failed"))) << err;
  EXPECT_EQ(env.chain(t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
  auto listed = agent::permission::batches_for_conversation(env.store, "c1");
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> order;
  for (const auto& b : *listed) order.push_back(b.batch_id);
  ASSERT_EQ(order.size(), 2u);
  // The stored listing is the reference for the order, so the announcements must follow it
  // exactly, with none missing or repeated.
  EXPECT_EQ(env.emitted, order);
  // An interrupted turn is not settled, so its text, thinking flag and options are kept. A
  // completed turn has them removed.
  EXPECT_EQ(agent::driver::run_binding_get(*env.driver, t.execution_id), "task");
  // Equal only if a flag is stored and is false: an empty optional does not compare equal to
  // false, so a lost entry fails here.
  EXPECT_EQ(agent::driver::run_flag_get(*env.driver, t.execution_id), false);
  EXPECT_TRUE(agent::driver_run_options_of(t.execution_id));
  json body;
  for (const auto& r : env.sidecar.requests())
    if (FakeSidecar::route_of(r) == "create") body = json::parse(r.body);
  EXPECT_EQ(body["config"]["context"]["is_plan_mode"], true);
  EXPECT_EQ(body["config"]["context"]["linvo_rule_distill"], true);
  EXPECT_EQ(body["input"]["todos"], json::array());
  EXPECT_THAT(body["input"]["messages"][0]["content"].get<std::string>(), StartsWith("/linvo-cat\ntask"));

  // A later execution of the conversation announces only its own batches: the earlier ones are
  // not raised again.
  env.emitted.clear();
  env.in_flight->store(1);
  auto later = env.open_turn("c1");
  // Makes the later turn fail before it has a run, so it has no batches of its own. Anything
  // emitted now would be one of the two older ones, which still belong to the conversation.
  env.sidecar.set_thread_reply_id("mismatch");
  const auto err2 = env.run(later, "x");
  EXPECT_THAT(err2, ::testing::Not(HasSubstr("permission emit failed"))) << err2;
  EXPECT_TRUE(env.emitted.empty());
  // The registry is reached without the environment, so the entry would outlive this test if it
  // were not removed.
  agent::driver_run_options_forget(t.execution_id);
}

TEST(AgentDriverTask, FailedBatchEmitStopsTheAnnouncementWithOneLine) {
  TaskEnv env;
  auto t = env.open_turn("c1");
  env.sidecar.script_run({"r1", "interrupted", FakeStream::frames({}), {}, {}, {}});
  env.sidecar.set_history(env.thread_of(t),
                          json::array({anchored_row("C1", "r1", json::array({bash_interrupt("i1"), bash_interrupt("i2")}))}));
  // The second batch would go through if it were tried. The empty emitted list at the end
  // therefore shows that the announcement stops at the first failure.
  env.fail_emits = 1;
  const auto err = env.run(t, "task");
  // A failed announcement does not change the outcome of the run, which stays INTERRUPTED.
  EXPECT_EQ(env.chain(t), "INTERRUPTED|INTERRUPTED|INTERRUPTED");
  EXPECT_THAT(err, HasSubstr("[kestrum] execution=" + t.execution_id + " permission emit failed: EMIT_FAILED\n"));
  // The first and the last match are at the same place, so the message appears exactly once.
  EXPECT_EQ(err.find("permission emit failed"), err.rfind("permission emit failed"));
  EXPECT_TRUE(env.emitted.empty());
}

// The stream is lost and the sidecar no longer answers for the run. While the runtime runs the
// turn is failed at once, so that its conversation is not kept busy; while it stops (the
// admission closed at exit or logout) the sidecar is going away under the run, and the run is
// left RUNNING for the recovery at the next start, whichever of this task and the program's end
// comes first.
TEST(AgentDriverTask, LostRunIsFailedWhileTheRuntimeRunsAndLeftForRecoveryWhileItStops) {
  struct Case {
    const char* name;
    bool stopping;
    const char* chain;
  };
  for (const Case& c : {Case{"runtime running", false, "FAILED|FAILED|FAILED"},
                        Case{"runtime stopping", true, "RUNNING|RUNNING|RUNNING"}}) {
    SCOPED_TRACE(c.name);
    TaskEnv env;
    auto t = env.open_turn("c1");
    FakeStream dropped = FakeStream::frames({{"values", "1-0", {{"title", "t"}}}}, false);
    dropped.drop = true;
    env.sidecar.script_run({"r-lost", "running", dropped, {}, {}, std::nullopt});
    // With the status refused, the task cannot learn how the run ended after its stream was lost.
    env.sidecar.force_reply("status", {503, {}, "gone", true});
    if (c.stopping) {
      // Closed after the turn was opened, so that the stop meets a turn already under way. The
      // call names the expected state, Active, as well as the new one.
      auto closed = agent::ledger_set_admission(env.store, agent::RuntimeOwner::Kestrum2, env.epoch(),
                                                agent::RuntimeAdmission::Active, agent::RuntimeAdmission::Closed);
      ASSERT_TRUE(closed.ok()) << err(closed);
    }
    const auto log = env.run(t, "hello");
    // The log line is the same in both cases; the chain alone tells a failed turn from one left
    // for recovery.
    EXPECT_THAT(log, HasSubstr("start failed")) << log;
    EXPECT_EQ(env.chain(t), c.chain);
    EXPECT_EQ(env.cursor("r-lost"), "RECOVERY_REQUIRED|stream_disconnected");
    EXPECT_EQ(env.in_flight->load(), 0);
  }
}

TEST(AgentDriverTask, RunningTurnIsSettledByTheLoopEntry) {
  TaskEnv env;
  auto t = env.bound_turn("run-L");
  // run-G gets no status in the sidecar, so recovery gives it up, while run-L is reconciled to its
  // end.
  auto gone = env.bound_turn("run-G", "thread-2", "c2");
  env.sidecar.set_run_status("run-L", "success");
  // Stands for an entry left behind by an earlier task. Recovery has to remove it once it settles
  // the execution.
  agent::driver::run_binding_put(*env.driver, t.execution_id, "left over");
  auto report = agent::driver::recover_unfinished_runs(*env.driver, env.store);
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->reconciled, 1u);
  EXPECT_EQ(report->given_up, 1u);
  EXPECT_EQ(env.chain(t), "COMPLETED|COMPLETED|COMPLETED");
  EXPECT_NE(env.state("acl_run_attempt", "run_attempt_id", gone.run_attempt_id), "RUNNING");
  EXPECT_FALSE(agent::driver::run_binding_get(*env.driver, t.execution_id));
  // A second pass finds nothing left to reconcile and nothing that fails, so recovery can be
  // repeated without harm to settled turns.
  auto again = agent::driver::recover_unfinished_runs(*env.driver, env.store);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->reconciled + again->failed, 0u);
}

}  // namespace
}  // namespace linvo::app::testing
