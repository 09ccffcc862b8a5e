// The sidecar's run routes in process, over the run runtime with a scripted graph: the app is
// called as the server calls it (middlewares, guards, handler), streamed bodies are drained
// into a sink.
#include "sidecar/gateway/routers/tests/route_fixture.hpp"

namespace kestrum::gateway::routers {
namespace {

using namespace route_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own sidecar over its own temporary directory, so threads and runs from one
// test cannot reach another. Tests go through `call` for the routes and reach past them, to the
// checkpointer, stores and manager, to check what a request left behind or to set up a state
// beforehand.
class RoutesTest : public ::testing::Test {
 protected:
  // Must stay declared before `sc_`: the initializer below reads its path, and reverse destruction
  // lets the sidecar and its database go before the directory object.
  runtime::testing::TempDir dir_;
  std::unique_ptr<Sidecar> sc_ = std::make_unique<Sidecar>(dir_.path());
};

// Creates one thread twice and compares what the answer shows with what the first checkpoint
// stores, since the two treat the caller's metadata differently.
TEST_F(RoutesTest, ThreadCreationIsIdempotentAndKeepsServerKeys) {
  // The metadata mixes ownership keys, keys the server also writes to a checkpoint (step, source,
  // created_at) and a plain key, to show how each group is handled.
  Json body = {{"thread_id", "t-1"},
               {"metadata", {{"user_id", "x"}, {"owner_id", "y"}, {"step", 5}, {"source", "me"}, {"created_at", "old"}, {"k", "v"}}}};
  auto first = sc_->call("POST", "/api/threads", body.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  Json j = first.json();
  EXPECT_EQ(j["thread_id"], "t-1");
  EXPECT_EQ(j["status"], "idle");
  // Only user_id and owner_id are dropped from the answer. The caller's step, source and
  // created_at stay here, although the checkpoint below holds other values for them.
  EXPECT_EQ(j["metadata"], (Json{{"step", 5}, {"source", "me"}, {"created_at", "old"}, {"k", "v"}}));
  EXPECT_THAT(j["created_at"].get<std::string>(), HasSubstr("+00:00"));
  EXPECT_EQ(j["created_at"], j["updated_at"]);
  EXPECT_EQ(j["values"], Json::object());

  // Read from the checkpointer directly, because the thread answer does not show the checkpoint's
  // own metadata. Creation must have written exactly one.
  auto listed = sc_->checkpointer->list(graph::checkpoint_config("t-1"));
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const Json& meta = (*listed)[0].metadata;
  // In the checkpoint the server's values win over the caller's: step 5 becomes -1, source "me"
  // becomes "input" and "old" becomes the thread's real creation time. The plain key k passes
  // through untouched.
  EXPECT_EQ(meta["step"], -1);
  EXPECT_EQ(meta["source"], "input");
  EXPECT_EQ(meta["writes"], nullptr);
  EXPECT_EQ(meta["parents"], Json::object());
  EXPECT_EQ(meta["created_at"], j["created_at"]);
  EXPECT_EQ(meta["k"], "v");

  // Repeating the id answers with the stored thread: the new metadata {"other": 1} is ignored, and
  // the checkpoint count stays at 1 rather than growing with each retry.
  auto again = sc_->call("POST", "/api/threads", Json{{"thread_id", "t-1"}, {"metadata", {{"other", 1}}}}.dump());
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["metadata"], j["metadata"]);
  EXPECT_EQ(sc_->checkpointer->list(graph::checkpoint_config("t-1"))->size(), 1u);

  // An empty id counts as none given, so the server makes one. The pattern is that of a version 4
  // UUID: a 4 opens the third group and one of 8, 9, a or b opens the fourth.
  auto generated = sc_->call("POST", "/api/threads", R"({"thread_id": ""})");
  ASSERT_EQ(generated.status, 200);
  EXPECT_THAT(generated.json()["thread_id"].get<std::string>(),
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // An explicit null is not the same as leaving metadata out: it fails validation, and the error's
  // loc points at the field in the body.
  auto invalid = sc_->call("POST", "/api/threads", R"({"metadata": null})");
  EXPECT_EQ(invalid.status, 422);
  EXPECT_EQ(invalid.json()["detail"][0]["loc"], Json::array({"body", "metadata"}));
}

// Follows one owned and one unowned thread through a caller without an owner and then through bob.
// A foreign thread is refused in both cases, while an unowned one is open to both but claimed only
// by the caller that has an owner.
TEST_F(RoutesTest, ThreadsOfAnotherOwnerAreNeverTakenOver) {
  ASSERT_TRUE(sc_->threads()->create("alice-t", std::nullopt, std::string("alice")).ok());
  ASSERT_TRUE(sc_->threads()->create("legacy-t", std::nullopt, runtime::NO_USER_FILTER).ok());
  EXPECT_EQ(sc_->create_thread("legacy-t").status, 200);  // open to a caller without an owner, not claimed
  // The lookup yields a result holding an optional row, hence the two dereferences. NO_USER_FILTER
  // reads the row whoever owns it, so the check does not depend on the caller.
  EXPECT_EQ((**sc_->threads()->get("legacy-t", runtime::NO_USER_FILTER))["user_id"], nullptr);
  // Refused as 404 in the words used for a thread that does not exist, so the answer does not tell
  // the caller that alice has one.
  auto foreign = sc_->create_thread("alice-t");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, R"({"detail":"Thread alice-t not found"})");
  // The fixture's middleware reads `owner` on each request, so every call from here on is made for
  // bob without building a new sidecar.
  sc_->owner = "bob";
  EXPECT_EQ(sc_->create_thread("alice-t").status, 404);
  // The refused call must also leave the row alone, so the owner is checked and not just the
  // status.
  EXPECT_EQ((**sc_->threads()->get("alice-t", runtime::NO_USER_FILTER))["user_id"], "alice");
  // The same call that left the thread unowned above now writes bob into it, because this caller
  // has an owner to record.
  auto claimed = sc_->create_thread("legacy-t");
  EXPECT_EQ(claimed.status, 200);
  EXPECT_EQ((**sc_->threads()->get("legacy-t", runtime::NO_USER_FILTER))["user_id"], "bob");
}

// Runs one scripted answer from request to stored result: the headers, the order and exact text of
// the frames, the input as the graph got it, and the run as it reads afterwards.
TEST_F(RoutesTest, StreamRunAnswersFramesWithItsLocation) {
  // The script has to be set before the request, since a run takes its graph from the factory
  // installed at that time. The returned graph keeps the input and config it was called with.
  auto graph = sc_->script(one_answer());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  // `call` returns only when the stream is drained, so the body holds every frame and the checks
  // after it need no waiting.
  auto a = sc_->call("POST", "/api/threads/t1/runs/stream",
                     R"({"input": {"messages": [{"role": "user", "content": "译"}]}, "stream_mode": ["values"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.headers.get("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(a.headers.get("X-Accel-Buffering"), "no");
  // The run id is known to the client from this header, so it is cut out here by dropping the
  // fixed prefix and used in the later requests.
  const std::string location = a.headers.get("Content-Location").value_or("");
  ASSERT_THAT(location, StartsWith("/api/threads/t1/runs/"));
  const std::string run_id = location.substr(std::string("/api/threads/t1/runs/").size());
  // Frames are compared as raw text: event, data and id lines in that order, a space after each
  // colon and comma in the JSON. The metadata frame comes first and repeats the id from the
  // header.
  EXPECT_THAT(a.body, StartsWith("event: metadata\ndata: {\"run_id\": \"" + run_id + "\", \"thread_id\": \"t1\"}\nid: "));
  // The text goes out as plain UTF-8, not as escapes, and content precedes type although the
  // script names type first.
  EXPECT_THAT(a.body, HasSubstr("event: values\ndata: {\"messages\": [{\"content\": \"完成\", \"type\": \"ai\"}]}\nid: "));
  // The closing frame has no id line, unlike the frames before it: the blank line follows its null
  // data directly.
  EXPECT_THAT(a.body, ::testing::EndsWith("event: end\ndata: null\n\n"));
  // The request said role "user"; the graph receives a message of type "human", so the input is
  // converted before the run starts.
  EXPECT_EQ(graph->seen_input["messages"][0]["type"], "human");

  auto status = sc_->call("GET", "/api/threads/t1/runs/" + run_id);
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["status"], "success");
  EXPECT_EQ(status.json()["kwargs"]["input"]["messages"][0]["content"], "译");
  // t2 has to exist for the next check to mean anything: the refusal is then about a run asked for
  // under the wrong thread, not about a missing thread.
  EXPECT_EQ(sc_->create_thread("t2").status, 200);
  EXPECT_EQ(sc_->call("GET", "/api/threads/t2/runs/" + run_id).body, "{\"detail\":\"Run " + run_id + " not found\"}");
  EXPECT_EQ(sc_->call("POST", "/api/threads/nope/runs/stream", "{}").body, R"({"detail":"Thread nope not found"})");
}

// Sends requests that fail at different stages and checks after each that no run was recorded. A
// record left behind could keep the thread busy and turn the next valid request into a 409.
TEST_F(RoutesTest, ARefusedRequestLeavesTheThreadFree) {
  sc_->script(one_answer());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  // An empty detail means that only the status is compared, as for the two cases that answer 500.
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } cases[] = {
      {R"({"multitask_strategy": "enqueue"})", 501,
       "Multitask strategy 'enqueue' is not yet supported. Supported strategies: reject, interrupt, rollback"},
      {R"({"input": {"messages": [], "extra": 1}})", 400,
       "Unsupported input key 'extra': graph input may only carry messages, todos and title"},
      {R"({"checkpoint_id": "c-missing"})", 404, "Checkpoint c-missing not found"},
      {R"({"checkpoint": {"thread_id": "t9", "checkpoint_id": "c"}})", 400,
       "checkpoint thread_id does not match request thread_id"},
      {R"({"assistant_id": "no good"})", 500, ""},
      {R"({"config": {"context": [1]}})", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = sc_->call("POST", "/api/threads/t1/runs/stream", c.body);
    EXPECT_EQ(a.status, c.status);
    if (!c.detail.empty()) {
      EXPECT_EQ(a.json()["detail"], c.detail);
    }
    // Asked of the run manager rather than a route, so a run that was registered and then failed
    // would show up too.
    EXPECT_TRUE(sc_->runs("t1").empty());
  }
  // These fail validation of the body itself. "later" is no known strategy and gives 422, whereas
  // "enqueue" above is known but unsupported and gives 501. A bare string for interrupt_before and
  // an empty body are refused the same way.
  EXPECT_EQ(sc_->call("POST", "/api/threads/t1/runs/stream", R"({"multitask_strategy": "later"})").status, 422);
  EXPECT_EQ(sc_->call("POST", "/api/threads/t1/runs/stream", R"({"interrupt_before": "node"})").status, 422);
  EXPECT_EQ(sc_->call("POST", "/api/threads/t1/runs/stream", "").status, 422);
  // The proof that the thread is free: after all the refusals a plain request starts and streams
  // to its end.
  auto next = sc_->call("POST", "/api/threads/t1/runs/stream", "{}");
  EXPECT_EQ(next.status, 200);
  EXPECT_THAT(next.body, ::testing::EndsWith("event: end\ndata: null\n\n"));
}

// Sends a command together with an input, and a context in two places, then reads from the
// recording graph which of them won.
TEST_F(RoutesTest, ResumeCommandAndContextReachTheGraph) {
  auto graph = sc_->script(one_answer());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  // thinking_enabled is given twice with opposite values, mode only at the top level and __hidden
  // only inside config, so each assertion below settles one merging rule.
  auto a = sc_->call("POST", "/api/threads/t1/runs/stream",
                     R"({"command": {"resume": false}, "input": {"messages": [{"role": "user", "content": "x"}]},
                         "config": {"context": {"thinking_enabled": false, "__hidden": 1}, "recursion_limit": 5000},
                         "context": {"thinking_enabled": true, "mode": "pro"}})");
  ASSERT_EQ(a.status, 200);
  // The resume value is false on purpose: a check for truth instead of presence would lose it. The
  // graph gets the command even though messages were sent along.
  EXPECT_EQ(graph->seen_input["__command__"]["resume"], false);
  // The requested 5000 is cut down to 1000 rather than refused.
  EXPECT_EQ(graph->seen_config["recursion_limit"], 1000);
  // The context inside config takes precedence over the top-level one, which only fills in keys
  // that are absent there, such as mode. The key starting with two underscores is dropped.
  EXPECT_EQ(graph->seen_config["context"]["thinking_enabled"], false);
  EXPECT_EQ(graph->seen_config["context"]["mode"], "pro");
  EXPECT_FALSE(graph->seen_config["context"].contains("__hidden"));
  // Not sent by the client: it is present here for a call made as the internal user, which is the
  // fixture's default caller.
  EXPECT_EQ(graph->seen_config["context"]["is_internal"], true);
}

// Keeps a run parked on the manual clock while other requests arrive. The clock is not advanced in
// this test, so the cancel is what ends the run.
TEST_F(RoutesTest, ABusyThreadRefusesASecondRunAndCancelStopsIt) {
  sc_->script(slow());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  // Declared outside the thread because both sides use it: the follower fills it while the test
  // waits on it, and it must outlive the follower.
  CaptureSink sink;
  std::string run_id;
  // The request blocks until its stream ends, so it needs a thread of its own.
  std::thread follower([&] {
    auto a = sc_->call("POST", "/api/threads/t1/runs/stream", R"({"on_disconnect": "continue"})", {}, &sink);
    run_id = a.headers.get("Content-Location").value_or("");
  });
  sink.wait_for(1);  // metadata
  // The metadata frame can arrive before the graph has started its step. Waiting for a pending
  // sleeper on the clock makes sure the run is really in progress.
  sc_->wait_until_parked();
  auto busy = sc_->call("POST", "/api/threads/t1/runs/stream", "{}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"detail":"Thread t1 already has an active run"})");
  // Taken from the manager, because the follower gets its answer, and with it the header, only
  // once the stream is over.
  const std::string id = sc_->runs("t1").front()->run_id;
  // An unknown action is refused by validation, and the run goes on; the valid cancel right after
  // still finds it active.
  EXPECT_EQ(sc_->call("POST", "/api/threads/t1/runs/" + id + "/cancel?action=later").status, 422);
  auto cancel = sc_->call("POST", "/api/threads/t1/runs/" + id + "/cancel?wait=false&action=interrupt");
  EXPECT_EQ(cancel.status, 202);
  EXPECT_TRUE(cancel.body.empty());
  // The join returns only if the cancel brought the stream to its end, and the sink's text is
  // complete only after it.
  follower.join();
  EXPECT_THAT(sink.text(), ::testing::EndsWith("event: end\ndata: null\n\n"));
  EXPECT_EQ(sc_->call("GET", "/api/threads/t1/runs/" + id).json()["status"], "interrupted");
  EXPECT_EQ(sc_->call("POST", "/api/threads/t1/runs/" + id + "/cancel").status, 202);  // still interrupted here

  // Replaces the slow script for later runs. That a run starts at all shows that the interrupted
  // one no longer holds the thread.
  sc_->script(one_answer());
  auto done = sc_->call("POST", "/api/threads/t1/runs/stream", "{}");
  ASSERT_EQ(done.status, 200);
  const std::string done_id = done.headers.get("Content-Location")->substr(std::string("/api/threads/t1/runs/").size());
  // A run that ended by itself cannot be cancelled and answers 409 with its status, unlike the
  // interrupted run above, whose repeated cancel is accepted.
  auto late = sc_->call("POST", "/api/threads/t1/runs/" + done_id + "/cancel");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.json()["detail"], "Run " + done_id + " is not cancellable (status: success)");
  EXPECT_EQ(sc_->call("POST", "/api/threads/t1/runs/unknown/cancel").status, 404);
}

