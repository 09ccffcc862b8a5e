/*
 * Drives whole agent runs against a real SQLite database and an in-memory stream bridge, then
 * checks three things against each other: the frames a subscriber got, the rows and checkpoints
 * left behind, and the state of the run record. A test admits a run, starts it over scripted steps
 * or an agent factory, and runs the loop until the stream has ended. Most runs stay on the test's
 * own loop; some put the graph on loops with threads of their own, where the order between storing
 * and publishing matters. The later tests call the title, duration, stream mode and channel
 * version helpers directly, mostly over an in-memory saver.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <thread>

#include "base/random.hpp"
#include "sidecar/kestrum/runtime/tests/runtime_test_support.hpp"
#include "sidecar/kestrum/graph/message.hpp"
#include "sidecar/kestrum/graph/scripted_model.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"
#include "sidecar/kestrum/runtime/file_io.hpp"
#include "sidecar/kestrum/runtime/goal_continuation.hpp"
#include "sidecar/kestrum/runtime/run_repository.hpp"
#include "sidecar/kestrum/runtime/subagent_events.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

namespace asio = boost::asio;
using testing::settle;
using testing::spawn;
using testing::Step;

// A loop of its own for the graph, as the sidecar gives the runs' passes: it runs from its making
// until it is destroyed, and is joined then.
struct GraphLoop {
  // Members are initialised in the order they are declared, and that order matters here: the
  // thread calls io.run() at once, so the context and the work guard must exist first. Without the
  // guard, run() would return as soon as it found nothing queued.
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  GraphLoop() = default;
  GraphLoop(const GraphLoop&) = delete;
  GraphLoop& operator=(const GraphLoop&) = delete;
  ~GraphLoop() {
    // Letting go of the guard allows run() to return once the handlers already queued are done.
    // Joining with the guard still held would block forever.
    work.reset();
    thread.join();
  }
};

// Declared before the loops a test makes, so that it is left after they are joined: the lanes'
// threads still signalling them are let go first.
struct LanesLetGo {
  ~LanesLetGo() { wait_for_thread_lanes(); }
};

// What one subscriber saw of a run. Heartbeats are left out of events, and the end marker shows up
// as ended instead of as an entry, so a test can compare the list with exact names.
struct Published {
  std::vector<StreamEventPtr> events;
  bool ended = false;
};

// The fixture holds one runs' loop, which moves only while the test's thread drives it, and one
// database in a temporary directory. The test thread is "t1" and the user is "default" unless a
// test says otherwise.
class WorkerTest : public ::testing::Test {
 protected:
  // A run's workspace scans complete on the file-I/O pool, whose thread may still be posting to
  // io_ when the run has ended: io_ goes only once the pool has let go of it.
  ~WorkerTest() override { file_io_pool().TEST_wait_until_idle(); }

  void SetUp() override {
    db_ = testing::open_db(dir_);
    // The saver opens the same file as db_, so checkpoints and run rows share one database. The
    // tests that put SQL triggers on the checkpoints table through db_ depend on this.
    auto saver = graph::SqliteSaver::open(db_->path());
    ASSERT_TRUE(saver.ok());
    checkpointer_ = std::make_shared<graph::SqliteSaver>(std::move(saver).value());
    store_ = std::make_shared<RunRepository>(db_);
    events_ = std::make_shared<DbRunEventStore>(db_);
    threads_ = std::make_shared<ThreadMetaRepository>(db_);
    manager_ = std::make_unique<RunManager>(io_.get_executor(), clock_, store_, std::nullopt,
                                            PersistenceRetryPolicy{}, "me");
    // The thread's row has to be there before a run starts, because thread_row() dereferences what
    // it finds without checking.
    ASSERT_TRUE(threads_->create("t1").ok());
  }

  // Admits a run on "t1" and gives back its record. A refusal is reported with EXPECT, since
  // ASSERT returns without a value and cannot be used in a function that returns one.
  RunRecordPtr admit(const std::string& strategy = "reject") {
    AdmissionRequest q;
    q.thread_id = "t1";
    q.multitask_strategy = strategy;
    q.user_id = "default";
    auto r = spawn(io_, manager_->create_or_reject(q));
    EXPECT_TRUE((**r).ok()) << (**r).error();
    return *(**r);
  }

  // Starts a run over `steps` (or `factory`) and follows its stream.
  std::shared_ptr<Published> start(const RunRecordPtr& record, std::vector<Step> steps,
                                   AgentFactory factory = nullptr, std::vector<std::string> modes = {},
                                   std::function<void(RunAgentRequest&)> adjust = nullptr) {
    // Shared between the caller and the reading coroutine, which may still be waiting for frames
    // when start() returns. The subscription is made before the run is started, so the first frame
    // cannot be missed.
    auto published = std::make_shared<Published>();
    auto sub = std::shared_ptr(bridge_.subscribe(record->run_id, std::nullopt, 1000));
    asio::co_spawn(io_, [published, sub]() -> asio::awaitable<void> {
      while (true) {
        auto e = co_await sub->next();
        if (e == end_sentinel()) break;
        if (e != heartbeat_sentinel()) published->events.push_back(e);
      }
      // Set after the last frame was kept, so a test that sees ended can read events as the full
      // stream.
      published->ended = true;
    }, asio::detached);
    RunAgentRequest q;
    q.bridge = &bridge_;
    q.manager = manager_.get();
    q.record = record;
    q.ctx.checkpointer = checkpointer_;
    q.ctx.event_store = events_;
    q.ctx.run_events_config = RunEventsSettings{};
    q.ctx.thread_store = threads_;
    // Copied at this point, so a test that wants workspace scans must set workspace_roots_ before
    // it calls start(). The same goes for graph_input_, local_title_ and evaluator_ below.
    q.ctx.workspace_roots = workspace_roots_;
    auto graph = std::make_shared<testing::ScriptedGraph>(clock_, std::move(steps));
    // A factory given by the test wins over the steps: the scripted graph is still made but not
    // handed out. That is why tests with their own factory pass an empty step list.
    q.agent_factory = factory ? factory : [graph](const Json&) -> linvo::base::Result<std::shared_ptr<AgentGraph>> {
      return std::shared_ptr<AgentGraph>(graph);
    };
    q.graph_input = graph_input_;
    q.local_title = local_title_;
    q.config = Json{{"configurable", {{"thread_id", "t1"}}}};
    q.stream_modes = std::move(modes);
    q.goal_evaluator_model = evaluator_;
    // Runs after the defaults are filled in and before the request is handed over, so a test can
    // replace any of them, including the configuration that names "t1".
    if (adjust) adjust(q);
    start_run_agent(std::move(q));
    // Moves the run on as far as it gets by itself. A run may still be under way afterwards: a
    // step with a wait of 30 holds it until it is cancelled, and a graph on another thread or a
    // workspace scan needs finish().
    settle(io_);
    return published;
  }

  std::vector<std::string> names(const Published& p) {
    std::vector<std::string> out;
    for (auto& e : p.events) out.push_back(e->event);
    return out;
  }
  // Both helpers look through a result and then an optional without checking either, so they are
  // for rows known to exist.
  Json stored(const std::string& run) { return **store_->get(run, NO_USER_FILTER); }
  Json thread_row() { return **threads_->get("t1", NO_USER_FILTER); }
  // Stores a checkpoint for "t1" with the given channel values, and optionally pending writes
  // attached to that checkpoint.
  void put_checkpoint(Json values, std::vector<graph::PendingWrite> writes = {}) {
    Json cp = graph::empty_checkpoint();
    cp["channel_values"] = std::move(values);
    // A checkpoint already there becomes the parent of the new one, which keeps the history one
    // line. On an empty thread the plain thread configuration is used.
    auto latest = checkpointer_->get_tuple(graph::checkpoint_config("t1"));
    Json config = latest.ok() && latest->has_value() ? (*latest)->config : graph::checkpoint_config("t1");
    auto cfg = checkpointer_->put(config, cp, Json{{"step", 1}}, Json::object());
    // ASSERT leaves only this helper; the calling test goes on after a failure here, already
    // marked as failed.
    ASSERT_TRUE(cfg.ok());
    if (!writes.empty()) {
      // The writes go in one at a time because put_writes takes one task id for the whole batch,
      // and the writes may belong to different tasks.
      for (const auto& w : writes) ASSERT_TRUE(checkpointer_->put_writes(*cfg, {w}, w.task_id).ok());
    }
  }

  // Runs the loop until the run ended; the workspace scans finish on other threads.
  void finish(const Published& p) {
    // An io_context that has run out of work stays stopped, and run_one() would return 0 at once
    // until it is restarted.
    io_.restart();
    // run_one() blocks until a handler is ready, so this waits for other threads without spinning.
    // A return of 0 means that nothing is left to wait for; the loop then gives up, and the test's
    // check of ended reports it.
    while (!p.ended)
      if (io_.run_one() == 0) break;
  }

  // Empty unless a test sets it.
  EvaluatorModelFactory evaluator_;
  Json graph_input_ = Json{{"messages", Json::array()}};
  LocalTitle local_title_;
  decltype(RunContext::workspace_roots) workspace_roots_;
  // Declared ahead of the database and what is built on it, so that it is destroyed after they
  // have let go of their files.
  testing::TempDir dir_;
  // Makes "default" the current user for the life of the fixture, the same user admit() names in
  // its request.
  CurrentUserScope user_{"default"};
  // The bridge and the manager hold this loop's executor. Members are destroyed in reverse order,
  // so the loop must stay declared before both.
  asio::io_context io_;
  ManualClock clock_;
  MemoryStreamBridge bridge_{io_.get_executor(), clock_, 256};
  std::shared_ptr<Database> db_;
  std::shared_ptr<graph::Checkpointer> checkpointer_;
  std::shared_ptr<RunRepository> store_;
  std::shared_ptr<DbRunEventStore> events_;
  std::shared_ptr<ThreadMetaRepository> threads_;
  std::unique_ptr<RunManager> manager_;
};

// Takes the id before the text, the other way round from graph::make_message; swapping the two
// compiles without a warning.
Json ai_with_kwargs(const std::string& id, const std::string& text, Json kwargs = Json::object()) {
  return graph::make_message("ai", text, id, kwargs);
}

TEST_F(WorkerTest, ASuccessfulRunPublishesInOrderAndDoesItsBookkeeping) {
  auto record = admit();
  // Stands in for a model call seen from inside the graph: it feeds the run's journal while the
  // step is being streamed.
  auto usage = [](RunRuntime& rt) {
    ASSERT_TRUE(rt.journal);
    rt.journal->on_chain_start("LangGraph", false);
    Json reply = ai_with_kwargs("a1", "hello");
    // The total is reported as 0 although the parts are not. The row is expected to show 120 + 30
    // = 150, so the total must come from the parts in such a case.
    reply["usage_metadata"] = {{"input_tokens", 120}, {"output_tokens", 30}, {"total_tokens", 0}};
    reply["response_metadata"] = {{"model_name", "m1"}};
    rt.journal->on_llm_end("call-1", {}, Json::array({reply}));
    rt.journal->on_llm_end("call-1", {}, Json::array({reply}));  // the same call twice counts once
    rt.journal->on_chain_end(Json{{"messages", Json::array()}}, false);
  };
  // The values step carries an internal key that must not reach the subscriber. The updates step
  // comes with two callbacks: the first stores a checkpoint with a title, the second is the usage
  // above.
  auto p = start(record, {{"values", {{"messages", Json::array()}, {"__pregel_tasks", 1}}},
                          {"messages", Json::array({ai_with_kwargs("a1", "he"), {{"tags", Json::array()}}})},
                          {"updates", {{"agent", {{"title", "Greeting"}}}},
                           0,
                           "",
                           [](graph::Checkpointer& cp) {
                             Json c = graph::empty_checkpoint();
                             c["channel_values"] = {{"title", "Greeting"}, {"messages", Json::array()}};
                             ASSERT_TRUE(cp.put(graph::checkpoint_config("t1"), c, Json{{"step", 1}}, Json::object()).ok());
                           },
                           usage}},
                 nullptr, {"values", "messages-tuple", "updates", "events"});
  settle(io_);
  ASSERT_TRUE(p->ended);
  // Four modes were asked for, but "events" yields no frame, and "messages-tuple" is published
  // under the name "messages". The metadata frame comes first.
  EXPECT_EQ(names(*p), (std::vector<std::string>{"metadata", "values", "messages", "updates"}));
  EXPECT_EQ(p->events[0]->data(), Json({{"run_id", record->run_id}, {"thread_id", "t1"}}));
  EXPECT_FALSE(p->events[1]->data().contains("__pregel_tasks"));
  EXPECT_EQ(to_text(record->status), "success");
  EXPECT_FALSE(record->finalizing);
  const Json row = stored(record->run_id);
  EXPECT_EQ(row["status"], "success");
  EXPECT_EQ(row["total_tokens"], 150);
  EXPECT_EQ(row["llm_call_count"], 1);
  EXPECT_EQ(row["last_ai_message"], "hello");
  EXPECT_EQ(thread_row()["status"], "idle");
  // The title was written to the checkpoint only; the run's end copies it to the thread's row as
  // its display name.
  EXPECT_EQ(thread_row()["display_name"], "Greeting");
  auto latest = checkpointer_->get_tuple(graph::checkpoint_config("t1"));
  // The duration is kept in the metadata of the newest checkpoint, under the run's id.
  EXPECT_TRUE((*latest)->metadata["run_durations"].contains(record->run_id));
  auto journal = events_->list_events("t1", record->run_id, {}, {}, 500, {}, NO_USER_FILTER);
  ASSERT_TRUE(journal.ok());
  std::vector<std::string> types;
  for (auto& e : *journal) types.push_back(e["event_type"]);
  // Both reports of "call-1" are journalled, while the row above counts a single call. Removing
  // repeats applies to the usage figures, not to the list of events.
  EXPECT_EQ(types, (std::vector<std::string>{"run.start", "llm.ai.response", "llm.ai.response", "run.end"}));
  EXPECT_EQ((*journal)[1]["content"]["content"], "hello");  // a message comes back as a mapping
}

// Where the graph streams on a loop of its own, its steps' puts are handed over and each frame
// waits for the put before it: a step whose put fails is never shown, nor is any after it, and the
// run fails with the put's error; with every put stored, every frame is published in order.
TEST_F(WorkerTest, OnAGraphLoopAFrameIsPublishedOnlyOnceTheStepBeforeItIsStored) {
  GraphLoop graph_loop;
  struct Case {
    const char* name;
    bool refuse_second;
  };
  for (const Case c : {Case{"every put stored", false}, Case{"the second put refused", true}}) {
    SCOPED_TRACE(c.name);
    // Uses a connection of its own for each batch. The result is checked with ASSERT, which leaves
    // the lambda and not the test.
    auto sql = [&](const std::string& text) {
      auto conn = db_->connect();
      ASSERT_TRUE(conn.ok()) << conn.error();
      ASSERT_TRUE(conn->exec(text).ok()) << text;
    };
    // Both cases share the database, so the earlier checkpoints and the refusing trigger are
    // cleared before the next case begins.
    sql("DELETE FROM checkpoints; DROP TRIGGER IF EXISTS refuse;");
    // The checkpoints are made before the steps so that their ids are known: the trigger has to
    // name the id of the second one.
    std::vector<Json> checkpoints;
    for (int i = 0; i < 3; ++i) {
      checkpoints.push_back(graph::empty_checkpoint());
      checkpoints.back()["channel_values"] = {{"messages", Json::array()}, {"n", i}};
    }
    if (c.refuse_second)
      sql("CREATE TRIGGER refuse BEFORE INSERT ON checkpoints WHEN NEW.checkpoint_id = '" +
          checkpoints[1]["id"].get<std::string>() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Shared by the three callbacks. A successful put leaves its returned configuration here,
    // which makes each checkpoint the parent of the next; a failed put leaves it unchanged.
    auto config = std::make_shared<Json>(graph::checkpoint_config("t1"));
    std::vector<Step> steps;
    // Step i shows the number i and stores a checkpoint holding the same i, so a frame can be
    // matched with the checkpoint it had to wait for.
    for (int i = 0; i < 3; ++i)
      steps.push_back({"values", {{"messages", Json::array()}, {"n", i}}, 0, "", [config, cp = checkpoints[i], i](graph::Checkpointer& saver) {
                         auto r = saver.put(*config, cp, Json{{"step", i}}, Json::object());
                         if (r.ok()) *config = *r;
                       }});
    auto record = admit();
    // The executor is what moves the graph to its own loop; the record, the bridge and the
    // subscriber stay on io_.
    auto p = start(record, std::move(steps), nullptr, {"values"},
                   [&](RunAgentRequest& q) { q.ctx.graph_executor = [&] { return graph_loop.io.get_executor(); }; });
    // start() alone is not enough here, because the frames depend on work done by the graph loop's
    // thread.
    finish(*p);
    ASSERT_TRUE(p->ended);
    std::vector<Json> shown;
    for (const auto& e : p->events)
      if (e->event == "values") shown.push_back(e->data()["n"]);
    auto history = checkpointer_->list(graph::checkpoint_config("t1"));
    ASSERT_TRUE(history.ok());
    if (!c.refuse_second) {
      EXPECT_EQ(shown, (std::vector<Json>{0, 1, 2}));
      EXPECT_EQ(to_text(record->status), "success");
      EXPECT_EQ(names(*p), (std::vector<std::string>{"metadata", "values", "values", "values"}));
      EXPECT_EQ(history->size(), 4u);  // the three steps and the run's duration
    } else {
      // Frame 0 was published because its checkpoint was stored. Frame 1 is held back by the
      // refused put, and frame 2 falls with it although the trigger does not match its checkpoint.
      EXPECT_EQ(shown, (std::vector<Json>{0}));
      EXPECT_EQ(to_text(record->status), "error");
      EXPECT_EQ(names(*p), (std::vector<std::string>{"metadata", "values", "error"}));
      // The text raised by the trigger travels through the saver and the run's failure to the
      // subscriber.
      EXPECT_THAT(p->events.back()->data().dump(), ::testing::HasSubstr("refused"));
      // One entry means that neither the third step's checkpoint nor a duration marker was stored
      // after the failure.
      ASSERT_EQ(history->size(), 1u);
      EXPECT_EQ((*history)[0].checkpoint["id"], checkpoints[0]["id"]);
    }
  }
}

// Where the graph streams on a loop of its own and the rows go to the conversation's lane, the
// thread's title (and, without a duration marker between, its status) follow the run's completion
// in one job there: the run's end still makes its writes in the same order, every one stored before
// the end frame, and a write that fails is passed over as on the loop, the writes after it made.
TEST_F(WorkerTest, OnAGraphLoopTheEndWritesKeepTheirOrderAndAreStoredBeforeTheEndFrame) {
  LanesLetGo lanes_let_go;
  GraphLoop graph_loop;
  auto sql = [&](const std::string& text) {
    auto conn = db_->connect();
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->exec(text).ok()) << text;
  };
  // Each end write leaves a line in the order it is stored.
  sql("CREATE TABLE end_writes (n INTEGER PRIMARY KEY, what TEXT NOT NULL);"
      "CREATE TRIGGER log_completion AFTER UPDATE OF total_tokens ON runs WHEN NEW.status <> 'running' "
      "BEGIN INSERT INTO end_writes (what) VALUES ('completion'); END;"
      "CREATE TRIGGER log_title AFTER UPDATE OF display_name ON threads_meta "
      "BEGIN INSERT INTO end_writes (what) VALUES ('title'); END;"
      "CREATE TRIGGER log_status AFTER UPDATE OF status ON threads_meta "
      "BEGIN INSERT INTO end_writes (what) VALUES ('status ' || NEW.status); END;"
      "CREATE TRIGGER log_duration AFTER INSERT ON checkpoints "
      "WHEN json_extract(NEW.metadata, '$.writes.runtime_run_duration') IS NOT NULL "
      "BEGIN INSERT INTO end_writes (what) VALUES ('duration'); END;");
  // Reads the log through a new connection, so it sees what is committed and nothing that is still
  // pending in another connection. The numbering column gives the order in which the triggers
  // fired.
  auto end_writes = [&] {
    std::vector<std::string> out;
    auto conn = db_->connect();
    EXPECT_TRUE(conn.ok());
    auto st = conn->prepare("SELECT what FROM end_writes ORDER BY n");
    EXPECT_TRUE(st.ok());
    while (true) {
      auto row = st->step();
      // An error ends the list just as the last row does; a short list then shows up in the
      // comparison.
      if (!row.ok() || !*row) break;
      out.push_back(st->column_text(0));
    }
    return out;
  };
  struct Case {
    const char* name;
    const char* refuse;  // a trigger refusing one of the writes, or none
    bool factory_fails;
    std::vector<std::string> stored;
    const char* run_status;
  };
  // The first two rows give the full order for a success and a failure. Each of the other three
  // takes one write away and expects the remaining ones in the same order, with the run still a
  // success.
  const std::vector<Case> cases = {
      {"a successful run", nullptr, false, {"completion", "title", "duration", "status idle"}, "success"},
      {"a failed run: no duration between", nullptr, true, {"completion", "status error"}, "error"},
      {"the title refused", "BEFORE UPDATE OF display_name ON threads_meta", false,
       {"completion", "duration", "status idle"}, "success"},
      {"the completion refused: the rest after it on its own",
       "BEFORE UPDATE OF total_tokens ON runs WHEN NEW.status <> 'running'", false,
       {"title", "duration", "status idle"}, "success"},
      {"the thread's status refused", "BEFORE UPDATE OF status ON threads_meta", false,
       {"completion", "title", "duration"}, "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the trigger has to come before the UPDATE in this batch: one left by the previous
    // case may refuse exactly the columns being reset.
    sql("DELETE FROM checkpoints; DELETE FROM end_writes; DROP TRIGGER IF EXISTS refuse;"
        "UPDATE threads_meta SET display_name = NULL, status = 'busy';");
    // The reset above is itself an update of display_name and status, so the logging triggers have
    // just written lines of their own. They are removed here, or they would stand at the head of
    // this case's list.
    sql("DELETE FROM end_writes;");
    if (c.refuse) sql(std::string("CREATE TRIGGER refuse ") + c.refuse + " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Admitted on the loop, as the fixture waits for it; the run's own writes then go to its lane.
    manager_->make_store_calls_in_lanes(false);
    auto record = admit();
    // Switched on after the admission is complete, so that just the run's later writes go through
    // the lane.
    manager_->make_store_calls_in_lanes(true);
    // What is stored when the end frame reaches a subscriber.
    auto at_end = std::make_shared<std::optional<std::vector<std::string>>>();
    // A second subscriber besides the one in start(). It takes its picture of the log at the
    // moment it receives the end marker, before later handlers on this loop can add to what is
    // stored.
    auto sub = std::shared_ptr(bridge_.subscribe(record->run_id, std::nullopt, 1000));
    asio::co_spawn(io_, [sub, at_end, &end_writes]() -> asio::awaitable<void> {
      while (co_await sub->next() != end_sentinel()) {
      }
      *at_end = end_writes();
    }, asio::detached);
    // Gives the run a title to copy to the thread at its end, which is what makes the "title" line
    // appear.
    Json titled = graph::empty_checkpoint();
    titled["channel_values"] = {{"title", "Greeting"}, {"messages", Json::array()}};
    std::vector<Step> steps = {{"values", {{"messages", Json::array()}}, 0, "", [titled](graph::Checkpointer& cp) {
                                  ASSERT_TRUE(cp.put(graph::checkpoint_config("t1"), titled, Json{{"step", 1}}, Json::object()).ok());
                                }}};
    // Fails before there is a graph, so no step runs, no checkpoint is stored, and the end has
    // neither a title nor a duration to write.
    AgentFactory failing = [](const Json&) -> linvo::base::Result<std::shared_ptr<AgentGraph>> {
      return linvo::base::Error{"ValueError:no agent"};
    };
    auto p = start(record, std::move(steps), c.factory_fails ? failing : nullptr, {"values"},
                   [&](RunAgentRequest& q) { q.ctx.graph_executor = [&] { return graph_loop.io.get_executor(); }; });
    finish(*p);
    ASSERT_TRUE(p->ended);
    // finish() stops as soon as the subscriber made in start() has seen the end. This other
    // subscriber may still have its end marker queued, so the loop is driven on until the picture
    // is taken.
    while (!at_end->has_value())
      if (io_.run_one() == 0) break;
    ASSERT_TRUE(at_end->has_value());
    EXPECT_EQ(**at_end, c.stored);
    EXPECT_EQ(end_writes(), c.stored);  // nothing after the end frame
    EXPECT_EQ(to_text(record->status), c.run_status);
    // Holds in the case with the refused completion as well: that trigger stops updates that set
    // total_tokens, and the status reaches the row by a write that does not.
    EXPECT_EQ(stored(record->run_id)["status"], c.run_status);
  }
  sql("DROP TRIGGER IF EXISTS refuse;");
}

TEST_F(WorkerTest, ARunThatWritesAFileRecordsOneWorkspaceChangesEventAndAQuietRunNone) {
  const auto work = dir_.path() / "ws";
  std::filesystem::create_directories(work);
  // Maps the temporary directory to the path the agent would know it by. The checks inside show
  // that the scan asks for the run's own thread and user.
  workspace_roots_ = [work](const std::string& thread, const std::string& user)
      -> linvo::base::Result<std::vector<WorkspaceRoot>> {
    EXPECT_EQ(thread, "t1");
    EXPECT_EQ(user, "default");
    return std::vector<WorkspaceRoot>{{"workspace", work.string(), "/mnt/user-data/workspace"}};
  };
  // Asks for one event type, so the journal's other entries for the run do not affect the count.
  auto changes_of = [&](const std::string& run) {
    return *events_->list_events("t1", run, {"workspace_changes"}, {}, 500, {}, NO_USER_FILTER);
  };
  auto record = admit();
  // The temporary stream is closed at the end of the statement, so both lines are on disk before
  // the step is over.
  auto write = [work](RunRuntime&) { std::ofstream(work / "out.txt") << "a\nb\n"; };
  auto p = start(record, {{"values", {{"messages", Json::array()}}, 0, "", nullptr, write}});
  // The scans are made on the file pool's thread, so the loop must be driven until their results
  // have come back and the stream has ended.
  finish(*p);
  ASSERT_TRUE(p->ended);
  auto events = changes_of(record->run_id);
  ASSERT_EQ(events.size(), 1u);
  // One new file with two lines gives "+2 -0".
  EXPECT_EQ(events[0]["content"], "1 file changed +2 -0");
  EXPECT_EQ(events[0]["category"], "workspace");
  EXPECT_EQ(events[0]["user_id"], "default");
  // The recorded path uses the mapped prefix and not the temporary directory.
  EXPECT_EQ(events[0]["metadata"]["workspace_changes"]["files"][0]["path"], "/mnt/user-data/workspace/out.txt");

  // out.txt is still there from the first run. It is part of the state before this run, so a run
  // that writes nothing has no difference to record.
  auto quiet = admit();
  auto q = start(quiet, {{"values", {{"messages", Json::array()}}}});
  finish(*q);
  ASSERT_TRUE(q->ended);
  EXPECT_TRUE(changes_of(quiet->run_id).empty());
}

// Each pass appends its input and one assistant answer to the thread's checkpoint.
class TurnGraph final : public AgentGraph {
 public:
  void attach(std::shared_ptr<graph::Checkpointer> cp, const Json&, const Json&) override { cp_ = cp; }
  asio::awaitable<linvo::base::Result<void>> astream(Json input, Json, std::vector<std::string>, bool,
                                                     std::shared_ptr<RunRuntime>, Sink) override {
    // Kept before append(), which numbers the answer by the size of this list: the first pass
    // answers "a1" with "working 1", the second "a2" with "working 2".
    inputs.push_back(input);
    append(input);
    co_return linvo::base::ok_result();
  }
  std::vector<Json> inputs;

 private:
  // A function of its own because ASSERT expands to a plain return, which is not allowed inside
  // the coroutine that calls it.
  void append(const Json& input) {
    // The result is dereferenced without a check, so the thread needs a checkpoint before the
    // first pass.
    auto latest = cp_->get_tuple(graph::checkpoint_config("t1"));
    Json cp = (*latest)->checkpoint;
    for (const auto& m : input.value("messages", Json::array())) cp["channel_values"]["messages"].push_back(m);
    cp["channel_values"]["messages"].push_back(ai_with_kwargs("a" + std::to_string(inputs.size()), "working " + std::to_string(inputs.size())));
    // The checkpoint was copied from the latest one together with its id. It needs a new id to be
    // stored as a successor of the one it was read from.
    cp["id"] = graph::uuid6();
    ASSERT_TRUE(cp_->put((*latest)->config, cp, Json{{"step", 2}}, Json::object()).ok());
  }
  std::shared_ptr<graph::Checkpointer> cp_;
};

// On a graph loop the pre-run reads are made on the file pool while the running status goes to its
// lane: the run still sees the thread as it was before it (the messages it must not take for its
// own) and records what it changed in its workspace against the snapshot taken before its pass.
TEST_F(WorkerTest, OnAGraphLoopThePreRunReadsSeeTheThreadAndWorkspaceBeforeTheRun) {
  LanesLetGo lanes_let_go;
  GraphLoop graph_loop;
  const auto work = dir_.path() / "ws";
  std::filesystem::create_directories(work);
  // Present before the run, so it belongs to the first snapshot. If it were counted as a change,
  // the summary below would name two files.
  std::ofstream(work / "kept.txt") << "same\n";
  workspace_roots_ = [work](const std::string&, const std::string&) -> linvo::base::Result<std::vector<WorkspaceRoot>> {
    return std::vector<WorkspaceRoot>{{"workspace", work.string(), "/mnt/user-data/workspace"}};
  };
  // Gives the thread a message from before the run, whose id the run must report as already
  // existing.
  put_checkpoint({{"messages", Json::array({ai_with_kwargs("m1", "before")})}});
  // Admitted while store calls are still made on the loop, and switched to the lanes for the run
  // itself.
  auto record = admit();
  manager_->make_store_calls_in_lanes(true);
  auto write = [work](RunRuntime&) { std::ofstream(work / "out.txt") << "a\nb\n"; };
  auto graph = std::make_shared<testing::ScriptedGraph>(
      clock_, std::vector<Step>{{"values", {{"messages", Json::array()}}, 0, "", nullptr, write}});
  auto seen = std::make_shared<Json>();
  // The factory sees the configuration after the pre-run reads have been put into it, which makes
  // it the place to catch the message ids.
  AgentFactory factory = [graph, seen](const Json& config) -> linvo::base::Result<std::shared_ptr<AgentGraph>> {
    *seen = config;
    return std::shared_ptr<AgentGraph>(graph);
  };
  auto p = start(record, {}, factory, {"values"},
                 [&](RunAgentRequest& q) { q.ctx.graph_executor = [&] { return graph_loop.io.get_executor(); }; });
  finish(*p);
  ASSERT_TRUE(p->ended);
  EXPECT_EQ(to_text(record->status), "success");
  // Exactly "m1" is listed: the read took place before the run could add messages of its own.
  EXPECT_EQ((*seen)["context"][CURRENT_RUN_PRE_EXISTING_MESSAGE_IDS_KEY], Json::array({"m1"}));
  auto events = *events_->list_events("t1", record->run_id, {"workspace_changes"}, {}, 500, {}, NO_USER_FILTER);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["content"], "1 file changed +2 -0");
  EXPECT_EQ(stored(record->run_id)["status"], "success");
  EXPECT_EQ(names(*p), (std::vector<std::string>{"metadata", "values"}));
}

// Where the graph has loops of its own, the agents of runs that start together are built there,
// side by side: each build waits until every one has begun (builds queued one after another on
// the runs' loop would never meet), and each gets its own run's configuration. What follows the
// build stays on the runs' loop: a model name the agent reports other than the record's is stored
// there before the pass, and a failed build fails its run alone with its error.
TEST_F(WorkerTest, OnGraphLoopsTheAgentsOfRunsStartedTogetherAreBuiltSideBySideOffTheRunsLoop) {
  LanesLetGo lanes_let_go;
  std::vector<std::unique_ptr<GraphLoop>> loops;
  for (int i = 0; i < 3; ++i) loops.push_back(std::make_unique<GraphLoop>());
  // Counts calls of graph_executor. With one call for each run, in the order they were started,
  // run i gets loops[i]; the thread check near the end depends on that.
  std::size_t next_loop = 0;
  const std::vector<std::string> threads = {"t1", "t2", "t3"};
  for (const auto& t : threads) {
    // "t1" was already created by the fixture.
    if (t != "t1") {
      ASSERT_TRUE(threads_->create(t).ok());
    }
  }
  // Where the three builds wait for each other. They write to it from different threads, so the
  // factory holds the mutex for each access; the test reads it without the lock after the streams
  // have ended.
  struct Meeting {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t arrived = 0;
    std::map<std::string, std::thread::id> built_on;
    std::map<std::string, Json> configs;
  };
  auto meeting = std::make_shared<Meeting>();
  const std::size_t expected = threads.size();
  AgentFactory factory = [this, meeting, expected](const Json& config) -> linvo::base::Result<std::shared_ptr<AgentGraph>> {
    const std::string thread = config["configurable"]["thread_id"];
    std::unique_lock lock(meeting->mu);
    // Noted before the wait, so the thread and the configuration are on record even for the build
    // that goes on to fail.
    meeting->built_on[thread] = std::this_thread::get_id();
    meeting->configs[thread] = config;
    ++meeting->arrived;
    meeting->cv.notify_all();
    // A bound that only a failure reaches: builds that run side by side meet at once.
    if (!meeting->cv.wait_for(lock, std::chrono::seconds(60), [&] { return meeting->arrived == expected; }))
      return linvo::base::Error{"RuntimeError:the builds never ran side by side"};
    // Fails after the meeting, so that the other two builds are not left waiting for a third
    // arrival.
    if (thread == "t3") return linvo::base::Error{"ValueError:linvo_execution_id is required"};
    // The last argument is what the agent reports about itself; its model name differs on purpose
    // from the "asked" in the admission.
    return std::shared_ptr<AgentGraph>(std::make_shared<testing::ScriptedGraph>(
        clock_, std::vector<Step>{{"values", {{"messages", Json::array()}}}}, Json{{"model_name", "built-for-" + thread}}));
  };
  std::vector<RunRecordPtr> records;
  std::vector<std::shared_ptr<Published>> published;
  for (const auto& t : threads) {
    AdmissionRequest a;
    a.thread_id = t;
    a.multitask_strategy = "reject";
    a.user_id = "default";
    a.model_name = "asked";
    auto r = spawn(io_, manager_->create_or_reject(a));
    ASSERT_TRUE((**r).ok()) << (**r).error();
    records.push_back(*(**r));
    // start() has to return while the build is still waiting, since the first build can go on only
    // when the third run has been started. The adjustment also replaces the default configuration,
    // which names "t1" for whichever run it is given to.
    published.push_back(start(records.back(), {}, factory, {"values"}, [&, t](RunAgentRequest& q) {
      q.config = Json{{"configurable", {{"thread_id", t}}}};
      q.ctx.graph_executor = [&]() -> asio::any_io_executor { return loops[next_loop++ % loops.size()]->io.get_executor(); };
    }));
  }
  const auto loop_thread = std::this_thread::get_id();  // the test's thread runs the runs' loop
  io_.restart();
  // Drives the loop until the last of the three streams has ended; their order of finishing does
  // not matter.
  while (!std::all_of(published.begin(), published.end(), [](const auto& p) { return p->ended; }))
    if (io_.run_one() == 0) break;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    SCOPED_TRACE(threads[i]);
    ASSERT_TRUE(published[i]->ended);
    EXPECT_NE(meeting->built_on[threads[i]], loop_thread);
    // Stronger than the check before it: the build ran on the very loop its run was given, not
    // just somewhere away from the test's thread.
    EXPECT_EQ(meeting->built_on[threads[i]], loops[i]->thread.get_id());
    // The factory was given "thread_id" under configurable only; the context with the thread's and
    // the run's id is filled in before the build.
    EXPECT_EQ(meeting->configs[threads[i]]["context"]["thread_id"], threads[i]);
    EXPECT_EQ(meeting->configs[threads[i]]["context"]["run_id"], records[i]->run_id);
    const Json row = stored(records[i]->run_id);
    if (threads[i] == "t3") {
      EXPECT_EQ(names(*published[i]), (std::vector<std::string>{"metadata", "error"}));
      EXPECT_EQ(row["status"], "error");
      // The part before the colon names the kind of error and is not stored in the row.
      EXPECT_EQ(row["error"], "linvo_execution_id is required");
      // Without an agent there is no reported name, so the requested one stays.
      EXPECT_EQ(records[i]->model_name, "asked");
    } else {
      EXPECT_EQ(names(*published[i]), (std::vector<std::string>{"metadata", "values"}));
      EXPECT_EQ(row["status"], "success");
      EXPECT_EQ(records[i]->model_name, "built-for-" + threads[i]);
    }
  }
}

TEST_F(WorkerTest, AnActiveGoalContinuesInHiddenTurnsUntilTheEvaluatorIsSatisfied) {
  // Stored with the thread's first checkpoint; the run finds the goal there and not in its
  // request.
  Json goal = *build_goal_state("ship it");
  put_checkpoint(Json{{"messages", Json::array({graph::make_message("human", "ship it", "u1")})}, {"goal", goal}});
  // One answer for each evaluation, in order. The first says that the goal is not met, which leads
  // to another turn; the second says that it is, which ends the run. A third evaluation would have
  // no answer prepared.
  auto evaluator = std::make_shared<graph::ScriptedChatModel>(std::vector<graph::ScriptedTurn>{
      graph::answer(R"({"satisfied": false, "blocker": "goal_not_met_yet", "reason": "half", "evidence_summary": "w1"})"),
      graph::answer(R"({"satisfied": true, "blocker": "none", "reason": "done", "evidence_summary": "w2"})")});
  int builds = 0;
  evaluator_ = [&]() -> linvo::base::Result<std::shared_ptr<graph::ChatModel>> {
    ++builds;
    return std::shared_ptr<graph::ChatModel>(evaluator);
  };
  auto graph = std::make_shared<TurnGraph>();
  auto record = admit();
  auto p = start(record, {}, [graph](const Json&) -> linvo::base::Result<std::shared_ptr<AgentGraph>> {
    return std::shared_ptr<AgentGraph>(graph);
  });
  settle(io_);
  ASSERT_TRUE(p->ended);
  EXPECT_EQ(to_text(record->status), "success");
  ASSERT_EQ(graph->inputs.size(), 2u);  // the request's turn and one continuation
  // The continuation's input is a message made by the run itself, marked as hidden.
  const Json hidden = graph->inputs[1]["messages"][0];
  EXPECT_TRUE(graph::is_hidden_message(hidden));
  EXPECT_EQ(evaluator->calls(), 2u);
  EXPECT_EQ(builds, 1);  // one evaluator model per run
  auto latest = checkpointer_->get_tuple(graph::checkpoint_config("t1"));
  EXPECT_FALSE((*latest)->checkpoint["channel_values"].contains("goal"));  // met: cleared
}

TEST_F(WorkerTest, CustomChunksTheMapperKnowsAreStoredAsSubagentEventsInBatches) {
  // The mapper is one shared function for the whole process, so the old one is kept and put back
  // for the tests that follow.
  auto saved = subagent_run_event_mapper();
  subagent_run_event_mapper() = [](const Json& chunk) -> std::optional<Json> {
    const Json type = chunk.value("type", Json());
    if (type == "task_started") return Json{{"event_type", "subagent.start"}, {"category", "subagent"},
                                            {"content", chunk}, {"metadata", {{"task_id", chunk["task_id"]}}}};
    if (type == "task_completed") return Json{{"event_type", "subagent.end"}, {"category", "subagent"},
                                              {"content", chunk}, {"metadata", {{"task_id", chunk["task_id"]}}}};
    return std::nullopt;
  };
  auto record = admit();
  auto p = start(record, {{"custom", {{"type", "task_started"}, {"task_id", "c1"}}},
                          {"custom", {{"type", "todo"}}},
                          {"custom", {{"type", "task_completed"}, {"task_id", "c1"}}}},
                 nullptr, {"custom"});
  settle(io_);
  // Put back before the first ASSERT, which could leave the test early with the replacement still
  // in place.
  subagent_run_event_mapper() = saved;
  ASSERT_TRUE(p->ended);
  // Three chunks were published, while two are stored below: the mapper decides about the journal
  // and not about the stream.
  EXPECT_EQ(names(*p), (std::vector<std::string>{"metadata", "custom", "custom", "custom"}));
  auto rows = events_->list_events("t1", record->run_id, {}, {}, 500, {}, NO_USER_FILTER);
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> types;
  for (auto& e : *rows)
    if (e["category"] == "subagent") types.push_back(e["event_type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"subagent.start", "subagent.end"}));
}

TEST_F(WorkerTest, AFactoryFailurePublishesErrorThenEnd) {
  auto record = admit();
  auto p = start(record, {}, [](const Json&) -> linvo::base::Result<std::shared_ptr<AgentGraph>> {
    // The text has the form "kind:message". The published error splits it at the colon into name
    // and message, and the run's row keeps the message alone.
    return linvo::base::Error{"ValueError:linvo_execution_id is required"};
  });
  settle(io_);
  ASSERT_TRUE(p->ended);
  // The metadata frame is sent even though no agent could be built, so a subscriber learns the
  // run's id before the error.
  EXPECT_EQ(names(*p), (std::vector<std::string>{"metadata", "error"}));
  EXPECT_EQ(p->events[1]->data(), Json({{"message", "linvo_execution_id is required"}, {"name", "ValueError"}}));
  EXPECT_EQ(stored(record->run_id)["status"], "error");
  EXPECT_EQ(stored(record->run_id)["error"], "linvo_execution_id is required");
  EXPECT_EQ(thread_row()["status"], "error");
}

TEST_F(WorkerTest, OnlyAFallbackMarkerFromThisRunFailsIt) {
  // The spaces around the detail are deliberate: the recorded error is expected without them.
  const Json marker = {{"kestrum_error_fallback", true}, {"error_detail", " provider down "}};
  // Puts the message "old" in the thread before the first run, which is what makes its marker an
  // earlier run's marker.
  put_checkpoint({{"messages", Json::array({ai_with_kwargs("old", "sorry", marker)})}});
  struct Case {
    const char* name;
    Json messages;
    std::string status;
    std::string error = "provider down";
  };
  // The cases differ in whether the marked message is new to the thread, whether the marker is
  // true, and whether it has a detail. The last one falls back to the message's text, " gone ",
  // again trimmed.
  const Case cases[] = {
      {"an old marker replayed in the values", Json::array({ai_with_kwargs("old", "sorry", marker)}), "success"},
      {"a new marker", Json::array({ai_with_kwargs("old", "sorry", marker), ai_with_kwargs("new", "sorry", marker)}), "error"},
      {"a new marker that is off, beside messages without one",
       Json::array({ai_with_kwargs("plain", "hi", Json::object()), ai_with_kwargs("off", "sorry", {{"kestrum_error_fallback", false}})}),
       "success"},
      {"a new marker without a detail gives the message's text",
       Json::array({ai_with_kwargs("plain", "hi", Json::object()), ai_with_kwargs("bare", " gone ", {{"kestrum_error_fallback", true}})}),
       "error", "gone"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = admit();
    // These steps store no messages, so "old" remains the one earlier message for each case that
    // follows.
    auto p = start(record, {{"values", {{"messages", c.messages}}}});
    settle(io_);
    ASSERT_TRUE(p->ended);
    EXPECT_EQ(to_text(record->status), c.status);
    EXPECT_EQ(names(*p), (std::vector<std::string>{"metadata", "values"}));  // never an "error" event
    if (c.status == "error") {
      EXPECT_EQ(record->error, c.error);
    }
  }
}

TEST_F(WorkerTest, RollbackRestoresThePreRunCheckpointWithItsPendingWrites) {
  // Two writes from two tasks, so that the rollback has to restore both the values and the owners
  // of what was pending.
  put_checkpoint({{"messages", Json::array({ai_with_kwargs("m1", "before")})}},
                 {{"task-a", "__interrupt__", Json{{"question", "ok?"}}}, {"task-b", "todos", Json::array({1})}});
  // The first step really stores a checkpoint over the one from before the run. Without it there
  // would be nothing to roll back.
  auto record = admit();
  auto p = start(record, {{"values", {{"messages", Json::array()}}, 0, "",
                           [](graph::Checkpointer& cp) {
                             Json c = graph::empty_checkpoint();
                             c["channel_values"] = {{"messages", Json::array({ai_with_kwargs("m2", "during")})}};
                             auto latest = cp.get_tuple(graph::checkpoint_config("t1"));
                             ASSERT_TRUE(cp.put((*latest)->config, c, Json{{"step", 2}}, Json::object()).ok());
                           }},
                          {"values", Json::object(), 30}});  // still streaming when cancelled
  EXPECT_EQ(to_text(record->status), "running");
  auto outcome = spawn(io_, manager_->cancel(record->run_id, "rollback"));
  settle(io_);
  EXPECT_EQ(**outcome, CancelOutcome::cancelled);
  ASSERT_TRUE(p->ended);
  EXPECT_EQ(to_text(record->status), "error");
  EXPECT_EQ(record->error, "Rolled back by user");
  EXPECT_EQ(stored(record->run_id)["status"], "error");
  EXPECT_FALSE(record->finalizing);
  auto latest = checkpointer_->get_tuple(graph::checkpoint_config("t1"));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  // The message "m2" stored during the run is no longer in the newest checkpoint; "m1" is there
  // again.
  EXPECT_EQ((*latest)->checkpoint["channel_values"]["messages"][0]["id"], "m1");
  ASSERT_EQ((*latest)->pending_writes.size(), 2u);
  // The writes come back with their own task ids, in the order they were first stored.
  EXPECT_EQ((*latest)->pending_writes[0].task_id, "task-a");
  EXPECT_EQ((*latest)->pending_writes[0].channel, "__interrupt__");
  EXPECT_EQ((*latest)->pending_writes[1].task_id, "task-b");
}

// The local title the tests use: the first human message's text, as the title middleware cuts it.
std::optional<std::string> first_human_text(const Json& state) {
  // value() uses its default only when the key is missing. A key that holds something other than a
  // list is passed over by the check that follows.
  const Json msgs = state.value("messages", Json::array());
  if (msgs.is_array())
    for (const auto& m : msgs)
      if (m.value("type", "") == "human") return "T: " + m.value("content", std::string());
  return std::nullopt;
}

TEST_F(WorkerTest, AnInterruptedFirstTurnGetsItsLocalTitle) {
  // The message is in the request alone. The steps store no checkpoint, so the title has to be
  // made from the run's input.
  graph_input_ = Json{{"messages", Json::array({graph::make_message("human", "翻译这段权利要求", "h1")})}};
  local_title_ = first_human_text;
  auto record = admit();
  auto p = start(record, {{"values", {{"messages", Json::array()}}}, {"values", Json::object(), 30}});
  // The second step keeps the run streaming, so the interrupt reaches it before it can finish.
  auto outcome = spawn(io_, manager_->cancel(record->run_id, "interrupt"));
  settle(io_);
  ASSERT_TRUE(p->ended);
  EXPECT_EQ(to_text(record->status), "interrupted");
  auto latest = checkpointer_->get_tuple(graph::checkpoint_config("t1"));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->checkpoint["channel_values"]["title"], "T: 翻译这段权利要求");
  // The title's checkpoint says in its metadata what wrote it, which sets it apart from the
  // graph's own steps.
  EXPECT_EQ((*latest)->metadata["writes"], (Json{{"runtime_interrupt_title", {{"title", "T: 翻译这段权利要求"}}}}));
  EXPECT_EQ((*latest)->metadata["source"], "update");
  EXPECT_EQ(thread_row()["display_name"], "T: 翻译这段权利要求");
  EXPECT_EQ(thread_row()["status"], "interrupted");
}

// A graph input whose messages stand in for a checkpoint without any, an existing title kept,
// no title at all, the input's own title, and a title another writer stored between the read and
// the re-read.
TEST(InterruptedTitle, WritesOnceAndOnlyWhenNoTitleIsThere) {
  const Json input = {{"messages", Json::array({graph::make_message("human", "hello", "h1")})}};
  {
    SCOPED_TRACE("empty thread");
    graph::MemorySaver cp;
    auto t = ensure_interrupted_title(cp, "t", first_human_text, input);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(*t, "T: hello");
    auto latest = *cp.get_tuple(graph::checkpoint_config("t"));
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->checkpoint["channel_values"]["title"], "T: hello");
    // The channel needs a version beside its value; a title without one would not look like a
    // written channel.
    EXPECT_FALSE(latest->checkpoint["channel_versions"]["title"].is_null());
    EXPECT_EQ(latest->metadata["step"], 1);
    // Asked again, the stored title is the answer and nothing more is written.
    const std::string id = latest->checkpoint["id"];
    EXPECT_EQ(*ensure_interrupted_title(cp, "t", first_human_text, input), "T: hello");
    // The id is unchanged, so the second call stored no further checkpoint.
    EXPECT_EQ((*cp.get_tuple(graph::checkpoint_config("t")))->checkpoint["id"], id);
  }
  {
    SCOPED_TRACE("no title results");
    graph::MemorySaver cp;
    auto t = ensure_interrupted_title(cp, "t", [](const Json&) { return std::optional<std::string>(); }, input);
    ASSERT_TRUE(t.ok());
    EXPECT_FALSE(t->has_value());
    // With no title to store, the thread is left without a checkpoint and does not get an empty
    // one. A missing title function has the same result.
    EXPECT_FALSE(*cp.get_tuple(graph::checkpoint_config("t")));
    EXPECT_FALSE(ensure_interrupted_title(cp, "t", nullptr, input)->has_value());
  }
  {
    SCOPED_TRACE("a title given with the input");
    graph::MemorySaver cp;
    Json titled = input;
    titled["title"] = "译者的标题";
    // Counts how often the title function is asked: a title that comes with the input is taken as
    // it is, and the function is not called.
    int asked = 0;
    auto counted = [&](const Json& state) { ++asked; return first_human_text(state); };
    auto t = ensure_interrupted_title(cp, "t", counted, titled);
    ASSERT_TRUE(t.ok()) << t.error();
    EXPECT_EQ(*t, "译者的标题");
    EXPECT_EQ(asked, 0);
    EXPECT_EQ((*cp.get_tuple(graph::checkpoint_config("t")))->checkpoint["channel_values"]["title"], "译者的标题");
  }
  {
    SCOPED_TRACE("a title written meanwhile");
    graph::MemorySaver cp;
    Json c = graph::empty_checkpoint();
    c["channel_values"] = {{"messages", input["messages"]}};
    ASSERT_TRUE(cp.put(graph::checkpoint_config("t"), c, Json{{"step", 4}}, Json::object()).ok());
    int asked = 0;
    // Called between the first read and the re-read, which makes it the place to let another
    // writer in. It stores "Theirs" and still returns a title of its own, so the two compete.
    auto meanwhile = [&](const Json& state) -> std::optional<std::string> {
      if (++asked == 1) {
        Json other = graph::empty_checkpoint();
        other["channel_values"] = {{"title", "Theirs"}};
        EXPECT_TRUE(cp.put(graph::checkpoint_config("t"), other, Json{{"step", 5}}, Json::object()).ok());
      }
      return first_human_text(state);
    };
    auto t = ensure_interrupted_title(cp, "t", meanwhile, Json());
    ASSERT_TRUE(t.ok());
    // The stored title wins over the computed one. The step is still 5, so nothing was written on
    // top of the other writer's checkpoint.
    EXPECT_EQ(*t, "Theirs");
    EXPECT_EQ(asked, 1);
    EXPECT_EQ((*cp.get_tuple(graph::checkpoint_config("t")))->metadata["step"], 5);
  }
}

TEST_F(WorkerTest, AnInterruptingRunStartsOnlyAfterTheOlderOneFinalized) {
  auto first = admit();
  // Still streaming when the second run is admitted, so there is something to interrupt.
  auto p1 = start(first, {{"values", Json::object(), 30}});
  auto second = admit("interrupt");
  auto p2 = start(second, {{"values", {{"messages", Json::array()}}}});
  settle(io_);
  ASSERT_TRUE(p1->ended && p2->ended);
  EXPECT_EQ(to_text(first->status), "interrupted");
  EXPECT_EQ(to_text(second->status), "success");
  EXPECT_EQ(stored(first->run_id)["status"], "interrupted");
  // The thread shows the second run's end. Had the first run finalised later, its "interrupted"
  // would have been the last status written.
  EXPECT_EQ(thread_row()["status"], "idle");
}

TEST(StreamModes, AreNormalisedToTheGraphsModes) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // Modes the graph does not know are dropped, "messages-tuple" becomes "messages", and repeats
  // are merged. When nothing is left, as with "events" alone or an empty list, "values" is used.
  const Case cases[] = {{{"events"}, {"values"}},
                        {{"messages-tuple", "messages"}, {"messages"}},
                        {{"bogus", "updates"}, {"updates"}},
                        {{}, {"values"}}};
  for (const auto& c : cases) EXPECT_EQ(graph_stream_modes(c.in), c.out);
}

TEST(RunDurations, OnlyValidChangedEntriesAreWritten) {
  graph::MemorySaver cp;
  Json c = graph::empty_checkpoint();
  ASSERT_TRUE(cp.put(graph::checkpoint_config("t"), c, Json{{"step", 3}}, Json::object()).ok());
  // A boolean is not a duration, and in the next line an empty run id is not a key; both calls
  // report that nothing was written.
  EXPECT_FALSE(*persist_run_durations(cp, "t", Json{{"r", true}}));
  EXPECT_FALSE(*persist_run_durations(cp, "t", Json{{"", 4}}));
  // A negative duration is stored as 0. The marker takes the step after the latest one, so 3
  // becomes 4.
  EXPECT_TRUE(*persist_run_durations(cp, "t", Json{{"r", -5}}));
  auto latest = *cp.get_tuple(graph::checkpoint_config("t"));
  EXPECT_EQ(latest->metadata["run_durations"]["r"], 0);
  EXPECT_EQ(latest->metadata["step"], 4);
  // 0 is what the earlier -5 was stored as, so this changes nothing and no marker is added.
  EXPECT_FALSE(*persist_run_durations(cp, "t", Json{{"r", 0}}));
}

TEST(RunDurations, AMarkerAfterAPausedRunKeepsThePendingInterrupt) {
  graph::MemorySaver cp;
  auto stored = cp.put(graph::checkpoint_config("t"), graph::empty_checkpoint(), Json{{"step", 1}}, Json::object());
  ASSERT_TRUE(stored.ok());
  // The value has the form of a paused run waiting for an answer: a list with one interrupt.
  const Json pause = Json::array({graph::Interrupt{Json{{"action_requests", Json::array()}}, "i1"}.dump()});
  // Pending writes belong to one checkpoint. The duration's marker becomes a newer one, so the
  // interrupt would drop out of sight if it were not carried over.
  ASSERT_TRUE(cp.put_writes(*stored, {{"approval", "__interrupt__", pause}}, "approval").ok());
  ASSERT_TRUE(*persist_run_durations(cp, "t", Json{{"r", 3}}));
  auto latest = *cp.get_tuple(graph::checkpoint_config("t"));
  ASSERT_EQ(latest->pending_writes.size(), 1u);
  EXPECT_EQ(latest->pending_writes[0].channel, "__interrupt__");
  EXPECT_EQ(latest->pending_writes[0].value, pause);
}

// A saver whose `at`-th read of the latest checkpoint is followed at once by another writer's
// checkpoint over the one read (a state update landing while the duration is being written).
class InterleavedWriter final : public graph::Checkpointer {
 public:
  InterleavedWriter(graph::Checkpointer& inner, int at) : inner_(inner), at_(at) {}
  // False when fewer reads were made than the chosen one, in which case the other writer did not
  // get its turn.
  bool landed() const { return reads_ >= at_; }
  linvo::base::Result<std::optional<graph::CheckpointTuple>> get_tuple(const Json& config) override {
    auto got = inner_.get_tuple(config);
    // The count goes up first, so reads are numbered from 1. The extra checkpoint goes to the
    // inner saver after the read, and the caller is given the tuple from before it, which is out
    // of date by then.
    if (++reads_ == at_ && got.ok() && got->has_value()) {
      Json other = graph::empty_checkpoint();
      other["channel_values"] = {{"title", "另一个写入"}};
      EXPECT_TRUE(inner_.put((*got)->config, other, Json{{"step", 7}}, Json::object()).ok());
    }
    return got;
  }
  linvo::base::Result<std::vector<graph::CheckpointTuple>> list(const Json& config,
                                                                const graph::CheckpointListOptions& o) override {
    return inner_.list(config, o);
  }
  linvo::base::Result<Json> put(const Json& config, const Json& cp, const Json& md, const Json& v) override {
    return inner_.put(config, cp, md, v);
  }
  linvo::base::Result<void> put_writes(const Json& config, const std::vector<graph::PendingWrite>& w,
                                       const std::string& task) override {
    return inner_.put_writes(config, w, task);
  }
  linvo::base::Result<Json> put_over_latest(const Json& config, const Json& cp, const Json& md,
                                            const std::vector<graph::PendingWrite>& w) override {
    return inner_.put_over_latest(config, cp, md, w);
  }
  linvo::base::Result<void> delete_thread(const std::string& thread_id) override { return inner_.delete_thread(thread_id); }

 private:
  // Held by reference: the wrapped saver must outlive this one.
  graph::Checkpointer& inner_;
  int at_;
  int reads_ = 0;
};

// Whichever of the duration's reads another writer's checkpoint follows, the duration's marker is
// the newest checkpoint and the history stays one line, each checkpoint over the one before: the
// other writer's checkpoint is never buried beside it, and its state is what the marker keeps.
TEST(RunDurations, ACheckpointStoredAfterAReadIsNeverBuriedUnderTheMarker) {
  // A random suffix keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("kestrum-durations-" + linvo::base::random_hex(6));
  std::filesystem::create_directories(dir);
  for (const bool on_file : {false, true}) {
    for (const int at : {1, 2}) {
      SCOPED_TRACE(std::string(on_file ? "sqlite" : "memory") + ", after read " + std::to_string(at));
      graph::MemorySaver memory;
      // Opened in the memory rounds too, where it stays unused. The later SQLite round with the
      // same number therefore finds a file without checkpoints.
      auto sqlite = graph::SqliteSaver::open((dir / ("kestrum-" + std::to_string(at) + ".db")).string());
      ASSERT_TRUE(sqlite.ok()) << sqlite.error();
      graph::Checkpointer& inner = on_file ? static_cast<graph::Checkpointer&>(*sqlite) : memory;
      Json first = graph::empty_checkpoint();
      first["channel_values"] = {{"title", "first"}};
      ASSERT_TRUE(inner.put(graph::checkpoint_config("t"), first, Json{{"step", 6}}, Json::object()).ok());
      InterleavedWriter writer(inner, at);
      ASSERT_TRUE(*persist_run_durations(writer, "t", Json{{"r", 3}}));
      auto history = inner.list(graph::checkpoint_config("t"));
      ASSERT_TRUE(history.ok());
      ASSERT_FALSE(history->empty());
      EXPECT_EQ(history->front().metadata["run_durations"]["r"], 3);
      // The list runs from newest to oldest, so each entry's parent must be the entry after it. A
      // marker stored beside the other writer's checkpoint would break this chain.
      for (std::size_t i = 0; i + 1 < history->size(); ++i) EXPECT_EQ((*history)[i].parent_config, (*history)[i + 1].config);
      // Three checkpoints are expected when the other writer got in: the first, the other
      // writer's, and the marker, which keeps the other writer's title and not "first".
      if (writer.landed()) {
        ASSERT_EQ(history->size(), 3u);
        EXPECT_EQ(history->front().checkpoint["channel_values"]["title"], "另一个写入");
      }
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(ChannelVersions, BumpWithoutANextVersionFunction) {
  // Digits held as text count up and stay text, other text gets ".1" appended, numbers grow by
  // one, true counts as 1, and a missing version starts at 1.
  const std::pair<Json, Json> cases[] = {{"7", "8"}, {"abc", "abc.1"}, {2.5, 3.5}, {true, 2}, {nullptr, 1}};
  for (const auto& [in, out] : cases) EXPECT_EQ(bump_channel_version(nullptr, in), out) << in;
}

}  // namespace
}  // namespace kestrum::runtime
