// The saver's group commits: writes that queue from several threads while one waits for the file
// are committed in one transaction, each stays its own row, and a failure reaches only the callers
// whose writes failed.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/sqlite.hpp"
#include "sidecar/kestrum/graph/checkpoint.hpp"
#include "sidecar/kestrum/graph/sqlite_saver.hpp"
#include "sidecar/kestrum/graph/state.hpp"

namespace kestrum::graph {
namespace {

class SaverGroups : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kestrum-groups-" + linvo::base::random_hex(6));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "kestrum.db").string();
    auto s = SqliteSaver::open(path_);
    ASSERT_TRUE(s.ok()) << s.error();
    saver_ = std::make_unique<SqliteSaver>(std::move(s).value());
  }
  void TearDown() override {
    saver_.reset();
    std::filesystem::remove_all(dir_);
  }

  static Json checkpoint_of(const Json& values) {
    Json cp = empty_checkpoint();
    cp["channel_values"] = values;
    return cp;
  }

  // Runs every call on a thread of its own while this test holds the file's write turn, lets the
  // turn go once all of them wait in line, and returns their results in the order given.
  std::vector<linvo::base::Result<void>> in_one_line(const std::vector<std::function<linvo::base::Result<void>()>>& calls) {
    std::vector<linvo::base::Result<void>> results(calls.size());
    auto turn = FileWriteTurns::of(path_)->take();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { results[i] = calls[i](); });
    while (saver_->TEST_queued_writes() < calls.size()) std::this_thread::yield();
    turn.unlock();
    for (auto& t : threads) t.join();
    return results;
  }

  std::function<linvo::base::Result<void>()> put_call(const std::string& thread, const Json& values) {
    return [this, thread, values]() -> linvo::base::Result<void> {
      LINVO_TRY(saver_->put(checkpoint_config(thread), checkpoint_of(values), Json{{"step", 1}}, Json::object()));
      return {};
    };
  }

  void run_sql(const std::string& sql) {
    auto conn = open_graph_connection(path_);
    ASSERT_TRUE(conn.ok()) << conn.error();
    ASSERT_TRUE(conn->exec(sql).ok());
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<SqliteSaver> saver_;
};

// Two conversations' checkpoints and a third's pending writes, queued together, are committed in
// one transaction, and each is read back as its own.
TEST_F(SaverGroups, WritesQueuedTogetherCommitInOneTransactionAndEachIsReadBack) {
  auto first = saver_->put(checkpoint_config("conv-c"), checkpoint_of({{"n", 0}}), Json::object(), Json::object());
  ASSERT_TRUE(first.ok()) << first.error();
  const Json c_config = *first;
  const std::uint64_t before = saver_->TEST_commits();
  auto results = in_one_line({put_call("conv-a", {{"who", "a"}}), put_call("conv-b", {{"who", "b"}}),
                              [&]() -> linvo::base::Result<void> {
                                return saver_->put_writes(c_config, {{"t1", "messages", Json{{"text", "c"}}}}, "t1");
                              }});
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(saver_->TEST_commits(), before + 1);
  for (const char* who : {"a", "b"}) {
    auto got = saver_->get_tuple(checkpoint_config(std::string("conv-") + who));
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ((*got)->checkpoint["channel_values"], (Json{{"who", who}}));
  }
  auto c = saver_->get_tuple(c_config);
  ASSERT_TRUE(c.ok() && c->has_value());
  ASSERT_EQ((*c)->pending_writes.size(), 1u);
  EXPECT_EQ((*c)->pending_writes[0].value, (Json{{"text", "c"}}));
}

// Checkpoints one conversation writes while others write theirs through the same saver are each
// listed in its history, newest first, each the parent of the next.
TEST_F(SaverGroups, EachConversationsHistoryKeepsEveryCheckpointInOrder) {
  constexpr int kSteps = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      Json config = checkpoint_config("conv-" + std::to_string(t));
      for (int i = 0; i < kSteps; ++i) {
        auto r = saver_->put(config, checkpoint_of({{"i", i}}), Json{{"step", i}}, Json::object());
        ASSERT_TRUE(r.ok()) << r.error();
        config = *r;
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    auto history = saver_->list(checkpoint_config("conv-" + std::to_string(t)));
    ASSERT_TRUE(history.ok());
    ASSERT_EQ(history->size(), static_cast<std::size_t>(kSteps));
    for (int i = 0; i < kSteps; ++i) {
      const auto& cp = (*history)[static_cast<std::size_t>(i)];
      EXPECT_EQ(cp.checkpoint["channel_values"]["i"], kSteps - 1 - i);
      if (i + 1 < kSteps) {
        EXPECT_EQ(cp.parent_config, (*history)[static_cast<std::size_t>(i) + 1].config);
      }
    }
  }
}

