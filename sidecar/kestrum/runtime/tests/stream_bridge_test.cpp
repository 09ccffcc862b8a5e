#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <map>

#include "sidecar/kestrum/runtime/serialization.hpp"
#include "sidecar/kestrum/runtime/stream_bridge.hpp"

namespace kestrum::runtime {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

std::uint64_t seq_of(const StreamEventPtr& e) { return std::stoull(e->id.substr(e->id.rfind('-') + 1)); }

struct Seen {
  std::vector<StreamEventPtr> events;
  std::vector<double> at;
  bool finished = false;
};

class BridgeTest : public ::testing::Test {
 protected:
  // Reads events until the end marker or until `limit` items were read.
  void consume(std::shared_ptr<Seen> seen, const std::optional<std::string>& last_id, std::size_t limit = 10000,
               const std::string& run = "run") {
    auto sub = bridge_.subscribe(run, last_id);
    asio::co_spawn(io_, [this, seen, limit, sub = std::shared_ptr(std::move(sub))]() -> asio::awaitable<void> {
      while (seen->events.size() < limit) {
        auto e = co_await sub->next();
        seen->events.push_back(e);
        seen->at.push_back(clock_.monotonic());
        if (e == end_sentinel()) break;
      }
      seen->finished = true;
    }, asio::detached);
  }
  void settle() {
    io_.restart();
    io_.poll();
  }
  asio::io_context io_;
  ManualClock clock_;
  MemoryStreamBridge bridge_{io_.get_executor(), clock_, 256};
};

TEST_F(BridgeTest, LateConsumerGetsTheRetainedTailThenTheEnd) {
  for (int i = 0; i < 300; ++i) bridge_.publish("run", "values", i);
  bridge_.publish_end("run");
  auto seen = std::make_shared<Seen>();
  consume(seen, std::nullopt);
  settle();
  ASSERT_TRUE(seen->finished);
  ASSERT_EQ(seen->events.size(), 257u);
  EXPECT_EQ(seq_of(seen->events.front()), 44u);
  EXPECT_EQ(seq_of(seen->events[255]), 299u);
  EXPECT_EQ(seen->events.back(), end_sentinel());
}

TEST_F(BridgeTest, QuietRunGivesHeartbeatsEveryFifteenSeconds) {
  auto seen = std::make_shared<Seen>();
  consume(seen, std::nullopt, 2);
  settle();
  for (int i = 0; i < 8; ++i) {
    clock_.advance(5);
    settle();
  }
  ASSERT_EQ(seen->events.size(), 2u);
  EXPECT_EQ(seen->events[0], heartbeat_sentinel());
  EXPECT_EQ(seen->events[1], heartbeat_sentinel());
  EXPECT_EQ(seen->at, (std::vector<double>{15, 30}));
}

TEST_F(BridgeTest, LastEventIdResumesOnlyOnAnExactRetainedMatch) {
  for (int i = 0; i < 300; ++i) {
    bridge_.publish("run", "values", i);
    if (i % 100 == 0) clock_.advance(0.002);  // two wall-clock milliseconds apart
  }
  auto probe = std::make_shared<Seen>();
  consume(probe, std::nullopt, 256);
  settle();
  const std::string newest = probe->events.back()->id;
  const std::string middle = probe->events[100]->id;
  const std::string ms = middle.substr(0, middle.find('-'));
  struct Case {
    std::string name, last_id;
    std::optional<std::uint64_t> first_seq;  // nullopt: waits for a new event
  };
  const std::vector<Case> cases = {
      {"a retained id resumes right after it", middle, seq_of(probe->events[100]) + 1},
      {"same seq, other timestamp", std::to_string(std::stoll(ms) + 99) + middle.substr(middle.find('-')), 44},
      {"no hyphen", "12345", 44},
      {"seq older than the buffer", ms + "-3", 44},
      {"not a number", ms + "-x", 44},
      // Last: the new event it waits for pushes seq 44 out of the buffer.
      {"the newest id waits for the next event", newest, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    consume(seen, c.last_id, 1);
    settle();
    if (c.first_seq) {
      ASSERT_EQ(seen->events.size(), 1u);
      EXPECT_EQ(seq_of(seen->events[0]), *c.first_seq);
    } else {
      EXPECT_TRUE(seen->events.empty());
      bridge_.publish("run", "values", "next");
      settle();
      ASSERT_EQ(seen->events.size(), 1u);
      EXPECT_EQ(seq_of(seen->events[0]), 300u);
    }
  }
}

TEST_F(BridgeTest, EndWithoutEventsAndCountersAfterCleanup) {
  bridge_.publish_end("run");
  auto only_end = std::make_shared<Seen>();
  consume(only_end, std::nullopt);
  settle();
  ASSERT_EQ(only_end->events.size(), 1u);
  EXPECT_EQ(only_end->events[0], end_sentinel());

  bridge_.publish("run", "values", 1);
  asio::co_spawn(io_, bridge_.cleanup("run", 60), asio::detached);
  settle();
  EXPECT_TRUE(bridge_.stream_exists("run"));
  clock_.advance(60);
  settle();
  EXPECT_FALSE(bridge_.stream_exists("run"));
  bridge_.publish("run", "values", 2);
  auto fresh = std::make_shared<Seen>();
  consume(fresh, std::nullopt, 1);
  settle();
  ASSERT_EQ(fresh->events.size(), 1u);
  EXPECT_EQ(seq_of(fresh->events[0]), 0u);
}

TEST_F(BridgeTest, TwoConsumersEachSeeEveryEventInOrder) {
  auto a = std::make_shared<Seen>();
  auto b = std::make_shared<Seen>();
  bridge_.publish("run", "metadata", 0);
  consume(a, std::nullopt);
  consume(b, std::nullopt);
  settle();
  for (int i = 1; i < 5; ++i) {
    bridge_.publish("run", "values", i);
    settle();
  }
  bridge_.publish_end("run");
  settle();
  ASSERT_TRUE(a->finished && b->finished);
  ASSERT_EQ(a->events.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(a->events[i], b->events[i]);
}

// A consumer that takes what is ready after each wait sees what one waiting for each event sees,
// in the same order, with the end once: on a stream replayed past its retained buffer, and on a
// live one whose events come in bursts while both wait.
TEST_F(BridgeTest, TakingWhatIsReadyGivesTheEventsOfOneWaitEach) {
  auto batched = [this](std::shared_ptr<Seen> seen, const std::string& run) {
    auto sub = bridge_.subscribe(run, std::nullopt);
    asio::co_spawn(io_, [seen, sub = std::shared_ptr(std::move(sub))]() -> asio::awaitable<void> {
      while (true) {
        auto e = co_await sub->next();
        seen->events.push_back(e);
        if (e == end_sentinel()) break;
        for (auto& r : sub->take_ready()) seen->events.push_back(r);
        if (seen->events.back() == end_sentinel()) break;
      }
      EXPECT_TRUE(sub->take_ready().empty());
      EXPECT_EQ(co_await sub->next(), end_sentinel());
      seen->finished = true;
    }, asio::detached);
  };
  for (const bool live : {false, true}) {
    SCOPED_TRACE(live ? "live" : "replayed");
    const std::string run = live ? "live" : "replayed";
    auto one = std::make_shared<Seen>();
    auto many = std::make_shared<Seen>();
    int n = 0;
    if (live) {
      consume(one, std::nullopt, 10000, run);
      batched(many, run);
      settle();
      for (int burst : {1, 5, 3, 20}) {
        for (int i = 0; i < burst; ++i) bridge_.publish(run, "values", n++);
        settle();
      }
      bridge_.publish(run, "values", n++);
      bridge_.publish_end(run);
    } else {
      for (; n < 300; ++n) bridge_.publish(run, "values", n);
      bridge_.publish_end(run);
      consume(one, std::nullopt, 10000, run);
      batched(many, run);
    }
    settle();
    ASSERT_TRUE(one->finished && many->finished);
    EXPECT_EQ(many->events, one->events);
    EXPECT_EQ(one->events.size(), live ? static_cast<std::size_t>(n) + 1 : 257u);
  }
}

// A run's successive "values" events carry the text each state was written in before: one text
// serves repeats of a state, and data that compares equal but is written otherwise (1 and 1.0,
// 0.0 and -0.0, unsigned and signed 1) gets its own; the text is that of the state's event form.
TEST_F(BridgeTest, ValuesEventsShareTheTextOfAStateStreamedBefore) {
  const Json state = {{"messages", Json::array({{{"type", "human"}, {"content", "好的 \"q\""}, {"id", "m1"}}})}, {"n", 1}};
  Json as_float = state;
  as_float["n"] = 1.0;
  Json negative_zero = state, zero = state;
  negative_zero["n"] = -0.0;
  zero["n"] = 0.0;
  Json as_unsigned = state;
  as_unsigned["n"] = std::uint64_t{1};
  // A state whose event drops an internal channel and a hidden message's image payload.
  Json internal = state;
  internal["__pregel_tasks"] = Json::array({1});
  internal["messages"].push_back({{"type", "human"},
                                  {"id", "m2"},
                                  {"additional_kwargs", {{"hide_from_ui", true}}},
                                  {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,AA"}}}},
                                                           {{"type", "text"}, {"text", "kept"}}})}});
  Json internal_later = internal;
  internal_later["__pregel_tasks"] = Json::array({2});  // dropped: the event is the same
  const std::vector<Json> states = {state,         state,       as_float, as_float, state,    negative_zero,  zero,
                                    negative_zero, as_unsigned, state,    internal, internal_later, internal,
                                    Json::object(), Json::object(), nullptr};
  ValuesText values;
  for (const auto& s : states) bridge_.publish_text("run", "values", values.text_of(s));
  bridge_.publish_end("run");
  auto seen = std::make_shared<Seen>();
  consume(seen, std::nullopt);
  settle();
  ASSERT_EQ(seen->events.size(), states.size() + 1);
  // Shared with the event before: a repeat of its state in the same kinds of number.
  const bool shared[] = {false, true,  false, true,  false, false, false, false,
                         false, false, false, true,  true,  false, true,  false};
  for (std::size_t i = 0; i < states.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen->events[i]->event, "values");
    EXPECT_EQ(seen->events[i]->data_text, stream_data_text(serialize(states[i], "values")));
    if (i > 0) {
      EXPECT_EQ(seen->events[i]->shared_text == seen->events[i - 1]->shared_text, shared[i]);
    }
  }
}

