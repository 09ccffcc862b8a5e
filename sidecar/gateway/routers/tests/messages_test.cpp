// Module "thread_runs", message pages and regenerate preparation.
#include "sidecar/gateway/routers/tests/route_fixture.hpp"
#include "sidecar/kestrum/runtime/worker.hpp"

namespace kestrum::gateway::routers {
namespace {

using namespace route_testing;
using ::testing::HasSubstr;

// The tests write events, runs, feedback and checkpoints straight into the sidecar's stores and
// then read them back through the routes. Everything hangs on thread "t", created through its
// route, and on the user "default". Event order matters, since pages and their cursors work on the
// sequence numbers given out as events are stored.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sc_->create_thread("t").status, 200); }
  // One message event; the store numbers them 1, 2, ... in the thread.
  void event(const std::string& run_id, const std::string& type, Json content, const std::string& caller = "") {
    Json meta = Json::object();
    // The key is left out altogether for ordinary messages; a caller such as "middleware:title" is
    // what marks an event as not part of the conversation.
    if (!caller.empty()) meta["caller"] = caller;
    // An ASSERT in a helper ends only the helper; the test records the failure and goes on.
    ASSERT_TRUE(sc_->events()
                    ->put(Json{{"thread_id", "t"}, {"run_id", run_id}, {"event_type", type}, {"category", "message"},
                               {"content", std::move(content)}, {"metadata", meta}, {"user_id", "default"}})
                    .ok());
  }
  void run(const std::string& run_id, const std::string& status, Json metadata = Json::object()) {
    runtime::RunPut p;
    p.run_id = run_id;
    p.thread_id = "t";
    p.user_id = std::string("default");
    // The status is dereferenced unchecked, so the text has to be one that run_status_from_text
    // knows.
    p.status = *runtime::run_status_from_text(status);
    p.metadata = std::move(metadata);
    p.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(sc_->run_store()->put(p).ok());
  }
  static Json ai(const std::string& id, const std::string& text) { return Json{{"type", "ai"}, {"id", id}, {"content", text}}; }
  static Json human(const std::string& id, const std::string& text) {
    return Json{{"type", "human"}, {"id", id}, {"content", text}};
  }
  std::vector<std::int64_t> seqs(const Json& rows) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) out.push_back(r["seq"].get<std::int64_t>());
    return out;
  }
  runtime::testing::TempDir dir_;
  // Declared after dir_, so the directory exists when the sidecar is built and is removed only
  // after the sidecar is gone.
  std::unique_ptr<Sidecar> sc_ = std::make_unique<Sidecar>(dir_.path());
};