// A write that fails in a group fails for its own caller only; the group's other writes are
// committed. Where every write fails, every caller is told.
TEST_F(SaverGroups, AFailedWriteReachesItsOwnCallerAndNoOther) {
  struct Case {
    const char* name;
    const char* refused;  // the trigger's condition
    std::vector<bool> stored;  // conv-a, bad, conv-b
  };
  const std::vector<Case> cases = {
      {"one write refused", "NEW.thread_id = 'bad'", {true, false, true}},
      {"every write refused", "1", {false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_sql("DROP TRIGGER IF EXISTS refuse; DELETE FROM checkpoints;");
    run_sql(std::string("CREATE TRIGGER refuse BEFORE INSERT ON checkpoints WHEN ") + c.refused +
            " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const std::vector<std::string> threads = {"conv-a", "bad", "conv-b"};
    auto results = in_one_line({put_call(threads[0], {{"n", 1}}), put_call(threads[1], {{"n", 2}}),
                                put_call(threads[2], {{"n", 3}})});
    for (std::size_t i = 0; i < threads.size(); ++i) {
      SCOPED_TRACE(threads[i]);
      EXPECT_EQ(results[i].ok(), c.stored[i]);
      if (!results[i].ok()) {
        EXPECT_NE(results[i].error().find("refused"), std::string::npos) << results[i].error();
      }
      auto got = saver_->get_tuple(checkpoint_config(threads[i]));
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(got->has_value(), c.stored[i]);
    }
  }
}

// A group that gives way before it is committed (here a hook throws where the turn, a copy or a
// trace line could) leaves the line: its callers are told, nothing of it is stored, and the next
// writers are not left waiting behind it.
TEST_F(SaverGroups, AGroupThatThrowsBeforeItsCommitLeavesTheLine) {
  saver_->TEST_set_before_commit([] { throw std::runtime_error("gave way"); });
  auto results = in_one_line({put_call("conv-a", {{"n", 1}}), put_call("conv-b", {{"n", 2}})});
  saver_->TEST_set_before_commit(nullptr);
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("CHECKPOINT_WRITE"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find("gave way"), std::string::npos) << r.error();
  }
  EXPECT_EQ(saver_->TEST_queued_writes(), 0u);
  for (const char* thread : {"conv-a", "conv-b"}) {
    auto got = saver_->get_tuple(checkpoint_config(thread));
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got->has_value()) << thread;
  }
  auto after = in_one_line({put_call("conv-a", {{"n", 3}}), put_call("conv-c", {{"n", 4}})});
  for (const auto& r : after) EXPECT_TRUE(r.ok()) << r.error();
  auto a = saver_->get_tuple(checkpoint_config("conv-a"));
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ((*a)->checkpoint["channel_values"]["n"], 3);
}

// A checkpoint put over the latest one is stored, with its pending writes, only while the parent
// it names is still the thread's newest checkpoint.
TEST_F(SaverGroups, APutOverTheLatestStoresOnlyOverTheNewest) {
  auto a = saver_->put(checkpoint_config("t"), checkpoint_of({{"n", "a"}}), Json::object(), Json::object());
  ASSERT_TRUE(a.ok());
  auto b = saver_->put(*a, checkpoint_of({{"n", "b"}}), Json::object(), Json::object());
  ASSERT_TRUE(b.ok());
  const std::vector<PendingWrite> writes = {{"t1", "x", Json(1)}, {"t2", "y", Json(2)}, {"t1", "z", Json(3)}};
  struct Case {
    const char* name;
    Json parent;
    bool stored;
  };
  for (const Case& c : {Case{"over an older checkpoint", *a, false}, Case{"over the newest", *b, true}}) {
    SCOPED_TRACE(c.name);
    auto put = saver_->put_over_latest(c.parent, checkpoint_of({{"n", "marker"}}), Json{{"step", 9}}, writes);
    ASSERT_TRUE(put.ok()) << put.error();
    EXPECT_EQ(!put->is_null(), c.stored);
    auto latest = saver_->get_tuple(checkpoint_config("t"));
    ASSERT_TRUE(latest.ok() && latest->has_value());
    EXPECT_EQ((*latest)->checkpoint["channel_values"]["n"], c.stored ? "marker" : "b");
    if (!c.stored) continue;
    EXPECT_EQ((*latest)->parent_config, *b);
    // Grouped by task, as a task's writes are put: t1's two in their order, then t2's.
    const std::vector<std::tuple<std::string, std::string, Json>> expected = {
        {"t1", "x", Json(1)}, {"t1", "z", Json(3)}, {"t2", "y", Json(2)}};
    ASSERT_EQ((*latest)->pending_writes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const auto& w = (*latest)->pending_writes[i];
      EXPECT_EQ(std::make_tuple(w.task_id, w.channel, w.value), expected[i]);
    }
  }
  auto none = saver_->put_over_latest(checkpoint_config("empty", "", std::string("x")), checkpoint_of({}), Json::object(), {});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
}

// Writers putting over the same newest checkpoint at once: one is stored, the others are told
// another came first, every time, in the file as in memory (where the check and the store once
// were two holds of the lock, and two writers could pass the check).
TEST_F(SaverGroups, OfPutsOverTheSameCheckpointOneIsStored) {
  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  MemorySaver memory;
  for (Checkpointer* saver : {static_cast<Checkpointer*>(saver_.get()), static_cast<Checkpointer*>(&memory)}) {
    SCOPED_TRACE(saver == &memory ? "memory" : "sqlite");
    auto first = saver->put(checkpoint_config("t"), checkpoint_of({{"n", 0}}), Json::object(), Json::object());
    ASSERT_TRUE(first.ok());
    Json latest = *first;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(round);
      std::vector<linvo::base::Result<Json>> put(kWriters, Json());
      std::atomic<int> ready{0};
      std::vector<std::thread> writers;
      for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
          // All start together, so that their checks overlap as far as the saver lets them.
          ready.fetch_add(1);
          while (ready.load() < kWriters) std::this_thread::yield();
          put[static_cast<std::size_t>(w)] = saver->put_over_latest(latest, checkpoint_of({{"w", w}}), Json::object(), {});
        });
      for (auto& t : writers) t.join();
      int stored = 0;
      for (const auto& p : put) {
        ASSERT_TRUE(p.ok()) << p.error();
        if (!p->is_null()) {
          ++stored;
          latest = *p;
        }
      }
      ASSERT_EQ(stored, 1);
    }
    auto history = saver->list(checkpoint_config("t"));
    ASSERT_TRUE(history.ok());
    EXPECT_EQ(history->size(), static_cast<std::size_t>(kRounds + 1));
  }
}

