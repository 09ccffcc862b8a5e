#pragma once
// The desktop process's side of the connector worker: the launch with its configuration line and
// ready wait, the handle on the running worker, the sidecar's two environment entries, the
// control task that carries fresh cloud tokens to the worker, and the stop.
//
// The worker's standard input is its lifeline and the control pipe at once: the handle holds the
// only strong reference to it, so giving the handle up closes it and lets the worker drain.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace linvo::platform {
class ChildProcess;
}

namespace linvo::app::agent::model_connector {

struct RefreshedAccess {
  std::string cloud_access_token;
  std::uint64_t access_generation = 0;
};

// Called with the generation the worker used; refreshes the cloud session and yields a newer
// token, or an error text.
using AccessRefreshHook = std::function<std::future<base::Result<RefreshedAccess>>(std::uint64_t used_generation)>;

// The runtime's slot for the refresh hook: empty until a hook is installed; each install
// replaces the previous hook. Thread-safe.
class AccessHookSlot {
 public:
  void install(AccessRefreshHook hook);
  std::shared_ptr<const AccessRefreshHook> get() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const AccessRefreshHook> hook_;
};

// The worker's standard input behind a lock; closed when the last strong reference goes.
class ControlPipe {
 public:
  explicit ControlPipe(std::shared_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
  ~ControlPipe();
  ControlPipe(const ControlPipe&) = delete;
  ControlPipe& operator=(const ControlPipe&) = delete;

  // Writes one `ConnectorWorkerControl` line whole, under the lock. Errors:
  // "MODEL_CONNECTOR_CONTROL_ENCODE_FAILED:", "MODEL_CONNECTOR_CONTROL_WRITE_FAILED:",
  // "MODEL_CONNECTOR_CONTROL_FLUSH_FAILED:" with the reason.
  base::Result<void> write_control(const std::string& token, std::uint64_t generation);

 private:
  std::mutex mu_;
  std::shared_ptr<platform::ChildProcess> child_;
};

base::Result<void> connector_control_write(ControlPipe& pipe, const std::string& token, std::uint64_t generation);

struct ConnectorLaunchInputs {
  std::filesystem::path executable;  // the desktop program's own file
  std::string cloud_access_token;
  std::uint64_t access_generation = 0;
  std::filesystem::path db_path;
  std::shared_ptr<AccessHookSlot> hooks;  // may hold no hook
  // Diagnostic lines of the control task (no line feed); default: standard error.
  std::function<void(const std::string&)> diagnostic;
};

class ConnectorHandle {
 public:
  ConnectorHandle(ConnectorHandle&&) noexcept;
  ConnectorHandle& operator=(ConnectorHandle&&) noexcept;
  // Terminates a worker that was not stopped, at once and without a report.
  ~ConnectorHandle();

  const std::string& loopback_token() const { return token_; }
  std::uint16_t port() const { return port_; }
  // The worker's process id, or none once it is gone.
  std::optional<pid_t> process_id() const;
  // True once the worker has ended, for whatever reason (it is reaped then); never waits.
  bool exited();
  std::shared_ptr<ControlPipe> control_pipe() const { return pipe_; }

 private:
  friend base::Result<ConnectorHandle> connector_process_launch(ConnectorLaunchInputs inputs);
  friend base::Result<void> connector_process_stop(ConnectorHandle handle);
  ConnectorHandle() = default;
  std::shared_ptr<platform::ChildProcess> child_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::shared_ptr<ControlPipe> pipe_;
  std::filesystem::path db_path_;
};

// Starts the worker and waits at most 10 s for its ready line; blocks its thread (the runtime
// start runs it on the blocking pool). Errors: the "MODEL_CONNECTOR_*" launch texts.
base::Result<ConnectorHandle> connector_process_launch(ConnectorLaunchInputs inputs);

// LINVO_MODEL_CONNECTOR_TOKEN, then LINVO_MODEL_CONNECTOR_URL ("http://127.0.0.1:<port>/v1").
std::vector<std::pair<std::string, std::string>> connector_sidecar_env(const ConnectorHandle& handle);

// Closes the control pipe and waits at most 10 s for the worker to exit (then terminates it).
// Afterwards any attempt the worker left open is handed to the billing reconcile. Errors:
// "MODEL_CONNECTOR_PROCESS_EXIT_FAILED:exit code: <n>", "MODEL_CONNECTOR_PROCESS_WAIT_FAILED:",
// "MODEL_CONNECTOR_PROCESS_SHUTDOWN_TIMEOUT".
base::Result<void> connector_process_stop(ConnectorHandle handle);

}  // namespace linvo::app::agent::model_connector