TEST_F(MessagesTest, PagesHideMiddlewareAndSupersededTurnsAndCarryFeedback) {
  run("r1", "success");
  // This metadata marks r1 as replaced by r2, which hides r1's events 1 and 2 from the pages.
  run("r2", "success", Json{{"regenerate_from_run_id", "r1"}});
  event("r1", "human_message", human("h1", "q"));      // 1
  event("r1", "llm.ai.response", ai("a1", "old"));     // 2
  event("r2", "human_message", human("h2", "q"));      // 3
  event("r2", "llm.ai.response", ai("t", "title"), "middleware:title");  // 4
  event("r2", "llm.ai.response", ai("a2", "new"));     // 5
  event("r2", "human_message", human("h3", "q2"));     // 6
  // Feedback is recorded for the run, not for a message; the routes decide which row shows it.
  ASSERT_TRUE(sc_->feedback()->create("r2", "t", 1, std::string("default")).ok());

  auto flat = sc_->call("GET", "/api/threads/t/messages");
  ASSERT_EQ(flat.status, 200) << flat.body;
  Json rows = flat.json();
  EXPECT_EQ(seqs(rows), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));  // the flat list hides nothing
  EXPECT_EQ(rows[4]["feedback"]["rating"], 1);  // only the run's last answer
  // Row 3 is an answer of the same run, but it was written by the title middleware, so it does not
  // carry the run's feedback.
  EXPECT_TRUE(rows[3]["feedback"].is_null());
  EXPECT_TRUE(rows[4]["content"]["additional_kwargs"]["turn_duration"].is_number_integer());

  // The visible events are 3, 5 and 6. A page takes the newest two but lists them in ascending
  // order, and its lowest number, 5, becomes the cursor for the older page.
  auto page = sc_->call("GET", "/api/threads/t/messages/page?limit=2").json();
  EXPECT_EQ(seqs(page["data"]), (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["next_before_seq"], 5);
  EXPECT_EQ(page["data"][0]["feedback"]["rating"], 1);
  EXPECT_TRUE(page["data"][0]["content"]["additional_kwargs"]["turn_duration"].is_number_integer());  // the page's runs, read in one batch
  // The cursor is exclusive, which leaves 1 to 4, of which only 3 is visible. has_more is false
  // although hidden events 1 and 2 are older still, so hidden rows do not count as more.
  auto next = sc_->call("GET", "/api/threads/t/messages/page?limit=2&before_seq=5").json();
  EXPECT_EQ(seqs(next["data"]), (std::vector<std::int64_t>{3}));  // r1's turn and the title are hidden
  EXPECT_EQ(next["has_more"], false);
  EXPECT_TRUE(next["next_before_seq"].is_null());

  // The run's own list pages forward: after 3 come 4 and 5, with 6 still to follow. The title
  // event is not hidden here.
  auto run_page = sc_->call("GET", "/api/threads/t/runs/r2/messages?limit=2&after_seq=3").json();
  EXPECT_EQ(seqs(run_page["data"]), (std::vector<std::int64_t>{4, 5}));
  EXPECT_EQ(run_page["has_more"], true);

  // detail is a fragment looked for in the body. The first case sends after_seq without a value,
  // so its mere presence is refused.
  struct Case {
    std::string target;
    std::string detail;
  } refusals[] = {
      {"/api/threads/t/messages/page?after_seq=", "after_seq is not supported by this backward-only endpoint"},
      {"/api/threads/t/messages/page?limit=0", "limit"},
      {"/api/threads/t/messages/page?before_seq=0", "before_seq"},
      {"/api/threads/t/messages?limit=201", "limit"},
      {"/api/threads/t/runs/r2/messages?limit=201", "limit"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.target);
    auto a = sc_->call("GET", c.target);
    EXPECT_EQ(a.status, 422);
    EXPECT_THAT(a.body, HasSubstr(c.detail));
  }
}