// Everything a tuple holds, as text: two reads that give the same text read the same checkpoint.
std::string tuple_text(const std::optional<CheckpointTuple>& t) {
  if (!t) return "none";
  std::string out = t->config.dump() + "\n" + t->checkpoint.dump() + "\n" + t->metadata.dump() + "\n" +
                    t->parent_config.dump() + "\n";
  for (const auto& w : t->pending_writes) out += w.task_id + " " + w.channel + " " + w.value.dump() + "\n";
  return out;
}

// The latest reads, kept tuple or parse, give what the former road gives (a listing reads and
// parses every row as the latest read once did) after every kind of change to the thread: this
// saver's puts and pending writes, another saver's (its own kept tuples) and another connection's
// rewrite of the newest row in place under the same id, and the thread's deletion. A read of a
// row left as it was parses nothing.
TEST_F(SaverGroups, LatestReadsSeeEveryChangeAndParseOnlyWhatChanged) {
  auto other = SqliteSaver::open(path_);
  ASSERT_TRUE(other.ok()) << other.error();
  Json parent = Json(nullptr);
  auto put_here = [&](const Json& values) {
    auto put = saver_->put(parent.is_null() ? checkpoint_config("t") : parent, checkpoint_of(values),
                           Json{{"step", 1}, {"note", "是"}}, Json::object());
    ASSERT_TRUE(put.ok()) << put.error();
    parent = *put;
  };
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"first put", [&] { put_here({{"messages", {"a", 1.5}}}); }},
      {"nothing changed", [] {}},
      {"second put", [&] { put_here({{"messages", {"a", 1.5, "b"}}}); }},
      {"pending writes here",
       [&] { ASSERT_TRUE(saver_->put_writes(parent, {{"n", "__interrupt__", Json::array({1})}}, "n").ok()); }},
      {"pending writes of another saver",
       [&] { ASSERT_TRUE(other->put_writes(parent, {{"m", "x", Json("y")}}, "m").ok()); }},
      {"another saver's put over the latest",
       [&] {
         auto put = other->put_over_latest(parent, checkpoint_of({{"messages", {"c"}}}), Json{{"step", 2}},
                                            {{"m", "x", Json("y")}});
         ASSERT_TRUE(put.ok() && !put->is_null());
         parent = *put;
       }},
      {"the newest row rewritten in place",
       [&] {
         run_sql("UPDATE checkpoints SET checkpoint = replace(checkpoint, '\"c\"', '\"d\"'), metadata = '{\"step\":3}'"
                 " WHERE checkpoint_id = '" + parent["configurable"]["checkpoint_id"].get<std::string>() + "'");
       }},
      {"its pending write's value rewritten", [&] { run_sql("UPDATE checkpoint_writes SET value = '\"z\"'"); }},
      {"deleted", [&] { ASSERT_TRUE(saver_->delete_thread("t").ok()); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const std::uint64_t parses = saver_->TEST_latest_parses();
    auto former = saver_->list(checkpoint_config("t"), CheckpointListOptions{std::nullopt, 1});
    ASSERT_TRUE(former.ok()) << former.error();
    const std::string expected = tuple_text(former->empty() ? std::nullopt : std::optional<CheckpointTuple>(former->front()));
    for (int read = 0; read < 3; ++read) {
      auto shared = saver_->latest_tuple(checkpoint_config("t"));
      ASSERT_TRUE(shared.ok()) << shared.error();
      EXPECT_EQ(tuple_text(*shared ? std::optional<CheckpointTuple>(**shared) : std::nullopt), expected);
      auto copied = saver_->get_tuple(checkpoint_config("t"));
      ASSERT_TRUE(copied.ok()) << copied.error();
      EXPECT_EQ(tuple_text(*copied), expected);
    }
    // Six reads of one stored checkpoint: one parse, or none for a row read just before.
    EXPECT_LE(saver_->TEST_latest_parses() - parses, 1u);
    if (std::string(step.name) == "second put") {
      EXPECT_EQ(saver_->TEST_latest_parses() - parses, 1u);
    }
    if (std::string(step.name) == "nothing changed") {
      EXPECT_EQ(saver_->TEST_latest_parses() - parses, 0u);
    }
  }
}

