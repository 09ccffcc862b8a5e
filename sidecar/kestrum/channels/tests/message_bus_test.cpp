/*
 * Exercises the channel command parsers, the message bus and the `Channel` base class in one
 * process, with no real chat platform behind them. The asynchronous tests hand a coroutine to
 * `run`, which returns once the loop has finished it, and build the bus on that coroutine's own
 * executor. A scripted channel records texts, uploads and retry pauses in place of real traffic.
 * Log expectations come after `run` returns, so the capture is declared outside the coroutine and
 * outlives everything that logs into it.
 */
#include "sidecar/kestrum/channels/message_bus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "sidecar/kestrum/channels/channel.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/channels/commands.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"

namespace kestrum::channels {
namespace {

using linvo::base::Error;
using linvo::base::Result;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Captures the channel layer's log lines for one test.
struct LogCapture {
  LogCapture() {
    set_channel_log_sink([this](int, std::string_view m) { lines.emplace_back(m); });
  }
  // The installed sink holds `this`, so it must be replaced before `lines` goes away; otherwise a
  // later log line would write into a destroyed object.
  ~LogCapture() { set_channel_log_sink({}); }
  bool has(std::string_view part) const {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

// An assertion here only returns from this helper: the test is marked failed, but its remaining
// checks still run.
void run(std::function<boost::asio::awaitable<void>()> task) {
  auto r = net::run_to_end(std::move(task));
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST(ChannelCommands, MentionsConnectCodesAndKnownCommands) {
  // Mentions are removed only from the very start, one after another: "<@U1> @bot /new" loses
  // both, while a leading space in " @bot /new" leaves the text untouched. A bare "@" is no
  // mention, and double spaces inside the remaining text survive.
  struct Strip {
    const char* in;
    const char* out;
  } strips[] = {{"@bot /goal ship it", "/goal ship it"}, {"<@U1> @bot /new", "/new"}, {" @bot /new", " @bot /new"},
                {"@", "@"},                            {"@bot", ""},              {"hi @bot", "hi @bot"},
                {"<@U1>  two  spaces", "two  spaces"}};
  for (const auto& c : strips) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(strip_leading_mentions(c.in), c.out);
  }
  // The command matches in any case, after any leading mentions, and only as a whole word, so
  // "/connected k" gives nothing. The code is the next word alone: "abc123 extra" yields "abc123".
  // Unlike the mention stripping above, leading spaces are tolerated here.
  struct Connect {
    const char* in;
    std::optional<std::string> code;
  } connects[] = {{"<@U1> /CONNECT abc123 extra", "abc123"}, {"/connect", std::nullopt},
                  {"hello /connect abc123", std::nullopt},   {"  /connect  xyz  ", "xyz"},
                  {"@bot @other /connect k", "k"},           {"/connected k", std::nullopt}};
  for (const auto& c : connects) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(extract_connect_code(c.in), c.code);
  }
  // Only the first word counts, in any case, and a tab ends it as well as a space. The slash must
  // be the first character, so " /help" is refused.
  struct Known {
    const char* in;
    bool known;
  } knowns[] = {{"/HELP me", true}, {"/helpme", false}, {" /help", false}, {"/status", true},
                {"help", false},    {"/", false},       {"/new\tnow", true}};
  for (const auto& c : knowns) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_known_channel_command(c.in), c.known);
  }
}

TEST(MessageBus, InboundWaitsForAPublicationAndKeepsOrder) {
  run([]() -> boost::asio::awaitable<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    MessageBus bus(ex);
    std::vector<std::string> got;
    bool done = false;
    boost::asio::co_spawn(
        ex,
        [&]() -> boost::asio::awaitable<void> {
          for (int i = 0; i < 2; ++i) got.push_back((co_await bus.get_inbound()).text);
          done = true;
        },
        boost::asio::detached);
    // Gives the spawned reader a turn, so it is already waiting on an empty queue when the first
    // message is published.
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
    EXPECT_TRUE(got.empty());
    InboundMessage a, b;
    a.text = "first";
    b.text = "second";
    bus.publish_inbound(a);
    bus.publish_inbound(b);
    while (!done) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    EXPECT_THAT(got, ElementsAre("first", "second"));
    EXPECT_TRUE(bus.inbound_queue().empty());
    // With both messages consumed, the bounded wait has to end with no value instead of suspending
    // for good.
    EXPECT_FALSE((co_await bus.get_inbound_for(std::chrono::milliseconds(1))).has_value());
  });
}

