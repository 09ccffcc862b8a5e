/*
 * Holds the database, memory and JSONL event stores to the same rules for numbering, windows,
 * filters and deletion, then checks what is special to the JSONL files and to the factory.
 * Sequence numbers run per thread across its runs, and nearly every expected value follows from
 * them. The contract test is one long scenario: each step relies on the events and deletions
 * before it, so an event added early shifts the numbers further down.
 */
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using testing::event;

// One set of listing rules, whichever store keeps the events.
class EventStoreContract : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "db") store_ = std::make_shared<DbRunEventStore>(testing::open_db(dir_));
    else if (GetParam() == "memory") store_ = std::make_shared<MemoryRunEventStore>();
    else store_ = std::make_shared<JsonlRunEventStore>((dir_.path() / "events").string());
  }
  // Members are destroyed in reverse order, so the store goes before the directory that holds its
  // files.
  testing::TempDir dir_;
  CurrentUserScope user_{"default"};
  std::shared_ptr<RunEventStore> store_;
};

TEST_P(EventStoreContract, WindowsFiltersAndDeletes) {
  std::vector<Json> r1, r2;
  for (int i = 0; i < 60; ++i) r1.push_back(event("r1", "llm.ai.response", "message", std::to_string(i)));
  for (int i = 0; i < 60; ++i)
    r2.push_back(event("r2", i % 2 ? "subagent.step" : "llm.ai.response", i % 2 ? "subagent" : "message",
                       {{"i", i}}, {{"task_id", i % 4 == 1 ? "t-a" : "t-b"}}));
  // r1 takes seq 1 to 60 and r2 takes 61 to 120, with event i of r2 at 61 + i. Its even i are
  // messages, at 61, 63 up to 119, and its odd i are subagent steps.
  ASSERT_TRUE(store_->put_batch(r1).ok());
  auto second = store_->put_batch(r2);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->front()["seq"], 61);
  EXPECT_EQ(second->back()["content"], Json({{"i", 59}}));

  auto newest = store_->list_messages("t1");  // 90 messages: the 50 newest, ascending, across runs
  ASSERT_EQ(newest->size(), 50u);
  // r2 supplies 30 of the 50 messages and r1 the other 20, which are its seqs 41 to 60.
  EXPECT_EQ((*newest)[0]["seq"], 41);
  EXPECT_EQ((*newest)[49]["seq"], 119);
  // An upper bound takes the messages nearest below it, 15 to 19, and not the oldest ones.
  auto before = store_->list_messages("t1", 5, 20);
  ASSERT_EQ(before->size(), 5u);
  EXPECT_EQ((*before)[0]["seq"], 15);
  // A lower bound is exclusive and pages forward: 59, 60, 61, 63, 65, since 62 and 64 are not
  // messages.
  auto after = store_->list_messages("t1", 5, std::nullopt, 58);
  ASSERT_EQ(after->size(), 5u);
  EXPECT_EQ((*after)[0]["seq"], 59);
  EXPECT_EQ((*after)[2]["seq"], 61);
  auto by_run = store_->list_messages_by_run("t1", "r2", 3);
  ASSERT_EQ(by_run->size(), 3u);
  EXPECT_EQ((*by_run)[2]["seq"], 119);

  // Task t-a has i = 1, 5 up to 57, which is 15 steps, the first at 61 + 1 = 62.
  auto tasks = store_->list_events("t1", "r2", {"subagent.step"}, std::string("t-a"), 500, std::nullopt);
  ASSERT_EQ(tasks->size(), 15u);
  EXPECT_EQ((*tasks)[0]["seq"], 62);
  auto from = store_->list_events("t1", "r1", {}, {}, 10, 40);
  ASSERT_EQ(from->size(), 10u);
  EXPECT_EQ((*from)[0]["seq"], 41);

  ASSERT_TRUE(store_->put(event("r2", "llm.ai.response", "message", "t", {{"caller", "middleware:title"}})).ok());
  // The title event gets seq 121 and counts as a message, but it comes from a middleware caller,
  // so r2's last visible answer stays at 119. r3 has no events and is left out of the map.
  EXPECT_EQ(*store_->get_last_visible_ai_seq_by_run("t1", {"r1", "r2", "r3"}),
            (std::map<std::string, std::int64_t>{{"r1", 60}, {"r2", 119}}));
  EXPECT_TRUE(store_->get_last_visible_ai_seq_by_run("t1", {})->empty());
  EXPECT_EQ(*store_->count_messages("t1"), 91);
  EXPECT_EQ(*store_->delete_by_run("t1", "r1"), 60);
  EXPECT_EQ(*store_->count_messages("t1"), 31);
  // Deleting r1 frees no numbers: the thread goes on after 121.
  EXPECT_EQ(store_->put(event("r3", "run.start", "trace", "x"))->at("seq"), 122);
  // The 62 are r2's 60 events, the title and the one just put. With the whole thread gone,
  // numbering starts again at 1.
  EXPECT_EQ(*store_->delete_by_thread("t1"), 62);
  EXPECT_EQ(store_->put(event("r3", "run.start", "trace", "x"))->at("seq"), 1);
}

