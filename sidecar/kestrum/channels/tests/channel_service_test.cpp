#include "sidecar/kestrum/channels/channel_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

#include "base/random.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/channels/channel_settings.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"

namespace kestrum::channels {
namespace {

using linvo::base::Result;
using nlohmann::json;

// A platform stand-in: it comes up unless its settings say it never connects. Connecting takes
// a turn of the loop, as a platform's handshake would.
class StandInChannel : public Channel {
 public:
  using Channel::Channel;
  boost::asio::awaitable<Result<void>> start() override {
    // Gives up the loop once, so another coroutine can run while this start is under way; the test
    // with two readiness checks depends on that gap.
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    // The result is a success even when the channel does not connect, so the running flag is the
    // only sign of that failure.
    set_running(!config().value("never_connects", false));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> stop() override {
    set_running(false);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> send(const OutboundMessage&) override { co_return Result<void>(); }
};

// Takes channels through their different fates: disabled with and without credentials, no
// implementation, no connection, started, and added through configure_channel before the service
// runs.
TEST(ChannelService, StartsTheEnabledChannelsItHasImplementationsFor) {
  std::vector<std::string> logs;
  // Set before the service is made, so that messages from its creation are caught too.
  set_channel_log_sink([&](int, std::string_view m) { logs.emplace_back(m); });
  const auto dir = std::filesystem::temp_directory_path() / ("kestrum-svc-" + linvo::base::random_hex(8));
  auto run = net::run_to_end([&]() -> boost::asio::awaitable<void> {
    ChannelServiceOptions o;
    // Here gateway_url and session sit among the channels but are settings of the service. The
    // blank gateway_url counts as not set, so the value from getenv is used, with its blanks
    // trimmed.
    o.channels = {{"gateway_url", "  "},
                  {"session", {{"assistant_id", "lead_agent"}}},
                  {"telegram", {{"enabled", false}, {"bot_token", "123:abc"}}},
                  {"wecom", {{"enabled", false}}},
                  {"feishu", {{"enabled", true}}},
                  {"slack", {{"enabled", true}, {"session", {{"context", {{"x", 1}}}}}}},
                  {"discord", {{"enabled", true}, {"never_connects", true}}}};
    o.store_path = dir / "store.json";
    o.getenv = [](const char* n) -> std::optional<std::string> {
      if (std::string(n) == "KESTRUM_CHANNELS_GATEWAY_URL") return std::string(" http://127.0.0.1:9100 ");
      return std::nullopt;
    };
    o.factory = [&dir](const std::string& name, MessageBus& bus, const json& settings, ChannelStore& store,
                       ChannelConnectionLookup* repo) -> std::unique_ptr<Channel> {
      EXPECT_EQ(store.path(), dir / "store.json");  // the service's own store
      if (name == "feishu") return nullptr;  // not part of this build
      return std::make_unique<StandInChannel>(name, bus, settings, repo);
    };
    auto svc = ChannelService::create(co_await boost::asio::this_coro::executor, o);
    EXPECT_TRUE(svc.ok());
    if (!svc.ok()) co_return;
    auto& s = **svc;
    EXPECT_EQ(s.manager_options().gateway_url, "http://127.0.0.1:9100");
    // Neither the settings nor getenv name this URL, so the default stands.
    EXPECT_EQ(s.manager_options().agent_runs_url, "http://127.0.0.1:8001/api");
    EXPECT_EQ(s.manager_options().sessions.channel_sessions.at("slack"), (json{{"context", {{"x", 1}}}}));
    EXPECT_FALSE(s.get_channel_config("gateway_url").has_value());

    // Arguments live in locals: g++ 12 mis-compiles literals passed straight into co_await.
    const std::string wechat = "wechat", slack = "slack";
    json wechat_settings{{"enabled", true}};
    const bool configured = co_await s.configure_channel(wechat, std::move(wechat_settings));
    EXPECT_TRUE(configured);  // stored only: the service is not running
    EXPECT_EQ(s.get_channel("wechat"), nullptr);

    co_await s.start();
    const json status = s.get_status();
    EXPECT_EQ(status["service_running"], true);
    // The status lists known channels whether or not they are configured: dingtalk appears
    // although no settings mention it.
    EXPECT_EQ(status["channels"].size(), 8u);
    EXPECT_EQ(status["channels"]["slack"], (json{{"enabled", true}, {"running", true}}));
    EXPECT_EQ(status["channels"]["wechat"], (json{{"enabled", true}, {"running", true}}));
    EXPECT_EQ(status["channels"]["feishu"], (json{{"enabled", true}, {"running", false}}));
    EXPECT_EQ(status["channels"]["discord"], (json{{"enabled", true}, {"running", false}}));
    EXPECT_EQ(status["channels"]["telegram"], (json{{"enabled", false}, {"running", false}}));
    EXPECT_EQ(status["channels"]["dingtalk"], (json{{"enabled", false}, {"running", false}}));
    // A channel that did not come up is not kept, though its settings still show it as enabled.
    EXPECT_EQ(s.get_channel("discord"), nullptr);

    const bool removed = co_await s.remove_channel(slack);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(s.is_channel_enabled("slack"));
    co_await s.stop();
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.get_status()["channels"]["wechat"]["running"], false);
  });
  // The sink writes to logs, a local of this test, so it must be taken out before the test ends.
  set_channel_log_sink({});
  ASSERT_TRUE(run.ok()) << run.error();
  const auto has = [&](const std::string& part) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("A configured channel has credentials configured but is disabled. Set enabled: true"));
  EXPECT_TRUE(has("A configured channel is disabled, skipping. channel=wecom"));
  EXPECT_TRUE(has("Failed to import channel class: feishu"));
  EXPECT_TRUE(has("Channel did not enter a running state after start(): discord"));
  // Four channels are enabled: feishu, slack, discord and wechat. The factory has no feishu and
  // discord does not connect, which leaves two ready.
  EXPECT_TRUE(has("ChannelService started with 2/4 ready channels"));
  // Telegram's settings hold this token and a warning about its credentials is logged, so this
  // checks that the warning does not quote them.
  for (const auto& l : logs) EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("123:abc")));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}


