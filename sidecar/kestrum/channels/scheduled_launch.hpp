#pragma once
// The launch operation of the scheduled-task service for a host that reaches the agent only
// through the gateway's own HTTP routes, as an outside client does: every request carries the
// internal-token header and the task owner's header. The thread is created (or found) first,
// then the run is started on the streaming route with "on_disconnect" "continue", and the
// launch answers once the run's head names it; the run goes on without the launcher.
#include <string>

#include <nlohmann/json.hpp>

#include "sidecar/kestrum/scheduler/scheduled_task_service.hpp"

namespace kestrum::channels {

struct GatewayLaunchSettings {
  // The agent-runs API, such as "http://127.0.0.1:8001/api".
  std::string agent_runs_url;
  // The host's own run context (such as the identity its agent expects of every run); the
  // launch's "non_interactive" and "user_id" are laid over it.
  nlohmann::json context = nlohmann::json::object();
};

// A refused start answers "HTTP_<status>:<detail>" (a 409 is an overlap conflict); a head
// without the run's location is "HTTP_PROTOCOL:...".
scheduler::LaunchRun gateway_launch(GatewayLaunchSettings settings);

}  // namespace kestrum::channels
