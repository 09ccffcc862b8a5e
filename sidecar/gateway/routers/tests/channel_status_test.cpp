// The channel-status routes with and without a channel service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/routers/tests/stock_test_support.hpp"
#include "sidecar/gateway/routers/tests/workerless_channels.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/runtime/tests/test_support.hpp"

namespace kestrum::gateway::routers {
namespace {

using Json = nlohmann::json;

// Mounts the channel-status routes on a test app, once with empty accessors and once with a real
// service built without workers, and checks the JSON bodies and refusals they answer. Each test
// mounts the routes, signs in and then calls them; the second also needs a running loop for as
// long as the service lives.
TEST(ChannelStatusRoutes, WithoutAServiceNothingRunsAndRestartIsRefused) {
  stock_testing::StockApp app;
  mount_channel_status(app.app, services::RuntimeAccess{}, ChannelsAccess{});
  app.sign_in("root", "admin");
  EXPECT_EQ(app.call("GET", "/api/channels/").json(), (Json{{"service_running", false}, {"channels", Json::object()}}));
  auto a = app.call("POST", "/api/channels/slack/restart", std::string());
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.detail(), "Channel service is not running");
  // The service is still absent, yet a plain user gets the privilege message, so the role is
  // checked before the service.
  app.sign_in("alice", "user");
  EXPECT_EQ(app.call("POST", "/api/channels/slack/restart", std::string()).detail(),
            "Admin privileges required to manage channel runtime workers.");
}

TEST(ChannelStatusRoutes, TheServicesStatusIsReportedAndAFailedRestartSaysSo) {
  runtime::testing::TempDir dir;
  services::testing::LoopThread loop;
  auto made = route_testing::workerless_channel_service(loop, dir.path() / "store.json");
  ASSERT_TRUE(made.ok()) << made.error();
  std::unique_ptr<channels::ChannelService> service = std::move(*made);

  stock_testing::StockApp app;
  mount_channel_status(app.app, services::RuntimeAccess{}, route_testing::channels_access(service, loop));
  app.sign_in("root", "admin");
  Json status = app.call("GET", "/api/channels/").json();
  // Still false, but the slack entry below tells a present service from an absent one, whose
  // channel map is empty.
  EXPECT_EQ(status["service_running"], false);
  EXPECT_EQ(status["channels"]["slack"], (Json{{"enabled", false}, {"running", false}}));
  EXPECT_EQ(app.call("POST", "/api/channels/slack/restart", std::string()).json(),
            (Json{{"success", false}, {"message", "Failed to restart channel slack"}}));
  // Destroys the service through the loop while it still runs; the emptied pointer then has
  // nothing left to destroy at scope end.
  loop.run([&] { service.reset(); });
}

}  // namespace
}  // namespace kestrum::gateway::routers