// A stored entry counts only when connections are on as a whole and the provider's own section is
// on as well. The entries below give one provider for each outcome: overlaid, removed, ignored and
// newly added.
TEST(ChannelSettings, BrowserEnteredSettingsOverlayEnabledProvidersOnly) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrum-overlay-" + linvo::base::random_hex(8));
  const auto cipher = ChannelCredentialCipher::from_key("deployment key");
  auto store = ChannelRuntimeConfigStore::open(ChannelRuntimeConfigStore::default_path(dir), cipher);
  ASSERT_TRUE(store.ok()) << store.error();
  ASSERT_TRUE((*store)->set_provider_config("slack", {{"enabled", true}, {"bot_token", "xoxb-1"}}).ok());
  ASSERT_TRUE((*store)->set_provider_config("discord", {{"enabled", true}, {"bot_token", "d-1"}}).ok());
  ASSERT_TRUE((*store)->set_provider_disconnected("telegram").ok());
  ASSERT_TRUE((*store)->set_provider_config("wecom", {{"enabled", true}, {"bot_id", "w"}}).ok());
  ASSERT_TRUE((*store)->set_provider_config("feishu", {{"bot_username", "ignored"}}).ok());

  config::ChannelConnectionsConfig connections;
  // Discord stays off, and connections.enabled itself is still false, so the first merge must
  // change nothing.
  connections.slack.enabled = connections.telegram.enabled = connections.wecom.enabled = true;
  const json section{{"slack", {{"enabled", false}, {"session", {{"assistant_id", "a"}}}}},
                     {"telegram", {{"enabled", true}, {"bot_token", "t"}}},
                     {"discord", {{"enabled", false}}}};
  json off = section;
  merge_runtime_channel_configs(off, connections, **store);
  EXPECT_EQ(off, section);  // connections disabled: the stored settings are ignored

  connections.enabled = true;
  json merged = section;
  merge_runtime_channel_configs(merged, connections, **store);
  // The stored enabled wins over the configuration's false, the token is added, and session, which
  // the stored entry lacks, is kept.
  EXPECT_EQ(merged["slack"], (json{{"enabled", true}, {"bot_token", "xoxb-1"}, {"session", {{"assistant_id", "a"}}}}));
  EXPECT_FALSE(merged.contains("telegram"));  // disconnected in the browser
  EXPECT_EQ(merged["discord"], (json{{"enabled", false}}));  // its connection section is off
  EXPECT_EQ(merged["wecom"], (json{{"enabled", true}, {"bot_id", "w"}}));

  // Telegram was marked disconnected above and has no name to offer. Storing settings for it again
  // ends that state, and the name then shows until the provider's section is switched off.
  EXPECT_EQ(apply_runtime_connection_config(connections, **store).telegram.bot_username, "");
  ASSERT_TRUE((*store)->set_provider_config("telegram", {{"enabled", true}, {"bot_username", "kestrum_bot"}}).ok());
  EXPECT_EQ(apply_runtime_connection_config(connections, **store).telegram.bot_username, "kestrum_bot");
  connections.telegram.enabled = false;
  EXPECT_EQ(apply_runtime_connection_config(connections, **store).telegram.bot_username, "");

  // A configuration's service: the overlay needs the deployment's key to read the sealed values.
  config::AppConfig app;
  app.extra = config::JsonBox(nlohmann::ordered_json{{"channels", {{"slack", {{"enabled", false}}}}}});
  app.channel_connections = connections;
  const auto with_key = [](const char* n) -> std::optional<std::string> {
    if (std::string(n) == kChannelCredentialKeyVariable) return std::string("deployment key");
    return std::nullopt;
  };
  EXPECT_EQ(channel_settings_of(app, dir.string(), with_key)["slack"]["bot_token"], "xoxb-1");
  // Without the key the sealed values cannot be read, and the configuration's own section comes
  // back unchanged instead of an error.
  EXPECT_EQ(channel_settings_of(app, dir.string(), [](const char*) { return std::optional<std::string>(); }),
            (json{{"slack", {{"enabled", false}}}}));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