// Long histories told apart at either end, or by a number's kind in their newest message, get
// their own text; a repeat shares the text before, whether the graph marks it as the same state
// (its generation), marks it anew or does not mark it.
TEST(ValuesText, HistoriesThatDifferAtEitherEndGetTheirOwnText) {
  Json history = {{"messages", Json::array()}, {"title", "t"}};
  for (int i = 0; i < 200; ++i)
    history["messages"].push_back({{"type", i % 2 ? "ai" : "human"}, {"id", "m" + std::to_string(i)},
                                   {"content", "第 " + std::to_string(i) + " 段"}});
  Json stamped = history, first_changed = history, as_int = history, as_float = history, longer = history;
  stamped["messages"].back()["name"] = "user-input";
  first_changed["messages"].front()["content"] = "改";
  as_int["messages"].back()["n"] = 1;
  as_float["messages"].back()["n"] = 1.0;
  longer["messages"].push_back({{"type", "ai"}, {"id", "m200"}, {"content", ""}});
  struct Case {
    const char* name;
    const Json* state;
    bool shared;
    std::uint64_t generation = 0;
  };
  const std::vector<Case> cases = {{"history", &history, false, 1},
                                   {"its repeat", &history, true, 1},
                                   {"newest stamped", &stamped, false, 2},
                                   {"stamped again, marked anew", &stamped, true, 3},
                                   {"stamped again, unmarked", &stamped, true},
                                   {"oldest changed", &first_changed, false, 4},
                                   {"history again", &history, false},
                                   {"an integer", &as_int, false, 5},
                                   {"a float", &as_float, false, 6},
                                   {"a float again", &as_float, true},
                                   {"a float again, marked", &as_float, true, 7},
                                   {"one more message", &longer, false, 8}};
  ValuesText values;
  std::shared_ptr<const std::string> before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = values.text_of(*c.state, c.generation);
    EXPECT_EQ(*text, stream_data_text(serialize(*c.state, "values")));
    if (before) {
      EXPECT_EQ(text == before, c.shared);
    }
    before = text;
  }
}