TEST_F(MessagesTest, RegeneratePreparesTheLatestAnswerOnly) {
  // Writes a checkpoint on top of the thread's newest one, so repeated calls build a chain. Each
  // call passes the complete message list, not just the additions.
  auto put = [&](Json messages) {
    auto latest = sc_->checkpointer->get_tuple(graph::checkpoint_config("t", ""));
    Json cp = graph::empty_checkpoint();
    cp["channel_values"] = Json{{"messages", std::move(messages)}};
    ASSERT_TRUE(sc_->checkpointer->put((*latest)->config, cp, Json::object(), Json::object()).ok());
  };
  // The stored content differs from what the user typed, which is kept in original_user_content;
  // "k" stands for unrelated data that must come through.
  Json user = {{"type", "human"}, {"id", "h1"}, {"content", "seen by the model"},
               {"additional_kwargs", {{"original_user_content", "my words"}, {"hide_from_ui", false}, {"k", 1}}}};
  // Placed last in the list, so the latest answer has to be found by skipping messages hidden from
  // the user.
  Json hidden = {{"type", "ai"}, {"id", "hid"}, {"content", "x"}, {"additional_kwargs", {{"hide_from_ui", true}}}};
  // The user message gets a checkpoint of its own before the answer exists, so the wanted base
  // lies two steps back from the newest checkpoint and not one.
  put(Json::array({user}));
  // The answer is written with role "assistant" here and with type "ai" further down; both have to
  // be recognised.
  put(Json::array({user, Json{{"role", "assistant"}, {"id", "a1"}, {"content", "first"}}, hidden}));
  // This event ties message a1 to run r1 and is where target_run_id comes from.
  event("r1", "llm.ai.response", ai("a1", "first"));

  auto ok = sc_->call("POST", "/api/threads/t/runs/regenerate/prepare", R"({"message_id":"a1"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  Json j = ok.json();
  // The prepared input carries the user's own words as a text block. original_user_content and
  // hide_from_ui are removed, while "k" and the message id stay.
  EXPECT_EQ(j["input"]["messages"][0],
            (Json{{"type", "human"}, {"content", Json::array({Json{{"type", "text"}, {"text", "my words"}}})},
                  {"additional_kwargs", {{"k", 1}}}, {"id", "h1"}}));
  EXPECT_EQ(j["target_run_id"], "r1");
  EXPECT_EQ(j["metadata"]["regenerate_from_run_id"], "r1");
  // The base is the checkpoint before the one that first held the user message: the root.
  auto listed = sc_->checkpointer->list(graph::checkpoint_config("t", ""));
  // The list runs from newest to oldest, so its last entry is the root.
  EXPECT_EQ(j["checkpoint"]["checkpoint_id"], listed->back().config["configurable"]["checkpoint_id"]);

  // A second turn makes a2 the latest visible answer. No event is stored for it, so at first its
  // source run cannot be found.
  put(Json::array({user, Json{{"type", "ai"}, {"id", "a1"}, {"content", "first"}}, Json{{"type", "human"}, {"id", "h2"}, {"content", "more"}},
                   Json{{"type", "ai"}, {"id", "a2"}, {"content", "second"}}, hidden}));
  struct Case {
    std::string body;
    int status;
    std::string detail;
  } refusals[] = {
      {R"({"message_id":"a1"})", 409, "Only the latest assistant message can be regenerated"},
      {R"({"message_id":"hid"})", 409, "Only visible assistant messages can be regenerated"},
      {R"({"message_id":"zz"})", 404, "Message zz not found"},
      {R"({"message_id":"a2"})", 409, "Could not find source run for assistant message"},
      {R"({"message_id":""})", 422, "string_too_short"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    auto a = sc_->call("POST", "/api/threads/t/runs/regenerate/prepare", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_THAT(a.body, HasSubstr(c.detail));
  }
  EXPECT_EQ(sc_->call("POST", "/api/threads/none/runs/regenerate/prepare", R"({"message_id":"a1"})").status, 404);

  // Without its event the source run is the successful run whose last answer begins the target.
  run("r2", "success");
  runtime::RunCompletion done;
  done.status = runtime::RunStatus::success;
  // The blanks around the text show that it is trimmed before being compared with the content
  // "second".
  done.usage.last_ai_message = " second ";
  ASSERT_TRUE(sc_->run_store()->update_run_completion("r2", done).ok());
  auto by_text = sc_->call("POST", "/api/threads/t/runs/regenerate/prepare", R"({"message_id":"a2"})");
  ASSERT_EQ(by_text.status, 200) << by_text.body;
  EXPECT_EQ(by_text.json()["target_run_id"], "r2");
  // The base is the last addressable checkpoint before h2 first appeared; a duration-only
  // checkpoint written since is never chosen.
  ASSERT_TRUE(runtime::persist_run_durations(*sc_->checkpointer, "t", Json{{"r2", 3}}).ok());
  auto again = sc_->call("POST", "/api/threads/t/runs/regenerate/prepare", R"({"message_id":"a2"})").json();
  EXPECT_EQ(again["checkpoint"], by_text.json()["checkpoint"]);
}

TEST_F(MessagesTest, RegenerateNeedsAnAddressableCheckpointBeforeTheUserMessage) {
  // The root of a thread made without a root checkpoint already holds the user message.
  Json cp = graph::empty_checkpoint();
  // One checkpoint holds both question and answer, so there is no earlier state to start again
  // from.
  cp["channel_values"] = Json{{"messages", Json::array({human("h1", "q"), ai("a1", "r")})}};
  ASSERT_TRUE(sc_->checkpointer->put(graph::checkpoint_config("u", ""), cp, Json::object(), Json::object()).ok());
  // Goes to the thread store directly, because creating the thread through its route, as SetUp
  // does for "t", would leave a root checkpoint without messages.
  ASSERT_TRUE(sc_->threads()->create("u", std::nullopt, std::string("default")).ok());
  auto a = sc_->call("POST", "/api/threads/u/runs/regenerate/prepare", R"({"message_id":"a1"})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.json()["detail"], "Could not find an addressable checkpoint before the target user message");
}

}  // namespace
}  // namespace kestrum::gateway::routers
