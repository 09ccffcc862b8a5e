// Modules "feedback" and "runs": ratings between two users, and runs without a thread path.
#include "sidecar/gateway/routers/tests/route_fixture.hpp"

namespace kestrum::gateway::routers {
namespace {

using namespace route_testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test gets a fresh temporary directory and a sidecar built over it, so runs, threads and
// ratings do not carry over between tests. The tests change the caller by setting session_user
// between calls.
class FeedbackRunsTest : public ::testing::Test {
 protected:
  // A finished run of `user` on the thread, as the run store keeps it.
  void stored_run(const std::string& run_id, const std::string& thread_id, const std::string& user) {
    // The record goes straight into the run store and no run is started. A failed ASSERT leaves
    // just this helper, so the calling test goes on and fails later at the missing run.
    runtime::RunPut p;
    p.run_id = run_id;
    p.thread_id = thread_id;
    p.user_id = user;
    p.status = runtime::RunStatus::success;
    ASSERT_TRUE(sc_->run_store()->put(p).ok());
  }
  runtime::testing::TempDir dir_;
  // Must stay below dir_: members are initialized in order of declaration and this initializer
  // reads dir_.path(). Destruction runs the other way, so the sidecar is gone before its directory
  // is.
  std::unique_ptr<Sidecar> sc_ = std::make_unique<Sidecar>(dir_.path());
};

TEST_F(FeedbackRunsTest, RatingsAreOnePerUserAndRunAndReadBackByTheirAuthor) {
  for (const char* user : {"alice", "bob"}) {
    sc_->session_user = user;
    // The thread has no owner row, so both may rate its runs.
    stored_run(std::string("r-") + user, "t", user);
  }
  // A thread row without an owner, added after the runs; the store took the runs before the row
  // existed.
  ASSERT_TRUE(sc_->threads()->create("t", std::nullopt, runtime::NO_USER_FILTER).ok());
  const std::string fb = "/api/threads/t/runs/r-alice/feedback";

  sc_->session_user = "alice";
  // The cases run as alice and before any rating is stored, because the last one needs r-alice to
  // have no feedback yet. They also fix the order of checks: a rating of 2 for a missing run
  // answers 400, not 404, so the value is checked before the run is looked up.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string detail;
  } cases[] = {
      {"rating 0", "PUT", fb, R"({"rating":0})", 400, "rating must be +1 or -1"},
      {"rating 2 of a missing run", "POST", "/api/threads/t/runs/none/feedback", R"({"rating":2})", 400,
       "rating must be +1 or -1"},
      {"rating missing", "PUT", fb, "{}", 422, "rating"},
      {"missing run", "PUT", "/api/threads/t/runs/none/feedback", R"({"rating":1})", 404, "Run none not found"},
      {"bob's run", "PUT", "/api/threads/t/runs/r-bob/feedback", R"({"rating":1})", 404, "Run r-bob not found"},
      {"no feedback to delete", "DELETE", fb, "", 404, "No feedback found for this run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = sc_->call(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    // Matching on the raw body lets one check serve both the plain detail texts and the 422 reply,
    // where just the field name is expected.
    EXPECT_THAT(a.body, HasSubstr(c.detail));
  }
  // This run belongs to alice, so ownership cannot be the cause of the 404: the run exists and is
  // hers, but on t2 instead of t.
  stored_run("r-other", "t2", "alice");
  auto wrong_thread = sc_->call("PUT", "/api/threads/t/runs/r-other/feedback", R"({"rating":1})");
  EXPECT_EQ(wrong_thread.status, 404);
  EXPECT_EQ(wrong_thread.json()["detail"], "Run r-other not found in thread t");

  // The first PUT creates the rating and the second replaces it, so the list below still has one
  // entry.
  ASSERT_EQ(sc_->call("PUT", fb, R"({"rating":1})").status, 200);
  auto second = sc_->call("PUT", fb, R"({"rating":-1,"comment":"worse"})");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.json()["rating"], -1);
  EXPECT_EQ(sc_->call("GET", fb).json().size(), 1u);
  EXPECT_EQ(sc_->call("POST", fb, R"({"rating":1})").status, 500);  // one record per user and run

  // Bob rates a run of his own on the same thread.
  sc_->session_user = "bob";
  // Despite its name, r-alice-b is stored as a run of bob.
  stored_run("r-alice-b", "t", "bob");
  auto bobs = sc_->call("POST", "/api/threads/t/runs/r-alice-b/feedback", R"({"rating":1,"message_id":"m1"})");
  ASSERT_EQ(bobs.status, 200) << bobs.body;
  EXPECT_EQ(bobs.json()["message_id"], "m1");
  EXPECT_EQ(bobs.json()["user_id"], "bob");
  const std::string bob_id = bobs.json()["feedback_id"];

  sc_->session_user = "alice";
  // The list is limited to the caller's own ratings while the stats count those of other users
  // too: alice sees an empty list, yet a total of 1 from bob's rating.
  EXPECT_EQ(sc_->call("GET", "/api/threads/t/runs/r-alice-b/feedback").json(), Json::array());
  auto stats = sc_->call("GET", "/api/threads/t/runs/r-alice-b/feedback/stats").json();
  EXPECT_EQ(stats, (Json{{"run_id", "r-alice-b"}, {"total", 1}, {"positive", 1}, {"negative", 0}}));
  // Deleting another user's rating gets a 404 that speaks of a missing record, not of a missing
  // right.
  auto foreign = sc_->call("DELETE", "/api/threads/t/runs/r-alice-b/feedback/" + bob_id);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json()["detail"], "Feedback " + bob_id + " not found");