// The counterpart of the cancel with wait=false: 204 instead of 202, and given only once the run's
// task has finished.
TEST_F(RoutesTest, CancelWithWaitAnswersAfterTheTaskEnded) {
  sc_->script(slow());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  CaptureSink sink;
  std::thread follower([&] { sc_->call("POST", "/api/threads/t1/runs/stream", R"({"on_disconnect": "continue"})", {}, &sink); });
  sink.wait_for(1);
  sc_->wait_until_parked();
  const std::string id = sc_->runs("t1").front()->run_id;
  auto cancel = sc_->call("POST", "/api/threads/t1/runs/" + id + "/cancel?wait=true");
  EXPECT_EQ(cancel.status, 204);
  // Checked before the join on purpose. After it the task would be over in any case, and the check
  // would not show that the cancel call itself had waited.
  EXPECT_TRUE(sc_->runs("t1").front()->task->done());
  follower.join();
  EXPECT_THAT(sink.text(), ::testing::EndsWith("event: end\ndata: null\n\n"));
}

// Uses the stream route as cancel and follow in one request, while the original follower is still
// attached to the same run.
TEST_F(RoutesTest, StreamWithAnActionCancelsFirst) {
  sc_->script(slow());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  CaptureSink sink;
  std::thread follower([&] { sc_->call("POST", "/api/threads/t1/runs/stream", R"({"on_disconnect": "continue"})", {}, &sink); });
  sink.wait_for(1);
  sc_->wait_until_parked();
  const std::string id = sc_->runs("t1").front()->run_id;
  // wait has a meaning only together with an action, so alone it is refused and the run stays
  // parked for the next request.
  EXPECT_EQ(sc_->call("GET", "/api/threads/t1/runs/" + id + "/stream?wait=true").status, 422);
  // This call could not return if the action were ignored: the run sleeps on a clock that is not
  // moved, and the body is drained to its end.
  auto a = sc_->call("GET", "/api/threads/t1/runs/" + id + "/stream?action=interrupt");
  EXPECT_EQ(a.status, 200);
  EXPECT_FALSE(a.headers.get("Content-Location"));
  EXPECT_THAT(a.body, ::testing::EndsWith("event: end\ndata: null\n\n"));
  EXPECT_EQ(sc_->status(id), "interrupted");
  follower.join();
}

