// Module "threads" beyond creation: read, search, patch and delete; state and history; goal and
// compaction; branches. Ownership is checked between two signed-in users.
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

#include "sidecar/gateway/routers/tests/route_fixture.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::gateway::routers {
namespace {

using namespace route_testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The tests reach a thread from two sides: through the routes, as whichever user session_user
// names, and through put_state, which writes to the checkpointer directly and so can set up states
// that no route was asked for. No thread is created in advance. The home directory lies inside
// dir_ and is set up before the sidecar, and the declaration order of the three members keeps it
// so; they are destroyed the other way round.
class ThreadsTest : public ::testing::Test {
 protected:
  // A checkpoint on the thread with these channel values (and pending writes).
  void put_state(const std::string& thread, const Json& values, const Json& metadata = Json::object(),
                 std::vector<graph::PendingWrite> writes = {}) {
    // The new checkpoint is put on the config of the thread's latest one, so that repeated calls
    // build one line of history. A thread without a checkpoint starts from its bare config.
    auto latest = sc_->checkpointer->get_tuple(graph::checkpoint_config(thread, ""));
    Json config = latest && *latest ? (*latest)->config : graph::checkpoint_config(thread, "");
    // Starting from an empty checkpoint means that the values replace those of the checkpoint
    // before; nothing is merged. A test that needs earlier messages has to pass them again.
    Json cp = graph::empty_checkpoint();
    cp["channel_values"] = values;
    auto put = sc_->checkpointer->put(config, cp, metadata, Json::object());
    ASSERT_TRUE(put.ok()) << put.error();
    if (!writes.empty()) {
      // Pending writes belong to one checkpoint, so they are attached to the config that put
      // returned. All are stored under the task of the first one. An ASSERT here only leaves
      // put_state; the calling test goes on.
      ASSERT_TRUE(sc_->checkpointer->put_writes(*put, writes, writes[0].task_id).ok());
    }
  }

  runtime::testing::TempDir dir_;
  HomeDir home_{dir_.path() / "home"};
  std::unique_ptr<Sidecar> sc_ = std::make_unique<Sidecar>(dir_.path());
};

// The kwargs end up in additional_kwargs, which is where a test places the run_id of a human
// message.
Json msg(const std::string& type, const std::string& id, const std::string& text, Json kwargs = Json::object()) {
  return Json{{"type", type}, {"id", id}, {"content", text}, {"additional_kwargs", kwargs}};
}

TEST_F(ThreadsTest, ReadSearchPatchAndDeleteBetweenTwoUsers) {
  sc_->session_user = "alice";
  ASSERT_EQ(sc_->call("POST", "/api/threads", R"({"thread_id":"ta","metadata":{"topic":"x","n":1}})").status, 200);
  sc_->session_user = "bob";
  ASSERT_EQ(sc_->call("POST", "/api/threads", R"({"thread_id":"tb","metadata":{"topic":"x"}})").status, 200);

  // Each row is one request and the text its body must hold. A foreign thread gets the same 404
  // text as a missing one, for reading, patching and deleting alike. None of the rows may change a
  // thread, since the checks after the loop count on both being as created.
  struct Case {
    std::string name, user, method, target, body;
    int status;
    std::string detail;  // a text the body holds
  } cases[] = {
      {"read own", "alice", "GET", "/api/threads/ta", "", 200, R"("thread_id":"ta")"},
      {"read foreign", "alice", "GET", "/api/threads/tb", "", 404, "Thread tb not found"},
      {"read missing", "alice", "GET", "/api/threads/none", "", 404, "Thread none not found"},
      {"patch foreign", "alice", "PATCH", "/api/threads/tb", R"({"metadata":{"k":1}})", 404, "Thread tb not found"},
      {"patch bad body", "alice", "PATCH", "/api/threads/ta", R"({"metadata":[1]})", 422, "dict_type"},
      {"delete foreign", "alice", "DELETE", "/api/threads/tb", "", 404, "Thread tb not found"},
      {"search unsafe key", "alice", "POST", "/api/threads/search", R"({"metadata":{"a b":1}})", 422,
       R"(Invalid metadata filter entries: 'a b' (unsafe key))"},
      {"search list value", "alice", "POST", "/api/threads/search", R"({"metadata":{"k":[1]}})", 422,
       "(unsupported value type list)"},
      {"search limit 0", "alice", "POST", "/api/threads/search", R"({"limit":0})", 422, "limit"},
      {"search limit 1001", "alice", "POST", "/api/threads/search", R"({"limit":1001})", 422, "limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sc_->session_user = c.user;
    auto a = sc_->call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.detail));
  }

