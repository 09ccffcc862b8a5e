// The channel-status routes with and without a channel service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;

TEST(ChannelStatusRoutes, WithoutAServiceNothingRunsAndRestartIsRefused) {
  stock_testing::StockApp app;
  mount_channel_status(app.app, services::RuntimeAccess{}, ChannelsAccess{});
  app.sign_in("root", "admin");
  EXPECT_EQ(app.call("GET", "/api/channels/").json(), (Json{{"service_running", false}, {"channels", Json::object()}}));
  auto a = app.call("POST", "/api/channels/slack/restart", std::string());
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.detail(), "Channel service is not running");
  app.sign_in("alice", "user");
  EXPECT_EQ(app.call("POST", "/api/channels/slack/restart", std::string()).detail(),
            "Admin privileges required to manage channel runtime workers.");
}

TEST(ChannelStatusRoutes, TheServicesStatusIsReportedAndAFailedRestartSaysSo) {
  runtime::testing::TempDir dir;
  services::testing::LoopThread loop;
  channels::ChannelServiceOptions options;
  options.store_path = dir.path() / "store.json";
  options.factory = [](const std::string&, channels::MessageBus&, const Json&, channels::ChannelStore&,
                       channels::ChannelConnectionLookup*) -> std::unique_ptr<channels::Channel> { return nullptr; };
  auto made = loop.run([&] { return channels::ChannelService::create(loop.executor(), options); });
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<channels::ChannelService> service = std::move(*made);

  stock_testing::StockApp app;
  ChannelsAccess access;
  access.service = [&] { return service.get(); };
  access.executor = [&]() -> std::optional<boost::asio::any_io_executor> { return loop.executor(); };
  mount_channel_status(app.app, services::RuntimeAccess{}, access);
  app.sign_in("root", "admin");
  Json status = app.call("GET", "/api/channels/").json();
  EXPECT_EQ(status["service_running"], false);
  EXPECT_EQ(status["channels"]["slack"], (Json{{"enabled", false}, {"running", false}}));
  EXPECT_EQ(app.call("POST", "/api/channels/slack/restart", std::string()).json(),
            (Json{{"success", false}, {"message", "Failed to restart channel slack"}}));
  loop.run([&] { service.reset(); });
}

}  // namespace
}  // namespace kestrum::gateway::routers