// The run yields four frames: metadata, n 1, n 2 and end. Rejoining with the id of n 1 must bring
// only the last two, though the run is already over.
TEST_F(RoutesTest, RejoinReplaysAfterLastEventId) {
  sc_->script({chunk(Json{{"n", 1}}), chunk(Json{{"n", 2}})});
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  auto a = sc_->call("POST", "/api/threads/t1/runs/stream", "{}");
  const std::string id = a.headers.get("Content-Location")->substr(std::string("/api/threads/t1/runs/").size());
  auto frames = a.body;
  // The id of the second frame (the first values event).
  const auto first_values = frames.find("event: values");
  // The 4 skips the characters of "id: ", and the id then runs up to the line break. Searching
  // from the values event passes over the metadata frame's id.
  const auto id_at = frames.find("id: ", first_values) + 4;
  const std::string last_id = frames.substr(id_at, frames.find('\n', id_at) - id_at);
  // The named event counts as already seen, so the replay begins with the one after it: n 2, not n
  // 1 again.
  auto rejoin = sc_->call("GET", "/api/threads/t1/runs/" + id + "/stream", "", {{"Last-Event-ID", last_id}});
  ASSERT_EQ(rejoin.status, 200);
  EXPECT_THAT(rejoin.body, StartsWith("event: values\ndata: {\"n\": 2}\nid: "));
  EXPECT_THAT(rejoin.body, ::testing::EndsWith("event: end\ndata: null\n\n"));
  EXPECT_EQ(sc_->call("GET", "/api/threads/t1/runs/missing/stream").status, 404);
}

