// The stock application's start and stop hooks with a runtime loop: the channel service it
// starts there and reports through the status routes, the bounded wait for that service at stop,
// the memory flush, and the telemetry exporter this build cannot set up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "sidecar/gateway/auth/auth_config.hpp"
#include "sidecar/gateway/auth/internal_auth.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/gateway/stock/app.hpp"
#include "sidecar/gateway/stock/telemetry.hpp"
#include "sidecar/gateway/stock/tests/stock_test_support.hpp"
#include "sidecar/kestrum/config/tracing_config.hpp"
#include "sidecar/kestrum/agents/memory.hpp"

namespace kestrum::gateway::stock {
namespace {

using nlohmann::json;
using testing::Browser;
using testing::EnvScope;
using testing::Scratch;
using testing::Served;
using ::testing::HasSubstr;
namespace mem = agents::memory;

// What the stand-in channel and memory back end saw.
struct Probe {
  // Atomic because the channel's coroutines count on the loop thread while the test reads from its
  // own.
  std::atomic<int> starts{0}, stops{0};
  // Plain, so a test must set it before serve() starts the channel.
  bool hang_on_stop = false;
  std::unique_ptr<boost::asio::steady_timer> hold;  // a hanging stop waits on it
  // Can be fulfilled once, so a probe allows a single completed stop; a second set_value would
  // throw.
  std::promise<void> stopped;
  // Stays at -1 until a flush is asked for, which tells "not flushed" from any real timeout.
  std::atomic<double> flush_timeout{-1};
};
// The channel and the memory back end are built by the application, which knows nothing of the
// test, so they reach the probe through this pointer. SetUp sets it before anything can start.
Probe* g_probe = nullptr;

class StandInChannel final : public channels::Channel {
 public:
  using Channel::Channel;
  // The running flag set here is what the status test expects to see as "running".
  boost::asio::awaitable<linvo::base::Result<void>> start() override {
    ++g_probe->starts;
    set_running(true);
    co_return linvo::base::Result<void>();
  }
  boost::asio::awaitable<linvo::base::Result<void>> stop() override {
    // The timer lasts an hour, far beyond any test, so a hanging stop ends when the test cancels
    // it.
    if (g_probe->hang_on_stop) {
      g_probe->hold = std::make_unique<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor,
                                                                  std::chrono::hours(1));
      // Receives the cancellation as a code; without it the wait would throw and the lines that
      // count the stop and fulfil the promise would be skipped.
      boost::system::error_code ec;
      co_await g_probe->hold->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    set_running(false);
    ++g_probe->stops;
    // Comes after the counter, so whoever waits on the future then reads stops as 1.
    g_probe->stopped.set_value();
    co_return linvo::base::Result<void>();
  }
  boost::asio::awaitable<linvo::base::Result<void>> send(const channels::OutboundMessage&) override {
    co_return linvo::base::Result<void>();
  }
};

// Remembers the flush it is asked for and reports it unfinished.
class UnfinishedFlushMemory final : public mem::MemoryManager {
 public:
  using MemoryManager::MemoryManager;
  std::string class_name() const override { return "UnfinishedFlushMemory"; }
  void add(const std::string&, const json&, const mem::Opt&, const mem::Opt&, const mem::Opt&) override {}
  void add_nowait(const std::string&, const json&, const mem::Opt&, const mem::Opt&) override {}
  std::string get_context(const mem::Opt&, const mem::Opt&, const mem::Opt&) override { return {}; }
  json search(const std::string&, long long, const mem::Opt&, const mem::Opt&, const mem::Opt&) override {
    return json::array();
  }
  json get_memory(const mem::Opt&, const mem::Opt&) override { return json::object(); }
  void delete_memory(const mem::Opt&, const mem::Opt&) override {}
  json clear_memory(const mem::Opt&, const mem::Opt&) override { return json::object(); }
  json import_memory(const json&, const mem::Opt&, const mem::Opt&) override { return json::object(); }
  json export_memory(const mem::Opt&, const mem::Opt&) override { return json::object(); }
  bool shutdown_flush(double timeout_seconds) override {
    // Keeps the timeout it was given, so a test can compare it with the configured 7.5 seconds.
    g_probe->flush_timeout = timeout_seconds;
    return false;
  }
};

// Each test picks its settings through serve() and ends serving by resetting `served`, which runs
// the stop hook. The probe then shows what the channel and the memory back end were asked to do.
class StockLifespan : public ::testing::Test {
 protected:
  void SetUp() override {
    g_probe = &probe;
    env.env.set("KESTRUM_HOME", dir.path.string());
    auth::set_auth_config(*auth::make_auth_config("lifespan-test-secret"));
    // The name must match the manager_class that serve() configures; that is how the application
    // comes to build this back end.
    mem::register_backend("stock-test-unfinished", "", [](json c) -> std::shared_ptr<mem::MemoryManager> {
      return std::make_shared<UnfinishedFlushMemory>(std::move(c));
    });
    // Drops a manager left by an earlier test, so the next one is built from this test's
    // configuration.
    mem::reset_memory_manager();
  }
  void TearDown() override {
    // The server goes first because it uses the application in `stock`. The probe pointer is
    // cleared last, since the stop hook still writes through it.
    served.reset();
    stock.reset();
    mem::reset_memory_manager();
    config::reset_app_config();
    auth::TEST_reset_auth_config();
    g_probe = nullptr;
  }