  sc_->session_user = "bob";
  // Here bob owns the rating but names the wrong run in the path, and the detail says which run
  // was searched.
  auto elsewhere = sc_->call("DELETE", "/api/threads/t/runs/r-alice/feedback/" + bob_id);
  EXPECT_EQ(elsewhere.json()["detail"], "Feedback " + bob_id + " not found in run r-alice");
  // Still one entry, so neither refused delete removed anything.
  EXPECT_EQ(sc_->call("GET", "/api/runs/r-alice-b/feedback").json().size(), 1u);
  EXPECT_EQ(sc_->call("DELETE", "/api/threads/t/runs/r-alice-b/feedback/" + bob_id).json(), (Json{{"success", true}}));
  sc_->session_user = "alice";
  // Without an id in the path, DELETE removes the caller's own rating of that run, here the -1
  // left by the second PUT.
  EXPECT_EQ(sc_->call("DELETE", fb).json(), (Json{{"success", true}}));
  EXPECT_EQ(sc_->call("GET", "/api/runs/r-bob/feedback").status, 404);  // another user's run
}

TEST_F(FeedbackRunsTest, StatelessRunsMakeTheirThreadAndRunsAreReadById) {
  sc_->script(one_answer());
  // The empty body names no thread, so the route has to make one and report it in
  // Content-Location.
  auto streamed = sc_->call("POST", "/api/runs/stream", "{}");
  ASSERT_EQ(streamed.status, 200) << streamed.body;
  const std::string location = *streamed.headers.get("Content-Location");
  EXPECT_THAT(location, StartsWith("/api/threads/"));
  EXPECT_THAT(streamed.body, HasSubstr("event: end"));
  // The prefix "/api/threads/" is 13 characters long. For "/api/threads/abc/runs/r1" the search
  // finds "/runs/" at 16, so 16 - 13 = 3 characters are taken: "abc".
  const std::string thread_id = location.substr(13, location.find("/runs/") - 13);
  auto row = sc_->threads()->get(thread_id, runtime::NO_USER_FILTER);
  ASSERT_TRUE(row.ok() && row->has_value());

  // Without a checkpoint of the thread the wait answers the run's status.
  sc_->script(one_answer());
  auto bare = sc_->call("POST", "/api/runs/wait", R"({"config":{"configurable":{"thread_id":"bare"}}})");
  EXPECT_EQ(bare.json(), (Json{{"status", "success"}, {"error", nullptr}}));
  // With one it answers the final channel values, internal channels left out.
  ASSERT_EQ(sc_->create_thread("fixed").status, 200);
  Json cp = graph::empty_checkpoint();
  cp["channel_values"] = Json{{"messages", Json::array({"done"})}, {"__pregel_tasks", 1}};
  // The new checkpoint is put through the config of the one that create_thread left behind, so
  // this must come after the thread is created.
  auto root = sc_->checkpointer->get_tuple(graph::checkpoint_config("fixed", ""));
  ASSERT_TRUE(sc_->checkpointer->put((*root)->config, cp, Json::object(), Json::object()).ok());
  sc_->script(one_answer());
  auto waited = sc_->call("POST", "/api/runs/wait", R"({"config":{"configurable":{"thread_id":"fixed"}}})");
  ASSERT_EQ(waited.status, 200) << waited.body;
  EXPECT_EQ(waited.json(), (Json{{"messages", Json::array({"done"})}}));
  auto runs = sc_->runs("fixed");
  ASSERT_EQ(runs.size(), 1u);
  const std::string run_id = runs[0]->run_id;

  // Two message events are added to the finished run by hand. Their order matters: "two" is
  // written last and must be the one on the newest page.
  ASSERT_TRUE(sc_->events()
                  ->put(Json{{"thread_id", "fixed"}, {"run_id", run_id}, {"event_type", "llm.ai.response"},
                             {"category", "message"}, {"content", "one"}, {"metadata", Json::object()}, {"user_id", "default"}})
                  .ok());
  ASSERT_TRUE(sc_->events()
                  ->put(Json{{"thread_id", "fixed"}, {"run_id", run_id}, {"event_type", "llm.ai.response"},
                             {"category", "message"}, {"content", "two"}, {"metadata", Json::object()}, {"user_id", "default"}})
                  .ok());
  // With two messages and a limit of 1, one is returned and has_more reports the other.
  auto page = sc_->call("GET", "/api/runs/" + run_id + "/messages?limit=1");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.json()["has_more"], true);
  ASSERT_EQ(page.json()["data"].size(), 1u);
  EXPECT_EQ(page.json()["data"][0]["content"], "two");  // the newest page
  // The run exists, so this 422 is about the limit: zero is refused, not raised to a usable value.
  EXPECT_EQ(sc_->call("GET", "/api/runs/" + run_id + "/messages?limit=0").status, 422);
  EXPECT_EQ(sc_->call("GET", "/api/runs/none/messages").status, 404);
}

}  // namespace
}  // namespace kestrum::gateway::routers