// A read that leaves the messages out gives the whole parse without them, over stored texts of every
// shape: this saver's dumps and rows written by others (spaces, keys in any order, a repeated key,
// escapes, "messages" inside other texts), and texts the scan does not follow or that do not parse
// (the whole parse decides, with its error). A kept whole tuple serves it; a whole read after it
// parses the whole text.
TEST_F(SaverGroups, AReadLeavingTheMessagesOutIsTheWholeParseWithoutThem) {
  const Json long_list = [] {
    Json list = Json::array();
    for (int i = 0; i < 300; ++i)
      list.push_back({{"id", "m" + std::to_string(i)}, {"content", "line \"" + std::to_string(i) + "\" {[}]\\"}});
    return list;
  }();
  struct Case {
    const char* name;
    std::string text;  // a stored row's text; empty: `values` put by this saver
    Json values;
    bool parses = true;
    bool lighter = true;  // parsed without the messages (else the whole text was)
  };
  const std::vector<Case> cases = {
      {"empty values", "", Json::object(), true, false},
      {"no messages channel", "", {{"title", "t"}, {"goal", {{"status", "active"}}}}, true, false},
      {"a long list", "", {{"messages", long_list}, {"title", "权利 \"messages\":[1]"}, {"goal", {{"n", 1.5}}}}},
      {"messages last and first", "", {{"messages", Json::array()}, {"a", 1}, {"z", {{"messages", 2}}}}},
      {"escapes and invalid bytes", "",
       {{"messages", {std::string("a\xff\"\\"), "\u0001\n"}}, {"title", std::string("t\xfe")}}},
      {"another writer's spaces and order",
       R"( { "channel_values" : { "title" : "x" , "messages" : [ {"c":"]}\"\\"} , 1e3 , null ] , "goal" : { } } ,)"
       R"( "v" : 4 , "ts" : "t" , "id" : "i" } )",
       {}},
      {"a key repeated", R"({"id":"i","channel_values":{"messages":[1],"title":"a","messages":[2],"title":"b"}})", {}},
      {"channel values repeated", R"({"channel_values":{"messages":[1]},"id":"i","channel_values":{"title":"c"}})", {}},
      {"a key with an escape", R"({"id":"i","channel_values":{"m\u0065ssages":[1],"title":"e"}})", {}, true, false},
      {"values not an object", R"({"id":"i","channel_values":[1,2]})", {}, true, false},
      {"broken inside the messages", R"({"id":"i","channel_values":{"messages":[1,,2],"title":"b"}})", {}, false},
      {"brackets crossed in the messages", R"({"id":"i","channel_values":{"messages":[{]},"title":"b"}})", {}, false},
      {"broken outside", R"({"id":"i","channel_values":{"messages":[1],"title":tru}})", {}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = "light" + std::to_string(n++);
    if (c.text.empty()) {
      auto put = saver_->put(checkpoint_config(thread), checkpoint_of(c.values), Json{{"step", 2}, {"w", "是"}},
                             Json::object());
      ASSERT_TRUE(put.ok()) << put.error();
      ASSERT_TRUE(saver_->put_writes(*put, {{"t", "__interrupt__", Json::array({1})}}, "t").ok());
    } else {
      auto conn = open_graph_connection(path_);
      ASSERT_TRUE(conn.ok()) << conn.error();
      auto insert = conn->prepare("INSERT INTO checkpoints VALUES (?1, '', 'c1', NULL, ?2, '{\"step\":1}')");
      ASSERT_TRUE(insert.ok());
      ASSERT_TRUE(insert->bind(1, thread).ok());
      ASSERT_TRUE(insert->bind(2, c.text).ok());
      ASSERT_TRUE(insert->run().ok());
    }
    auto whole = saver_->get_tuple(checkpoint_config(thread));
    const std::uint64_t lighter = saver_->TEST_lighter_parses();
    auto light = saver_->latest_tuple_leaving_out(checkpoint_config(thread), "messages");
    EXPECT_EQ(saver_->TEST_lighter_parses() - lighter, c.parses && c.lighter ? 1u : 0u);
    ASSERT_EQ(whole.ok(), c.parses);
    ASSERT_EQ(light.ok(), c.parses);
    if (!c.parses) {
      EXPECT_EQ(light.error(), whole.error());
      continue;
    }
    ASSERT_TRUE(whole->has_value() && *light);
    CheckpointTuple expected = **whole;
    if (expected.checkpoint.contains("channel_values") && expected.checkpoint["channel_values"].is_object())
      expected.checkpoint["channel_values"].erase("messages");
    EXPECT_EQ(tuple_text(**light), tuple_text(expected));
    // Read again: the kept light tuple serves it; a whole read parses the whole text and then
    // serves both.
    const std::uint64_t parses = saver_->TEST_latest_parses();
    auto again = saver_->latest_tuple_leaving_out(checkpoint_config(thread), "messages");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->get(), light->get());
    auto full = saver_->latest_tuple(checkpoint_config(thread));
    ASSERT_TRUE(full.ok() && *full);
    EXPECT_EQ(tuple_text(**full), tuple_text(**whole));
    auto after = saver_->latest_tuple_leaving_out(checkpoint_config(thread), "messages");
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after->get(), full->get());
    EXPECT_EQ(saver_->TEST_latest_parses() - parses, 1u);
  }
}