  // Set again so that the checks below do not depend on which user the last row of the table used.
  sc_->session_user = "alice";
  auto found = sc_->call("POST", "/api/threads/search", R"({"metadata":{"topic":"x"}})").json();
  ASSERT_EQ(found.size(), 1u);  // bob's thread is not alice's to see
  EXPECT_EQ(found[0]["thread_id"], "ta");

  // A patch merges into the metadata: topic and n stay and k is added. The user_id sent by the
  // client is dropped, so a patch cannot put another owner's name there.
  auto patched = sc_->call("PATCH", "/api/threads/ta", R"({"metadata":{"user_id":"mallory","k":"v"}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(patched.json()["metadata"], (Json{{"topic", "x"}, {"n", 1}, {"k", "v"}}));

  // Made by hand because no run has written files for this thread; without the folder the check
  // that deletion removes it would pass trivially.
  fs::create_directories(dir_.path() / "home" / "users" / "alice" / "threads" / "ta" / "user-data" / "outputs");
  auto deleted = sc_->call("DELETE", "/api/threads/ta");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json(), (Json{{"success", true}, {"message", "Deleted local thread data for ta"}}));
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "users" / "alice" / "threads" / "ta"));
  // The outer result is the read itself and the inner optional is the checkpoint: the read works
  // and finds nothing.
  EXPECT_FALSE(sc_->checkpointer->get_tuple(graph::checkpoint_config("ta", ""))->has_value());
  EXPECT_EQ(sc_->call("DELETE", "/api/threads/ta").status, 404);  // the row is gone too
  // Neither alice's refused delete nor the deletion of her own thread touched bob's.
  sc_->session_user = "bob";
  EXPECT_EQ(sc_->call("GET", "/api/threads/tb").status, 200);
}

TEST_F(ThreadsTest, StatusFollowsTheLatestCheckpoint) {
  ASSERT_EQ(sc_->create_thread("t").status, 200);
  EXPECT_EQ(sc_->call("GET", "/api/threads/t").json()["status"], "idle");
  // The status is derived from the pending writes of the newest checkpoint: a write to
  // __interrupt__ makes the thread interrupted, one to __error__ makes it an error.
  put_state("t", Json{{"messages", Json::array()}}, Json::object(), {{"agent", "__interrupt__", Json::array()}});
  EXPECT_EQ(sc_->call("GET", "/api/threads/t").json()["status"], "interrupted");
  // This adds a newer checkpoint that carries only the error. The interrupt is still pending on
  // the one before, but that one no longer counts.
  put_state("t", Json{{"messages", Json::array()}}, Json::object(), {{"agent", "__error__", "boom"}});
  EXPECT_EQ(sc_->call("GET", "/api/threads/t").json()["status"], "error");
}