TEST(MessageBus, AFailingListenerDoesNotStopTheNext) {
  LogCapture logs;
  run([&]() -> boost::asio::awaitable<void> {
    MessageBus bus(co_await boost::asio::this_coro::executor);
    std::vector<std::string> calls;
    auto failing = std::make_shared<OutboundCallback>([&](const OutboundMessage&) -> boost::asio::awaitable<Result<void>> {
      calls.push_back("failing");
      co_return Error("RUNTIME_ERROR", "platform down");
    });
    auto throwing = std::make_shared<OutboundCallback>([&](const OutboundMessage&) -> boost::asio::awaitable<Result<void>> {
      calls.push_back("throwing");
      // The `co_return` after the throw makes this lambda a coroutine, so the exception surfaces
      // when the bus awaits the result, not while the callback is being called.
      throw std::runtime_error("boom");
      co_return Result<void>();
    });
    auto last = std::make_shared<OutboundCallback>([&](const OutboundMessage& m) -> boost::asio::awaitable<Result<void>> {
      calls.push_back("last:" + m.text);
      co_return Result<void>();
    });
    bus.subscribe_outbound(failing);
    bus.subscribe_outbound(throwing);
    bus.subscribe_outbound(last);
    // A second subscription of the same listener is kept and called in its own position; the
    // single unsubscribe below removes both entries.
    bus.subscribe_outbound(failing);
    OutboundMessage m;
    m.channel_name = "slack";
    m.text = "hi";
    co_await bus.publish_outbound(m);
    EXPECT_THAT(calls, ElementsAre("failing", "throwing", "last:hi", "failing"));
    calls.clear();
    bus.unsubscribe_outbound(failing);
    co_await bus.publish_outbound(m);
    EXPECT_THAT(calls, ElementsAre("throwing", "last:hi"));
  });
  // A returned error is logged as code and message, a thrown exception by its `what()` text alone.
  EXPECT_TRUE(logs.has("Error in outbound callback for channel=slack: RUNTIME_ERROR:platform down"));
  EXPECT_TRUE(logs.has("Error in outbound callback for channel=slack: boom"));
}