// A kept tuple is shared, never changed by a later read or write, and goes at this saver's next
// write of its thread; a few threads' tuples are kept at most.
TEST_F(SaverGroups, KeptLatestTuplesGoWithAWriteAndStayFew) {
  ASSERT_TRUE(saver_->put(checkpoint_config("t"), checkpoint_of({{"n", 1}}), Json::object(), Json::object()).ok());
  auto first = saver_->latest_tuple(checkpoint_config("t"));
  ASSERT_TRUE(first.ok() && *first);
  auto again = saver_->latest_tuple(checkpoint_config("t"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(saver_->TEST_kept_latest(), 1u);
  ASSERT_TRUE(saver_->put((*first)->config, checkpoint_of({{"n", 2}}), Json::object(), Json::object()).ok());
  EXPECT_EQ(saver_->TEST_kept_latest(), 0u);
  EXPECT_EQ((*first)->checkpoint["channel_values"]["n"], 1);
  auto after = saver_->latest_tuple(checkpoint_config("t"));
  ASSERT_TRUE(after.ok() && *after);
  EXPECT_EQ((*after)->checkpoint["channel_values"]["n"], 2);
  // A copy read by get_tuple is the caller's own.
  auto copy = saver_->get_tuple(checkpoint_config("t"));
  ASSERT_TRUE(copy.ok() && copy->has_value());
  (*copy)->checkpoint["channel_values"]["n"] = 9;
  EXPECT_EQ((*after)->checkpoint["channel_values"]["n"], 2);
  for (int i = 0; i < 40; ++i) {
    const std::string thread = "many-" + std::to_string(i);
    ASSERT_TRUE(saver_->put(checkpoint_config(thread), checkpoint_of({{"n", i}}), Json::object(), Json::object()).ok());
    ASSERT_TRUE(saver_->latest_tuple(checkpoint_config(thread)).ok());
  }
  EXPECT_LE(saver_->TEST_kept_latest(), 16u);
  EXPECT_GE(saver_->TEST_kept_latest(), 1u);
}

// Readers on several threads while a writer puts: each read is a checkpoint that was the newest,
// never one older than a put the reader saw finish before it began.
TEST_F(SaverGroups, LatestReadsFromSeveralThreadsNeverGoBack) {
  ASSERT_TRUE(saver_->put(checkpoint_config("t"), checkpoint_of({{"n", 0}}), Json::object(), Json::object()).ok());
  std::atomic<int> written{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int r = 0; r < 3; ++r)
    readers.emplace_back([&] {
      while (!done.load()) {
        const int floor = written.load();
        auto t = saver_->latest_tuple(checkpoint_config("t"));
        if (!t.ok() || !*t || (*t)->checkpoint["channel_values"]["n"].get<int>() < floor) wrong.fetch_add(1);
      }
    });
  for (int n = 1; n <= 200; ++n) {
    auto put = saver_->put(checkpoint_config("t"), checkpoint_of({{"n", n}}), Json::object(), Json::object());
    ASSERT_TRUE(put.ok());
    written.store(n);
  }
  done.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A marker over the latest checkpoint stores the bytes the former road stored (the checkpoint
// parsed, copied with a fresh id and time and dumped; its metadata; its pending writes again):
// from the stored text where the tuple was kept from this saver's own put, and from a copy where
// it was not (read by get_tuple, written by another saver, a time that is not a string). A marker
// over a checkpoint that is no longer the newest stores nothing.
TEST_F(SaverGroups, AMarkerStoresTheBytesOfItsCheckpointCopiedAndWrittenAnew) {
  auto other = SqliteSaver::open(path_);
  ASSERT_TRUE(other.ok()) << other.error();
  const std::string invalid_utf8 = std::string("a\xff") + "b";
  const Json values = {{"messages", Json::array({Json{{"content", "权利要求 \"q\"\n\t\u0001"}, {"id", "m1"}},
                                                 Json{{"content", invalid_utf8}, {"x", 1.5}, {"y", -0.0}},
                                                 Json{{"n", 18446744073709551615ULL}, {"e", 1e100}, {"z", nullptr}}})},
                       {"title", "t"}};
  enum class Read { kept, copied, light };
  struct Case {
    const char* name;
    std::function<Json()> checkpoint;
    SqliteSaver* writer;
    Read read;
    bool from_text;
  };
  auto plain = [&] { return checkpoint_of(values); };
  auto full = [&] {
    Json cp = checkpoint_of(values);
    cp["approved_tool_calls"] = {{"c1", true}};
    cp["next"] = Json::array({"tools", 0});
    cp["channel_versions"] = {{"messages", 3}, {"title", 1}};
    cp["zz"] = "after every key";
    return cp;
  };
  auto numbered_time = [&] {
    Json cp = checkpoint_of(values);
    cp["ts"] = 5;
    return cp;
  };
  const std::vector<Case> cases = {
      {"kept from this saver's put", plain, saver_.get(), Read::kept, true},
      {"kept, with keys on both sides of the stamp", full, saver_.get(), Read::kept, true},
      {"a copy read by get_tuple", plain, saver_.get(), Read::copied, false},
      {"kept, written by another saver", full, &*other, Read::kept, false},
      {"kept, its time not a string", numbered_time, saver_.get(), Read::kept, false},
      {"read without the messages", full, saver_.get(), Read::light, true},
      {"read without the messages, written by another saver", full, &*other, Read::light, false},
      {"read without the messages, its time not a string", numbered_time, saver_.get(), Read::light, false},
  };
  const std::vector<PendingWrite> writes = {{"t1", "__interrupt__", Json::array({"是", 2})}, {"t2", "y", Json(2)}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = "m" + std::to_string(n++);
    auto put = c.writer->put(checkpoint_config(thread), c.checkpoint(), Json{{"step", 4}, {"note", "是"}}, Json::object());
    ASSERT_TRUE(put.ok()) << put.error();
    ASSERT_TRUE(c.writer->put_writes(*put, writes, "t1").ok());
    std::shared_ptr<const CheckpointTuple> latest, whole;
    if (c.read == Read::light) {
      // The whole checkpoint is what the marker copies; read aside, by another saver.
      auto read = other->get_tuple(checkpoint_config(thread));
      ASSERT_TRUE(read.ok() && read->has_value()) << read.error();
      whole = std::make_shared<const CheckpointTuple>(std::move(**read));
      auto light = saver_->latest_tuple_leaving_out(checkpoint_config(thread), "messages");
      ASSERT_TRUE(light.ok() && *light) << light.error();
      latest = *light;
      ASSERT_FALSE((*light)->checkpoint["channel_values"].contains("messages"));
    } else if (c.read == Read::kept) {
      auto kept = saver_->latest_tuple(checkpoint_config(thread));
      ASSERT_TRUE(kept.ok() && *kept) << kept.error();
      latest = *kept;
    } else {
      auto copied = saver_->get_tuple(checkpoint_config(thread));
      ASSERT_TRUE(copied.ok() && copied->has_value()) << copied.error();
      latest = std::make_shared<const CheckpointTuple>(std::move(**copied));
    }
    const Json metadata = {{"source", "update"}, {"step", 5}, {"writes", {{"runtime_run_duration", {{"run_ids", {"r"}}}}}}};
    const std::uint64_t from_text = saver_->TEST_markers_from_text();
    auto marker = saver_->put_marker_over_latest(*put, *latest, metadata);
    ASSERT_TRUE(marker.ok()) << marker.error();
    ASSERT_FALSE(marker->is_null());
    EXPECT_EQ(saver_->TEST_markers_from_text() - from_text, c.from_text ? 1u : 0u);

    auto conn = open_graph_connection(path_);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto row = conn->prepare("SELECT checkpoint, metadata, parent_checkpoint_id FROM checkpoints WHERE checkpoint_id=?1");
    ASSERT_TRUE(row.ok());
    ASSERT_TRUE(row->bind(1, (*marker)["configurable"]["checkpoint_id"].get<std::string>()).ok());
    auto found = row->step();
    ASSERT_TRUE(found.ok() && *found);
    // The former road's bytes: the checkpoint read copied with the marker's id and time, dumped.
    Json expected = (whole ? whole : latest)->checkpoint;
    const Json stored = Json::parse(row->column_text(0));
    expected["id"] = stored["id"];
    expected["ts"] = stored["ts"];
    EXPECT_EQ(row->column_text(0), stored_value_text(expected));
    EXPECT_NE(stored["id"], latest->checkpoint["id"]);
    EXPECT_NE(stored["ts"], latest->checkpoint["ts"]);
    EXPECT_EQ(stored["id"], (*marker)["configurable"]["checkpoint_id"]);
    EXPECT_THAT(stored["ts"].get<std::string>(), ::testing::EndsWith("+00:00"));
    EXPECT_EQ(row->column_text(1), stored_value_text(metadata));
    EXPECT_EQ(row->column_text(2), (*put)["configurable"]["checkpoint_id"].get<std::string>());
    auto read_back = other->get_tuple(checkpoint_config(thread));
    ASSERT_TRUE(read_back.ok() && read_back->has_value());
    EXPECT_EQ((*read_back)->parent_config, *put);
    ASSERT_EQ((*read_back)->pending_writes.size(), latest->pending_writes.size());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      EXPECT_EQ((*read_back)->pending_writes[i].task_id, latest->pending_writes[i].task_id);
      EXPECT_EQ((*read_back)->pending_writes[i].value.dump(), latest->pending_writes[i].value.dump());
    }
    // Over the checkpoint it replaced, a second marker stores nothing.
    auto stale = saver_->put_marker_over_latest(*put, *latest, metadata);
    ASSERT_TRUE(stale.ok()) << stale.error();
    EXPECT_TRUE(stale->is_null());
  }
}

// A marker over a put whose writer handed its values over is read back from them by the next read:
// the tuple is the one a parse of the stored bytes gives, kind for kind (an integer put signed
// reads back unsigned). Values that would not read back as they are, and values of a put that is
// no longer the latest, are parsed as before.
TEST_F(SaverGroups, AMarkerOverHandedOverValuesReadsBackAsItsParse) {
  auto other = SqliteSaver::open(path_);
  ASSERT_TRUE(other.ok()) << other.error();
  const auto message = [](const std::string& id, const Json& content) {
    return Json{{"type", "ai"}, {"id", id}, {"content", content}, {"additional_kwargs", Json::object()}};
  };
  Json signed_numbers = message("m2", "n");
  signed_numbers["usage"] = {{"in", Json(std::int64_t{12})}, {"out", Json(std::int64_t{-3})}, {"zero", Json(std::int64_t{0})}};
  const Json history = Json::array({message("m1", "权利要求 \"1\"\n\t\u0001 é 😀"), signed_numbers,
                                    message("m3", Json::array({Json{{"type", "text"}, {"text", "x"}}})),
                                    Json{{"x", 1.5}, {"y", -0.0}, {"e", 1e300}, {"f", 0.1}, {"u", 18446744073709551615ULL}}});
  enum class Between { nothing, another_put, an_older_offer };
  struct Case {
    const char* name;
    Json values;
    Between between;
    bool read_back;
  };
  const std::vector<Case> cases = {
      {"empty state", Json::object(), Between::nothing, true},
      {"an empty history", Json{{"messages", Json::array()}}, Between::nothing, true},
      {"escapes, non-ASCII, signed integers, floats", Json{{"messages", history}, {"title", "标题"}}, Between::nothing, true},
      {"a string that is not UTF-8", Json{{"messages", Json::array({message("m1", std::string("a\xff"))})}},
       Between::nothing, false},
      {"a key that is not UTF-8", Json{{"messages", history}, {std::string("k\xc3"), 1}}, Between::nothing, false},
      {"a float that is not finite", Json{{"messages", Json::array({Json{{"nan", std::nan("")}}})}}, Between::nothing,
       false},
      {"another put after the offer", Json{{"messages", history}}, Between::another_put, false},
      {"an offer of an older put", Json{{"messages", history}}, Between::an_older_offer, false},
  };
  const std::vector<PendingWrite> writes = {{"t1", "__interrupt__", Json::array({"是", 2})}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string thread = "rb" + std::to_string(n++);
    auto older = saver_->put(checkpoint_config(thread), checkpoint_of(Json::object()), Json{{"step", 0}}, Json::object());
    ASSERT_TRUE(older.ok()) << older.error();
    Json cp = checkpoint_of(c.values);  // ids sort in the order they are made
    cp["channel_versions"] = {{"messages", 2}};
    auto put = saver_->put(*older, cp, Json{{"step", 1}}, Json::object());
    ASSERT_TRUE(put.ok()) << put.error();
    ASSERT_TRUE(saver_->put_writes(*put, writes, "t1").ok());
    saver_->offer_put_values(c.between == Between::an_older_offer ? *older : *put, Json(c.values));
    if (c.between == Between::another_put) {
      Json changed = c.values;
      changed["messages"].push_back(message("m9", "later"));
      auto later = saver_->put(*put, checkpoint_of(changed), Json{{"step", 2}}, Json::object());
      ASSERT_TRUE(later.ok()) << later.error();
      put = later;
    }
    // The run's reads after its pass, then its duration marker.
    auto light = saver_->latest_tuple_leaving_out(checkpoint_config(thread), "messages");
    ASSERT_TRUE(light.ok() && *light) << light.error();
    const Json metadata = {{"source", "update"}, {"step", 5}, {"writes", {{"runtime_run_duration", {{"run_ids", {"r"}}}}}}};
    auto marker = saver_->put_marker_over_latest(*put, **light, metadata);
    ASSERT_TRUE(marker.ok()) << marker.error();
    ASSERT_FALSE(marker->is_null());

    const std::uint64_t reads_back = saver_->TEST_reads_back(), parses = saver_->TEST_latest_parses();
    auto next = saver_->latest_tuple(checkpoint_config(thread));
    ASSERT_TRUE(next.ok() && *next) << next.error();
    EXPECT_EQ(saver_->TEST_reads_back() - reads_back, c.read_back ? 1u : 0u);
    EXPECT_EQ(saver_->TEST_latest_parses() - parses, c.read_back ? 0u : 1u);
    auto parsed = other->get_tuple(checkpoint_config(thread));
    ASSERT_TRUE(parsed.ok() && parsed->has_value()) << parsed.error();
    const CheckpointTuple& want = **parsed;
    auto copied = saver_->get_tuple(checkpoint_config(thread));
    ASSERT_TRUE(copied.ok() && copied->has_value()) << copied.error();
    for (const CheckpointTuple* got : std::vector<const CheckpointTuple*>{next->get(), &**copied}) {
      EXPECT_TRUE(same_json_text(got->checkpoint, want.checkpoint)) << got->checkpoint.dump() << "\n" << want.checkpoint.dump();
      EXPECT_EQ(stored_value_text(got->checkpoint), stored_value_text(want.checkpoint));
      EXPECT_TRUE(same_json_text(got->metadata, want.metadata));
      EXPECT_EQ(got->config, *marker);
      EXPECT_EQ(got->parent_config, want.parent_config);
      ASSERT_EQ(got->pending_writes.size(), want.pending_writes.size());
      for (std::size_t i = 0; i < want.pending_writes.size(); ++i)
        EXPECT_TRUE(same_json_text(got->pending_writes[i].value, want.pending_writes[i].value));
    }
    // Taken once, knowing its stamp: a later marker over the read-back tuple is written from the
    // stored text (a parsed marker's text is no dump this saver knows), and the read after it parses.
    const std::uint64_t from_text = saver_->TEST_markers_from_text();
    auto again = saver_->put_marker_over_latest(*marker, **next, metadata);
    ASSERT_TRUE(again.ok()) << again.error();
    ASSERT_FALSE(again->is_null());
    EXPECT_EQ(saver_->TEST_markers_from_text() - from_text, c.read_back ? 1u : 0u);
    const std::uint64_t before_last = saver_->TEST_reads_back();
    auto last = saver_->latest_tuple(checkpoint_config(thread));
    ASSERT_TRUE(last.ok() && *last) << last.error();
    EXPECT_EQ(saver_->TEST_reads_back(), before_last);
    EXPECT_EQ((*last)->checkpoint["channel_values"], want.checkpoint["channel_values"]);
  }
}

// One file has one line of write turns in the process, whoever asks for it.
// The rows of a file's checkpoints, oldest first: id, parent, checkpoint text, metadata text.
std::vector<std::vector<std::string>> checkpoint_rows(const std::string& path) {
  std::vector<std::vector<std::string>> out;
  auto conn = open_graph_connection(path);
  if (!conn.ok()) return out;
  auto st = conn->prepare(
      "SELECT thread_id, checkpoint_id, COALESCE(parent_checkpoint_id, ''), checkpoint, metadata FROM checkpoints "
      "ORDER BY thread_id, checkpoint_id");
  if (!st.ok()) return out;
  while (true) {
    auto row = st->step();
    if (!row.ok() || !*row) break;
    std::vector<std::string> r;
    for (int i = 0; i < 5; ++i) r.push_back(st->column_text(i));
    out.push_back(std::move(r));
  }
  return out;
}

// Puts handed over return while the file is held by another writer, and are stored once it lets
// go: in their order, each the parent of the next, in the same bytes as puts stored before they
// return, in at most two transactions (the one the committer was waiting with, and the rest).
TEST_F(SaverGroups, HandedOverPutsReturnAtOnceAndAreStoredInTheBytesOfStoredPuts) {
  std::vector<Json> checkpoints;
  for (int i = 0; i < 5; ++i) checkpoints.push_back(checkpoint_of({{"i", i}, {"text", "caf\xc3\xa9 \xff"}}));
  // The former road: each put stored before it returns, in a file of its own.
  const std::string former_path = (dir_ / "former.db").string();
  {
    auto former = SqliteSaver::open(former_path);
    ASSERT_TRUE(former.ok());
    Json config = checkpoint_config("conv-a");
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
      std::string text;
      auto r = former->put_keeping_values_text(config, checkpoints[i], Json{{"step", i}}, Json::object(), text, "");
      ASSERT_TRUE(r.ok()) << r.error();
      config = *r;
    }
  }
  std::atomic<int> settled{0};
  auto handed = saver_->hand_over_puts("conv-a", [&] { ++settled; });
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->fence(), nullptr);
  const std::uint64_t before = saver_->TEST_commits();
  {
    auto turn = FileWriteTurns::of(path_)->take();
    Json config = checkpoint_config("conv-a");
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
      std::string text;
      auto r = saver_->put_keeping_values_text(config, checkpoints[i], Json{{"step", i}}, Json::object(), text, "");
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["configurable"]["checkpoint_id"], checkpoints[i]["id"]);
      config = *r;
    }
    ASSERT_TRUE(handed->fence());
    EXPECT_EQ(handed->fence()->state(), PutFence::State::pending);
  }
  ASSERT_TRUE(handed->wait_stored().ok());
  EXPECT_EQ(handed->fence()->state(), PutFence::State::stored);
  EXPECT_GE(settled.load(), 1);
  EXPECT_LE(saver_->TEST_commits() - before, 2u);
  EXPECT_EQ(checkpoint_rows(path_), checkpoint_rows(former_path));
  EXPECT_EQ(checkpoint_rows(path_).size(), checkpoints.size());
  // The thread's latest is the last put, read after the handle is gone as before it.
  handed.reset();
  auto latest = saver_->get_tuple(checkpoint_config("conv-a"));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->checkpoint["id"], checkpoints.back()["id"]);
}