INSTANTIATE_TEST_SUITE_P(Stores, EventStoreContract, ::testing::Values("db", "memory", "jsonl"));

TEST(JsonlRunEventStore, IdsFilesAndCounterReload) {
  testing::TempDir dir;
  const auto base = (dir.path() / "events").string();
  {
    JsonlRunEventStore store(base);
    // Thread and run ids become parts of a file path, so a path step, an empty id, a space and a
    // non-ASCII letter are all refused before anything is stored.
    for (const char* bad : {"../up", "", "a b", "t\xC3\xA9"}) {
      SCOPED_TRACE(bad);
      Json e = event("r1", "run.start", "trace", "x");
      e["thread_id"] = bad;
      auto r = store.put(e);
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), ::testing::HasSubstr("Invalid thread_id: must be alphanumeric/dash/underscore, got '"));
    }
    Json e = event("../r", "run.start", "trace", "x");
    EXPECT_THAT(store.put(e).error(), ::testing::HasSubstr("Invalid run_id"));
    ASSERT_TRUE(store.put_batch({event("r1", "run.start", "trace", "x"), event("r1", "run.end", "outputs", "y")}).ok());
  }
  // A torn last line is skipped; a new process continues after the highest seq on disk.
  std::ofstream(dir.path() / "events/threads/t1/runs/r1.jsonl", std::ios::app) << "{\"seq\": 9, \"tor";
  JsonlRunEventStore again(base);
  // The two whole lines end at seq 2, so the next is 3; the 9 in the torn line does not count.
  EXPECT_EQ(again.put(event("r2", "run.start", "trace", "x"))->at("seq"), 3);
  auto all = again.list_events("t1", "r1");
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1]["event_type"], "run.end");
  EXPECT_FALSE((*all)[1].contains("user_id"));
}

TEST(MakeRunEventStore, PicksTheBackend) {
  testing::TempDir dir;
  auto db = testing::open_db(dir);
  // Names the store by its dynamic type, or gives the error text, so each choice can be compared
  // as a string.
  auto kind = [&](std::optional<RunEventsSettings> s, std::shared_ptr<const Database> d) -> std::string {
    auto r = make_run_event_store(s, d);
    if (!r.ok()) return r.error();
    if (dynamic_cast<DbRunEventStore*>(r->get())) return "db";
    if (dynamic_cast<MemoryRunEventStore*>(r->get())) return "memory";
    return dynamic_cast<JsonlRunEventStore*>(r->get()) ? "jsonl" : "?";
  };
  RunEventsSettings s;
  EXPECT_EQ(kind(std::nullopt, db), "memory");
  s.backend = "db";
  EXPECT_EQ(kind(s, db), "db");
  // The "db" backend without a database falls back to memory and is not an error, unlike an
  // unknown name.
  EXPECT_EQ(kind(s, nullptr), "memory");
  s.backend = "jsonl";
  EXPECT_EQ(kind(s, db), "jsonl");
  s.backend = "kafka";
  EXPECT_EQ(kind(s, db), "RUN_EVENTS_CONFIG:Unknown run_events backend: 'kafka'");
}

}  // namespace
}  // namespace kestrum::runtime
