#pragma once
// The agent runtime as the application assembles it: where the sidecar program is and how it is
// started (the launch configuration), the real run driver behind the `DriverFactory` seam, the
// endpoint behind the `McpStarter` seam, and the start on demand the application's start-up
// recovery task and the agent commands call. The runtime service itself (the shell's managed
// `RuntimeService`) and its stops at exit and logout are installed with the assembly states.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "desktop/src/agent/driver/client.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/runtime_service/start.hpp"

namespace linvo::app::shell {
class App;
}
namespace linvo::app::auth {
class SessionState;
}

namespace linvo::app::agent::runtime_service {

// The driver version the packaged sidecar speaks.
inline constexpr const char* kDriverVersion = "linvo-kestrum-driver/1";
// The sidecar program's file name beside the desktop program.
inline constexpr const char* kSidecarProgramName = "kestrum-sidecar";

// Resolves where the sidecar comes from and everything its launch needs:
// - `LINVO_KESTRUM_SIDECAR_EXECUTABLE` names the program ("explicit-executable"), with its
//   arguments as a JSON array of texts in `LINVO_KESTRUM_SIDECAR_ARGUMENTS_JSON`; a packaged
//   program wins over it only when `LINVO_KESTRUM_PREFER_PACKAGED` is "1";
// - otherwise the program beside the desktop program in `resource_dir` ("packaged").
// The harness digest is the SHA-256 of the program file, so a changed program is a different
// harness. The state directory is `kestrum_runtime_state_dir`. Errors:
// "MODEL_CONNECTOR_EXE_FAILED:<error>", "KESTRUM_SIDECAR_NOT_FOUND:<path>",
// "KESTRUM_SIDECAR_ARGUMENTS_INVALID:<why>", "KESTRUM_SIDECAR_DIGEST_FAILED:<error>", and
// "KESTRUM_RUNTIME_STATE_HOME_MISSING".
base::Result<RuntimeLaunchConfig> sidecar_locate_program(const std::filesystem::path& app_data_dir,
                                                         const std::filesystem::path& resource_dir);
inline base::Result<RuntimeLaunchConfig> sidecar_resolve_launch(const std::filesystem::path& app_data_dir,
                                                                const std::filesystem::path& resource_dir) {
  return sidecar_locate_program(app_data_dir, resource_dir);
}

// The run driver of a sidecar as the runtime service holds it: the driver module's sidecar client
// behind the runtime's interface. Its sinks are a `driver::StreamDeltaSink` and a
// `driver::ShellStateSink`; its reconcile works on `store`.
class KestrumRunDriver final : public RunDriver {
 public:
  KestrumRunDriver(driver::DriverPtr d, RuntimeStore store) : d_(std::move(d)), store_(std::move(store)) {}
  void set_stream_delta_sink(StreamDeltaSinkPtr sink) override;
  void set_shell_state_sink(ShellStateSinkPtr sink) override;
  base::Result<RunReconcileOutcome> reconcile_run(const DriverContext& context) override;
  const driver::DriverPtr& driver() const { return d_; }

 private:
  driver::DriverPtr d_;
  RuntimeStore store_;
};

// The real run driver for the sidecar of one start (`driver::create`).
DriverFactory kestrum_driver_factory(RuntimeStore store);

// The managed state that holds what a start needs beside the runtime service: the launch
// configuration (resolved at the first start, then copied for each) and the start's parts.
class RuntimeAssembly {
 public:
  RuntimeAssembly(std::filesystem::path app_data_dir, std::filesystem::path resource_dir, RuntimeDeps deps);
  // Tests give the configuration itself.
  RuntimeAssembly(RuntimeLaunchConfig config, RuntimeDeps deps);

  base::Result<RuntimeLaunchConfig> launch_config();
  const RuntimeDeps& deps() const { return deps_; }

 private:
  std::mutex mu_;
  std::filesystem::path app_data_dir_;
  std::filesystem::path resource_dir_;
  std::optional<RuntimeLaunchConfig> config_;
  RuntimeDeps deps_;
};

// The real start parts for the agent database at `agent_db_path`: the launch with the real
// driver and `mcp_start`, the health probe, the token push, the exit watch and billing tasks on
// `async`'s timers.
RuntimeDeps runtime_assembly_deps(const std::filesystem::path& agent_db_path, McpStarter mcp_start,
                                  shell::AsyncRuntime& async);

// The start on demand: the cloud session's token and generation, the assembly's configuration
// and the runtime service. Blocks: run it off the async workers. Errors: those of
// `runtime_ensure_started` and of the configuration; "KESTRUM_CLOUD_SESSION_REQUIRED" without a
// session.
base::Result<RuntimeControl> runtime_start_with(RuntimeAssembly& assembly, const shell::RuntimeService& service,
                                                const auth::SessionState& session, StartSinks sinks = {});
// The same with the application's managed states; "KESTRUM_RUNTIME_UNAVAILABLE" when the agent
// is not assembled (it is off, or its database is of a newer build).
base::Result<RuntimeControl> runtime_start_for_app(shell::App& app, StartSinks sinks = {});

// The start-up recovery: waits for a cloud session (every `interval`, at most `attempts` looks),
// then starts the runtime so that what an earlier run left unfinished is settled. A failure is
// one line "[kestrum] startup recovery failed: <error>" on standard error. It holds the states
// weakly and ends once they are gone; a runtime already stopped for exit or logout is not
// started again. `prepare` is asked, once the session exists and just before the start, for
// the sinks the recovered runs report through (and installs the access refresh hook); left
// empty, the start has none.
using StartPreparation = std::function<StartSinks()>;
void runtime_startup_recovery(std::weak_ptr<auth::SessionState> session, std::weak_ptr<shell::RuntimeService> service,
                              std::weak_ptr<RuntimeAssembly> assembly, StartPreparation prepare = {},
                              int attempts = 6000, std::chrono::milliseconds interval = std::chrono::milliseconds(100));

}  // namespace linvo::app::agent::runtime_service