// A channel of the test's own: sends and uploads are scripted, pauses recorded.
class ScriptedChannel : public Channel {
 public:
  // The name "loop" is what the router compares with a message's `channel_name`, and it is also
  // the "[loop]" prefix in the expected log lines.
  ScriptedChannel(MessageBus& bus) : Channel("loop", bus, nlohmann::json::object(), nullptr) {}
  using Channel::log_task_failure;
  boost::asio::awaitable<Result<void>> start() override {
    set_running(true);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> stop() override {
    set_running(false);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> send(const OutboundMessage& m) override {
    // Recorded before the failure check, so a refused send is still listed as attempted.
    sent.push_back(m.text);
    if (fail_send) co_return Error("RUNTIME_ERROR", "send refused");
    co_return Result<void>();
  }
  // Covers the three outcomes by file name: an error for "broken.bin", `false` for
  // "unsupported.bin", `true` for the rest.
  boost::asio::awaitable<Result<bool>> send_file(const OutboundMessage&, const ResolvedAttachment& a) override {
    uploads.push_back(a.filename);
    if (a.filename == "broken.bin") co_return Error("RUNTIME_ERROR", "upload failed");
    co_return a.filename != "unsupported.bin";
  }
  // The first `failures` calls fail and later ones succeed, with at most `attempts` calls made.
  // The lambda may refer to `calls` because this coroutine stays suspended, its frame alive, until
  // the retries end.
  boost::asio::awaitable<Result<void>> retry(int attempts, int failures) {
    int calls = 0;
    co_return co_await send_with_retry(
        [&, failures]() -> boost::asio::awaitable<Result<void>> {
          if (++calls <= failures) co_return Error("RUNTIME_ERROR", "attempt " + std::to_string(calls));
          co_return Result<void>();
        },
        attempts);
  }
  std::vector<double> pauses;
  std::vector<std::string> sent, uploads;
  bool fail_send = false;

 protected:
  // Returns at once, so the back-off is checked from the recorded seconds without real waiting.
  boost::asio::awaitable<void> retry_pause(double seconds) override {
    pauses.push_back(seconds);
    co_return;
  }
};

TEST(Channel, SendWithRetryBacksOffAndReturnsTheLastFailure) {
  LogCapture logs;
  run([&]() -> boost::asio::awaitable<void> {
    MessageBus bus(co_await boost::asio::this_coro::executor);
    ScriptedChannel ch(bus);
    auto all_fail = co_await ch.retry(3, 3);
    EXPECT_EQ(all_fail.ok() ? "" : all_fail.error(), "RUNTIME_ERROR:attempt 3");
    // Three attempts have two gaps: 1 s after the first failure, 2 s after the second, and no
    // pause after the last.
    EXPECT_THAT(ch.pauses, ElementsAre(1.0, 2.0));
    ch.pauses.clear();
    EXPECT_TRUE((co_await ch.retry(3, 1)).ok());
    EXPECT_THAT(ch.pauses, ElementsAre(1.0));
    // With zero attempts the operation is never called, so there is no failure to pass on and the
    // result carries an error of its own.
    auto none = co_await ch.retry(0, 0);
    EXPECT_EQ(none.ok() ? "" : none.error(), "RUNTIME_ERROR:loop send failed without an exception from any attempt");
  });
  EXPECT_TRUE(logs.has("[loop] send failed (attempt 1/3), retrying in 1s: RUNTIME_ERROR:attempt 1"));
  EXPECT_TRUE(logs.has("[loop] send failed after 3 attempts: RUNTIME_ERROR:attempt 3"));
}

TEST(Channel, FinishedTasksOfItsOwnThreadsLogTheirFailures) {
  LogCapture logs;
  run([&]() -> boost::asio::awaitable<void> {
    MessageBus bus(co_await boost::asio::this_coro::executor);
    ScriptedChannel ch(bus);
    auto failed = std::async(std::launch::async, [] { return Result<void>(Error("RUNTIME_ERROR", "reply lost")); });
    // The future must be ready before it is handed over, since an unfinished one is passed over
    // silently, as "m-4" shows below.
    failed.wait();
    ch.log_task_failure(failed, "reply", "m-1");
    auto thrown = std::async(std::launch::async, []() -> Result<void> { throw std::runtime_error("socket closed"); });
    thrown.wait();
    ch.log_task_failure(thrown, "upload", "m-2");
    auto fine = std::async(std::launch::async, [] { return Result<void>(); });
    fine.wait();
    ch.log_task_failure(fine, "reply", "m-3");
    // The promise is never fulfilled, so a `log_task_failure` that waited for the result would
    // hang the test here.
    std::promise<Result<void>> never;
    auto pending = never.get_future();
    ch.log_task_failure(pending, "reply", "m-4");
    co_return;
  });
  EXPECT_TRUE(logs.has("[loop] reply failed for msg_id=m-1: RUNTIME_ERROR:reply lost"));
  EXPECT_TRUE(logs.has("[loop] upload failed for msg_id=m-2: socket closed"));
  EXPECT_FALSE(logs.has("msg_id=m-3"));
  EXPECT_FALSE(logs.has("msg_id=m-4"));
}

TEST(Channel, TheRouterDeliversOnlyItsOwnMessagesTextFirst) {
  LogCapture logs;
  run([&]() -> boost::asio::awaitable<void> {
    MessageBus bus(co_await boost::asio::this_coro::executor);
    ScriptedChannel ch(bus);
    bus.subscribe_outbound(ch.outbound_router());
    OutboundMessage m;
    m.channel_name = "other";
    m.text = "not mine";
    co_await bus.publish_outbound(m);
    EXPECT_TRUE(ch.sent.empty());

    m.channel_name = "loop";
    m.text = "report";
    // The two files that don't go through come first, so the upload of "report.pdf" proves that
    // neither outcome stops the ones after it.
    for (const char* f : {"unsupported.bin", "broken.bin", "report.pdf"}) {
      ResolvedAttachment a;
      a.filename = f;
      m.attachments.push_back(a);
    }
    co_await bus.publish_outbound(m);
    EXPECT_THAT(ch.sent, ElementsAre("report"));
    EXPECT_THAT(ch.uploads, ElementsAre("unsupported.bin", "broken.bin", "report.pdf"));

    // The message still carries its three attachments, so an empty upload list shows that a failed
    // text send holds the files back.
    ch.fail_send = true;
    ch.uploads.clear();
    co_await bus.publish_outbound(m);
    EXPECT_TRUE(ch.uploads.empty());
  });
  EXPECT_TRUE(logs.has("[loop] file upload skipped for unsupported.bin"));
  EXPECT_TRUE(logs.has("upload failed"));
}

}  // namespace
}  // namespace kestrum::channels