// A marked state's text is assembled from the kept texts of what the graph says the steps since
// the state before left as they were; whatever they did (a message appended, stamped, replaced in
// the middle or re-typed, another channel set, added or gone, a removal, a clear, ill-formed
// UTF-8), the text is that of the whole state written anew, and a state written in the same bytes
// shares the text before. A mark that does not follow the state written last, or a state the
// stream writes in a form of its own, is written whole.
TEST(ValuesText, AStateAssembledFromKeptPiecesIsTheWholeStateWrittenAnew) {
  using Changed = std::map<std::string, std::size_t>;
  auto message = [](int i, const std::string& text) {
    return Json{{"type", i % 2 ? "ai" : "human"}, {"id", "m" + std::to_string(i)}, {"content", text}, {"n", i}};
  };
  Json history = {{"messages", Json::array()}, {"title", "t"}};
  for (int i = 0; i < 50; ++i) history["messages"].push_back(message(i, "第 " + std::to_string(i) + " 段"));
  std::vector<Json> states{history};
  auto next = [&](auto change) {
    Json s = states.back();
    change(s);
    states.push_back(s);
    return &states.back();
  };
  states.reserve(32);
  struct Case {
    const char* name;
    const Json* state;
    std::uint64_t generation, previous;
    Changed changed;
    bool shared = false;
  };
  std::vector<Case> cases;
  cases.push_back({"history", &states[0], 1, 0, {}});
  cases.push_back({"appended", next([&](Json& s) { s["messages"].push_back(message(50, "新")); }), 2, 1, {{"messages", 50}}});
  cases.push_back({"newest stamped", next([&](Json& s) { s["messages"].back()["name"] = "user-input"; }), 3, 2, {{"messages", 50}}});
  cases.push_back({"middle replaced", next([&](Json& s) { s["messages"][10]["content"] = "改 \"引号\"\n"; }), 4, 3, {{"messages", 10}}});
  cases.push_back({"re-typed", next([&](Json& s) { s["messages"][20]["n"] = 20.0; }), 5, 4, {{"messages", 20}}});
  cases.push_back({"title", next([&](Json& s) { s["title"] = "t2"; }), 6, 5, {{"title", 0}}});
  cases.push_back({"a new channel", next([&](Json& s) { s["todos"] = Json::array({1, 2.5}); }), 7, 6, {{"todos", 0}}});
  cases.push_back({"a removal", next([&](Json& s) { s["messages"].erase(5); }), 8, 7, {{"messages", 5}}});
  cases.push_back({"ill-formed", next([&](Json& s) { s["messages"].push_back(message(51, "cut \xE4\xB8")); }), 9, 8, {{"messages", 49}}});
  cases.push_back({"written back the same", &states.back(), 10, 9, {{"messages", 0}}, true});
  cases.push_back({"a channel gone", next([&](Json& s) { s.erase("todos"); }), 11, 10, {}});
  cases.push_back({"cleared", next([&](Json& s) { s["messages"] = Json::array({message(0, "fresh")}); }), 12, 11, {{"messages", 0}}});
  // Claims nothing changed, but follows no state written here: written whole.
  cases.push_back({"an unknown before", next([&](Json& s) { s["title"] = "t3"; }), 14, 13, {}});
  cases.push_back({"hidden image", next([&](Json& s) {
                     s["messages"].push_back({{"type", "human"}, {"id", "h"}, {"additional_kwargs", {{"hide_from_ui", true}}},
                                              {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}}})}});
                   }),
                   15, 14, {{"messages", 1}}});
  cases.push_back({"after the hidden image", next([&](Json& s) { s["messages"].erase(s["messages"].size() - 1); }), 16, 15, {{"messages", 1}}});
  cases.push_back({"appended again", next([&](Json& s) { s["messages"].push_back(message(52, "又")); }), 17, 16, {{"messages", 1}}});
  cases.push_back({"empty", next([&](Json& s) { s = Json::object(); }), 18, 17, {{"messages", 0}, {"title", 0}}});
  ValuesText values;
  std::shared_ptr<const std::string> before;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = values.text_of(*c.state, c.generation, c.previous, &c.changed);
    EXPECT_EQ(*text, stream_data_text(serialize(*c.state, "values")));
    if (before) {
      EXPECT_EQ(text == before, c.shared);
    }
    before = text;
  }
}

TEST(StreamBridgeProvider, RedisIsRefusedWithItsStartupText) {
  asio::io_context io;
  RealClock clock;
  StreamBridgeSettings s;
  s.type = "redis";
  auto r = make_stream_bridge(s, io.get_executor(), clock);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("stream_bridge.type is set to 'redis' but the redis package is not installed."),
            std::string::npos);
  s.type = "kafka";
  EXPECT_EQ(make_stream_bridge(s, io.get_executor(), clock).error(),
            "STREAM_BRIDGE_CONFIG:Unknown stream bridge type: 'kafka'");
  EXPECT_TRUE(make_stream_bridge(std::nullopt, io.get_executor(), clock).ok());
}

}  // namespace
}  // namespace kestrum::runtime