// A handed-over put that fails is not stored, nor is any later put or write of its thread, and the
// thread's other calls are told; another thread handed over beside it is stored whole. A new
// hand-over of the failed thread, once the old one is gone, stores again.
TEST_F(SaverGroups, AFailedHandedOverPutStopsItsThreadAndNoOther) {
  std::vector<Json> checkpoints;
  for (int i = 0; i < 5; ++i) checkpoints.push_back(checkpoint_of({{"i", i}}));
  run_sql("CREATE TRIGGER refuse BEFORE INSERT ON checkpoints WHEN NEW.checkpoint_id = '" +
          checkpoints[2]["id"].get<std::string>() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto a = saver_->hand_over_puts("conv-a", nullptr);
  auto b = saver_->hand_over_puts("conv-b", nullptr);
  Json config_a = checkpoint_config("conv-a"), config_b = checkpoint_config("conv-b");
  for (std::size_t i = 0; i < checkpoints.size(); ++i) {
    auto r = saver_->put(config_a, checkpoints[i], Json{{"step", i}}, Json::object());
    if (r.ok()) config_a = *r;
    else EXPECT_THAT(r.error(), ::testing::HasSubstr("refused"));
    auto rb = saver_->put(config_b, checkpoint_of({{"b", i}}), Json{{"step", i}}, Json::object());
    ASSERT_TRUE(rb.ok()) << rb.error();
    config_b = *rb;
  }
  auto waited = a->wait_stored();
  ASSERT_FALSE(waited.ok());
  EXPECT_THAT(waited.error(), ::testing::HasSubstr("refused"));
  EXPECT_EQ(a->fence()->state(), PutFence::State::failed);
  ASSERT_TRUE(b->wait_stored().ok());
  auto after = saver_->put(config_a, checkpoint_of({{"late", true}}), Json::object(), Json::object());
  ASSERT_FALSE(after.ok());
  EXPECT_THAT(after.error(), ::testing::HasSubstr("refused"));
  auto writes = saver_->put_writes(config_a, {{"t", "__interrupt__", Json::array()}}, "t");
  ASSERT_FALSE(writes.ok());
  auto history = saver_->list(checkpoint_config("conv-a"));
  ASSERT_TRUE(history.ok());
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].checkpoint["id"], checkpoints[1]["id"]);
  auto history_b = saver_->list(checkpoint_config("conv-b"));
  ASSERT_TRUE(history_b.ok());
  EXPECT_EQ(history_b->size(), checkpoints.size());
  a.reset();
  auto again = saver_->hand_over_puts("conv-a", nullptr);
  auto r = saver_->put((*history)[0].config, checkpoint_of({{"again", true}}), Json::object(), Json::object());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(again->wait_stored().ok());
  auto latest = saver_->get_tuple(checkpoint_config("conv-a"));
  ASSERT_TRUE(latest.ok() && latest->has_value());
  EXPECT_EQ((*latest)->checkpoint["channel_values"], (Json{{"again", true}}));
}