  // Serves the application with the given memory settings and, unless `with_channels` is off,
  // slack enabled and a factory for it.
  void serve(bool memory_enabled, std::chrono::milliseconds channel_stop_timeout = std::chrono::milliseconds(5000),
             bool with_channels = true) {
    auto config = std::make_shared<config::AppConfig>();
    if (with_channels)
      config->extra = config::JsonBox(nlohmann::ordered_json{{"channels", {{"slack", {{"enabled", true}}}}}});
    config->memory.enabled = memory_enabled;
    config->memory.manager_class = "stock-test-unfinished";
    config->memory.shutdown_flush_timeout_seconds = 7.5;
    config::set_app_config(config);
    StockAppParts parts;
    // Gives the application the test's loop as its runtime, so the channel service runs on that
    // thread and loop.run() can reach it there.
    parts.runtime.executor = [this]() -> std::optional<boost::asio::any_io_executor> { return loop.executor(); };
    if (with_channels)
      parts.channel_factory = [](const std::string& name, channels::MessageBus& bus, const json& settings,
                               channels::ChannelStore&, channels::ChannelConnectionLookup* repo)
        -> std::unique_ptr<channels::Channel> { return std::make_unique<StandInChannel>(name, bus, settings, repo); };
    // Limits how long the stop hook waits for the channel service; the hanging test shortens it to
    // 50 ms.
    parts.channel_stop_timeout = channel_stop_timeout;
    auto built = create_app(std::move(parts));
    ASSERT_TRUE(built.ok()) << built.error();
    stock = std::move(built).value();
    served = std::make_unique<Served>(*stock->app);
  }