// Reads stored events with a limit, a position and a type filter. The position is exclusive, and
// results stay in the order of writing.
TEST_F(RoutesTest, EventsArePagedBySequence) {
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  // What a run's journal writes.
  for (const char* type : {"run.start", "llm.end", "ai_message", "run.end"}) {
    // Written straight into the store under a run id that was never started, which is enough
    // because the route reads events without requiring a known run.
    Json e = {{"thread_id", "t1"}, {"run_id", "r1"}, {"event_type", type}, {"category", "trace"},
              {"content", "x"}, {"metadata", Json::object()}, {"user_id", "default"}};
    ASSERT_TRUE(sc_->events()->put(e).ok());
  }
  const std::string base = "/api/threads/t1/runs/r1/events";
  // 2001 is refused and 2000 accepted, which fixes the cap from both sides.
  auto too_many = sc_->call("GET", base + "?limit=2001");
  EXPECT_EQ(too_many.status, 422);
  EXPECT_EQ(too_many.json()["detail"][0]["loc"], Json::array({"query", "limit"}));
  auto all = sc_->call("GET", base + "?limit=2000");
  ASSERT_EQ(all.status, 200) << all.body;
  const Json rows = all.json();
  ASSERT_EQ(rows.size(), 4u);
  // Sequence numbers are read from the answer instead of assumed. Asking for what follows the last
  // one gives an empty list, which is how a reader sees the end.
  const auto last = rows.back()["seq"].get<std::int64_t>();
  EXPECT_EQ(sc_->call("GET", base + "?after_seq=" + std::to_string(last)).json(), Json::array());
  // After the first of four rows three remain, and the limit of 2 leaves llm.end and ai_message.
  auto after = sc_->call("GET", base + "?limit=2&after_seq=" + rows[0]["seq"].dump()).json();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0]["event_type"], "llm.end");
  auto typed = sc_->call("GET", base + "?event_types=run.start,run.end").json();
  ASSERT_EQ(typed.size(), 2u);
  EXPECT_EQ(typed[1]["event_type"], "run.end");
  // An unknown run gives an empty list here, where the status and stream routes answer 404.
  EXPECT_EQ(sc_->call("GET", "/api/threads/t1/runs/unknown/events").json(), Json::array());
}

