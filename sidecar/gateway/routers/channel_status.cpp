// Module "channels" (status part): whether the channel service runs, each channel's enabled and
// running state, and an administrator's restart of one channel's worker.
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"

namespace kestrum::routers {

namespace channel_status_routes {

using Json = nlohmann::json;
constexpr const char* kLogger = "kestrum.gateway.routers.channels";

http::Response status(const ChannelsAccess& access) {
  auto* service = access.service ? access.service() : nullptr;
  auto ex = access.executor ? access.executor() : std::nullopt;
  if (!service || !ex) return json_answer(200, Json{{"service_running", false}, {"channels", Json::object()}});
  // The service's state belongs to its loop.
  Json state = services::block_on(*ex, [service]() -> boost::asio::awaitable<Json> { co_return service->get_status(); }());
  return json_answer(200, state);
}

http::Response restart(http::Request& req, const ChannelsAccess& access) {
  if (!is_admin(req)) return http::detail_response(403, "Admin privileges required to manage channel runtime workers.");
  auto* service = access.service ? access.service() : nullptr;
  auto ex = access.executor ? access.executor() : std::nullopt;
  if (!service || !ex) return http::detail_response(503, "Channel service is not running");
  const std::string name = req.path_params["name"];
  const bool ok = services::block_on(*ex, [service, name]() -> boost::asio::awaitable<bool> {
    co_return co_await service->restart_channel(name);
  }());
  if (!ok) {
    http::log_line(kLogger, http::LogLevel::warning, "Failed to restart channel " + name);
    return json_answer(200, Json{{"success", false}, {"message", "Failed to restart channel " + name}});
  }
  http::log_line(kLogger, http::LogLevel::info, "Channel " + name + " restarted successfully");
  return json_answer(200, Json{{"success", true}, {"message", "Channel " + name + " restarted successfully"}});
}

}  // namespace channel_status_routes

void mount_channel_status(http::App& app, const services::RuntimeAccess&, const ChannelsAccess& access) {
  using namespace channel_status_routes;
  app.add_route({"GET"}, "/api/channels/", [access](http::Request&) { return status(access); });
  app.add_route({"POST"}, "/api/channels/{name}/restart",
                auth::require_auth([access](http::Request& r) { return restart(r, access); }));
}

}  // namespace kestrum::routers
