/*
 * Checks how run events become server-sent-event text and how a consumer behaves from its first
 * frame to its end. The first test calls the formatting functions directly; the others use a
 * fixture whose stream bridge and run manager are built on one loop thread under a hand-driven
 * clock. A test admits a run, publishes events for it through the loop, and drains a consumer into
 * a sink that records the chunks. Leaving clients are expected to change the run's status through
 * that loop, so tests flush it before they read the status.
 */
#include "sidecar/gateway/services/sse.hpp"

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/block_on.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"

namespace kestrum::gateway::services {
namespace {

using nlohmann::json;
using testing::CaptureSink;
using testing::LoopThread;
using linvo::platform::block_on;

TEST(SseFrames, AreWrittenByteForByte) {
  EXPECT_EQ(format_sse("metadata", json{{"run_id", "r1"}, {"thread_id", "t1"}}, "1700000000000-0"),
            "event: metadata\ndata: {\"run_id\": \"r1\", \"thread_id\": \"t1\"}\nid: 1700000000000-0\n\n");
  EXPECT_EQ(format_sse("messages", json{{"content", "专利权利要求"}}, ""),
            "event: messages\ndata: {\"content\": \"专利权利要求\"}\n\n");
  EXPECT_EQ(end_frame(), "event: end\ndata: null\n\n");
  EXPECT_EQ(std::string(kHeartbeatFrame), ": heartbeat\n\n");
  // These cases pin the spelling of values: NaN and the infinities keep a name where nlohmann's
  // own dump writes null, 1.0 keeps its fraction, 1e16 and 1.5e-7 take a signed two-digit exponent
  // while 0.0001 stays plain, and separators carry a space.
  struct Case {
    json value;
    std::string text;
  } cases[] = {
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {1.5e-7, "1.5e-07"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {json::array({1, true, nullptr, "a\"b\n"}), "[1, true, null, \"a\\\"b\\n\"]"},
      {json{{"a", json::object()}, {"b", json::array()}}, "{\"a\": {}, \"b\": []}"},
      {std::string("\x01"), "\"\\u0001\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(sse_json(c.value), c.text);
  }
}

class SseConsumerTest : public ::testing::Test {
 protected:
  SseConsumerTest() {
    loop_.run([&] {
      bridge_ = std::make_unique<runtime::MemoryStreamBridge>(loop_.executor(), clock_, 256);
      manager_ = std::make_unique<runtime::RunManager>(loop_.executor(), clock_, nullptr);
    });
  }
  // Both objects are released on the loop thread while it still runs. The members then go in
  // reverse order of declaration, so the loop and the clock outlive the objects that were given
  // them.
  ~SseConsumerTest() override {
    loop_.run([&] {
      manager_.reset();
      bridge_.reset();
    });
  }

  // Tests that admit more than one run give each its own thread id.
  runtime::RunRecordPtr admit(const std::string& on_disconnect, const std::string& thread = "t1") {
    runtime::AdmissionRequest q;
    q.thread_id = thread;
    q.on_disconnect = on_disconnect;
    auto r = block_on(loop_.executor(), manager_->create_or_reject(q));
    EXPECT_TRUE(r.ok());
    return *r;
  }
  SseSource source(const runtime::RunRecordPtr& rec, std::optional<std::string> last = std::nullopt) {
    // The 15.0 is the heartbeat interval and must agree with the step in pass_heartbeat_interval,
    // or that helper would no longer bring exactly one heartbeat.
    return SseSource{loop_.executor(), bridge_.get(), manager_.get(), rec, std::move(last), 15.0};
  }
  void publish(const std::string& run, const std::string& event, json data) {
    loop_.run([&] { bridge_->publish(run, event, data); });
  }
  // Waits until the consumer is parked on the bridge, then lets the heartbeat interval pass.
  void pass_heartbeat_interval() {
    while (loop_.run([&] { return clock_.pending(); }) == 0) std::this_thread::yield();
    loop_.run([&] { clock_.advance(15.0); });
  }
  std::string status(const runtime::RunRecordPtr& rec) {
    return loop_.run([&] { return runtime::to_text(rec->status); });
  }

  runtime::ManualClock clock_;
  LoopThread loop_;
  std::unique_ptr<runtime::MemoryStreamBridge> bridge_;
  std::unique_ptr<runtime::RunManager> manager_;
};

TEST_F(SseConsumerTest, StreamsEventsHeartbeatsAndTheEndFrame) {
  auto rec = admit("cancel");
  publish(rec->run_id, "metadata", json{{"run_id", rec->run_id}, {"thread_id", "t1"}});
  CaptureSink sink;
  std::thread consumer([&] { sink.drain(sse_consumer(source(rec))); });
  // Waiting for each chunk before the next step fixes the order: metadata, heartbeat, then values.
  sink.wait_for(1);
  pass_heartbeat_interval();
  sink.wait_for(2);
  publish(rec->run_id, "values", json{{"text", "译文"}});
  loop_.run([&] { bridge_->publish_end(rec->run_id); });
  consumer.join();
  auto chunks = sink.chunks();
  ASSERT_EQ(chunks.size(), 4u);
  EXPECT_THAT(chunks[0], ::testing::StartsWith("event: metadata\ndata: {\"run_id\": \"" + rec->run_id));
  EXPECT_THAT(chunks[0], ::testing::EndsWith("\nid: 1700000000000-0\n\n"));
  EXPECT_EQ(chunks[1], ": heartbeat\n\n");
  // An id is the clock's milliseconds plus a running number. The clock moved 15 seconds, so
  // 1700000000000 became 1700000015000, and the number went on from 0 to 1; the heartbeat used
  // none up.
  EXPECT_EQ(chunks[2], "event: values\ndata: {\"text\": \"译文\"}\nid: 1700000015000-1\n\n");
  EXPECT_EQ(chunks[3], "event: end\ndata: null\n\n");
}

TEST_F(SseConsumerTest, ReplaysOnlyWhatFollowsLastEventId) {
  auto rec = admit("continue");
  publish(rec->run_id, "a", 1);
  publish(rec->run_id, "b", 2);
  publish(rec->run_id, "c", 3);
  loop_.run([&] { bridge_->publish_end(rec->run_id); });
  CaptureSink sink;
  // The end is already published, so the drain can finish on the test's own thread. The given id
  // ends in 1 and belongs to "b", which leaves "c" and the end frame.
  sink.drain(sse_consumer(source(rec, "1700000000000-1")));
  EXPECT_EQ(sink.text(), "event: c\ndata: 3\nid: 1700000000000-2\n\nevent: end\ndata: null\n\n");
}

// An ended run's stream, replayed whole and after a Last-Event-ID, gives the frames the former
// road wrote from each event's JSON data at the time of writing.
TEST_F(SseConsumerTest, AReplayedStreamIsTheFramesOfThePublishedData) {
  auto rec = admit("continue");
  const std::vector<std::pair<std::string, json>> published = {
      {"metadata", json{{"run_id", rec->run_id}, {"thread_id", "t1"}}},
      {"values", json{{"messages", json::array({json{{"type", "human"}, {"content", "电池正极\u00e9 \"q\"\n"}},
                                                json{{"type", "ai"}, {"content", ""}, {"tool_calls", json::array()}}})},
                      {"n", 1.5e-7},
                      {"big", 1e16},
                      {"odd", std::numeric_limits<double>::quiet_NaN()},
                      {"ctl", std::string("\x01\x7f")}}},
      {"messages", json::array({json{{"content", "译"}}, json::object()})},
      {"custom", nullptr},
      {"error", json{{"message", "boom"}, {"name", "ValueError"}}},
  };
  // The clock stands still here, so all ids share one time and their running number equals the
  // index in the list.
  for (const auto& [event, data] : published) publish(rec->run_id, event, data);
  loop_.run([&] { bridge_->publish_end(rec->run_id); });
  // Builds the expected text from the original values, starting at the given index, with the end
  // frame last.
  auto former = [&](std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < published.size(); ++i)
      out += format_sse(published[i].first, published[i].second, "1700000000000-" + std::to_string(i));
    return out + end_frame();
  };
  for (std::size_t from : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(from);
    CaptureSink sink;
    std::optional<std::string> last;
    // To resume at index 2 the client names entry 1 as the last one seen; entries 2, 3 and 4 must
    // follow.
    if (from > 0) last = "1700000000000-" + std::to_string(from - 1);
    sink.drain(sse_consumer(source(rec, last)));
    EXPECT_EQ(sink.text(), former(from));
  }
}

TEST_F(SseConsumerTest, ATerminalRunWithoutItsStreamGivesOneEndFrame) {
  auto rec = admit("cancel");
  // The status is set by hand and nothing is published, so only the record can tell the consumer
  // that the run is over.
  loop_.run([&] { rec->status = runtime::RunStatus::success; });
  CaptureSink sink;
  sink.drain(sse_consumer(source(rec)));
  EXPECT_EQ(sink.text(), "event: end\ndata: null\n\n");
  loop_.flush();
  EXPECT_EQ(status(rec), "success");
}

TEST_F(SseConsumerTest, AGoneClientCancelsOnlyRunsThatAskForIt) {
  for (const std::string mode : {"cancel", "continue"}) {
    SCOPED_TRACE(mode);
    auto rec = admit(mode, "t-" + mode);
    publish(rec->run_id, "metadata", json::object());
    CaptureSink sink;
    std::thread consumer([&] { sink.drain(sse_consumer(source(rec))); });
    sink.wait_for(1);
    sink.leave();
    publish(rec->run_id, "values", json::object());  // the next delivered entry notices
    consumer.join();
    loop_.flush();
    // The second event woke the consumer but was not written, because the client had already left.
    EXPECT_EQ(sink.chunks().size(), 1u);
    // No test code starts the run, so a run that was left alone still reads "pending".
    EXPECT_EQ(status(rec), mode == "cancel" ? "interrupted" : "pending");
  }
}

// Frames that come in one trip from the bridge are still written one at a time: a client gone
// after the second of them gets no further frame, and its run is cancelled as before.
TEST_F(SseConsumerTest, AClientGoneInsideABurstGetsNoFurtherFrame) {
  struct LeavingSink final : http::StreamSink {
    boost::asio::awaitable<bool> write(std::string_view chunk) override {
      chunks.emplace_back(chunk);
      co_return true;
    }
    // write keeps returning true, so this answer is the only sign that the client has left; it
    // turns true once two chunks are stored.
    bool disconnected() override { return chunks.size() >= 2; }
    std::vector<std::string> chunks;
  };
  auto rec = admit("cancel");
  // All five events are in place before the consumer starts, so it finds them together on its
  // first read.
  for (int i = 0; i < 5; ++i) publish(rec->run_id, "values", i);
  LeavingSink sink;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, sse_consumer(source(rec))(sink), boost::asio::detached);
  // Returns once the detached coroutine is done and the context has no work left, so the sink can
  // be read without a lock.
  io.run();
  loop_.flush();
  ASSERT_EQ(sink.chunks.size(), 2u);
  EXPECT_EQ(sink.chunks[1], "event: values\ndata: 1\nid: 1700000000000-1\n\n");
  EXPECT_EQ(status(rec), "interrupted");
}

TEST_F(SseConsumerTest, AServerStopEndsAQuietStreamAndRunsItsCleanUp) {
  auto rec = admit("cancel");
  CaptureSink sink;
  std::thread consumer([&] { sink.drain(sse_consumer(source(rec))); });
  while (loop_.run([&] { return clock_.pending(); }) == 0) std::this_thread::yield();
  sink.stop_server();
  consumer.join();
  loop_.flush();
  // A server stop writes nothing, not even the end frame.
  EXPECT_TRUE(sink.chunks().empty());
  EXPECT_EQ(status(rec), "interrupted");
}

// The producer is made and destroyed without being called, so the cancellation must hang on its
// lifetime and not on its body having run.
TEST_F(SseConsumerTest, AStreamThatNeverRanStillCancels) {
  auto rec = admit("cancel");
  { auto producer = sse_consumer(source(rec)); }
  loop_.flush();
  EXPECT_EQ(status(rec), "interrupted");
}

TEST_F(SseConsumerTest, WaitForCompletion) {
  auto done = admit("cancel");
  loop_.run([&] { bridge_->publish_end(done->run_id); });
  // The callback reports whether the client has gone. Here it has not, and the published end makes
  // the wait return true.
  EXPECT_TRUE(block_on(loop_.executor(), wait_for_run_completion(source(done), [] { return false; })));
  auto rec = admit("cancel", "t2");
  publish(rec->run_id, "metadata", json::object());
  // With the client gone and no end published the wait gives up with false, and the run's "cancel"
  // setting applies as it does for a stream.
  EXPECT_FALSE(block_on(loop_.executor(), wait_for_run_completion(source(rec), [] { return true; })));
  loop_.flush();
  EXPECT_EQ(status(rec), "interrupted");
}

}  // namespace
}  // namespace kestrum::gateway::services
