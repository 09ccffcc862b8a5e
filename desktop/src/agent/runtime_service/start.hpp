#pragma once
// The start on demand: one healthy runtime per desktop process. A live runtime is reused (it
// only gets the newer cloud token and the caller's sinks), a dead one is torn down and launched
// anew under the restart budget, and a missing one is launched. After each successful start the
// sidecar exit watch and the billing reconcile run for the new generation.
//
// These calls block (launch, probes, stops): callers run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/runtime_service/launch.hpp"
#include "desktop/src/agent/runtime_service/periodic.hpp"

namespace linvo::app::agent::runtime_service {

// What the start and the stops use of the world; the defaults are the real ones.
struct RuntimeDeps {
  using Launch = std::function<base::Result<LaunchResult>(RuntimeLaunchConfig, const shell::RuntimeService&,
                                                          const std::string& token, std::uint64_t generation)>;
  Launch launch;
  // One health probe of a registered runtime's sidecar; fails when it has none.
  std::function<base::Result<void>(Runtime&)> probe;
  // Writes a refreshed token to the connector ("KESTRUM_CONNECTOR_HANDLE_MISSING" without one).
  std::function<base::Result<void>(Runtime&, const std::string& token, std::uint64_t generation)> push_access;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Starts the background tasks of a new runtime generation; the runtime keeps them and cancels
  // them when it is torn down.
  std::function<BackgroundTasks(const shell::RuntimeService&, std::uint64_t generation, RuntimeStore store)> spawn_tasks;
};

// The real parts: launch with `seams`, HTTP probe, control-pipe push, steady clock, the exit
// watch and the billing reconcile on timers of `async` (which must outlive every start).
RuntimeDeps runtime_default_deps(LaunchSeams seams, shell::AsyncRuntime& async);

struct StartSinks {
  StreamDeltaSinkPtr stream_delta;
  ShellStateSinkPtr shell_state;
};

base::Result<RuntimeControl> runtime_ensure_started(const RuntimeDeps& deps, const shell::RuntimeService& service,
                                                    RuntimeLaunchConfig config, const std::string& access_token,
                                                    std::uint64_t access_generation, StartSinks sinks = {});

// Stops one runtime taken out of the start lock, in order: driver slot, sidecar (through its
// lifeline, `sidecar_timeout`), the secret documents, the endpoint, the worker (10 s). Every
// step runs; the texts of those that failed come back in step order.
std::vector<std::string> runtime_teardown(const shell::RuntimeService& service, RuntimePtr runtime,
                                          std::chrono::milliseconds sidecar_timeout = std::chrono::seconds(3));

// One look of the exit watch for `generation`: false once the watch should end. Records the
// sidecar's exit and turns RECOVERING or READY into DEGRADED.
bool sidecar_exit_watch_step(const shell::RuntimeService& service, std::uint64_t generation);
// The watch itself, on `async`'s timer: a look every `interval` until the generation moves on,
// the sidecar is gone or the task is cancelled.
PeriodicHandle sidecar_exit_watch_spawn(shell::AsyncRuntime& async, const shell::RuntimeService& service,
                                        std::uint64_t generation,
                                        std::chrono::milliseconds interval = std::chrono::seconds(2));

// The registered runtime of the start lock, for callers that hold the lock. The start lock's cell
// is its one owner: whoever takes it out owns it alone until it puts it back or tears it down.
RuntimePtr runtime_take(const shell::RuntimeService& service);
void runtime_put(const shell::RuntimeService& service, RuntimePtr runtime);

}  // namespace linvo::app::agent::runtime_service