// Opens a second sidecar on the same directory while the first still has a run in progress. The
// second finds the row but has no task for it, so it can report the run but neither stream nor
// cancel it.
TEST_F(RoutesTest, AfterARestartStoredRunsAreReadOnly) {
  sc_->script(slow());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  CaptureSink sink;
  std::thread follower([&] { sc_->call("POST", "/api/threads/t1/runs/stream", R"({"on_disconnect": "continue"})", {}, &sink); });
  sink.wait_for(1);
  sc_->wait_until_parked();
  const std::string id = sc_->runs("t1").front()->run_id;
  // A second process over the same database: the run is only a stored row there.
  auto next = std::make_unique<Sidecar>(dir_.path());
  auto status = next->call("GET", "/api/threads/t1/runs/" + id);
  ASSERT_EQ(status.status, 200);
  // The stored status is reported as it stands; reading it from the other sidecar does not change
  // it.
  EXPECT_EQ(status.json()["status"], "running");
  auto join = next->call("GET", "/api/threads/t1/runs/" + id + "/stream");
  EXPECT_EQ(join.status, 409);
  EXPECT_EQ(join.json()["detail"], "Run " + id + " is not active on this worker and cannot be streamed");
  auto cancel = next->call("POST", "/api/threads/t1/runs/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(cancel.json()["detail"], "Run " + id + " is not active on this worker and cannot be cancelled");
  // The second sidecar is finished with before the run is released. Its clock is its own, so the
  // advance below reaches only the first.
  next.reset();
  // Ends the 100 s sleep of the script. Without it the join would wait forever, as no cancel got
  // through to this run.
  sc_->advance(100);
  follower.join();
}

// The wait is the time from now to the given stamp plus the second argument, in whole seconds and
// never below 1 in these cases. Now is passed in, so the manual clock makes the result exact.
TEST(RetryAfter, CountsFromTheManagerClock) {
  runtime::ManualClock clock;
  // Builds a stamp the given number of seconds from the manual clock's wall time, going through
  // milliseconds so that half seconds survive.
  auto at = [&](double offset) {
    const auto ms = clock.wall_ms() + static_cast<std::int64_t>(offset * 1000);
    return runtime::format_iso(runtime::TimePoint(std::chrono::microseconds(ms * 1000)));
  };
  // 2.5 s ahead plus 10 makes 12.5, answered as 12. In the next line -9.5 plus 10 leaves 0.5,
  // answered as 1 so that a client is not told to retry at once.
  EXPECT_EQ(retry_after_seconds(at(2.5), 10, clock.wall_ms()), 12);
  EXPECT_EQ(retry_after_seconds(at(-9.5), 10, clock.wall_ms()), 1);
  // Without a stamp, or with text that is not a time, there is no value at all rather than a
  // guessed one.
  EXPECT_EQ(retry_after_seconds(std::nullopt, 10, clock.wall_ms()), std::nullopt);
  EXPECT_EQ(retry_after_seconds(std::string("soon"), 10, clock.wall_ms()), std::nullopt);
}

// Covers the two shapes the serializer accepts: a stored checkpoint tuple, and a snapshot with its
// values and tasks at the top level.
TEST(DriverHistory, InterruptsComeFromTasksAndPendingWrites) {
  Json approval = {{"id", "i1"}, {"value", {{"action", "read_file"}}}};
  // A pending write is a triple of task, channel and value. Only the __interrupt__ channel yields
  // interrupts; the messages write and the entry that is no triple are passed over without failing
  // the row.
  Json listed = {{"config", {{"configurable", {{"checkpoint_id", "c1"}}}}},
                 {"checkpoint", {{"channel_values", {{"messages", Json::array()}, {"__pregel_tasks", 1}}}}},
                 {"pending_writes", Json::array({Json::array({"task", "__interrupt__", Json::array({approval})}),
                                                 Json::array({"task", "messages", 1}), "garbage"})}};
  Json row = serialize_driver_checkpoint(listed);
  EXPECT_EQ(row["checkpoint_id"], "c1");
  EXPECT_EQ(row["interrupts"], Json::array({Json{{"id", "i1"}, {"value", {{"action", "read_file"}}}}}));
  EXPECT_EQ(row["tasks"], Json::array());
  // The internal channel __pregel_tasks is left out of the values shown to the reader.
  EXPECT_EQ(row["values"], (Json{{"messages", Json::array()}}));

  // Here the interrupt value of a pending write is a bare object instead of an array, and i1
  // occurs both in the task and in the writes.
  Json snapshot = {{"values", Json::object()},
                   {"tasks", Json::array({Json{{"id", "t"}, {"name", "tools"}, {"interrupts", Json::array({approval, Json{{"value", 1}}})}}})},
                   {"pending_writes", Json::array({Json::array({"t", "__interrupt__", approval}),
                                                   Json::array({"t", "__interrupt__", Json{{"value", 2}}})})}};
  Json both = serialize_driver_checkpoint(snapshot);
  // The snapshot carries no config, so there is no id to report and the field is null.
  EXPECT_EQ(both["checkpoint_id"], nullptr);
  ASSERT_EQ(both["interrupts"].size(), 3u);  // i1 once, and both interrupts without an id
  // Merging happens only in the row's own list; the task still shows the two interrupts it came
  // with.
  EXPECT_EQ(both["tasks"][0]["interrupts"].size(), 2u);
  // Interrupts from tasks come first, then those from pending writes. A missing id is filled with
  // an empty string, and such entries are not treated as duplicates of each other.
  EXPECT_EQ(both["interrupts"][1], (Json{{"id", ""}, {"value", 1}}));
  EXPECT_EQ(both["interrupts"][2], (Json{{"id", ""}, {"value", 2}}));
}

// Checks the history route against a real checkpoint, with an interrupt added as a pending write
// the way a paused run would leave it.
TEST_F(RoutesTest, CheckpointHistoryListsTheThread) {
  EXPECT_EQ(sc_->call("GET", "/linvo/driver/threads/none/checkpoint-history").json(), Json::array());
  ASSERT_EQ(sc_->create_thread("t1").status, 200);
  // The result can be an error or an empty optional, so both are ruled out before the config is
  // used.
  auto cfg = sc_->checkpointer->get_tuple(graph::checkpoint_config("t1"));
  ASSERT_TRUE(cfg.ok() && *cfg);
  // The write is attached to the checkpoint that thread creation made. It adds no checkpoint, so
  // the history still has one row, now with the interrupt in it.
  ASSERT_TRUE(sc_->checkpointer
                  ->put_writes((*cfg)->config, {{"task", "__interrupt__", Json::array({Json{{"id", "i1"}, {"value", 1}}})}},
                               "task")
                  .ok());
  auto a = sc_->call("GET", "/linvo/driver/threads/t1/checkpoint-history");
  ASSERT_EQ(a.status, 200);
  ASSERT_EQ(a.json().size(), 1u);
  EXPECT_EQ(a.json()[0]["interrupts"], Json::array({Json{{"id", "i1"}, {"value", 1}}}));
}

// The reconciler's slices: newest first, at most "limit", older than "before"; no query is the
// whole history; a bad limit is a validation answer.
TEST_F(RoutesTest, CheckpointHistoryIsReadInSlices) {
  // Filled oldest first, so ids[4] is the newest and the expected lists below run backwards.
  std::vector<std::string> ids;
  // The thread is not created through a route; the checkpoints are put directly, which keeps the
  // count at exactly five.
  Json config = graph::checkpoint_config("t2");
  for (int i = 0; i < 5; ++i) {
    Json cp = graph::empty_checkpoint();
    ids.push_back(cp["id"].get<std::string>());
    auto put = sc_->checkpointer->put(config, cp, Json::object(), Json::object());
    ASSERT_TRUE(put.ok()) << put.error();
    // Each put returns the config of what it stored, and the next put continues from it.
    config = *put;
  }
  auto listed = [&](const std::string& query) {
    std::vector<std::string> out;
    auto r = sc_->call("GET", "/linvo/driver/threads/t2/checkpoint-history" + query);
    EXPECT_EQ(r.status, 200) << query;
    for (const auto& row : r.json()) out.push_back(row["checkpoint_id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(listed(""), (std::vector<std::string>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_EQ(listed("?limit=2"), (std::vector<std::string>{ids[4], ids[3]}));
  // The bound is exclusive: before ids[3] the two newest are ids[2] and ids[1]. Passing the last
  // id of one slice as the next bound therefore neither repeats nor skips a row.
  EXPECT_EQ(listed("?limit=2&before=" + ids[3]), (std::vector<std::string>{ids[2], ids[1]}));
  // A limit larger than what remains gives the rest, here the single oldest one, and before the
  // oldest there is an empty list with status 200.
  EXPECT_EQ(listed("?limit=9&before=" + ids[1]), (std::vector<std::string>{ids[0]}));
  EXPECT_EQ(listed("?before=" + ids[0]), std::vector<std::string>{});
  EXPECT_EQ(sc_->call("GET", "/linvo/driver/threads/t2/checkpoint-history?limit=0").status, 422);
}

}  // namespace
}  // namespace kestrum::gateway::routers