TEST(ChannelService, RestartsReadTheSettingsAgainAndReadinessChecksTakeTurns) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrum-restart-" + linvo::base::random_hex(8));
  auto run = net::run_to_end([&]() -> boost::asio::awaitable<void> {
    config::AppConfig app;
    app.extra = config::JsonBox(nlohmann::ordered_json{{"channels", {{"slack", {{"enabled", true}}}}}});
    app.channel_connections.enabled = true;
    ChannelServiceOptions o;
    o.getenv = [](const char*) { return std::optional<std::string>(); };
    // Counts the channels the factory builds, so it rises by one whenever the service makes a
    // channel anew.
    int starts = 0;
    o.factory = [&starts](const std::string& name, MessageBus& bus, const json& settings, ChannelStore&,
                          ChannelConnectionLookup* repo) -> std::unique_ptr<Channel> {
      ++starts;
      return std::make_unique<StandInChannel>(name, bus, settings, repo);
    };
    json fresh{{"slack", {{"enabled", true}, {"team", "new"}}}};
    bool reload_fails = false;
    // Captures fresh and reload_fails by reference, so a change made between restarts is what the
    // next reload sees.
    o.reload_settings = [&]() -> Result<json> {
      if (reload_fails) return linvo::base::Error("CONFIG_UNREADABLE", "config.yaml is gone");
      return fresh;
    };
    auto svc = ChannelService::from_app_config(co_await boost::asio::this_coro::executor, app, dir.string(), o);
    EXPECT_TRUE(svc.ok());
    if (!svc.ok()) co_return;
    auto& s = **svc;
    // Follows from channel_connections.enabled in the configuration; the options passed in do not
    // set it.
    EXPECT_TRUE(s.manager_options().require_bound_identity);
    EXPECT_TRUE(std::filesystem::path(s.store().path()).string().rfind(dir.string(), 0) == 0);
    co_await s.start();
    EXPECT_EQ(starts, 1);

    const std::string slack = "slack";
    bool ok = co_await s.restart_channel(slack);
    EXPECT_TRUE(ok);
    EXPECT_EQ((*s.get_channel_config(slack))["team"], "new");
    EXPECT_TRUE(s.get_channel(slack)->is_running());
    reload_fails = true;
    // The next reload fails before this value can be handed over, so the channel restarts with
    // "new" and not "newer".
    fresh["slack"]["team"] = "newer";
    ok = co_await s.restart_channel(slack);
    EXPECT_TRUE(ok);  // the cached settings stand
    EXPECT_EQ((*s.get_channel_config(slack))["team"], "new");
    reload_fails = false;
    fresh["slack"]["enabled"] = false;
    ok = co_await s.restart_channel(slack);
    EXPECT_TRUE(ok);  // disabled: left stopped
    EXPECT_EQ(s.get_channel(slack), nullptr);
    const std::string unknown = "irc";
    // A restart that leaves a disabled channel stopped still counts as done; a name the service
    // has no settings for does not.
    ok = co_await s.restart_channel(unknown);
    EXPECT_FALSE(ok);

    // Two readiness checks of one channel at once start it once.
    json on{{"enabled", true}};
    // The restart above left slack stopped, so the first check really has to start it.
    const int before = starts;
    auto ex = co_await boost::asio::this_coro::executor;
    int done = 0;
    // A named coroutine function: it outlives both checks.
    auto check = [&]() -> boost::asio::awaitable<void> {
      const bool ready = co_await s.ensure_channel_ready(slack, on);
      EXPECT_TRUE(ready);
      ++done;
    };
    // Both checks share one loop. The first gives it up inside the channel's start, and the second
    // arrives before that start is finished; it has to wait for the first instead of building
    // another channel.
    for (int i = 0; i < 2; ++i) boost::asio::co_spawn(ex, check(), boost::asio::detached);
    // Waiting on a timer hands the loop to the checks. It also keeps the locals they refer to
    // alive until both have ended, since detached coroutines are not awaited.
    while (done < 2) {
      boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    EXPECT_EQ(starts, before + 1);
    co_await s.stop();
  });
  ASSERT_TRUE(run.ok()) << run.error();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}


