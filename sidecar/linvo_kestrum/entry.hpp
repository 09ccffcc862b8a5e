#pragma once
// The sidecar's spine: the one ordered start sequence (hand-off, environment, state directory,
// lock, documents and trees, guard, socket, application, signals, lifeline) and the exit path.
#include <functional>
#include <string>

#include "base/result.hpp"
#include "sidecar/linvo_kestrum/embedded_app.hpp"

namespace linvo_kestrum {

struct StartSteps {
  // The policy surface, written under the lock: config.yaml, the bundled skills and user roots, the persona,
  // extensions_config.json. Errors end the start (the lock is released, no acknowledgement).
  std::function<linvo::base::Result<void>(const std::string& state_dir)> write_policy_surface;
  // The agent factory: the gateway's resolver of agents.
  std::function<void()> install_agent_factory;
  // What the application is built from (routers, start-up hook steps, gate).
  std::function<EmbeddedAppParts(const std::string& state_dir)> app_parts;
};

// Runs the start sequence and serves until the lifeline closes or SIGINT/SIGTERM arrives.
linvo::base::Result<void> run_embedded_gateway(const StartSteps& steps);

// The program: any error that ends the start or the serving becomes one failure line on
// standard error; the result is the exit status (0 or 1).
int embedded_main(const StartSteps& steps);

}  // namespace linvo_kestrum
