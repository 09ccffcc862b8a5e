#pragma once
// The channel service of the channel routes' tests: its store in a test's folder and no worker
// that can be built, so that a started service runs none of its channels, reached on a test loop.
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/gateway/services/tests/loop_support.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"

namespace kestrum::gateway::routers::route_testing {

// Created on `loop`, over the `channels` section given.
inline linvo::base::Result<std::unique_ptr<channels::ChannelService>> workerless_channel_service(
    services::testing::LoopThread& loop, const std::filesystem::path& store_path,
    const nlohmann::json& channels_section = nlohmann::json::object()) {
  channels::ChannelServiceOptions options;
  options.store_path = store_path;
  options.channels = channels_section;
  options.factory = [](const std::string&, channels::MessageBus&, const nlohmann::json&, channels::ChannelStore&,
                       channels::ChannelConnectionLookup*) -> std::unique_ptr<channels::Channel> { return nullptr; };
  return loop.run([&] { return channels::ChannelService::create(loop.executor(), options); });
}

// The routes' way to the service `service` holds (none once it is let go) and to its loop.
inline ChannelsAccess channels_access(const std::unique_ptr<channels::ChannelService>& service,
                                      services::testing::LoopThread& loop) {
  ChannelsAccess access;
  access.service = [&service] { return service.get(); };
  access.executor = [&loop]() -> std::optional<boost::asio::any_io_executor> { return loop.executor(); };
  return access;
}

}  // namespace kestrum::gateway::routers::route_testing
