#pragma once
// One agent runtime brought up from nothing, in order: the admission closed, the connector
// worker, the MCP endpoint, the sidecar, its run driver, the ledger reconciled with it and the
// admission reopened. A failure at any step releases what the launch holds, newest first, so no
// process, no secret document and no port is left behind.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "desktop/src/agent/ledger/runtime_control.hpp"
#include "desktop/src/agent/ledger/store.hpp"
#include "desktop/src/agent/model_connector/launch.hpp"
#include "desktop/src/agent/runtime_service/periodic.hpp"
#include "desktop/src/agent/runtime_service/seams.hpp"
#include "desktop/src/agent/runtime_service/state.hpp"
#include "desktop/src/agent/sidecar_supervisor/sidecar.hpp"

namespace linvo::app::agent::runtime_service {

namespace sup = sidecar_supervisor;

// The resolved launch configuration; every start works on its own copy.
struct RuntimeLaunchConfig {
  std::filesystem::path config_dir;  // the application's data folder
  std::filesystem::path agent_db_path;
  std::filesystem::path worker_program;  // the desktop program itself
  std::filesystem::path sidecar_program;
  std::vector<std::string> sidecar_arguments;
  std::filesystem::path sidecar_working_directory;
  std::filesystem::path state_dir;
  std::string driver_version;
  std::string kestrum_digest;
  std::string launch_mode = "explicit-executable";
  std::chrono::milliseconds ready_timeout{30000};
};

// The duty to delete the sidecar's two secret-bearing documents ("config.yaml",
// "extensions_config.json") from its state folder; armed, it deletes them when it goes.
class SecretConfigGuard {
 public:
  SecretConfigGuard() = default;
  explicit SecretConfigGuard(std::filesystem::path state_dir) : dir_(std::move(state_dir)), armed_(true) {}
  SecretConfigGuard(SecretConfigGuard&& o) noexcept : dir_(std::move(o.dir_)), armed_(o.armed_) { o.armed_ = false; }
  SecretConfigGuard& operator=(SecretConfigGuard&& o) noexcept;
  ~SecretConfigGuard() { release(); }
  const std::filesystem::path& dir() const { return dir_; }
  bool armed() const { return armed_; }
  void release();

 private:
  friend SecretConfigGuard secret_config_guard_take(SecretConfigGuard& guard);
  std::filesystem::path dir_;
  bool armed_ = false;
};
// Hands the duty over: the given guard is disarmed and the new one is armed as the given one was.
SecretConfigGuard secret_config_guard_take(SecretConfigGuard& guard);

// Deletes the two documents; a missing file is no error. Errors:
// "KESTRUM_SECRET_CONFIG_REMOVE_FAILED:<path>:<reason>", one per file.
std::vector<std::string> sidecar_secret_config_remove(const std::filesystem::path& state_dir);

// The timers a runtime generation runs beside its components (the exit watch, the billing
// reconcile); empty handles stand for tasks that could not start.
using BackgroundTasks = std::vector<PeriodicHandle>;
void background_tasks_cancel(const BackgroundTasks& tasks);

// The launched components of one runtime. Releasing it cancels its timers and kills what still
// runs.
struct Runtime {
  RuntimeStore store;
  BackgroundTasks background;
  std::optional<model_connector::ConnectorHandle> connector;
  std::uint64_t pushed_access_generation = 0;
  std::unique_ptr<McpEndpoint> mcp;
  std::unique_ptr<sup::SidecarProcess> sidecar;
  SecretConfigGuard guard;  // last: the documents go once the sidecar is gone
  ~Runtime();
};
// Held in the shell's start lock, which stores it without knowing the type.
using RuntimePtr = std::shared_ptr<Runtime>;

struct LaunchResult {
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<RunDriver> driver;
  RuntimeControl control;
};

// The parts of a launch that come from other modules.
struct LaunchSeams {
  McpStarter mcp_start;
  DriverFactory driver_factory;
};

// The interpreter for the agent's data scripts (LINVO_DATA_PYTHON): the desktop process's own
// LINVO_DATA_PYTHON when set (even empty); else the bundled config_dir/data-python/bin/python3
// when it is a regular file; else the sidecar program itself when its file name begins with
// "python" (the source-overlay launch runs the harness with the interpreter); else "python3".
std::string data_interpreter_path(const RuntimeLaunchConfig& config);

// Copies the tree of `source` into `target` (created with its parents): directories are walked,
// everything else, a link included, is copied as a file (contents and permissions) over a file
// of the same name. Files only in the target stay. The first error stops the copy and is returned
// as the OS error text; what was copied so far stays.
base::Result<void> dir_copy_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Blocks (worker handshake, sidecar start): run it off the async workers.
base::Result<LaunchResult> runtime_launch(const LaunchSeams& seams, RuntimeLaunchConfig config,
                                          const shell::RuntimeService& service, const std::string& access_token,
                                          std::uint64_t access_generation);

// Settles what an earlier runtime left unfinished, then reopens a closed admission.
base::Result<void> runtime_recover_runs(const RuntimeStore& store, RunDriver& driver, const shell::RuntimeService& service);

}  // namespace linvo::app::agent::runtime_service
