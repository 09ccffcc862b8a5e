// Module "thread_runs", the routes the sidecar prunes: background create, create-and-wait, the
// run list, join, the POST stream route, workspace changes and token usage.
#include "sidecar/gateway/routers/tests/route_fixture.hpp"

namespace kestrum::gateway::routers {
namespace {

using namespace route_testing;
using ::testing::HasSubstr;

// The fixture gives each test a sidecar over its own temporary directory, with thread "t" already
// created; a failed assertion in SetUp keeps the test body from running. dir_ has to stay declared
// before sc_: the sidecar is built from its path, and members are destroyed in reverse order, so
// the directory outlives the sidecar.
class ThreadRunsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sc_->create_thread("t").status, 200); }
  runtime::testing::TempDir dir_;
  std::unique_ptr<Sidecar> sc_ = std::make_unique<Sidecar>(dir_.path());
};

TEST_F(ThreadRunsTest, RunsAreCreatedWaitedListedAndJoined) {
  sc_->script(one_answer());
  auto waited = sc_->call("POST", "/api/threads/t/runs/wait", "{}");
  ASSERT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(waited.json(), Json::object());  // the root checkpoint's values: the scripted graph writes none

  // The slow script keeps this run in flight until the clock is advanced below. With a script that
  // finishes at once, the second create could find the thread idle and the 409 would depend on
  // timing.
  sc_->script(slow());
  auto created = sc_->call("POST", "/api/threads/t/runs", "{}");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string run_id = created.json()["run_id"];
  EXPECT_EQ(created.json()["thread_id"], "t");
  EXPECT_EQ(sc_->call("POST", "/api/threads/t/runs", "{}").status, 409);  // the thread is busy
  EXPECT_EQ(sc_->call("POST", "/api/threads/none/runs", "{}").status, 404);

  auto listed = sc_->call("GET", "/api/threads/t/runs").json();
  // Two rows are the waited run and the background one; the creates refused with 409 and 404 left
  // none behind.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["run_id"], run_id);  // newest first

  sc_->wait_until_parked();
  CaptureSink sink;
  // The join call holds its caller until the run ends, so it gets a thread of its own while this
  // one moves the clock. The sink is read only after joining.join(), when nothing writes to it any
  // more.
  std::thread joining([&] { sc_->call("GET", "/api/threads/t/runs/" + run_id + "/join", "", {}, &sink); });
  sc_->advance(200);
  joining.join();
  EXPECT_THAT(sink.text(), HasSubstr("event: end"));
  // The run is over by now, yet the POST stream route still answers 200 and delivers the end
  // event.
  auto posted = sc_->call("POST", "/api/threads/t/runs/" + run_id + "/stream");
  EXPECT_EQ(posted.status, 200);
  EXPECT_THAT(posted.body, HasSubstr("event: end"));
  EXPECT_EQ(sc_->call("GET", "/api/threads/t/runs/none/join").status, 404);
}

TEST_F(ThreadRunsTest, WorkspaceChangesAndTokenUsage) {
  // No run "r1" is stored yet. That is answered with 200 and available false, not with 404.
  auto none = sc_->call("GET", "/api/threads/t/runs/r1/workspace-changes");
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(none.json()["available"], false);
  EXPECT_EQ(none.json()["version"], 1);
  EXPECT_EQ(sc_->call("GET", "/api/threads/t/runs/r1/workspace-changes?include_files=maybe").status, 422);

  // The run goes straight into the store, with no graph behind it, so the token counts are exactly
  // the ones given here. The row is put first because the completion is then written to it by run
  // id.
  runtime::RunPut p;
  p.run_id = "r1";
  p.thread_id = "t";
  p.user_id = std::string("default");
  p.status = runtime::RunStatus::success;
  ASSERT_TRUE(sc_->run_store()->put(p).ok());
  runtime::RunCompletion done;
  done.status = runtime::RunStatus::success;
  done.usage.total_tokens = 30;
  done.usage.total_input_tokens = 20;
  done.usage.total_output_tokens = 10;
  done.usage.lead_agent_tokens = 30;
  ASSERT_TRUE(sc_->run_store()->update_run_completion("r1", done).ok());
  auto usage = sc_->call("GET", "/api/threads/t/token-usage");
  ASSERT_EQ(usage.status, 200) << usage.body;
  Json u = usage.json();
  EXPECT_EQ(u["thread_id"], "t");
  EXPECT_EQ(u["total_tokens"], 30);
  EXPECT_EQ(u["total_runs"], 1);
  EXPECT_EQ(u["by_caller"]["lead_agent"], 30);
  // The stored run names no model, so its 30 tokens are counted under "unknown".
  EXPECT_EQ(u["by_model"]["unknown"], (Json{{"tokens", 30}, {"runs", 1}}));
}

TEST_F(ThreadRunsTest, CompactionWritesTheSummariserResult) {
  // Stands in for the summariser: it keeps the last message and reports the others as removed.
  // With the two messages put below, that is one preserved and 2 - 1 = 1 removed.
  sc_->compactor = [](Json state, Json) -> boost::asio::awaitable<linvo::base::Result<std::optional<runtime::StateCompaction>>> {
    runtime::StateCompaction c;
    c.summary_text = "summary";
    c.preserved_messages = Json::array({state["messages"].back()});
    c.removed_count = static_cast<long long>(state["messages"].size()) - 1;
    c.total_tokens = 12;
    co_return std::optional<runtime::StateCompaction>(c);
  };
  auto empty = sc_->call("POST", "/api/threads/t/compact", R"({"keep":{"type":"messages","value":1}})");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json()["compacted"], false);
  EXPECT_EQ(empty.json()["reason"], "not_enough_messages");
  // The keep setting was passed on although nothing was compacted. Json compares integers and
  // floats by value, so 1 and 1.0 are equal here.
  EXPECT_EQ(sc_->seen_keep, (Json{{"type", "messages"}, {"value", 1.0}}));

  // The checkpoint that came with the thread is the parent of the one put here, which makes the
  // two messages the thread's newest state.
  auto root = sc_->checkpointer->get_tuple(graph::checkpoint_config("t", ""));
  Json cp = graph::empty_checkpoint();
  cp["channel_values"] = Json{{"messages", Json::array({Json{{"type", "human"}, {"content", "a"}},
                                                        Json{{"type", "ai"}, {"content", "b"}}})}};
  ASSERT_TRUE(sc_->checkpointer->put((*root)->config, cp, Json::object(), Json::object()).ok());
  auto done = sc_->call("POST", "/api/threads/t/compact", "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  Json d = done.json();
  EXPECT_EQ(d["compacted"], true);
  EXPECT_EQ(d["removed_message_count"], 1);
  EXPECT_EQ(d["preserved_message_count"], 1);
  EXPECT_EQ(d["summary_updated"], true);
  EXPECT_EQ(d["total_tokens"], 12);
  // Read again after the request, because the answer must name the checkpoint that is now the
  // newest, the one holding the summary.
  auto latest = sc_->checkpointer->get_tuple(graph::checkpoint_config("t", ""));
  EXPECT_EQ(d["checkpoint_id"], (*latest)->config["configurable"]["checkpoint_id"]);
  EXPECT_EQ((*latest)->checkpoint["channel_values"]["summary_text"], "summary");
}

}  // namespace
}  // namespace kestrum::gateway::routers
