#pragma once
// The stock gateway application for a multi-user deployment with browser sessions: every router,
// the cookie-session authentication, double-submit CSRF, optional CORS and request-trace layers,
// a health route and the start and stop hooks. The sidecar never builds it: it serves its own
// embedded application from the same routers, and does not link this library.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/gateway/services/runtime_access.hpp"
#include "sidecar/gateway/stock/session.hpp"
#include "sidecar/kestrum/config/app_config.hpp"
#include "sidecar/kestrum/config/environment.hpp"
#include "sidecar/kestrum/channels/channel_connection_repository.hpp"
#include "sidecar/kestrum/channels/channel_service.hpp"
#include "sidecar/kestrum/graph/kv_store.hpp"
#include "sidecar/kestrum/scheduler/scheduled_task_service.hpp"

namespace kestrum::gateway::stock {

struct GatewayConfig {
  std::string host = "0.0.0.0";  // GATEWAY_HOST
  int port = 8001;               // GATEWAY_PORT
  bool enable_docs = true;       // GATEWAY_ENABLE_DOCS: true only for "true" in any letter case
};
// From `env`; a GATEWAY_PORT that is not an integer fails ("ValueError:...").
linvo::base::Result<GatewayConfig> read_gateway_config(const config::Environment& env);
// Read once from the environment view and kept for the process.
linvo::base::Result<GatewayConfig> get_gateway_config();

// The trace layer's flag: the configuration's logging.enhance.enabled; false without one.
bool resolve_trace_enabled(const config::AppConfig* config);

struct StockApp;

// What the routers are mounted with.
struct MountContext {
  const services::RuntimeAccess& runtime;
  AuthServices& auth;
  StockApp& stock;  // the stores and services the start hook builds
};
struct RouterMount {
  const char* name;
  std::function<void(http::App&, const MountContext&)> mount;  // empty: not part of this build
};
// The routers in the order the application includes them.
const std::vector<RouterMount>& stock_routers();

struct StockAppParts {
  services::RuntimeAccess runtime;
  // The shared database of the run runtime and the user accounts; none leaves the sign-in routes
  // answering server errors and skips the admin bootstrap.
  std::shared_ptr<const runtime::Database> database;
  // Enter and leave the run runtime assembly; unset steps do nothing.
  std::function<linvo::base::Result<void>()> start_runtime;
  std::function<void()> stop_runtime;
  // Starts one scheduled task's run on this application's runtime; without it (or without a
  // database) there is no scheduled-task service.
  scheduler::LaunchRun launch_scheduled_run;
  // The key-value store shared by the threads; with it, threads without an owner are given to the
  // administrator at start.
  std::shared_ptr<graph::Store> store{};
  // Makes the messaging channels the configuration enables. No platform implementation is part
  // of this build, so without one the channel service runs with no channel.
  channels::ChannelFactory channel_factory{};
  // How long the stop hook waits for the channel service before going on without it.
  std::chrono::milliseconds channel_stop_timeout{5000};
};

struct StockApp {
  std::unique_ptr<AuthServices> auth;
  std::unique_ptr<http::App> app;
  services::RuntimeAccess runtime;
  // Built at start when the database and the launch exist; polling only when the scheduler
  // section of the configuration is enabled.
  std::unique_ptr<scheduler::ScheduledTaskService> scheduled_task_service;
  // The shared database; none without one (the console and scheduled-task routes answer 503).
  std::shared_ptr<const runtime::Database> database;
  std::shared_ptr<runtime::ScheduledTaskRepository> scheduled_tasks;
  std::shared_ptr<runtime::ScheduledTaskRunRepository> scheduled_task_runs;
  // The channel service while it runs (it lives on the runtime's loop); the status routes read it
  // from the request threads.
  std::atomic<channels::ChannelService*> channel_service{nullptr};
  // Looks up the connections that bind a channel identity to a user; none without a database.
  std::unique_ptr<channels::ChannelConnectionRepository> channel_connections;
};

inline constexpr const char* kStockAppTitle = "Kestrum API Gateway";
inline constexpr const char* kStockAppVersion = "0.1.0";
inline constexpr const char* kHealthBody = R"({"status":"healthy","service":"kestrum-gateway"})";

// Builds the application: layers (outermost first) trace, CORS when GATEWAY_CORS_ORIGINS names an
// origin, CSRF, authentication; then the routers, the documentation routes when enabled, and
// GET /health. The start hook loads the configuration, sets up the telemetry exporter, enters
// the runtime, runs the admin bootstrap, starts the channel service on the runtime's loop and
// builds the scheduled-task service; the stop hook closes the sign-on client, stops the channel
// service (waiting at most `channel_stop_timeout`) and the scheduled-task service, flushes an
// enabled memory's queue and leaves the runtime.
linvo::base::Result<std::unique_ptr<StockApp>> create_app(StockAppParts parts);

// The first-boot banner when no administrator exists yet (nothing is ever created by itself);
// otherwise the threads in `store` without an owner go to the first administrator. Returns how
// many threads changed; every failure is logged and ends the step.
std::int64_t admin_bootstrap(AuthServices& auth, const runtime::Database* database, graph::Store* store);

// Gives every item of the store's "threads" namespace whose metadata names no user to `user_id`,
// reading 500 items a page. Returns how many changed.
linvo::base::Result<std::int64_t> migrate_orphan_threads(graph::Store& store, const std::string& user_id);

}  // namespace kestrum::gateway::stock