TEST_F(ThreadsTest, StateUpdateRenamesAndHistoryAttributesRuns) {
  ASSERT_EQ(sc_->create_thread("t").status, 200);
  // Naming a node records the update as that node's write: the metadata read back further down has
  // the title under "ui".
  auto updated = sc_->call("POST", "/api/threads/t/state", R"({"values":{"title":"Named"},"as_node":"ui"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.json()["values"]["title"], "Named");
  EXPECT_EQ(updated.json()["metadata"]["source"], "update");
  EXPECT_EQ(updated.json()["metadata"]["step"], 0);  // the root's -1 plus 1
  // The title has also reached what a search returns for the thread, so a rename through the state
  // route shows up in listings.
  auto search = sc_->call("POST", "/api/threads/search", "{}").json();
  EXPECT_EQ(search[0]["values"], (Json{{"title", "Named"}}));

  // Without as_node the metadata is carried over from the checkpoint before. The writes therefore
  // still name the title under "ui" and say nothing of x.
  auto plain = sc_->call("POST", "/api/threads/t/state", R"({"values":{"x":1}})").json();
  EXPECT_EQ(plain["metadata"]["source"], "update");  // kept from the checkpoint before
  EXPECT_EQ(plain["metadata"]["writes"], (Json{{"ui", {{"title", "Named"}}}}));

  auto state = sc_->call("GET", "/api/threads/t/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["values"]["x"], 1);
  EXPECT_EQ(sc_->call("GET", "/api/threads/none/state").status, 404);

  // Only the human message names its run, and the duration of that run stands in the checkpoint's
  // metadata. The answer has to be attributed from these two.
  put_state("t",
            Json{{"messages", Json::array({msg("human", "h1", "hi", {{"run_id", "r1"}}), msg("ai", "a1", "yes")})}},
            Json{{"run_durations", {{"r1", 7}}}, {"step", 3}});
  auto history = sc_->call("POST", "/api/threads/t/history", R"({"limit":5})");
  ASSERT_EQ(history.status, 200) << history.body;
  Json h = history.json();
  // The checkpoint just put and the two state updates make at least three entries. The check is
  // fatal because h[0] and h[1] are indexed below.
  ASSERT_GE(h.size(), 3u);
  Json first = h[0]["values"]["messages"];
  // The reply takes over run r1 from the human message ahead of it, and with it the 7 from
  // run_durations.
  EXPECT_EQ(first[1]["run_id"], "r1");
  EXPECT_EQ(first[1]["additional_kwargs"]["turn_duration"], 7);
  // The durations are handed out on the messages and taken out of the metadata; other entries such
  // as step stay.
  EXPECT_FALSE(h[0]["metadata"].contains("run_durations"));
  EXPECT_EQ(h[0]["metadata"]["step"], 3);
  // h[1] is the update that set x, made before any message was put on the thread.
  EXPECT_FALSE(h[1]["values"].contains("messages"));
  EXPECT_EQ(sc_->call("POST", "/api/threads/t/history", R"({"limit":101})").status, 422);
}

// Forwards every call to the saver it wraps; `hook`, when set, runs once: before the first put of
// any kind, or after the first read.
class HookedSaver final : public graph::Checkpointer {
 public:
  enum class At { first_put, first_read };
  HookedSaver(std::shared_ptr<graph::Checkpointer> inner, At at, std::function<void()> hook)
      : inner_(std::move(inner)), at_(at), hook_(std::move(hook)) {}
  // The tuple is fetched before the hook runs. The caller therefore goes on with a state that the
  // hook's write has already made stale, which is the situation to be tested.
  linvo::base::Result<std::optional<graph::CheckpointTuple>> get_tuple(const Json& config) override {
    auto got = inner_->get_tuple(config);
    if (at_ == At::first_read) fire();
    return got;
  }
  // Listing passes straight through: of the reads, only get_tuple sets off the hook.
  linvo::base::Result<std::vector<graph::CheckpointTuple>> list(const Json& config,
                                                                const graph::CheckpointListOptions& o) override {
    return inner_->list(config, o);
  }
  // Firing before the call is forwarded places the hook's write after whatever the caller has read
  // and ahead of its own put.
  linvo::base::Result<Json> put(const Json& config, const Json& cp, const Json& md, const Json& v) override {
    if (at_ == At::first_put) fire();
    return inner_->put(config, cp, md, v);
  }
  linvo::base::Result<void> put_writes(const Json& config, const std::vector<graph::PendingWrite>& w,
                                       const std::string& task) override {
    return inner_->put_writes(config, w, task);
  }
  // The hook is tied to this way of writing as well, so the race is set up whichever of the two
  // puts the caller uses. Whatever put_over_latest does with the latest checkpoint happens in the
  // inner saver, after the hook's write is in.
  linvo::base::Result<Json> put_over_latest(const Json& config, const Json& cp, const Json& md,
                                            const std::vector<graph::PendingWrite>& w) override {
    if (at_ == At::first_put) fire();
    return inner_->put_over_latest(config, cp, md, w);
  }
  linvo::base::Result<void> delete_thread(const std::string& thread_id) override { return inner_->delete_thread(thread_id); }

 private:
  // The hook is taken out of the member before it is called. A put or read that comes back through
  // this saver while the hook runs finds none and does not start it again.
  void fire() {
    if (auto h = std::exchange(hook_, nullptr)) h();
  }
  std::shared_ptr<graph::Checkpointer> inner_;
  At at_;
  std::function<void()> hook_;
};

// A state update and a run's duration (written in the run's lane while the update is made on the
// runtime loop) meet: whichever is held between its read and its put while the other is written,
// both survive in the thread's newest checkpoint, and the history stays one line.
TEST_F(ThreadsTest, AStateUpdateAndARunsDurationBothSurviveTheirRace) {
  struct Case {
    const char* name;
    HookedSaver::At held;  // first_put: the update is held; first_read: the duration is
  };
  for (const Case& c : {Case{"the update held before its put", HookedSaver::At::first_put},
                        Case{"the duration held after its read", HookedSaver::At::first_read}}) {
    SCOPED_TRACE(c.name);
    // Each case works on a thread of its own, because the sidecar and its thread rows are shared
    // by both rounds of the loop while the saver is new in each.
    const std::string thread = c.held == HookedSaver::At::first_put ? "t-update" : "t-duration";
    // The plain saver is kept at hand next to the wrapped one. The preparations and the final
    // check go through it and cannot use up the hook.
    auto saver = std::make_shared<graph::MemorySaver>();
    sc_->checkpointer = saver;
    ASSERT_EQ(sc_->create_thread(thread).status, 200);
    put_state(thread, Json{{"title", "old"}}, Json{{"step", 2}});
    const std::string update = R"({"values":{"title":"新的标题"},"as_node":"ui"})";
    if (c.held == HookedSaver::At::first_put) {
      // Wrapped only now, after the thread and its first state are written; otherwise one of those
      // puts would set off the hook. The update reads the thread, the duration is written in
      // between, and only then is the update put.
      sc_->checkpointer = std::make_shared<HookedSaver>(saver, c.held, [&] {
        EXPECT_TRUE(*runtime::persist_run_durations(*saver, thread, Json{{"r1", 7}}));
      });
      EXPECT_EQ(sc_->call("POST", "/api/threads/" + thread + "/state", update).status, 200);
    } else {
      // Here the wrapped saver goes to the duration writer alone and the sidecar keeps the plain
      // one. The whole state request runs inside the hook, between the writer's read and its put.
      HookedSaver duration(saver, c.held, [&] {
        EXPECT_EQ(sc_->call("POST", "/api/threads/" + thread + "/state", update).status, 200);
      });
      EXPECT_TRUE(*runtime::persist_run_durations(duration, thread, Json{{"r1", 7}}));
    }
    auto history = saver->list(graph::checkpoint_config(thread, ""));
    ASSERT_TRUE(history.ok());
    ASSERT_FALSE(history->empty());
    const auto& newest = history->front();
    EXPECT_EQ(newest.checkpoint["channel_values"]["title"], "新的标题");
    // newest is const, and indexing a const Json with a missing key is undefined. value() with a
    // default turns a lost duration into null, so the comparison fails cleanly.
    EXPECT_EQ(newest.metadata.value("run_durations", Json::object()).value("r1", Json()), 7);
    // The list has the newest checkpoint first, so the parent of each entry must be the one after
    // it. Two checkpoints put on the same parent would break the chain. The last entry has no
    // successor and is not checked.
    for (std::size_t i = 0; i + 1 < history->size(); ++i) EXPECT_EQ((*history)[i].parent_config, (*history)[i + 1].config);
  }
}

TEST_F(ThreadsTest, HistoryWorksOutDurationsFromRunsAndKeepsThem) {
  ASSERT_EQ(sc_->create_thread("t").status, 200);
  // This time no duration is stored anywhere: the run row only says when r1 was created, and its
  // length has to be worked out when the history is read.
  runtime::RunPut run;
  run.run_id = "r1";
  run.thread_id = "t";
  run.user_id = std::string("default");
  run.status = runtime::RunStatus::success;
  run.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(sc_->run_store()->put(run).ok());
  // The event holds the same message id, a1, as the checkpoint put below, under run r1. It is what
  // ties the two together, since the human message carries no run_id here.
  ASSERT_TRUE(sc_->events()
                  ->put(Json{{"thread_id", "t"}, {"run_id", "r1"}, {"event_type", "llm.ai.response"}, {"category", "message"},
                             {"content", msg("ai", "a1", "yes")}, {"metadata", Json::object()}, {"user_id", "default"}})
                  .ok());
  put_state("t", Json{{"messages", Json::array({msg("human", "h1", "hi"), msg("ai", "a1", "yes"), msg("tool", "x1", "out")})}});

  auto first = sc_->call("POST", "/api/threads/t/history", "{}").json();
  Json msgs = first[0]["values"]["messages"];
  EXPECT_EQ(msgs[1]["run_id"], "r1");
  ASSERT_TRUE(msgs[1]["additional_kwargs"]["turn_duration"].is_number_integer());
  // The number of seconds is not known in advance. It is taken from the answer, checked to be
  // positive, and then compared with what was stored.
  const auto seconds = msgs[1]["additional_kwargs"]["turn_duration"].get<std::int64_t>();
  EXPECT_GT(seconds, 0);
  // After the answer the durations went into a checkpoint of their own.
  auto latest = sc_->checkpointer->get_tuple(graph::checkpoint_config("t", ""));
  EXPECT_EQ((*latest)->metadata["run_durations"], (Json{{"r1", seconds}}));
  EXPECT_EQ((*latest)->metadata["writes"], (Json{{"runtime_run_duration", {{"run_ids", {"r1"}}}}}));
}

TEST_F(ThreadsTest, GoalIsSetReadAndCleared) {
  // An empty objective is refused as too short by the check of the body, while one of blanks gets
  // past that and is refused with a message of its own. The refused calls must also leave no
  // trace, because the DELETE after the loop expects a thread that does not exist yet.
  struct Case {
    std::string name, body;
    int status;
    std::string detail;
  } refusals[] = {
      {"blank objective", R"({"objective":"   "})", 422, "Goal objective must not be empty."},
      {"too many continuations", R"({"objective":"x","max_continuations":9})", 422, "max_continuations"},
      {"empty objective", R"({"objective":""})", 422, "string_too_short"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto a = sc_->call("PUT", "/api/threads/g/goal", c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.detail));
  }
  // Neither a row nor a checkpoint: clearing answers a null goal without writing.
  EXPECT_EQ(sc_->call("DELETE", "/api/threads/g/goal").json(), (Json{{"goal", nullptr}}));
  // Blanks at both ends go, and each run of spaces or tabs inside becomes one space. The JSON
  // escape \t in the raw string is a real tab once parsed. Zero continuations is a valid value,
  // unlike the 9 refused above.
  auto set = sc_->call("PUT", "/api/threads/g/goal", R"({"objective":"  finish   the\ttable ","max_continuations":0})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.json()["goal"]["objective"], "finish the table");
  EXPECT_EQ(set.json()["goal"]["max_continuations"], 0);
  EXPECT_EQ(set.json()["goal"]["status"], "active");
  EXPECT_EQ(sc_->call("GET", "/api/threads/g").status, 200);  // the row was made
  EXPECT_EQ(sc_->call("GET", "/api/threads/g/goal").json()["goal"]["objective"], "finish the table");
  // Clearing a goal that is set adds one checkpoint and leaves the earlier ones in the history,
  // whereas the DELETE on the unknown thread above had nothing to write.
  const auto before = sc_->checkpointer->list(graph::checkpoint_config("g", ""))->size();
  EXPECT_EQ(sc_->call("DELETE", "/api/threads/g/goal").json(), (Json{{"goal", nullptr}}));
  EXPECT_EQ(sc_->checkpointer->list(graph::checkpoint_config("g", ""))->size(), before + 1);
  EXPECT_EQ(sc_->call("GET", "/api/threads/g/goal").json(), (Json{{"goal", nullptr}}));

  sc_->session_user = "bob";  // another user's thread is not found for him
  EXPECT_EQ(sc_->call("PUT", "/api/threads/g/goal", R"({"objective":"mine"})").status, 404);
}

TEST_F(ThreadsTest, CompactionRefusesWithoutASummariserOrWithARunInFlight) {
  ASSERT_EQ(sc_->create_thread("c").status, 200);
  // No compactor is set on the sidecar in this test, so a request that is otherwise in order is
  // answered as disabled.
  auto off = sc_->call("POST", "/api/threads/c/compact", "{}");
  EXPECT_EQ(off.status, 409);
  EXPECT_EQ(off.json()["detail"], "Context compaction is disabled.");
  EXPECT_EQ(sc_->call("POST", "/api/threads/none/compact", "{}").status, 404);  // row required
  // Refused with 422 although compaction is disabled, so the body is checked ahead of that.
  EXPECT_EQ(sc_->call("POST", "/api/threads/c/compact", R"({"keep":{"type":"lines","value":1}})").status, 422);

  sc_->script(slow());
  CaptureSink sink;
  // The stream call lasts as long as the run, so it needs its own thread. While that thread is
  // joinable only EXPECT is used here: an ASSERT would leave the function and destroy a running
  // std::thread, which ends the whole program.
  std::thread streaming([&] { sc_->call("POST", "/api/threads/c/runs/stream", R"({"on_disconnect":"continue"})", {}, &sink); });
  sc_->wait_until_parked();
  auto busy = sc_->call("POST", "/api/threads/c/compact", "{}");
  EXPECT_EQ(busy.status, 409);
  // The summariser is still missing, yet the answer names the run: a run in flight is reported
  // ahead of compaction being disabled.
  EXPECT_EQ(busy.json()["detail"], "Thread has a run in flight. Compact after the run finishes.");
  // Lets the slow run finish. Without it the stream would not end and the join would wait for
  // good.
  sc_->advance(200);
  streaming.join();
}

TEST_F(ThreadsTest, BranchCopiesTheLatestTurnWithItsFiles) {
  sc_->session_user = "alice";
  ASSERT_EQ(sc_->call("POST", "/api/threads", R"({"thread_id":"src"})").status, 200);
  // The source is itself marked as a branch and its name carries the prefix twice, in different
  // case and spacing. The new branch must be called plain "Report", so prefixes do not pile up
  // from branch to branch.
  ASSERT_EQ(sc_->threads()->update_display_name("src", "Branch: branch:  Report", std::string("alice")).ok(), true);
  ASSERT_TRUE(sc_->threads()->update_metadata("src", Json{{"kestrum_branch", true}}, std::string("alice")).ok());
  // One checkpoint ends with a1 and a later one with a2, so the older turn has a state of its own
  // to branch from.
  put_state("src", Json{{"messages", Json::array({msg("human", "h1", "q1"), msg("ai", "a1", "r1")})}});
  put_state("src", Json{{"messages", Json::array({msg("human", "h1", "q1"), msg("ai", "a1", "r1"), msg("human", "h2", "q2"),
                                                  msg("ai", "a2", "r2")})}});
  const fs::path data = dir_.path() / "home" / "users" / "alice" / "threads" / "src" / "user-data";
  fs::create_directories(data / "outputs");
  // Three kinds of entry: a finished file that must be copied, a partial upload that must not, and
  // a link pointing out of the folder. Each stream is a temporary, closed at the end of its
  // statement, so the contents are on disk before the request.
  std::ofstream(data / "outputs" / "kept.txt") << "k";
  std::ofstream(data / "outputs" / ".upload-1.part") << "partial";
  fs::create_symlink("/etc/hostname", data / "outputs" / "link");

  auto latest = sc_->call("POST", "/api/threads/src/branches", R"({"message_id":"a2"})");
  ASSERT_EQ(latest.status, 200) << latest.body;
  Json b = latest.json();
  EXPECT_EQ(b["workspace_clone_mode"], "current_thread_best_effort");
  EXPECT_EQ(b["parent_thread_id"], "src");
  const fs::path copied = dir_.path() / "home" / "users" / "alice" / "threads" / b["thread_id"].get<std::string>() / "user-data" / "outputs";
  EXPECT_TRUE(fs::exists(copied / "kept.txt"));
  EXPECT_FALSE(fs::exists(copied / ".upload-1.part"));
  // is_symlink looks at the entry itself, where exists would follow the link. It is also false
  // when the entry was left out altogether.
  EXPECT_FALSE(fs::is_symlink(copied / "link"));
  auto row = sc_->threads()->get(b["thread_id"], std::string("alice"));
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((**row)["display_name"], "Report");
  EXPECT_EQ((**row)["metadata"]["branch_parent_message_id"], "a2");

  auto older = sc_->call("POST", "/api/threads/src/branches", R"({"message_id":"a1"})");
  ASSERT_EQ(older.status, 200) << older.body;
  // The files on disk belong to the thread as it is now, not as it was at a1, so a branch from an
  // older turn goes without them.
  EXPECT_EQ(older.json()["workspace_clone_mode"], "skipped_historical_turn");

  // A human message is refused just like an unknown id: a branch starts from an answer. For
  // another user the thread is not found at all.
  struct Case {
    std::string name, user, body;
    int status;
    std::string detail;
  } refusals[] = {
      {"unknown message", "alice", R"({"message_id":"zz"})", 409, "This turn can no longer be branched from."},
      {"a human message", "alice", R"({"message_id":"h2"})", 409, "This turn can no longer be branched from."},
      {"title too long", "alice", R"({"message_id":"a2","title":")" + std::string(257, 't') + R"("})", 422, "title"},
      {"another user", "bob", R"({"message_id":"a2"})", 404, "Thread src not found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    sc_->session_user = c.user;
    auto a = sc_->call("POST", "/api/threads/src/branches", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.detail));
  }
}

}  // namespace
}  // namespace kestrum::gateway::routers
