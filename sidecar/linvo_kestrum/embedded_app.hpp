#pragma once
// The web application the desktop program talks to: the harness's routers behind the
// sidecar's own layers (internal token, identity headers, policy gate), a lean start-up hook
// that ends in the ready line, and a route table cut down to the eight routes the desktop
// driver consumes.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "sidecar/gateway/http/server.hpp"
#include "sidecar/linvo_kestrum/policy_gate.hpp"
#include "sidecar/linvo_kestrum/runtime_settings.hpp"

namespace linvo_kestrum {

using MethodPath = std::pair<std::string, std::string>;
const std::vector<MethodPath>& embedded_route_allowlist();
inline constexpr std::string_view kHealthBody = R"({"service":"kestrum-linvo-embedded","status":"healthy"})";

// What the application is built from besides the settings. Unset steps do nothing.
struct EmbeddedAppParts {
  // Mounts the routes of the router modules ("models", "features", "artifacts", "threads",
  // "feedback", "thread_runs", "runs"), in that order.
  std::function<void(kestrum::gateway::http::App&)> mount_routers;
  // GET /linvo/driver/threads/{thread_id}/checkpoint-history; without a handler, 503.
  kestrum::gateway::http::Handler checkpoint_history;
  // Start-up hook steps before the ready line: load the configuration and configure logging
  // from it; then enter the run runtime (the runtime assembly). Any error prevents the line.
  std::function<linvo::base::Result<void>()> load_configuration;
  std::function<linvo::base::Result<void>()> start_runtime;
  std::function<void()> stop_runtime;  // drains runs and closes the database
  PolicyGateCalls gate;
  std::function<void(std::string_view line)> write_stdout;
  std::function<void(std::string_view line)> write_stderr;
};

// Builds, prunes and reports the routes (the route line on standard error).
std::unique_ptr<kestrum::gateway::http::App> create_embedded_app(const EmbeddedRuntimeSettings& settings,
                                                        const std::string& state_dir, EmbeddedAppParts parts);

std::set<MethodPath> route_method_paths(const kestrum::gateway::http::Route& route);
// Removes every route outside the allowlist; returns the removed "METHOD path" texts sorted.
std::vector<std::string> prune_routes_outside_allowlist(kestrum::gateway::http::App& app);
std::string build_route_line(const kestrum::gateway::http::App& app, const std::vector<std::string>& removed, long long pid);

}  // namespace linvo_kestrum
