#include "sidecar/kestrum/channels/channel_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <filesystem>

#include "base/random.hpp"
#include "sidecar/kestrum/channels/channel_log.hpp"
#include "sidecar/kestrum/net/loopback_http.hpp"

namespace kestrum::channels {
namespace {

using linvo::base::Result;
using nlohmann::json;

// A platform stand-in: it comes up unless its settings say it never connects.
class StandInChannel : public Channel {
 public:
  using Channel::Channel;
  boost::asio::awaitable<Result<void>> start() override {
    set_running(!config().value("never_connects", false));
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> stop() override {
    set_running(false);
    co_return Result<void>();
  }
  boost::asio::awaitable<Result<void>> send(const OutboundMessage&) override { co_return Result<void>(); }
};

TEST(ChannelService, StartsTheEnabledChannelsItHasImplementationsFor) {
  std::vector<std::string> logs;
  set_channel_log_sink([&](int, std::string_view m) { logs.emplace_back(m); });
  const auto dir = std::filesystem::temp_directory_path() / ("kestrum-svc-" + linvo::base::random_hex(8));
  auto run = net::run_to_end([&]() -> boost::asio::awaitable<void> {
    ChannelServiceOptions o;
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
    o.factory = [](const std::string& name, MessageBus& bus, const json& settings,
                   ChannelConnectionLookup* repo) -> std::unique_ptr<Channel> {
      if (name == "feishu") return nullptr;  // not part of this build
      return std::make_unique<StandInChannel>(name, bus, settings, repo);
    };
    auto svc = ChannelService::create(co_await boost::asio::this_coro::executor, o);
    EXPECT_TRUE(svc.ok());
    if (!svc.ok()) co_return;
    auto& s = **svc;
    EXPECT_EQ(s.manager_options().gateway_url, "http://127.0.0.1:9100");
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
    EXPECT_EQ(status["channels"].size(), 8u);
    EXPECT_EQ(status["channels"]["slack"], (json{{"enabled", true}, {"running", true}}));
    EXPECT_EQ(status["channels"]["wechat"], (json{{"enabled", true}, {"running", true}}));
    EXPECT_EQ(status["channels"]["feishu"], (json{{"enabled", true}, {"running", false}}));
    EXPECT_EQ(status["channels"]["discord"], (json{{"enabled", true}, {"running", false}}));
    EXPECT_EQ(status["channels"]["telegram"], (json{{"enabled", false}, {"running", false}}));
    EXPECT_EQ(status["channels"]["dingtalk"], (json{{"enabled", false}, {"running", false}}));
    EXPECT_EQ(s.get_channel("discord"), nullptr);

    const bool removed = co_await s.remove_channel(slack);
    EXPECT_TRUE(removed);
    EXPECT_FALSE(s.is_channel_enabled("slack"));
    co_await s.stop();
    EXPECT_FALSE(s.running());
    EXPECT_EQ(s.get_status()["channels"]["wechat"]["running"], false);
  });
  set_channel_log_sink({});
  ASSERT_TRUE(run.ok()) << run.error();
  const auto has = [&](const std::string& part) {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("A configured channel has credentials configured but is disabled. Set enabled: true"));
  EXPECT_TRUE(has("A configured channel is disabled, skipping. channel=wecom"));
  EXPECT_TRUE(has("Failed to import channel class: feishu"));
  EXPECT_TRUE(has("Channel did not enter a running state after start(): discord"));
  EXPECT_TRUE(has("ChannelService started with 2/4 ready channels"));
  for (const auto& l : logs) EXPECT_THAT(l, ::testing::Not(::testing::HasSubstr("123:abc")));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrum::channels