TEST(FileWriteTurns, OneFileOneTurnObject) {
  auto a = FileWriteTurns::of("/tmp/one.db");
  EXPECT_EQ(a, FileWriteTurns::of("/tmp/one.db"));
  EXPECT_NE(a, FileWriteTurns::of("/tmp/other.db"));
}

// A held turn is let go exactly once, by whichever holder has it last: a turn moved away, given
// up early or replaced by another leaves the file free for the next writer, and is not let go
// twice.
TEST(FileWriteTurns, AHeldTurnIsLetGoOnceByItsLastHolder) {
  auto turns = FileWriteTurns::of("/tmp/held-turn.db");
  auto free_now = [&] {
    std::atomic<bool> got{false};
    std::thread([&] { got = turns->take().owns_lock(); }).join();
    return got.load();
  };
  {
    HeldWriteTurn moved;
    {
      HeldWriteTurn first = turns->take();
      moved = std::move(first);
      EXPECT_FALSE(first.owns_lock());
    }
    EXPECT_TRUE(moved.owns_lock());
    moved.unlock();
    moved.unlock();
    EXPECT_FALSE(moved.owns_lock());
    EXPECT_TRUE(free_now());
    moved = turns->take();
    moved = HeldWriteTurn();
    EXPECT_TRUE(free_now());
    moved = turns->take();
  }
  EXPECT_TRUE(free_now());
}

}  // namespace
}  // namespace kestrum::graph