  // The channel status as the internal caller sees it.
  json channel_status() {
    // Presents the process's internal token instead of signing in, so no account is needed.
    Browser caller(served->base());
    auto reply = caller.send("GET", "/api/channels/", "",
                             {{std::string(auth::kInternalTokenHeader), auth::internal_auth_token()}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body);
  }

  // Declared first and so destroyed last: the loop thread and the application may still touch the
  // probe while they go down.
  Probe probe;
  EnvScope env;
  Scratch dir;
  services::testing::LoopThread loop;
  std::unique_ptr<StockApp> stock;
  std::unique_ptr<Served> served;
};

// Follows one full run: status while serving, then the stop hook, which must stop the channel,
// clear both places the service is found in, and flush memory with the configured timeout.
TEST_F(StockLifespan, TheChannelServiceRunsWhileServingAndStopsWithTheMemoryFlush) {
  serve(true);
  // The start hook has run by the first answer.
  const json status = channel_status();
  EXPECT_EQ(status.value("service_running", false), true);
  const auto channel = [&](const std::string& name) {
    return status.value(json::json_pointer("/channels/" + name), json());
  };
  EXPECT_EQ(channel("slack"), json({{"enabled", true}, {"running", true}}));
  // Telegram is not in the configuration, yet it is listed as disabled.
  EXPECT_EQ(channel("telegram"), json({{"enabled", false}, {"running", false}}));
  EXPECT_EQ(probe.starts, 1);

  served.reset();  // runs the stop hook
  EXPECT_EQ(probe.stops, 1);
  EXPECT_EQ(stock->channel_service.load(), nullptr);
  // Asked on the loop, where the service lives, and not from the test's thread.
  EXPECT_EQ(loop.run([] { return channels::get_channel_service(); }), nullptr);
  EXPECT_EQ(probe.flush_timeout, 7.5);
}

// The stop hook may wait 50 ms while the channel holds for an hour, so returning at all shows that
// the wait is bounded. With memory off the flush timeout must stay at its initial -1.
TEST_F(StockLifespan, AChannelServiceThatWillNotStopIsLeftBehindAndMemoryOffIsNotFlushed) {
  probe.hang_on_stop = true;
  serve(false, std::chrono::milliseconds(50));
  EXPECT_EQ(channel_status().value("service_running", false), true);
  served.reset();  // returns although the channel has not stopped
  EXPECT_EQ(probe.stops, 0);
  EXPECT_EQ(stock->channel_service.load(), nullptr);
  EXPECT_EQ(probe.flush_timeout, -1);
  // The channel finishes its stop on the loop once it may.
  std::future<void> stopped = probe.stopped.get_future();
  // Done on the loop because a timer must not be used from two threads at once.
  loop.run([this] { probe.hold->cancel(); });
  stopped.wait();
  EXPECT_EQ(probe.stops, 1);
  // The probe outlives the loop, so the timer has to be released here, on the loop, while the
  // executor it is bound to still exists.
  loop.run([this] { probe.hold.reset(); });
}

// An empty channel configuration is no reason to skip the service: it must report itself as
// running, with each channel it lists disabled and stopped.
TEST_F(StockLifespan, WithNoChannelConfiguredTheServiceRunsWithNone) {
  serve(false, std::chrono::milliseconds(5000), false);
  const json status = channel_status();
  EXPECT_EQ(status.value("service_running", false), true);
  ASSERT_TRUE(status.value("channels", json()).is_object());
  for (const auto& [name, state] : status["channels"].items())
    EXPECT_EQ(state, json({{"enabled", false}, {"running", false}})) << name;
  served.reset();
  EXPECT_EQ(loop.run([] { return channels::get_channel_service(); }), nullptr);
}

// The failing cases show the order of the checks: a bad exporter name or a missing key is reported
// before the missing package, which is reached with valid settings alone.
TEST(StockTelemetry, MonocleIsOffUnlessAskedForAndCannotBeSetUpInThisBuild) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    bool ok;
    std::string text;  // the error
  } cases[] = {
      {{}, true, ""},
      {{{"MONOCLE_TRACING", "false"}}, true, ""},
      {{{"MONOCLE_TRACING", "true"}, {"MONOCLE_EXPORTERS", "file, bogus"}}, false, "unknown exporter(s): bogus"},
      {{{"MONOCLE_TRACING", "true"}, {"MONOCLE_EXPORTERS", "okahu"}}, false, "OKAHU_API_KEY is not set"},
      {{{"MONOCLE_TRACING", "true"}, {"MONOCLE_EXPORTERS", "file,console"}}, false, "package is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EnvScope scope(c.env);
    // The settings are cached, so without this reset a case would see the variables of the one
    // before it.
    config::reset_tracing_config();
    auto set_up = setup_monocle_tracing_if_enabled();
    ASSERT_EQ(set_up.ok(), c.ok);
    // Success here means "off": the result holds false, since nothing was set up.
    if (c.ok)
      EXPECT_FALSE(*set_up);
    else
      EXPECT_THAT(set_up.error(), HasSubstr(c.text));
    EXPECT_FALSE(is_monocle_setup_completed());
  }
  // Keeps the last case's settings from reaching later tests.
  config::reset_tracing_config();
}

}  // namespace
}  // namespace kestrum::gateway::stock