// The second start returns the pointer of the first instead of making another service, and the
// stop clears it, so the getter answers null both before and after.
TEST(ChannelService, TheProcessWideServiceIsMadeOnceAndForgottenWhenStopped) {
  const auto dir = std::filesystem::temp_directory_path() / ("kestrum-process-" + linvo::base::random_hex(8));
  auto run = net::run_to_end([&]() -> boost::asio::awaitable<void> {
    EXPECT_EQ(get_channel_service(), nullptr);
    auto app = std::make_shared<config::AppConfig>();
    ChannelServiceOptions o;
    o.getenv = [](const char*) { return std::optional<std::string>(); };
    auto first = co_await start_channel_service(app, dir.string(), o);
    EXPECT_TRUE(first.ok()) << (first.ok() ? "" : first.error());
    if (!first.ok()) co_return;
    EXPECT_TRUE((*first)->running());
    auto again = co_await start_channel_service(app, dir.string(), o);
    // A failed second call compares as null, which fails the check without reading a value from an
    // error.
    EXPECT_EQ(again.ok() ? *again : nullptr, *first);
    EXPECT_EQ(get_channel_service(), *first);
    co_await stop_channel_service();
    EXPECT_EQ(get_channel_service(), nullptr);
  });
  ASSERT_TRUE(run.ok()) << run.error();
  // Errors from removing the directory go into ec and are ignored, so clean-up cannot fail the
  // test.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrum::channels
