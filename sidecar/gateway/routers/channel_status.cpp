// Module "channels" (status part): whether the channel service runs, each channel's enabled and
// running state, and an administrator's restart of one channel's worker.
#include "sidecar/gateway/http/logging.hpp"
#include "sidecar/gateway/routers/caller.hpp"
#include "sidecar/gateway/routers/route_support.hpp"
#include "sidecar/gateway/routers/stock_request.hpp"
#include "sidecar/gateway/routers/stock_routers.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"

namespace kestrum::gateway::routers {

namespace channel_status_routes {

using Json = nlohmann::json;
// Each request looks up the service and its executor afresh through ChannelsAccess, and a missing
// one of either counts as the service not running. Status then still answers 200 with an empty
// report, while a restart answers 503. When both are present, the call is handed to the executor
// and awaited, and the coroutine builds its answer from the result.
constexpr const char* kLogger = "kestrum.gateway.routers.channels";

namespace asio = boost::asio;

// Answers built outside the coroutines (g++ 12 miscompiles braced JSON literals inside one).
http::Response not_running() { return json_answer(200, Json{{"service_running", false}, {"channels", Json::object()}}); }
// A failed restart is still HTTP 200, so a client has to read the success field and not the status
// code.
http::Response restart_answer(bool ok, const std::string& name) {
  if (!ok) return json_answer(200, Json{{"success", false}, {"message", "Failed to restart channel " + name}});
  return json_answer(200, Json{{"success", true}, {"message", "Channel " + name + " restarted successfully"}});
}

// Access is taken by value so that the coroutine owns its copy for as long as it runs.
asio::awaitable<http::Response> status(ChannelsAccess access) {
  auto* service = access.service ? access.service() : nullptr;
  auto ex = access.executor ? access.executor() : std::nullopt;
  if (!service || !ex) co_return not_running();
  // The service's state belongs to its loop.
  auto task = on_loop(*ex, [service] { return service->get_status(); });
  Json state = co_await std::move(task);
  co_return json_answer(200, state);
}

asio::awaitable<http::Response> restart(http::Request& req, ChannelsAccess access) {
  // Checked before the service is looked up, so a caller who is not an administrator gets 403
  // whether or not the service runs.
  if (!is_admin(req))
    co_return http::detail_response(403, "Admin privileges required to manage channel runtime workers.");
  auto* service = access.service ? access.service() : nullptr;
  auto ex = access.executor ? access.executor() : std::nullopt;
  if (!service || !ex) co_return http::detail_response(503, "Channel service is not running");
  // A copy in the coroutine's own frame, because the log line and the answer still need the name
  // after the await.
  const std::string name = req.path_params["name"];
  auto task = service->restart_channel(name);
  const bool ok = co_await services::on_runtime(*ex, std::move(task));
  if (!ok) {
    http::log_line(kLogger, http::LogLevel::warning, "Failed to restart channel " + name);
  } else {
    http::log_line(kLogger, http::LogLevel::info, "Channel " + name + " restarted successfully");
  }
  co_return restart_answer(ok, name);
}

}  // namespace channel_status_routes

void mount_channel_status(http::App& app, const services::RuntimeAccess&, const ChannelsAccess& access) {
  using namespace channel_status_routes;
  app.add_route({"GET"}, "/api/channels/", http::Handler([access](http::Request&) { return status(access); }));
  app.add_route({"POST"}, "/api/channels/{name}/restart",
                auth::require_auth(http::Handler([access](http::Request& r) { return restart(r, access); })));
}

}  // namespace kestrum::gateway::routers
