/*
 * Exercises the database-backed event store on a temporary database opened anew for each test.
 * Events go in through put or put_batch and get a seq counted per thread; listing, counting and
 * deleting calls then show what was stored. The tests cover numbering across runs, the flags and
 * truncation applied to content, and the windows that listings return.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/kestrum/runtime/run_event_store.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::runtime {
namespace {

using testing::event;

// Members are built from top to bottom and destroyed in reverse, so the folder outlives the
// database and the database outlives the store's use of it.
class EventStoreTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  CurrentUserScope user_{"default"};
  std::shared_ptr<Database> db_ = testing::open_db(dir_);
  DbRunEventStore store_{db_};
};

TEST_F(EventStoreTest, SeqRunsPerThreadAcrossRunsAndBatches) {
  auto first = store_.put(event("r1", "run.start", "trace", "x"));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["seq"], 1);
  EXPECT_EQ((*first)["user_id"], "default");
  auto batch = store_.put_batch({event("r2", "llm.ai.response", "message", "a"),
                                 event("r1", "llm.ai.response", "message", "b")});
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ((*batch)[0]["seq"], 2);
  EXPECT_EQ((*batch)[1]["seq"], 3);
  EXPECT_TRUE(store_.put_batch({})->empty());
  Json other = event("r9", "run.start", "trace", "x");
  other["thread_id"] = "t2";
  auto mixed = store_.put_batch({event("r1", "run.start", "trace", "x"), other});
  ASSERT_FALSE(mixed.ok());
  EXPECT_THAT(mixed.error(), ::testing::HasSubstr("put_batch requires all events to belong to the same thread"));
  // Counts the message category alone: the two batch events, not the trace event with seq 1.
  EXPECT_EQ(*store_.count_messages("t1"), 2);
}

TEST_F(EventStoreTest, ContentKindsAndTraceTruncation) {
  struct Case {
    const char* name;
    Json content;
    std::string category;
    std::vector<std::string> flags;
  };
  const std::string ten_k_plus(10241, 'a');
  // The three-byte character starts at offset 10239, so a cut at 10240 bytes would keep its first
  // byte and leave invalid UTF-8.
  const std::string cut_in_char = std::string(10239, 'a') + "\xE4\xB8\xAD";  // 10242 bytes
  const Case cases[] = {
      {"text", "plain", "message", {}},
      {"map", Json{{"k", "v"}}, "message", {"content_is_json", "content_is_dict"}},
      {"list", Json::array({1, 2}), "message", {"content_is_json"}},
      {"long trace", ten_k_plus, "trace", {"content_truncated"}},
      {"trace cut inside a character", cut_in_char, "trace", {"content_truncated"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string run = "r" + std::to_string(++n);
    ASSERT_TRUE(store_.put(event(run, "llm.ai.response", c.category, c.content)).ok());
    auto rows = store_.list_events("t1", run);
    ASSERT_EQ(rows->size(), 1u);
    const Json& row = (*rows)[0];
    for (const char* f : {"content_is_json", "content_is_dict", "content_truncated"}) {
      const bool want = std::find(c.flags.begin(), c.flags.end(), f) != c.flags.end();
      EXPECT_EQ(row["metadata"].value(f, false), want) << f;
    }
    if (c.flags == std::vector<std::string>{"content_truncated"}) {
      EXPECT_EQ(row["metadata"]["original_byte_length"], c.content.get<std::string>().size());
      // The cut steps back to a character boundary: 10241 ASCII bytes become 10240, while the
      // 10242 bytes with the split character become 10239.
      EXPECT_EQ(row["content"].get<std::string>(), std::string(std::min<std::size_t>(10240, 10239), 'a') +
                                                       (c.content.get<std::string>().size() == 10241 ? "a" : ""));
    } else {
      EXPECT_EQ(row["content"], c.content);
    }
  }
}

TEST_F(EventStoreTest, ListingWindowsAndVisibleReplies) {
  std::vector<Json> batch;
  for (int i = 0; i < 120; ++i) batch.push_back(event("r1", "llm.ai.response", "message", std::to_string(i)));
  ASSERT_TRUE(store_.put_batch(batch).ok());
  auto newest = store_.list_messages("t1");
  // Without a limit the newest 50 of the 120 come back in ascending order, 71 to 120.
  ASSERT_EQ(newest->size(), 50u);
  EXPECT_EQ((*newest)[0]["seq"], 71);
  EXPECT_EQ((*newest)[49]["seq"], 120);
  auto after = store_.list_events("t1", "r1", {}, {}, 10, 40);
  ASSERT_EQ(after->size(), 10u);
  EXPECT_EQ((*after)[0]["seq"], 41);
  // This reply gets seq 121, but its middleware caller keeps it from counting as visible, so r1
  // stays at 120. The run r2 has no events and is left out of the map.
  ASSERT_TRUE(store_.put(event("r1", "llm.ai.response", "message", "title", {{"caller", "middleware:title"}})).ok());
  auto last = store_.get_last_visible_ai_seq_by_run("t1", {"r1", "r2"});
  EXPECT_EQ(*last, (std::map<std::string, std::int64_t>{{"r1", 120}}));
  // The 120 replies and the title make 121 rows, which leaves none for the delete by thread.
  EXPECT_EQ(*store_.delete_by_run("t1", "r1"), 121);
  EXPECT_EQ(*store_.delete_by_thread("t1"), 0);
}

}  // namespace
}  // namespace kestrum::runtime
